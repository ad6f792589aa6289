#include "base/object_key.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <compare>
#include <set>
#include <thread>
#include <unordered_set>
#include <vector>

#include "base/time.h"

namespace tq {
namespace {

constexpr std::array<uint8_t, 10> kZeroRandom{};
constexpr std::array<uint8_t, 10> kOnesRandom{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

ObjectKey all_ones() {
  ObjectKey k;
  k.bytes.fill(0xFF);
  return k;
}

TEST(ObjectKey, TextFormRoundTripsAndKeepsByteOrder) {
  std::vector<ObjectKey> keys;
  for (int i = 0; i < 200; ++i) keys.push_back(ObjectKey::generate_at(1'000'000'000'000ull + 7919ull * i));
  keys.push_back(ObjectKey{});
  keys.push_back(all_ones());
  for (const auto& k : keys) {
    const std::string text = k.to_string();
    ASSERT_EQ(text.size(), 26u);
    const auto parsed = ObjectKey::parse(text);
    ASSERT_TRUE(parsed.has_value()) << text;
    EXPECT_EQ(*parsed, k);
  }
  // Text order is byte order is time order.
  for (size_t i = 0; i + 1 < keys.size(); ++i) {
    for (size_t j = i + 1; j < keys.size(); ++j) {
      EXPECT_EQ(keys[i] < keys[j], keys[i].to_string() < keys[j].to_string());
    }
  }
  EXPECT_EQ(ObjectKey{}.to_string(), "00000000000000000000000000");
  EXPECT_EQ(all_ones().to_string(), "7ZZZZZZZZZZZZZZZZZZZZZZZZZ");
}

// Keys that differ in one byte, in every position and either word, with
// bytes on both sides of 0x7F and 0x80: the comparisons give the order of
// the bytes as unsigned numbers, first byte first.
TEST(ObjectKey, ComparisonsFollowTheBytesInOrder) {
  std::vector<ObjectKey> keys{ObjectKey{}, all_ones()};
  for (size_t at = 0; at < 16; ++at) {
    for (uint8_t value : {0x01, 0x7F, 0x80, 0xFE}) {
      ObjectKey k;
      k.bytes[at] = value;
      keys.push_back(k);
      k.bytes[15 - at] ^= 0x55;
      keys.push_back(k);
    }
  }
  for (const ObjectKey& a : keys) {
    for (const ObjectKey& b : keys) {
      const bool before = std::lexicographical_compare(a.bytes.begin(), a.bytes.end(), b.bytes.begin(), b.bytes.end());
      EXPECT_EQ(a < b, before) << a.to_string() << " " << b.to_string();
      EXPECT_EQ(a == b, a.bytes == b.bytes) << a.to_string() << " " << b.to_string();
      EXPECT_EQ((a <=> b) == std::strong_ordering::greater, !before && a.bytes != b.bytes);
    }
  }
}

TEST(ObjectKey, TimePartIsTheFirstSixBytes) {
  // The example of the ULID format's own description.
  const auto k = ObjectKey::parse("01ARYZ6S41TSV4RRFFQ69G5FAV");
  ASSERT_TRUE(k.has_value());
  EXPECT_EQ(k->unix_ms(), 1469918176385u);
  const auto made = ObjectKey::from_parts(1469918176385u, kZeroRandom);
  EXPECT_EQ(made.to_string().substr(0, 10), "01ARYZ6S41");
  EXPECT_EQ(made.to_string().substr(10), "0000000000000000");
  // Times past 48 bits are capped rather than wrapped into an early time.
  EXPECT_EQ(ObjectKey::from_parts(~0ull, kZeroRandom).unix_ms(), (1ull << 48) - 1);
}

TEST(ObjectKey, ParseAcceptsCaseAndCrockfordAliases) {
  const auto upper = ObjectKey::parse("01ARYZ6S41TSV4RRFFQ69G5FAV");
  ASSERT_TRUE(upper);
  EXPECT_EQ(ObjectKey::parse("01aryz6s41tsv4rrffq69g5fav"), upper);
  EXPECT_EQ(ObjectKey::parse("O1ARYZ6S4ITSV4RRFFQ69G5FAV"), upper);  // O -> 0, I -> 1
  EXPECT_EQ(ObjectKey::parse("0lARYZ6S4iTSV4RRFFQ69G5FAV"), upper);  // l, i -> 1
}

TEST(ObjectKey, ParseRefusesBadText) {
  const struct {
    std::string text;
    UlidParseError error;
  } cases[] = {
      {"", UlidParseError::kInvalidLength},
      {"01ARYZ6S41TSV4RRFFQ69G5FA", UlidParseError::kInvalidLength},
      {"01ARYZ6S41TSV4RRFFQ69G5FAVX", UlidParseError::kInvalidLength},
      {" 01ARYZ6S41TSV4RRFFQ69G5FA", UlidParseError::kInvalidCharacter},
      {"01ARYZ6S41TSV4RRFFQ69G5FAU", UlidParseError::kInvalidCharacter},  // U is not in the alphabet
      {"01ARYZ6S41TSV4RRFFQ69G5FA-", UlidParseError::kInvalidCharacter},
      {"80000000000000000000000000", UlidParseError::kInvalidCharacter},  // past 128 bits
      {"ZZZZZZZZZZZZZZZZZZZZZZZZZZ", UlidParseError::kInvalidCharacter},
      {std::string("01ARYZ6S41TSV4RRFFQ69G5FA\0", 26), UlidParseError::kInvalidCharacter},
      {"01ARYZ6S41TSV4RRFFQ69G5F\xC3\xA9", UlidParseError::kInvalidCharacter},
  };
  for (const auto& c : cases) {
    const auto parsed = ObjectKey::parse_checked(c.text);
    ASSERT_FALSE(parsed.ok()) << c.text;
    EXPECT_EQ(parsed.error(), c.error) << c.text;
    EXPECT_FALSE(ObjectKey::parse(c.text).has_value()) << c.text;
  }
  EXPECT_EQ(ulid_parse_error_text(UlidParseError::kInvalidLength), "invalid length");
  EXPECT_EQ(ulid_parse_error_text(UlidParseError::kInvalidCharacter), "invalid character");
}

TEST(ObjectKey, IdReference) {
  const auto k = ObjectKey::generate();
  EXPECT_EQ(k.to_id_ref(), "id:" + k.to_string());
  EXPECT_EQ(ObjectKey::parse_id_ref(k.to_id_ref()), k);
  EXPECT_EQ(ObjectKey::parse_id_ref("id:00000000000000000000000000"), ObjectKey{});
  EXPECT_TRUE(ObjectKey::parse_id_ref("id:00000000000000000000000000")->is_nil());
  EXPECT_FALSE(ObjectKey::parse_id_ref("id:"));
  EXPECT_FALSE(ObjectKey::parse_id_ref(k.to_string()));
  EXPECT_FALSE(ObjectKey::parse_id_ref("ID:" + k.to_string()));
  EXPECT_FALSE(ObjectKey::parse_id_ref("id: " + k.to_string()));
}

TEST(ObjectKey, MonotonicRule) {
  const auto last = ObjectKey::from_parts(5000, kZeroRandom);
  // A later millisecond starts afresh from the random part.
  EXPECT_EQ(ObjectKey::next_monotonic(last, 5001, kOnesRandom), ObjectKey::from_parts(5001, kOnesRandom));
  // The same millisecond, or a clock that went back, counts up from the last key.
  auto same = ObjectKey::next_monotonic(last, 5000, kOnesRandom);
  EXPECT_EQ(same.unix_ms(), 5000u);
  EXPECT_EQ(same.bytes[15], 1);
  EXPECT_EQ(ObjectKey::next_monotonic(last, 10, kOnesRandom), same);
  // The count carries across bytes, and out of the random part into the time.
  const auto full_random = ObjectKey::from_parts(5000, kOnesRandom);
  EXPECT_EQ(full_random.successor_saturating(), ObjectKey::from_parts(5001, kZeroRandom));
  // All ones stays all ones.
  EXPECT_EQ(all_ones().successor_saturating(), all_ones());
  EXPECT_EQ(ObjectKey::next_monotonic(all_ones(), 6000, kZeroRandom), all_ones());
}

TEST(ObjectKey, GeneratedKeysIncreaseStrictlyAcrossThreads) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 5000;
  std::vector<std::vector<ObjectKey>> made(kThreads);
  const uint64_t before = base::now_unix_ms();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&made, t] {
      made[t].reserve(kPerThread);
      for (int i = 0; i < kPerThread; ++i) made[t].push_back(ObjectKey::generate());
    });
  }
  for (auto& th : threads) th.join();
  const uint64_t after = base::now_unix_ms();

  std::unordered_set<ObjectKey, ObjectKeyHash> all;
  for (const auto& keys : made) {
    for (size_t i = 0; i < keys.size(); ++i) {
      if (i > 0) {
        ASSERT_LT(keys[i - 1], keys[i]);
      }
      // Within the same millisecond the key counts up, so its time may run
      // ahead of the clock only if more keys were made than fit; not here.
      ASSERT_GE(keys[i].unix_ms(), before);
      ASSERT_LE(keys[i].unix_ms(), after + 1);
      all.insert(keys[i]);
    }
  }
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kPerThread));
}

TEST(ObjectKey, GenerateAtUsesFreshRandomness) {
  const auto a = ObjectKey::generate_at(1234);
  const auto b = ObjectKey::generate_at(1234);
  EXPECT_EQ(a.unix_ms(), 1234u);
  EXPECT_NE(a, b);
  EXPECT_FALSE(a.is_nil());
  EXPECT_EQ(ObjectKey::from_bytes(a.bytes.data()), a);
}

}  // namespace
}  // namespace tq
