// The failure of key derivation, wrapping and the recovery phrase: a kind and
// a short text, shown to people as the kind's sentence start followed by the
// text. Pure.
#pragma once

#include <string>

namespace tq::account {

struct CryptoError {
  enum class Kind { kPhrase, kUnwrap, kMalformed };
  Kind kind = Kind::kMalformed;
  std::string text;

  static CryptoError phrase(std::string text) { return {Kind::kPhrase, std::move(text)}; }
  static CryptoError unwrap(std::string text) { return {Kind::kUnwrap, std::move(text)}; }
  static CryptoError malformed(std::string text) { return {Kind::kMalformed, std::move(text)}; }

  // "the recovery phrase is not valid: ...", "a wrapped key could not be
  // opened: ..." or "key material is malformed: ...".
  std::string display() const;
  bool operator==(const CryptoError&) const = default;
};

}  // namespace tq::account
