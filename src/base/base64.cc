#include "base/base64.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>

#if defined(__x86_64__) || defined(__i386__)
#include <tmmintrin.h>
#define TQ_BASE64_X86 1
#endif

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

// Each symbol's sextet already shifted to its place among a group's 24
// bits, one table for each place; a symbol outside the alphabet sets bit 24,
// so a whole group is checked with one test.
constexpr uint32_t kNotInAlphabet = uint32_t{1} << 24;

constexpr std::array<uint32_t, 256> placed_table(int shift) {
  std::array<uint32_t, 256> table{};
  for (int c = 0; c < 256; ++c)
    table[c] = kSextet[c] < 0 ? kNotInAlphabet : static_cast<uint32_t>(kSextet[c]) << shift;
  return table;
}

constexpr std::array<std::array<uint32_t, 256>, 4> kPlaced = {placed_table(18), placed_table(12), placed_table(6),
                                                              placed_table(0)};

// The two symbols of every 12 bits, so that a group of three bytes is
// written with two lookups.
constexpr std::array<std::array<char, 2>, 4096> symbol_pairs() {
  std::array<std::array<char, 2>, 4096> pairs{};
  for (size_t v = 0; v < pairs.size(); ++v) pairs[v] = {kAlphabet[v >> 6], kAlphabet[v & 63]};
  return pairs;
}

constexpr std::array<std::array<char, 2>, 4096> kSymbolPairs = symbol_pairs();

}  // namespace

std::string encode_base64(std::string_view bytes) {
  std::string text((bytes.size() + 2) / 3 * 4, '=');
  const auto* in = reinterpret_cast<const uint8_t*>(bytes.data());
  char* out = text.data();
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3, out += 4) {
    const uint32_t v = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8) | in[i + 2];
    const std::array<char, 2>& high = kSymbolPairs[v >> 12];
    const std::array<char, 2>& low = kSymbolPairs[v & 4095];
    out[0] = high[0];
    out[1] = high[1];
    out[2] = low[0];
    out[3] = low[1];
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

#if TQ_BASE64_X86
// Sixteen symbols (four groups) at a time: each symbol's nibbles pick, from
// two small tables, bits whose overlap marks a symbol outside the alphabet,
// and the high nibble (with "/" told apart from "+") the offset that turns
// the symbol into its sextet; two multiply-adds then pack the sextets into
// bytes. Returns how many groups it decoded, fewer than asked when it met a
// symbol outside the alphabet (the caller's table walk then finds it).
__attribute__((target("ssse3"))) size_t decode_groups_ssse3(const uint8_t* symbols, size_t groups, uint8_t* out) {
  const __m128i lut_lo = _mm_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A, 0x1B,
                                       0x1B, 0x1B, 0x1A);
  const __m128i lut_hi = _mm_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10, 0x10,
                                       0x10, 0x10, 0x10);
  const __m128i lut_roll = _mm_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m128i nibble = _mm_set1_epi8(0x0F);
  const __m128i slash = _mm_set1_epi8(0x2F);
  const __m128i pack_pairs = _mm_set1_epi32(0x01400140);
  const __m128i pack_quads = _mm_set1_epi32(0x00011000);
  const __m128i order = _mm_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
  size_t g = 0;
  for (; g + 4 <= groups; g += 4, symbols += 16, out += 12) {
    const __m128i in = _mm_loadu_si128(reinterpret_cast<const __m128i*>(symbols));
    const __m128i hi = _mm_and_si128(_mm_srli_epi32(in, 4), nibble);
    const __m128i lo = _mm_and_si128(in, nibble);
    const __m128i marks = _mm_and_si128(_mm_shuffle_epi8(lut_lo, lo), _mm_shuffle_epi8(lut_hi, hi));
    if (_mm_movemask_epi8(_mm_cmpgt_epi8(marks, _mm_setzero_si128())) != 0) break;
    const __m128i roll = _mm_shuffle_epi8(lut_roll, _mm_add_epi8(_mm_cmpeq_epi8(in, slash), hi));
    const __m128i sextets = _mm_add_epi8(in, roll);
    const __m128i packed = _mm_madd_epi16(_mm_maddubs_epi16(sextets, pack_pairs), pack_quads);
    alignas(16) uint8_t bytes[16];
    _mm_store_si128(reinterpret_cast<__m128i*>(bytes), _mm_shuffle_epi8(packed, order));
    std::memcpy(out, bytes, 12);
  }
  return g;
}

