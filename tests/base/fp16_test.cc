/*
 * Checks the conversions between 32-bit floats and 16-bit halves, mostly by bit pattern, because
 * comparing as floats would miss the sign of zero and fail on NaN. A table fixes the hard cases, a
 * sweep compares the software narrowing with the F16C instruction, and a last test widens all
 * 65536 halves and narrows them back. Where the CPU lacks the instruction, the sweep is skipped
 * and the other tests run without that reference.
 */
#include "base/fp16.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define TQ_TEST_F16C 1
#endif

namespace tq::base {
namespace {

float from_bits(uint32_t bits) { return std::bit_cast<float>(bits); }
uint32_t bits_of(float f) { return std::bit_cast<uint32_t>(f); }

#if TQ_TEST_F16C
// The instruction itself, as the reference for the software conversion.
__attribute__((target("f16c"))) uint16_t hw_to_half(float f) {
  // The rounding mode is part of the instruction, so round-to-nearest-even applies whatever mode
  // the thread has set.
  return static_cast<uint16_t>(_cvtss_sh(f, _MM_FROUND_TO_NEAREST_INT));
}
__attribute__((target("f16c"))) float hw_to_float(uint16_t h) { return _cvtsh_ss(h); }
// F16C instructions use the AVX encoding and need AVX support as well, so both features are asked
// for.
bool have_f16c() { return __builtin_cpu_supports("f16c") && __builtin_cpu_supports("avx"); }
#else
uint16_t hw_to_half(float) { return 0; }
float hw_to_float(uint16_t) { return 0; }
bool have_f16c() { return false; }
#endif

// The half with bits 0x0001: the smallest normal, 2^-14, divided by the 2^10 mantissa steps.
// Subnormal halves are whole multiples of it.
const float kMinSubnormal = std::ldexp(1.0f, -24);

TEST(Fp16, EdgeCases) {
  // Near 1 a half steps by 2^-10, so 1 + 2^-11 lies midway between 0x3C00 and 0x3C01 and goes to
  // the even 0x3C00. 65520 lies midway between 65504 and 65536, which a half cannot hold, so it
  // becomes infinity. The NaN 0x7F800001 has none of its top ten payload bits set; without the
  // quiet bit 0x200 it would narrow to 0x7C00, which is infinity.
  const struct {
    const char* what;
    uint32_t input;
    uint16_t expected;
  } cases[] = {
      {"+0", 0x00000000, 0x0000},
      {"-0", 0x80000000, 0x8000},
      {"1", bits_of(1.0f), 0x3C00},
      {"-2", bits_of(-2.0f), 0xC000},
      {"largest half 65504", bits_of(65504.0f), 0x7BFF},
      {"just below 65520 rounds down", bits_of(std::nextafter(65520.0f, 0.0f)), 0x7BFF},
      {"65520 overflows", bits_of(65520.0f), 0x7C00},
      {"-65520 overflows", bits_of(-65520.0f), 0xFC00},
      {"largest float", bits_of(std::numeric_limits<float>::max()), 0x7C00},
      {"+inf", 0x7F800000, 0x7C00},
      {"-inf", 0xFF800000, 0xFC00},
      {"1 + half an ulp ties to even (down)", bits_of(1.0f + std::ldexp(1.0f, -11)), 0x3C00},
      {"1 + 3 half ulps ties to even (up)", bits_of(1.0f + 3 * std::ldexp(1.0f, -11)), 0x3C02},
      {"just above the tie rounds up", bits_of(std::nextafter(1.0f + std::ldexp(1.0f, -11), 2.0f)), 0x3C01},
      {"smallest normal", bits_of(std::ldexp(1.0f, -14)), 0x0400},
      {"smallest subnormal", bits_of(kMinSubnormal), 0x0001},
      {"half the smallest subnormal ties to zero", bits_of(kMinSubnormal / 2), 0x0000},
      {"just above half the smallest subnormal", bits_of(std::nextafter(kMinSubnormal / 2, 1.0f)), 0x0001},
      {"negative tiny to -0", bits_of(-kMinSubnormal / 4), 0x8000},
      {"1.5 subnormal units tie to 2", bits_of(1.5f * kMinSubnormal), 0x0002},
      {"2.5 subnormal units tie to 2", bits_of(2.5f * kMinSubnormal), 0x0002},
      {"largest subnormal rounding into the normal range",
       bits_of(std::ldexp(1.0f, -14) - kMinSubnormal / 2), 0x0400},
      {"float subnormal to zero", 0x00000001, 0x0000},
      {"quiet NaN", 0x7FC00000, 0x7E00},
      {"negative quiet NaN with low payload", 0xFFC00001, 0xFE00},
      {"signalling NaN is quieted", 0x7F800001, 0x7E00},
      {"NaN keeps its ten top payload bits", 0x7FBFE000, 0x7FFF},
      {"NaN payload bits below the top ten are dropped", 0x7F802000 | 0x1FFF, 0x7E01},
  };
  for (const auto& c : cases) {
    const float input = from_bits(c.input);
    EXPECT_EQ(f32_to_f16_portable(input), c.expected) << c.what;
    EXPECT_EQ(f32_to_f16(input), c.expected) << c.what;
    if (have_f16c()) {
      EXPECT_EQ(hw_to_half(input), c.expected) << c.what << " (the instruction itself)";
    }
  }
}

TEST(Fp16, SoftwareMatchesTheInstructionOverASweepOfFloats) {
  if (!have_f16c()) GTEST_SKIP() << "no F16C on this CPU";
  uint64_t checked = 0;
  int mismatches = 0;
  const auto check = [&](uint32_t bits) {
    const float f = from_bits(bits);
    const uint16_t expected = hw_to_half(f);
    const uint16_t got = f32_to_f16_portable(f);
    ++checked;
    // The counter goes up on each mismatch, but only the first ten are printed; the total is
    // checked at the end.
    if (got != expected && ++mismatches <= 10)
      ADD_FAILURE() << std::hex << "input 0x" << bits << ": software 0x" << got << ", F16C 0x" << expected;
  };
  // Every sign and exponent, with mantissas at and around the rounding
  // boundaries (the 13 dropped bits) and at both ends.
  for (uint32_t sign_exp = 0; sign_exp < 512; ++sign_exp) {
    const uint32_t high = sign_exp << 23;
    for (uint32_t m : {0x000000u, 0x000001u, 0x000FFFu, 0x001000u, 0x001001u, 0x001FFFu, 0x002000u, 0x003000u,
                       0x3FF000u, 0x400000u, 0x7FDFFFu, 0x7FE000u, 0x7FEFFFu, 0x7FF000u, 0x7FF001u, 0x7FFFFFu}) {
      check(high | m);
    }
    // The step of 4095 is one less than half of the 0x2000 unit being rounded away, so successive
    // mantissas drift across the ties instead of landing on the same low bits.
    for (uint32_t m = 0; m < 0x800000; m += 0x1000 - 1) check(high | m);
  }
  // A spread sample of all bit patterns (the step is odd, so the low bits vary too).
  for (uint64_t bits = 0; bits <= 0xFFFFFFFFull; bits += 257) check(static_cast<uint32_t>(bits));
  EXPECT_EQ(mismatches, 0);
  // The loops over sign and exponent make 512 * (16 + 2049) = 1,057,280 checks, so this bound is
  // passed only if the spread sample ran too.
  EXPECT_GT(checked, 2'000'000u);
}

TEST(Fp16, EveryHalfWidensExactlyAsTheInstructionDoes) {
  for (uint32_t h = 0; h <= 0xFFFF; ++h) {
    const auto half = static_cast<uint16_t>(h);
    const float widened = f16_to_f32_portable(half);
    ASSERT_EQ(bits_of(f16_to_f32(half)), bits_of(widened)) << std::hex << h;
    if (have_f16c()) {
      ASSERT_EQ(bits_of(widened), bits_of(hw_to_float(half))) << std::hex << h;
    }
    // With an all-ones exponent, a zero mantissa means infinity, which must come back unchanged;
    // any other mantissa is a NaN, so 0x7C01 comes back as 0x7E01.
    const bool is_nan = (h & 0x7C00) == 0x7C00 && (h & 0x3FF) != 0;
    if (is_nan) {
      ASSERT_TRUE(std::isnan(widened));
      // Back again it is the quiet form of the same NaN.
      ASSERT_EQ(f32_to_f16_portable(widened), h | 0x200) << std::hex << h;
    } else {
      ASSERT_EQ(f32_to_f16_portable(widened), h) << std::hex << h;
    }
  }
  EXPECT_EQ(f16_to_f32_portable(0x0001), kMinSubnormal);
  EXPECT_EQ(f16_to_f32_portable(0x7BFF), 65504.0f);
  EXPECT_EQ(bits_of(f16_to_f32_portable(0x8000)), 0x80000000u);
}

}  // namespace
}  // namespace tq::base
