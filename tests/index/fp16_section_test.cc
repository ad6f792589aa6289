// The fp16 embedding section: its byte form, its conversions (the bulk
// processor path must match the one-value conversion bit for bit), the
// fits-in-fp16 test and the 32-hex-digit reader that lives beside them.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>

#include "base/fp16.h"
#include "vector/fp16_section.h"

namespace tq::vector {
namespace {

TEST(Fp16Section, ByteFormIsLittleEndianHalvesWithoutHeader) {
  struct Case {
    float value;
    uint16_t bits;
  };
  const Case cases[] = {
      {0.0f, 0x0000},     {-0.0f, 0x8000},     {1.0f, 0x3C00},  {-2.0f, 0xC000},
      {65504.0f, 0x7BFF}, {65520.0f, 0x7C00},  {5.9604645e-8f, 0x0001},  // smallest subnormal
      {2.9802322e-8f, 0x0000},  // exactly half the smallest subnormal: ties to even gives 0
      {std::numeric_limits<float>::infinity(), 0x7C00},
      {1.0009766f, 0x3C01},  // 1 + 2^-10 is exact
      {1.00048828125f, 0x3C00},  // halfway between 1 and the next half: ties to even
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> bytes = fp16_section_from_f32(std::vector<float>{c.value});
    ASSERT_EQ(bytes.size(), 2u);
    EXPECT_EQ(bytes[0] | bytes[1] << 8, c.bits) << c.value;
  }
}

TEST(Fp16Section, DecodesByLengthAndRefusesOddLengths) {
  EXPECT_EQ(fp16_section_to_f32(std::vector<uint8_t>{0x00, 0x3C, 0x00, 0xC0, 0x00, 0x00}).value(),
            (std::vector<float>{1.0f, -2.0f, 0.0f}));
  EXPECT_TRUE(fp16_section_to_f32(std::vector<uint8_t>{}).value().empty());
  auto odd = fp16_section_to_f32(std::vector<uint8_t>{0, 0x3C, 0, 0x3C, 0});
  ASSERT_FALSE(odd.ok());
  EXPECT_EQ(odd.error().kind, VectorError::Kind::Corrupt);
  EXPECT_EQ(odd.error().message, "fp16 embedding section has an odd byte length");
}

TEST(Fp16Section, BulkConversionsAgreeWithTheOneValueConversion) {
  // Random bit patterns cover NaNs, infinities, subnormals and rounding
  // cases; lengths that are not multiples of eight exercise the tails.
  std::mt19937 rng(7);
  for (size_t n : {1u, 7u, 8u, 9u, 100u, 1003u}) {
    std::vector<float> values(n);
    for (float& v : values) v = std::bit_cast<float>(static_cast<uint32_t>(rng()));
    std::vector<uint8_t> bytes = fp16_section_from_f32(values);
    for (size_t i = 0; i < n; ++i) {
      uint16_t h = static_cast<uint16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8);
      ASSERT_EQ(h, base::f32_to_f16(values[i])) << std::hex << std::bit_cast<uint32_t>(values[i]);
    }
    std::vector<float> back = fp16_section_to_f32(bytes).value();
    for (size_t i = 0; i < n; ++i) {
      uint16_t h = static_cast<uint16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8);
      ASSERT_EQ(std::bit_cast<uint32_t>(back[i]), std::bit_cast<uint32_t>(base::f16_to_f32(h)));
    }
  }
}

TEST(Fp16Section, RoundTripOfEveryHalfIsExact) {
  std::vector<uint8_t> bytes;
  for (uint32_t h = 0; h < 65536; ++h) {
    bytes.push_back(static_cast<uint8_t>(h));
    bytes.push_back(static_cast<uint8_t>(h >> 8));
  }
  std::vector<float> values = fp16_section_to_f32(bytes).value();
  std::vector<uint8_t> again = fp16_section_from_f32(values);
  for (uint32_t h = 0; h < 65536; ++h) {
    uint16_t got = static_cast<uint16_t>(again[2 * h] | again[2 * h + 1] << 8);
    bool nan = (h & 0x7C00) == 0x7C00 && (h & 0x03FF) != 0;
    // A NaN comes back quiet with its payload; everything else exactly.
    ASSERT_EQ(got, nan ? (h | 0x0200) : h) << h;
  }
}

TEST(Fp16Section, FitsFp16) {
  struct Case {
    std::vector<float> values;
    bool fits;
  };
  const float inf = std::numeric_limits<float>::infinity();
  const Case cases[] = {
      {{}, true},
      {{65504.0f, -65504.0f}, true},
      {{65519.996f}, true},  // rounds down to 65504
      {{65520.0f}, false},
      {{1.0f, -65520.0f}, false},
      {{inf}, false},
      {{std::nanf("")}, false},
      {{1e-30f}, true},  // underflows to zero: finite
  };
  for (const Case& c : cases) EXPECT_EQ(fits_fp16(c.values), c.fits) << (c.values.empty() ? 0 : c.values[0]);
}

TEST(ParseHex128, ReadsExactlyThirtyTwoDigits) {
  auto full = parse_hex128("00112233445566778899aAbBcCdDeEfF");
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ((*full)[0], 0x00);
  EXPECT_EQ((*full)[1], 0x11);
  EXPECT_EQ((*full)[10], 0xAA);
  EXPECT_EQ((*full)[15], 0xFF);
  for (const char* bad : {"00112233445566778899aabbccddeef",    // 31
                          "00112233445566778899aabbccddeeff0",  // 33
                          "+0112233445566778899aabbccddeeff", "00112233445566778899aabbccddeefg",
                          "0011223344556677 899aabbccddeeff", ""}) {
    EXPECT_FALSE(parse_hex128(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace tq::vector
