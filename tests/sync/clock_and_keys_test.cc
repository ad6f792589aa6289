/*
 * Checks how a stamp is chosen from a clock reading, the last stamp and a floor, and how 26-symbol
 * key text converts to and from the 16 bytes of a key. The tests work on plain values without a
 * store or a journal, so a failure here points at the arithmetic or the parser itself.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "sync/hybrid_clock.h"
#include "sync/sync_keys.h"

namespace tq::sync {
namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

TEST(HybridClock, StampsAboveTheLastTimeAndTheFloor) {
  struct Case {
    const char* what;
    uint64_t now, last_t, floor, want;
  } cases[] = {
      {"clock ahead of both", 5000, 1000, 2000, 5000},
      {"tie with the last stamp", 1000, 1000, 0, 1001},
      {"clock gone back", 900, 1000, 0, 1001},
      {"floor ahead of the clock", 1000, 0, 7000, 7001},
      {"floor and last stamp tie", 10, 7000, 7000, 7001},
      {"clock before 1970 reads 0", 0, 41, 0, 42},
      {"fresh journal, clock before 1970", 0, 0, 0, 1},
      {"saturates at the top", 0, kMax, kMax, kMax},
  };
  // The stamp is the clock when that is above both other values, otherwise one more than the
  // larger of them: clock 10 with 7000 and 7000 gives 7001. At kMax adding one would wrap to 0, so
  // the stamp stays there.
  for (const Case& c : cases) EXPECT_EQ(next_stamp(c.now, c.last_t, c.floor), c.want) << c.what;
}

TEST(SyncKeys, ParsesTheStrictUlidText) {
  ObjectKey key;
  // The bytes run 0x03, 0x13 up to 0xF3, all different, so a swapped or shifted byte cannot go
  // unnoticed.
  for (size_t i = 0; i < key.bytes.size(); ++i) key.bytes[i] = static_cast<uint8_t>(0x10 * i + 3);
  const std::string text = key.to_string();
  ASSERT_EQ(text.size(), 26u);
  auto upper = parse_sync_key(text);
  ASSERT_TRUE(upper.ok());
  EXPECT_EQ(*upper, key);
  std::string lower = text;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto from_lower = parse_sync_key(lower);
  ASSERT_TRUE(from_lower.ok());
  EXPECT_EQ(*from_lower, key);

  // A first symbol above 7 carries two bits beyond 128, which are dropped:
  // "Z" (31) reads as "7" (7).
  auto high = parse_sync_key("Z0000000000000000000000001");
  auto seven = parse_sync_key("70000000000000000000000001");
  ASSERT_TRUE(high.ok());
  ASSERT_TRUE(seven.ok());
  EXPECT_EQ(*high, *seven);
  // 26 symbols of five bits make 130 bits, so only three bits of the first symbol fit. For "7"
  // these are 111, the top of byte 0, which gives 0xE0.
  EXPECT_EQ(high->bytes[0], 0xE0);
  EXPECT_EQ(high->bytes[15], 0x01);
  auto top = parse_sync_key("7ZZZZZZZZZZZZZZZZZZZZZZZZZ");
  ASSERT_TRUE(top.ok());
  for (uint8_t b : top->bytes) EXPECT_EQ(b, 0xFF);

  // Besides wrong lengths, this refuses I, L, O and U in either case. Lenient base32 readers take
  // some of them for 1 or 0, but here they are errors.
  for (const char* bad : {"0000000000000000000000000", "000000000000000000000000000", "0000000000000000000000000I",
                          "0000000000000000000000000l", "0000000000000000000000000O", "0000000000000000000000000u",
                          "000000000000000000000000-0", ""}) {
    auto refused = parse_sync_key(bad);
    ASSERT_FALSE(refused.ok()) << bad;
    EXPECT_EQ(refused.error().to_string(), "corrupt: sync op names a malformed key") << bad;
  }
}

TEST(SyncKeys, HexIsTheStoredBytesInOrder) {
  ObjectKey key;
  key.bytes[0] = 0xAB;
  key.bytes[15] = 0x01;
  EXPECT_EQ(key_hex(key.bytes), "ab000000000000000000000000000001");
}

}  // namespace
}  // namespace tq::sync
