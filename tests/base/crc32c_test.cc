/*
 * Holds the CRC-32C extend functions to known checksums and to one another. One parameterised
 * fixture runs the same cases over the portable, hardware and dispatched functions, each called
 * through a plain function pointer that takes the running checksum, 0 at the start. Separate tests
 * then compare the hardware function with the portable one over many lengths and start offsets,
 * and check the span form of the one-call helper.
 */
#include "base/crc32c.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace tq::base {
namespace {

using ExtendFn = uint32_t (*)(uint32_t, const void*, size_t);

struct Path {
  const char* name;
  ExtendFn extend;
  bool needs_hardware;
};

// Test listings name the path, not the bytes of a function pointer.
void PrintTo(const Path& path, std::ostream* out) { *out << path.name; }

class Crc32cPaths : public ::testing::TestWithParam<Path> {
 protected:
  void SetUp() override {
    // A skip raised in SetUp keeps the test body from running, so a CPU without the instructions
    // does not reach the hardware function.
    if (GetParam().needs_hardware && !crc32c_hardware_available()) GTEST_SKIP() << "no SSE4.2 on this CPU";
  }
  uint32_t crc(const void* data, size_t n) const { return GetParam().extend(0, data, n); }
};

std::vector<uint8_t> bytes_of(std::initializer_list<int> init) { return {init.begin(), init.end()}; }

TEST_P(Crc32cPaths, MatchesPublishedVectors) {
  std::vector<uint8_t> zeros(32, 0x00), ones(32, 0xFF), ascending(32), descending(32);
  for (int i = 0; i < 32; ++i) {
    ascending[i] = static_cast<uint8_t>(i);
    descending[i] = static_cast<uint8_t>(31 - i);
  }
  const struct {
    const char* what;
    std::vector<uint8_t> data;
    uint32_t expected;
  } cases[] = {
      {"32 zero bytes", zeros, 0x8A9136AA},
      {"32 bytes of 0xFF", ones, 0x62A8AB43},
      {"0..31 ascending", ascending, 0x46DD794E},
      {"31..0 descending", descending, 0x113FDB5C},
      {"123456789", bytes_of({'1', '2', '3', '4', '5', '6', '7', '8', '9'}), 0xE3069283},
      {"empty", {}, 0x00000000},
  };
  // The empty case passes length 0 with a pointer that may be null, as an empty vector's data()
  // can be.
  for (const auto& c : cases) EXPECT_EQ(crc(c.data.data(), c.data.size()), c.expected) << c.what;
}

TEST_P(Crc32cPaths, ExtendingInPiecesEqualsOneCall) {
  std::mt19937 rng(7);
  std::vector<uint8_t> data(301);
  for (auto& b : data) b = static_cast<uint8_t>(rng());
  const uint32_t whole = crc(data.data(), data.size());
  // Both ends count: split 0 has an empty first piece, which must return the seed 0, and split 301
  // has an empty second piece, which must return the checksum passed in.
  for (size_t split = 0; split <= data.size(); ++split) {
    const uint32_t first = GetParam().extend(0, data.data(), split);
    EXPECT_EQ(GetParam().extend(first, data.data() + split, data.size() - split), whole) << "split at " << split;
  }
}

INSTANTIATE_TEST_SUITE_P(Both, Crc32cPaths,
                         ::testing::Values(Path{"portable", &crc32c_extend_portable, false},
                                           Path{"hardware", &crc32c_extend_hardware, true},
                                           Path{"dispatched", &crc32c_extend, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The hardware path works in 8-byte words after an unaligned head, and in
// blocks of three side-by-side runs (of 64 and of 1024 bytes) joined after;
// every length and start offset around those boundaries must agree with the
// table, and so must lengths that end one byte either side of a block.
TEST(Crc32c, HardwareAgreesWithTableAtEveryLengthAndAlignment) {
  if (!crc32c_hardware_available()) GTEST_SKIP() << "no SSE4.2 on this CPU";
  std::mt19937 rng(11);
  std::vector<uint8_t> buffer(16 + 3 * 3 * 1024 + 2 * 3 * 64 + 64);
  for (auto& b : buffer) b = static_cast<uint8_t>(rng());
  for (size_t offset = 0; offset < 16; ++offset) {
    // A length of 520 holds two short blocks of 192 bytes with 136 left over, but no 3072-byte
    // long block; the loops further down reach those.
    for (size_t length = 0; length <= 520; ++length) {
      const uint8_t* p = buffer.data() + offset;
      ASSERT_EQ(crc32c_extend_hardware(0x12345678, p, length), crc32c_extend_portable(0x12345678, p, length))
          << "offset " << offset << " length " << length;
    }
  }
  const size_t long_block = 3 * 1024, short_block = 3 * 64;
  for (size_t blocks : {1, 2, 3})
    for (size_t shorts : {0, 1, 2})
      for (ptrdiff_t beside : {-1, 0, 1, 9})
        for (size_t offset : {0, 3, 8}) {
          // beside + 1 is not negative, so the cast is exact. For -1 the last term wraps below
          // zero and the unsigned sum wraps back: one long block and no short ones give 3071.
          const size_t length = blocks * long_block + shorts * short_block + static_cast<size_t>(beside + 1) - 1;
          const uint8_t* p = buffer.data() + offset;
          ASSERT_LE(offset + length, buffer.size());
          ASSERT_EQ(crc32c_extend_hardware(0x9ABCDEF0, p, length), crc32c_extend_portable(0x9ABCDEF0, p, length))
              << "offset " << offset << " length " << length;
        }
}

TEST(Crc32c, SpanOverloadAndSingleBitChange) {
  std::vector<uint8_t> data(64, 0x5A);
  const uint32_t before = crc32c(std::span<const uint8_t>(data));
  EXPECT_EQ(before, crc32c(data.data(), data.size()));
  // A CRC detects any single flipped bit, so the inequality below is certain and not a matter of
  // chance.
  data[40] ^= 0x01;
  EXPECT_NE(crc32c(std::span<const uint8_t>(data)), before);
}

}  // namespace
}  // namespace tq::base
