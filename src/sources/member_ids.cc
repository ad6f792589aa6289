/*
 * Makes member names out of untrusted text or hashed parts. Both results are plain ASCII of
 * bounded length and depend on the input alone, so changing either function changes the names of
 * members already recorded.
 */
#include "sources/member_ids.h"

#include <openssl/evp.h>

#include <cstdint>
#include <memory>

#include "base/text.h"

namespace tq::sources {

std::string safe_name_component(std::string_view text) {
  constexpr size_t kMaxChars = 96;
  std::string out;
  size_t chars = 0;
  // Counts decoded characters, not bytes: a two-byte letter uses up one of the 96 and gives one
  // "_". "a/b c" becomes "a_b_c".
  for (size_t pos = 0; pos < text.size() && chars < kMaxChars; ++chars) {
    char32_t c = 0;
    size_t len = base::decode_utf8_at(text, pos, c);
    if (len == 0) {
      // A malformed byte is one replacement character of its own.
      len = 1;
      c = 0xFFFD;
    }
    const bool keep = (c < 0x80) && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                                     c == '-' || c == '.' || c == '=' || c == '@' || c == '_');
    out.push_back(keep ? static_cast<char>(c) : '_');
    pos += len;
  }
  if (out.empty()) out = "_";
  return out;
}

std::string hash_parts_hex(const std::vector<std::string_view>& parts) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  for (std::string_view part : parts) {
    uint8_t length[8];
    uint64_t n = part.size();
    // The length before each part keeps their borders in the hash: {"ab", "c"} and {"a", "bc"}
    // differ. Shifting fixes the byte order on any machine.
    for (int i = 0; i < 8; ++i) length[i] = static_cast<uint8_t>(n >> (8 * i));
    EVP_DigestUpdate(ctx.get(), length, sizeof length);
    EVP_DigestUpdate(ctx.get(), part.data(), part.size());
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_len = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &digest_len);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 8; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 15]);
  }
  return out;
}

}  // namespace tq::sources
