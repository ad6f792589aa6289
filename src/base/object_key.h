// ObjectKey: the 16-byte key of a memory, partition or operation. A ULID
// stored big-endian (48-bit Unix milliseconds, then 80 random bits), so byte
// order is time order; written as 26 Crockford base32 characters.
// Owns the process-wide last key behind generate(); reads the clock and the
// OS random source, touches nothing else.
#pragma once

#include <array>
#include <bit>
#include <compare>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tq {

// Why a ULID text was refused; ulid_parse_error_text gives the words that
// messages quote ("invalid length", "invalid character").
enum class UlidParseError { kInvalidLength, kInvalidCharacter };
std::string_view ulid_parse_error_text(UlidParseError error);

struct ObjectKey {
  std::array<uint8_t, 16> bytes{};

  // A new key for now. Keys made in the same millisecond by one process are
  // strictly increasing (the random part is incremented), so they sort in the
  // order they were made.
  static ObjectKey generate();
  // A key with the given time and random part from the OS random source;
  // used where a caller needs a key for a given time.
  static ObjectKey generate_at(uint64_t unix_ms);
  static ObjectKey from_bytes(const uint8_t* sixteen);
  // The key with the given time (capped at the 48-bit maximum) and random part.
  static ObjectKey from_parts(uint64_t unix_ms, std::span<const uint8_t, 10> random);
  // The monotonic rule for an owner that keeps its own last key (a store
  // keeps the last key it made): a new key from now_ms and random when now_ms
  // is past last's time, otherwise last plus one (saturating at all ones).
  static ObjectKey next_monotonic(const ObjectKey& last, uint64_t now_ms,
                                  std::span<const uint8_t, 10> random);

  // Accepts the 26-character form case-insensitively, with Crockford's
  // aliases (I, L -> 1; O -> 0); refuses anything else, including a first
  // character above 7 (the value would not fit in 128 bits).
  static std::optional<ObjectKey> parse(std::string_view text);
  // The same, saying why a text was refused: a length other than 26 bytes
  // is kInvalidLength, anything else kInvalidCharacter.
  static Result<ObjectKey, UlidParseError> parse_checked(std::string_view text);
  // "id:<ulid>" names a partition where a name is expected.
  static std::optional<ObjectKey> parse_id_ref(std::string_view text);

  std::string to_string() const;          // 26 upper-case characters
  std::string to_id_ref() const;          // "id:" + to_string()
  uint64_t unix_ms() const;
  bool is_nil() const;
  // This key plus one as a 128-bit number; all ones stays all ones.
  ObjectKey successor_saturating() const;

  // Byte order, compared as two big-endian words in line: a million-key
  // sort or hash lookup otherwise calls memcmp for every comparison.
  friend std::strong_ordering operator<=>(const ObjectKey& a, const ObjectKey& b) noexcept {
    const uint64_t a_high = a.word(0), b_high = b.word(0);
    if (a_high != b_high) return a_high <=> b_high;
    return a.word(1) <=> b.word(1);
  }
  friend bool operator==(const ObjectKey& a, const ObjectKey& b) noexcept {
    return a.word(0) == b.word(0) && a.word(1) == b.word(1);
  }

 private:
  // Bytes [8 * half, 8 * half + 8) as one number that orders as they do.
  uint64_t word(size_t half) const noexcept {
    uint64_t w = 0;
    std::memcpy(&w, bytes.data() + 8 * half, 8);
    if constexpr (std::endian::native == std::endian::little) w = __builtin_bswap64(w);
    return w;
  }
};

// Drawn once per process, so that the iteration order of hashed key sets
// differs between runs and nothing can come to depend on it.
extern const uint64_t kObjectKeyHashSeed;

// The one hash of keys for every hashed key set and map: both halves mixed,
// with a seed drawn once per process so no caller depends on the order.
// In line, as the key index, the filter index and the full-text index each
// hash a million keys at open.
struct ObjectKeyHash {
  size_t operator()(const ObjectKey& k) const noexcept {
    uint64_t hi = 0;
    uint64_t lo = 0;
    std::memcpy(&hi, k.bytes.data(), 8);
    std::memcpy(&lo, k.bytes.data() + 8, 8);
    // splitmix64's finaliser over both halves: the time half alone would put
    // keys of one millisecond into neighbouring buckets.
    uint64_t x = (hi ^ kObjectKeyHashSeed) ^ (lo + 0x9E3779B97F4A7C15ull + (hi << 6) + (hi >> 2));
    x ^= x >> 30;
    x *= 0xBF58476D1CE4E5B9ull;
    x ^= x >> 27;
    x *= 0x94D049BB133111EBull;
    x ^= x >> 31;
    return static_cast<size_t>(x);
  }
};

}  // namespace tq
