// Texts made to cost the secret scan the most for their size: one short
// line or fragment over and over that each opens what a rule judges
// further on (a PuTTY key's header line, a private key's BEGIN label in an
// armor header, an object that opens with "kty", a token form's prefix, a
// key body of marks between pieces), none of them a key; and password
// lists, large, of long links beside ids and of wide tables, that the list
// reader judges cell by cell.
// Deterministic. Header of the secret scan benchmark only.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace tq::bench {

struct AdversarialText {
  std::string name;
  std::string text;
};

// Each text at least `bytes` long.
std::vector<AdversarialText> generate_adversarial_texts(size_t bytes);

}  // namespace tq::bench
