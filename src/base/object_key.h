// ObjectKey: the 16-byte key of a memory, partition or operation. A ULID
// stored big-endian (48-bit Unix milliseconds, then 80 random bits), so byte
// order is time order; written as 26 Crockford base32 characters.
// Owns the process-wide last key behind generate(); reads the clock and the
// OS random source, touches nothing else.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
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

  auto operator<=>(const ObjectKey&) const = default;
  bool operator==(const ObjectKey&) const = default;
};

// The one hash of keys for every hashed key set and map: both halves mixed,
// with a seed drawn once per process so no caller depends on the order.
struct ObjectKeyHash {
  size_t operator()(const ObjectKey& k) const noexcept;
};

}  // namespace tq
