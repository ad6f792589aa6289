#include "base/base64.h"

#include <array>
#include <cstdint>
#include <optional>

namespace tq::base {
namespace {

// Table lookups, not a constant-time coder: what passes through here is
// content (vectors, sealed blobs, files), never key material, and a synced
// store's first pull decodes a vector for every memory.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int8_t, 256> sextet_table() {
  std::array<int8_t, 256> table{};
  for (auto& v : table) v = -1;
  for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  return table;
}

constexpr std::array<int8_t, 256> kSextet = sextet_table();

int sextet(char c) { return kSextet[static_cast<unsigned char>(c)]; }

}  // namespace

std::string encode_base64(std::string_view bytes) {
  std::string text((bytes.size() + 2) / 3 * 4, '=');
  const auto* in = reinterpret_cast<const uint8_t*>(bytes.data());
  char* out = text.data();
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3, out += 4) {
    const uint32_t v = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8) | in[i + 2];
    out[0] = kAlphabet[v >> 18];
    out[1] = kAlphabet[(v >> 12) & 63];
    out[2] = kAlphabet[(v >> 6) & 63];
    out[3] = kAlphabet[v & 63];
  }
  const size_t rest = bytes.size() - i;
  if (rest != 0) {
    const uint32_t v = (uint32_t{in[i]} << 16) | (rest == 2 ? uint32_t{in[i + 1]} << 8 : 0);
    out[0] = kAlphabet[v >> 18];
    out[1] = kAlphabet[(v >> 12) & 63];
    if (rest == 2) out[2] = kAlphabet[(v >> 6) & 63];
  }
  return text;
}

namespace {

// The decoded length of a padded text, or none when its length cannot be one.
std::optional<size_t> decoded_size(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  if (text.empty()) return 0;
  const size_t padding = text.ends_with("==") ? 2 : text.ends_with('=') ? 1 : 0;
  return text.size() / 4 * 3 - padding;
}

// Decodes into `out`, which holds decoded_size(text) bytes; false for a text
// that is not padded base64.
bool decode_into(std::string_view text, size_t size, uint8_t* out) {
  if (text.empty()) return true;
  const size_t padding = text.size() / 4 * 3 - size;
  const size_t whole_groups = text.size() / 4 - (padding != 0 ? 1 : 0);
  const char* in = text.data();
  for (size_t g = 0; g < whole_groups; ++g, in += 4, out += 3) {
    const int a = sextet(in[0]), b = sextet(in[1]), c = sextet(in[2]), d = sextet(in[3]);
    if ((a | b | c | d) < 0) return false;
    const uint32_t v = (uint32_t(a) << 18) | (uint32_t(b) << 12) | (uint32_t(c) << 6) | uint32_t(d);
    out[0] = static_cast<uint8_t>(v >> 16);
    out[1] = static_cast<uint8_t>((v >> 8) & 0xff);
    out[2] = static_cast<uint8_t>(v & 0xff);
  }
  if (padding == 0) return true;
  // The padded last group: its unused bits must be zero, so that one byte
  // string has exactly one text.
  const int a = sextet(in[0]), b = sextet(in[1]);
  if ((a | b) < 0) return false;
  if (padding == 2) {
    if ((b & 15) != 0) return false;
    out[0] = static_cast<uint8_t>((a << 2) | (b >> 4));
    return true;
  }
  const int c = sextet(in[2]);
  if (c < 0 || (c & 3) != 0) return false;
  out[0] = static_cast<uint8_t>((a << 2) | (b >> 4));
  out[1] = static_cast<uint8_t>(((b & 15) << 4) | (c >> 2));
  return true;
}

}  // namespace

std::optional<std::string> decode_base64(std::string_view text) {
  const std::optional<size_t> size = decoded_size(text);
  if (!size) return std::nullopt;
  std::string bytes(*size, '\0');
  if (!decode_into(text, *size, reinterpret_cast<uint8_t*>(bytes.data()))) return std::nullopt;
  return bytes;
}

std::optional<std::vector<uint8_t>> decode_base64_bytes(std::string_view text) {
  const std::optional<size_t> size = decoded_size(text);
  if (!size) return std::nullopt;
  std::vector<uint8_t> bytes(*size);
  if (!decode_into(text, *size, bytes.data())) return std::nullopt;
  return bytes;
}

}  // namespace tq::base