bool ssse3_available() {
  static const bool available = [] {
    __builtin_cpu_init();  // callers may run before the runtime initialised the CPU model
    return __builtin_cpu_supports("ssse3") != 0;
  }();
  return available;
}
#endif

// Decodes `groups` whole groups of four symbols with the tables, one group
// at a time; false at a symbol outside the alphabet.
bool decode_groups_by_table(const uint8_t* symbols, size_t groups, uint8_t* out) {
  for (size_t g = 0; g < groups; ++g, symbols += 4, out += 3) {
    const uint32_t v = kPlaced[0][symbols[0]] | kPlaced[1][symbols[1]] | kPlaced[2][symbols[2]] | kPlaced[3][symbols[3]];
    if (v & kNotInAlphabet) return false;
    out[0] = static_cast<uint8_t>(v >> 16);
    out[1] = static_cast<uint8_t>(v >> 8);
    out[2] = static_cast<uint8_t>(v);
  }
  return true;
}

// Decodes `groups` whole groups of four symbols; false at a symbol outside
// the alphabet.
bool decode_groups(const char* in, size_t groups, uint8_t* out) {
  const auto* symbols = reinterpret_cast<const uint8_t*>(in);
  size_t done = 0;
#if TQ_BASE64_X86
  if (ssse3_available()) done = decode_groups_ssse3(symbols, groups, out);
#endif
  return decode_groups_by_table(symbols + done * 4, groups - done, out + done * 3);
}

// Decodes the last, short group: the 2 or 3 symbols that carry `bytes` (1
// or 2) bytes. Its unused bits must be zero, so that one byte string has
// exactly one text.
bool decode_short_group(const char* in, size_t bytes, uint8_t* out) {
  const int a = sextet(in[0]), b = sextet(in[1]);
  if ((a | b) < 0) return false;
  if (bytes == 1) {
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

// Decodes into `out`, which holds `size` bytes, the symbols that carry
// them: size / 3 whole groups, then a short group for what is left.
bool decode_into(std::string_view text, size_t size, uint8_t* out) {
  if (!decode_groups(text.data(), size / 3, out)) return false;
  return size % 3 == 0 || decode_short_group(text.data() + size / 3 * 4, size % 3, out + size / 3 * 3);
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

std::optional<std::string> decode_lenient_base64(std::string_view text) {
  // The symbols in the standard alphabet, without blanks and padding.
  std::string symbols;
  symbols.reserve(text.size());
  size_t padding = 0;
  for (const char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') continue;
    if (c == '=') {
      ++padding;
      continue;
    }
    if (padding != 0) return std::nullopt;
    const char symbol = c == '-' ? '+' : c == '_' ? '/' : c;
    if (sextet(symbol) < 0) return std::nullopt;
    symbols.push_back(symbol);
  }
  const size_t rest = symbols.size() % 4;
  if (rest == 1 || padding > 2 || (padding != 0 && (rest == 0 || rest + padding != 4))) return std::nullopt;
  // The leftover bits of a short last group cleared, so the strict tables
  // take it.
  if (rest != 0) symbols.back() = kAlphabet[sextet(symbols.back()) & (rest == 2 ? 0x30 : 0x3C)];
  const size_t size = symbols.size() / 4 * 3 + (rest == 0 ? 0 : rest - 1);
  std::string bytes(size, '\0');
  if (!decode_into(symbols, size, reinterpret_cast<uint8_t*>(bytes.data()))) return std::nullopt;
  return bytes;
}

std::optional<std::vector<uint8_t>> decode_unpadded_base64_bytes(std::string_view text) {
  if (text.size() % 4 == 1) return std::nullopt;
  const size_t size = text.size() / 4 * 3 + (text.size() % 4 == 0 ? 0 : text.size() % 4 - 1);
  std::vector<uint8_t> bytes(size);
  if (!decode_into(text, size, bytes.data())) return std::nullopt;
  return bytes;
}

}  // namespace tq::base
