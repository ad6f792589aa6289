#include "base/crc32c.h"

#include <array>
#include <bit>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <nmmintrin.h>
#define TQ_CRC32C_X86 1
#endif

namespace tq::base {
namespace {

constexpr uint32_t kPolynomial = 0x82F63B78;  // Castagnoli, reflected

// Slicing-by-8 tables: kTables[k][b] is the CRC of byte b followed by k zero bytes.
constexpr std::array<std::array<uint32_t, 256>, 8> make_tables() {
  std::array<std::array<uint32_t, 256>, 8> t{};
  for (uint32_t b = 0; b < 256; ++b) {
    uint32_t crc = b;
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ ((crc & 1) ? kPolynomial : 0);
    t[0][b] = crc;
  }
  for (size_t k = 1; k < 8; ++k)
    for (uint32_t b = 0; b < 256; ++b) t[k][b] = (t[k - 1][b] >> 8) ^ t[0][t[k - 1][b] & 0xFF];
  return t;
}
constexpr auto kTables = make_tables();

uint64_t load_le64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// What feeding `bytes` zero bytes does to a CRC register: a linear map of
// its 32 bits, kept as four byte-indexed tables. It lets independent runs
// over neighbouring blocks be joined: the register after blocks A then B is
// shift(register after A) ^ (register over B started from zero).
struct ZeroShift {
  std::array<std::array<uint32_t, 256>, 4> tables{};

