#include "vector/fp16_section.h"

#include <bit>
#include <cmath>
#include <cstring>

#include "base/fp16.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#define TQ_VECTOR_HAVE_F16C_PATH 1
#endif

namespace tq::vector {
namespace {

uint16_t load_le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

void decode_portable(const uint8_t* in, size_t n, float* out) {
  for (size_t i = 0; i < n; ++i) out[i] = base::f16_to_f32(load_le16(in + 2 * i));
}

void encode_portable(const float* in, size_t n, uint8_t* out) {
  for (size_t i = 0; i < n; ++i) {
    uint16_t h = base::f32_to_f16(in[i]);
    out[2 * i] = static_cast<uint8_t>(h);
    out[2 * i + 1] = static_cast<uint8_t>(h >> 8);
  }
}

#ifdef TQ_VECTOR_HAVE_F16C_PATH
// The processor's conversion instructions give the same bits as the portable
// conversion (round to nearest even, NaN quieted with its payload kept), and
// convert eight values at a time. x86 is little-endian, so the halves are
// stored and loaded as they lie in the section.
__attribute__((target("avx,f16c"))) void decode_f16c(const uint8_t* in, size_t n, float* out) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 2 * i));
    _mm256_storeu_ps(out + i, _mm256_cvtph_ps(h));
  }
  for (; i < n; ++i) out[i] = _cvtsh_ss(load_le16(in + 2 * i));
}

__attribute__((target("avx,f16c"))) void encode_f16c(const float* in, size_t n, uint8_t* out) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    __m128i h = _mm256_cvtps_ph(_mm256_loadu_ps(in + i), _MM_FROUND_TO_NEAREST_INT);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * i), h);
  }
  for (; i < n; ++i) {
    uint16_t h = _cvtss_sh(in[i], _MM_FROUND_TO_NEAREST_INT);
    out[2 * i] = static_cast<uint8_t>(h);
    out[2 * i + 1] = static_cast<uint8_t>(h >> 8);
  }
}

bool cpu_has_f16c() {
  static const bool has = [] {
    // The F16C bit is read from CPUID itself: clang 14, which builds the
    // fuzz targets, knows no "f16c" name for __builtin_cpu_supports. The AVX
    // test stays with the builtin because it also asks whether the system
    // saves the wide registers.
    __builtin_cpu_init();
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    bool f16c = __get_cpuid(1, &eax, &ebx, &ecx, &edx) && (ecx & bit_F16C) != 0;
    return __builtin_cpu_supports("avx") && f16c;
  }();
  return has;
}
#endif

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool fp16_section_decode_into(std::span<const uint8_t> bytes, float* out) {
  if (bytes.size() % 2 != 0) return false;
  size_t n = bytes.size() / 2;
#ifdef TQ_VECTOR_HAVE_F16C_PATH
  if (cpu_has_f16c()) {
    decode_f16c(bytes.data(), n, out);
    return true;
  }
#endif
  decode_portable(bytes.data(), n, out);
  return true;
}

VectorResult<std::vector<float>> fp16_section_to_f32(std::span<const uint8_t> bytes) {
  if (bytes.size() % 2 != 0) return make_err(VectorError::corrupt("fp16 embedding section has an odd byte length"));
  std::vector<float> values(bytes.size() / 2);
  fp16_section_decode_into(bytes, values.data());
  return values;
}

std::vector<uint8_t> fp16_section_from_f32(std::span<const float> values) {
  std::vector<uint8_t> bytes(values.size() * 2);
#ifdef TQ_VECTOR_HAVE_F16C_PATH
  if (cpu_has_f16c()) {
    encode_f16c(values.data(), values.size(), bytes.data());
    return bytes;
  }
#endif
  encode_portable(values.data(), values.size(), bytes.data());
  return bytes;
}

bool fits_fp16(std::span<const float> values) {
  // 65520 is the smallest magnitude whose rounding to half precision
  // overflows (65504 is the largest half); NaN fails the comparison too.
  for (float v : values) {
    if (!(std::fabs(v) < 65520.0f)) return false;
  }
  return true;
}

bool fp16_section_finite(std::span<const uint8_t> bytes) {
  if (bytes.size() % 2 != 0) return false;
  // An exponent of all ones is an infinity or a NaN. Four halves at a time:
  // adding 0x0400 to a half's exponent bits reaches its top bit only when
  // they are all ones, and never carries into the next half.
  constexpr uint64_t kExponents = 0x7C007C007C007C00ull, kStep = 0x0400040004000400ull,
                     kTops = 0x8000800080008000ull;
  uint64_t seen = 0;
  size_t i = 0;
  for (; i + 8 <= bytes.size(); i += 8) {
    uint64_t word;
    std::memcpy(&word, bytes.data() + i, 8);
    if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
    seen |= ((word & kExponents) + kStep) & kTops;
  }
  for (; i < bytes.size(); i += 2)
    if ((load_le16(bytes.data() + i) & 0x7C00) == 0x7C00) return false;
  return seen == 0;
}

uint16_t f32_to_f16(float value) { return base::f32_to_f16(value); }
float f16_to_f32(uint16_t half) { return base::f16_to_f32(half); }

std::optional<std::array<uint8_t, 16>> parse_hex128(std::string_view text) {
  if (text.size() != 32) return std::nullopt;
  std::array<uint8_t, 16> out{};
  for (size_t i = 0; i < 16; ++i) {
    int hi = hex_digit(text[2 * i]);
    int lo = hex_digit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return out;
}

}  // namespace tq::vector
