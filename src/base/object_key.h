// ObjectKey: the 16-byte key of a memory, partition or operation. A ULID
// stored big-endian (48-bit Unix milliseconds, then 80 random bits), so byte
// order is time order; written as 26 Crockford base32 characters.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tq {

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

  // Accepts the 26-character form case-insensitively, with Crockford's
  // aliases (I, L -> 1; O -> 0); refuses anything else, including a first
  // character above 7 (the value would not fit in 128 bits).
  static std::optional<ObjectKey> parse(std::string_view text);
  // "id:<ulid>" names a partition where a name is expected.
  static std::optional<ObjectKey> parse_id_ref(std::string_view text);

  std::string to_string() const;          // 26 upper-case characters
  std::string to_id_ref() const;          // "id:" + to_string()
  uint64_t unix_ms() const;
  bool is_nil() const;

  auto operator<=>(const ObjectKey&) const = default;
  bool operator==(const ObjectKey&) const = default;
};

struct ObjectKeyHash {
  size_t operator()(const ObjectKey& k) const noexcept;
};

}  // namespace tq