  uint32_t apply(uint32_t state) const {
    return tables[0][state & 0xFF] ^ tables[1][(state >> 8) & 0xFF] ^ tables[2][(state >> 16) & 0xFF] ^
           tables[3][state >> 24];
  }
};

// A linear map of 32 bits as the images of its 32 unit vectors.
using BitMatrix = std::array<uint32_t, 32>;

constexpr uint32_t times(const BitMatrix& m, uint32_t v) {
  uint32_t out = 0;
  for (size_t bit = 0; bit < 32; ++bit)
    if ((v >> bit) & 1) out ^= m[bit];
  return out;
}

constexpr BitMatrix after(const BitMatrix& first, const BitMatrix& second) {
  BitMatrix out{};
  for (size_t bit = 0; bit < 32; ++bit) out[bit] = times(second, first[bit]);
  return out;
}

constexpr ZeroShift make_zero_shift(size_t bytes) {
  // One zero byte's map, raised to `bytes` by squaring.
  BitMatrix one_byte{};
  for (size_t bit = 0; bit < 32; ++bit) {
    const uint32_t state = uint32_t{1} << bit;
    one_byte[bit] = (state >> 8) ^ kTables[0][state & 0xFF];
  }
  BitMatrix basis{};
  for (size_t bit = 0; bit < 32; ++bit) basis[bit] = uint32_t{1} << bit;
  for (BitMatrix power = one_byte; bytes > 0; bytes >>= 1, power = after(power, power))
    if (bytes & 1) basis = after(basis, power);
  ZeroShift shift;
  for (size_t part = 0; part < 4; ++part)
    for (uint32_t b = 1; b < 256; ++b)  // b's image is that of b without its lowest bit, plus that bit's
      shift.tables[part][b] = shift.tables[part][b & (b - 1)] ^ basis[8 * part + static_cast<size_t>(std::countr_zero(b))];
  return shift;
}

#if TQ_CRC32C_X86
// The instruction takes three cycles to give its result but can start every
// cycle, so one running register leaves two thirds of it idle. Blocks of
// three neighbouring runs are summed side by side and then joined.
constexpr size_t kLongRun = 1024;
constexpr size_t kShortRun = 64;
constexpr ZeroShift kLongShift = make_zero_shift(kLongRun);
constexpr ZeroShift kShortShift = make_zero_shift(kShortRun);

__attribute__((target("sse4.2"))) inline uint64_t word_at(const uint8_t* p) {
  uint64_t word;
  std::memcpy(&word, p, 8);
  return word;
}

// Consumes whole blocks of three runs of `run` bytes from p.
template <size_t run>
__attribute__((target("sse4.2"))) uint64_t extend_three_runs(uint64_t state, const ZeroShift& shift,
                                                             const uint8_t*& p, size_t& n) {
  static_assert(run % 8 == 0);
  while (n >= 3 * run) {
    uint64_t second = 0;
    uint64_t third = 0;
    for (size_t i = 0; i < run; i += 8) {
      state = _mm_crc32_u64(state, word_at(p + i));
      second = _mm_crc32_u64(second, word_at(p + run + i));
      third = _mm_crc32_u64(third, word_at(p + 2 * run + i));
    }
    state = shift.apply(static_cast<uint32_t>(state)) ^ static_cast<uint32_t>(second);
    state = shift.apply(static_cast<uint32_t>(state)) ^ static_cast<uint32_t>(third);
    p += 3 * run;
    n -= 3 * run;
  }
  return state;
}

__attribute__((target("sse4.2"))) uint32_t extend_sse42(uint32_t crc, const uint8_t* p, size_t n) {
  uint64_t state = ~crc;
  // Bytes up to an 8-byte boundary, then blocks of three runs, then whole
  // words, then the tail.
  while (n > 0 && (reinterpret_cast<uintptr_t>(p) & 7) != 0) {
    state = _mm_crc32_u8(static_cast<uint32_t>(state), *p++);
    --n;
  }
  state = extend_three_runs<kLongRun>(state, kLongShift, p, n);
  state = extend_three_runs<kShortRun>(state, kShortShift, p, n);
  while (n >= 8) {
    state = _mm_crc32_u64(state, word_at(p));
    p += 8;
    n -= 8;
  }
  while (n > 0) {
    state = _mm_crc32_u8(static_cast<uint32_t>(state), *p++);
    --n;
  }
  return ~static_cast<uint32_t>(state);
}
#endif

using ExtendFn = uint32_t (*)(uint32_t, const void*, size_t);

ExtendFn choose_extend() {
  return crc32c_hardware_available() ? &crc32c_extend_hardware : &crc32c_extend_portable;
}

}  // namespace

uint32_t crc32c_extend_portable(uint32_t crc, const void* data, size_t n) {
  const auto* p = static_cast<const uint8_t*>(data);
  uint32_t state = ~crc;
  while (n >= 8) {
    const uint64_t word = load_le64(p) ^ state;
    state = kTables[7][word & 0xFF] ^ kTables[6][(word >> 8) & 0xFF] ^ kTables[5][(word >> 16) & 0xFF] ^
            kTables[4][(word >> 24) & 0xFF] ^ kTables[3][(word >> 32) & 0xFF] ^
            kTables[2][(word >> 40) & 0xFF] ^ kTables[1][(word >> 48) & 0xFF] ^ kTables[0][word >> 56];
    p += 8;
    n -= 8;
  }
  while (n > 0) {
    state = (state >> 8) ^ kTables[0][(state ^ *p++) & 0xFF];
    --n;
  }
  return ~state;
}

bool crc32c_hardware_available() {
#if TQ_CRC32C_X86
  static const bool available = [] {
    __builtin_cpu_init();  // callers may run before the runtime initialised the CPU model
    return __builtin_cpu_supports("sse4.2") != 0;
  }();
  return available;
#else
  return false;
#endif
}

uint32_t crc32c_extend_hardware(uint32_t crc, const void* data, size_t n) {
#if TQ_CRC32C_X86
  return extend_sse42(crc, static_cast<const uint8_t*>(data), n);
#else
  return crc32c_extend_portable(crc, data, n);
#endif
}

uint32_t crc32c_extend(uint32_t crc, const void* data, size_t n) {
  static const ExtendFn extend = choose_extend();
  return extend(crc, data, n);
}

}  // namespace tq::base
