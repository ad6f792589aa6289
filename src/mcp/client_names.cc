/*
 * Turns the names and tokens that clients present into the forms used for storing and comparing
 * them. A name is cut into scalars, filtered, limited and trimmed; the exact list lookup, the
 * loose comparison and the digest each work on their input alone. Nothing is kept between calls.
 */
#include "mcp/client_names.h"

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <vector>

#include "base/text.h"
#include "mcp/unicode_text.h"

namespace tq::mcp {
namespace {

// Splits valid UTF-8 into scalar values (bytes of a broken sequence are
// taken one by one).
struct Scalar {
  uint32_t value;
  std::string_view bytes;
};

// The lead byte decides the length: C3 A9 has length 2 and gives (3 << 6) | 0x29 = 0xE9. A
// sequence cut off by the end of the text falls back to single bytes. The views point into `text`,
// which must outlive the result.
std::vector<Scalar> scalars_of(std::string_view text) {
  std::vector<Scalar> out;
  size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    if (i + len > text.size()) len = 1;
    uint32_t v = len == 1 ? c : len == 2 ? (c & 0x1f) : len == 3 ? (c & 0x0f) : (c & 0x07);
    for (size_t k = 1; k < len; ++k) v = (v << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3f);
    out.push_back(Scalar{v, text.substr(i, len)});
    i += len;
  }
  return out;
}

bool is_control(uint32_t v) { return v <= 0x1f || (v >= 0x7f && v <= 0x9f); }

}  // namespace

std::string sanitize_client_name(std::string_view name) {
  std::string kept;
  size_t count = 0;
  for (const Scalar& s : scalars_of(name)) {
    if (is_control(s.value)) continue;
    // Counts kept scalars, not bytes, and applies before the trim: 10 leading spaces and 60
    // letters leave 54 letters.
    if (count == 64) break;
    kept += s.bytes;
    ++count;
  }
  std::string trimmed(base::trim_unicode_space(kept));
  return trimmed.empty() ? std::string("unnamed") : trimmed;
}

bool internal_client_kind(std::string_view name) {
  static constexpr std::array<std::string_view, 7> kNames = {
      "tavelquorn-cli",      "tavelquorn-export",    "tavelquorn-studio",          "tavelquorn-internal",
      "tavelquorn_liveness", "tavelquorn_preflight", "tavelquorn_claude_code_hook"};
  for (std::string_view n : kNames) {
    if (n == name) return true;
  }
  return false;
}

bool names_match(std::string_view label, std::string_view name) {
  const std::string a = letters_and_digits_lower(label);
  const std::string b = letters_and_digits_lower(name);
  // An empty string is found inside every other, so without this test a label of punctuation alone
  // would match all names.
  if (a.empty() || b.empty()) return false;
  // "My-App" and "my app 2" become "myapp" and "myapp2", which match by containment.
  return a == b || a.find(b) != std::string::npos || b.find(a) != std::string::npos;
}

std::string token_digest(std::string_view token) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(token.data(), token.size(), digest, &length, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

}  // namespace tq::mcp
