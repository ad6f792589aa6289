/*
 * Makes, reads and writes 16-byte keys whose first six bytes are a big-endian millisecond time and
 * whose last ten are random. Text conversion goes through one 128-bit number, taken five bits at a
 * time, and the successor step adds one to that same number. Generation draws random bytes, then
 * compares the clock with the last key under a lock, so the keys it hands out keep rising even
 * when the clock stands still or steps back.
 */
#include "base/object_key.h"

#include <cstring>
#include <mutex>
#include <random>

#include "base/random.h"
#include "base/time.h"

namespace tq {
namespace {

constexpr char kAlphabet[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
constexpr size_t kTextLength = 26;
constexpr uint64_t kMaxUnixMs = (uint64_t{1} << 48) - 1;
constexpr int8_t kNoDigit = -1;

// Crockford decoding: both letter cases, with I and L read as 1 and O as 0;
// U and everything outside the alphabet are refused.
constexpr std::array<int8_t, 256> make_decode_table() {
  std::array<int8_t, 256> table{};
  for (auto& v : table) v = kNoDigit;
  for (int i = 0; i < 32; ++i) {
    const auto c = static_cast<unsigned char>(kAlphabet[i]);
    table[c] = static_cast<int8_t>(i);
    if (c >= 'A' && c <= 'Z') table[c - 'A' + 'a'] = static_cast<int8_t>(i);
  }
  // None of these letters is in the alphabet, so the aliases overwrite no digit set by the loop
  // above.
  for (unsigned char c : {'I', 'i', 'L', 'l'}) table[c] = 1;
  for (unsigned char c : {'O', 'o'}) table[c] = 0;
  return table;
}
constexpr auto kDecode = make_decode_table();

__extension__ typedef unsigned __int128 u128;

u128 to_u128(const ObjectKey& key) {
  u128 v = 0;
  for (uint8_t b : key.bytes) v = (v << 8) | b;
  return v;
}

ObjectKey from_u128(u128 v) {
  ObjectKey key;
  for (int i = 15; i >= 0; --i) {
    key.bytes[static_cast<size_t>(i)] = static_cast<uint8_t>(v);
    v >>= 8;
  }
  return key;
}

std::array<uint8_t, 10> random_part() {
  std::array<uint8_t, 10> random;
  base::fill_random(random.data(), random.size());
  return random;
}

}  // namespace

std::string_view ulid_parse_error_text(UlidParseError error) {
  switch (error) {
    case UlidParseError::kInvalidLength: return "invalid length";
    case UlidParseError::kInvalidCharacter: return "invalid character";
  }
  return "invalid character";
}

ObjectKey ObjectKey::from_bytes(const uint8_t* sixteen) {
  ObjectKey key;
  std::memcpy(key.bytes.data(), sixteen, key.bytes.size());
  return key;
}

ObjectKey ObjectKey::from_parts(uint64_t unix_ms, std::span<const uint8_t, 10> random) {
  // Without the cap the loop below would drop the bits above 48, and a too-large time would sort
  // among early keys.
  if (unix_ms > kMaxUnixMs) unix_ms = kMaxUnixMs;
  ObjectKey key;
  for (int i = 5; i >= 0; --i) {
    key.bytes[static_cast<size_t>(i)] = static_cast<uint8_t>(unix_ms);
    unix_ms >>= 8;
  }
  std::memcpy(key.bytes.data() + 6, random.data(), random.size());
  return key;
}

ObjectKey ObjectKey::next_monotonic(const ObjectKey& last, uint64_t now_ms,
                                    std::span<const uint8_t, 10> random) {
  // A clock equal to or behind the last key's time takes the successor instead. If the last key
  // has time 1000 and a random part of all ones, adding one carries into the time and gives 1001
  // with a zero random part; a call at 1001 then still counts up from there.
  if (now_ms > last.unix_ms()) return from_parts(now_ms, random);
  return last.successor_saturating();
}

ObjectKey ObjectKey::generate() {
  // The random part is drawn before taking the lock, so the lock is held
  // only for the comparison.
  const auto random = random_part();
  static std::mutex mutex;
  // Starts as all zeros, so the first call with a clock past zero takes the clock and the random
  // part.
  static ObjectKey last;
  std::lock_guard lock(mutex);
  last = next_monotonic(last, base::now_unix_ms(), random);
  return last;
}

ObjectKey ObjectKey::generate_at(uint64_t unix_ms) {
  const auto random = random_part();
  return from_parts(unix_ms, random);
}

Result<ObjectKey, UlidParseError> ObjectKey::parse_checked(std::string_view text) {
  if (text.size() != kTextLength) return make_err(UlidParseError::kInvalidLength);
  u128 v = 0;
  for (size_t i = 0; i < kTextLength; ++i) {
    const int8_t digit = kDecode[static_cast<unsigned char>(text[i])];
    // The first character carries only the top 3 of 130 bits.
    if (digit == kNoDigit || (i == 0 && digit > 7)) return make_err(UlidParseError::kInvalidCharacter);
    // 26 digits of five bits make 130 bits, so the limit of 7 on the first digit keeps the shifts
    // from losing set bits. "7" followed by 25 "Z" is the key of all ones.
    v = (v << 5) | static_cast<u128>(digit);
  }
  return from_u128(v);
}

std::optional<ObjectKey> ObjectKey::parse(std::string_view text) {
  auto parsed = parse_checked(text);
  if (!parsed.ok()) return std::nullopt;
  return parsed.value();
}

std::optional<ObjectKey> ObjectKey::parse_id_ref(std::string_view text) {
  constexpr std::string_view kPrefix = "id:";
  // substr cuts a short text without throwing, and a match proves that the three bytes skipped
  // below exist. The prefix must be lower case, though the ULID after it may be in either case.
  if (text.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  return parse(text.substr(kPrefix.size()));
}

std::string ObjectKey::to_string() const {
  std::string text(kTextLength, '0');
  u128 v = to_u128(*this);
  // Filled from the end, as the lowest five bits are the last character; the first character
  // receives the three bits left over and so is at most "7".
  for (size_t i = kTextLength; i-- > 0;) {
    text[i] = kAlphabet[static_cast<size_t>(v & 31)];
    v >>= 5;
  }
  return text;
}

std::string ObjectKey::to_id_ref() const { return "id:" + to_string(); }

uint64_t ObjectKey::unix_ms() const {
  uint64_t ms = 0;
  for (size_t i = 0; i < 6; ++i) ms = (ms << 8) | bytes[i];
  return ms;
}

bool ObjectKey::is_nil() const {
  for (uint8_t b : bytes)
    if (b != 0) return false;
  return true;
}

ObjectKey ObjectKey::successor_saturating() const {
  const u128 v = to_u128(*this);
  // Adding one to all ones would wrap to the nil key, which sorts before every other key.
  if (v == ~u128{0}) return *this;
  return from_u128(v + 1);
}

const uint64_t kObjectKeyHashSeed = [] {
  std::random_device rd;
  return (static_cast<uint64_t>(rd()) << 32) ^ rd();
}();

}  // namespace tq
