#include "base/fp16.h"

#include <bit>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#define TQ_FP16_X86 1
#endif

namespace tq::base {
namespace {

#if TQ_FP16_X86
__attribute__((target("f16c"))) uint16_t f32_to_f16_f16c(float value) {
  return static_cast<uint16_t>(_cvtss_sh(value, _MM_FROUND_TO_NEAREST_INT));
}
__attribute__((target("f16c"))) float f16_to_f32_f16c(uint16_t half) { return _cvtsh_ss(half); }

// XCR0 through xgetbv, without needing -mxsave for the intrinsic.
uint64_t xcr0_register() {
  uint32_t lo = 0, hi = 0;
  __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  return (static_cast<uint64_t>(hi) << 32) | lo;
}
#endif

}  // namespace

bool fp16_hardware_available() {
#if TQ_FP16_X86
  static const bool available = [] {
    // CPUID leaf 1: ECX bit 29 is F16C, bit 28 AVX, bit 27 OSXSAVE. F16C
    // takes its operands in AVX registers, so the OS must save those too.
    // Read directly because not every compiler's __builtin_cpu_supports
    // knows "f16c".
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return false;
    const bool f16c = (ecx >> 29) & 1, avx = (ecx >> 28) & 1, osxsave = (ecx >> 27) & 1;
    if (!(f16c && avx && osxsave)) return false;
    return (xcr0_register() & 0x6) == 0x6;
  }();
  return available;
#else
  return false;
#endif
}

uint16_t f32_to_f16_portable(float value) {
  const uint32_t bits = std::bit_cast<uint32_t>(value);
  const auto sign = static_cast<uint16_t>((bits >> 16) & 0x8000);
  const uint32_t exponent = (bits >> 23) & 0xFF;
  uint32_t mantissa = bits & 0x7FFFFF;

  if (exponent == 0xFF) {
    if (mantissa == 0) return sign | 0x7C00;
    // NaN: quiet, with the ten highest payload bits.
    return static_cast<uint16_t>(sign | 0x7E00 | (mantissa >> 13));
  }
  // Exponent re-biased for binary16 (bias 15 instead of 127).
  const int half_exponent = static_cast<int>(exponent) - 127 + 15;
  if (half_exponent >= 0x1F) return sign | 0x7C00;

  if (half_exponent <= 0) {
    // Subnormal result, in units of 2^-24. Below half the smallest
    // subnormal everything rounds to zero.
    if (half_exponent < -10) return sign;
    mantissa |= 0x800000;
    const auto shift = static_cast<uint32_t>(14 - half_exponent);  // 14..24
    uint32_t half = mantissa >> shift;
    const uint32_t rest = mantissa & ((1u << shift) - 1);
    const uint32_t halfway = 1u << (shift - 1);
    if (rest > halfway || (rest == halfway && (half & 1))) ++half;  // may carry into the smallest normal
    return static_cast<uint16_t>(sign | half);
  }

  uint32_t half = (static_cast<uint32_t>(half_exponent) << 10) | (mantissa >> 13);
  const uint32_t rest = mantissa & 0x1FFF;
  // A carry out of the mantissa raises the exponent; out of 65504 it gives infinity.
  if (rest > 0x1000 || (rest == 0x1000 && (half & 1))) ++half;
  return static_cast<uint16_t>(sign | half);
}

float f16_to_f32_portable(uint16_t half) {
  const uint32_t sign = static_cast<uint32_t>(half & 0x8000) << 16;
  const uint32_t exponent = (half >> 10) & 0x1F;
  uint32_t mantissa = half & 0x3FF;

  if (exponent == 0x1F) {
    // Infinity, or NaN made quiet with its payload kept, as the hardware does.
    const uint32_t nan_bits = mantissa ? (0x400000 | (mantissa << 13)) : 0;
    return std::bit_cast<float>(sign | 0x7F800000 | nan_bits);
  }
  if (exponent == 0) {
    if (mantissa == 0) return std::bit_cast<float>(sign);
    // Subnormal half: normalise it; every one is a normal float.
    uint32_t e = 127 - 15 + 1;
    while ((mantissa & 0x400) == 0) {
      mantissa <<= 1;
      --e;
    }
    mantissa &= 0x3FF;
    return std::bit_cast<float>(sign | (e << 23) | (mantissa << 13));
  }
  return std::bit_cast<float>(sign | ((exponent + 127 - 15) << 23) | (mantissa << 13));
}

uint16_t f32_to_f16(float value) {
#if TQ_FP16_X86
  if (fp16_hardware_available()) return f32_to_f16_f16c(value);
#endif
  return f32_to_f16_portable(value);
}

float f16_to_f32(uint16_t half) {
#if TQ_FP16_X86
  if (fp16_hardware_available()) return f16_to_f32_f16c(half);
#endif
  return f16_to_f32_portable(half);
}

}  // namespace tq::base
