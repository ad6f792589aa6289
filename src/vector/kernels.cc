#include "vector/kernels.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "vector/shortlist.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace tq::vector::kernels {
namespace {

constexpr size_t L = kLanes;

// ---- portable versions: plain loops, one sum per lane in component order ----

void l2_blocks_portable(const float* q, const float* blocks, size_t width, size_t nblocks, float* out) {
  for (size_t b = 0; b < nblocks; ++b) {
    const float* blk = blocks + b * width * L;
    float acc[L] = {};
    for (size_t c = 0; c < width; ++c) {
      const float qc = q[c];
      for (size_t l = 0; l < L; ++l) {
        float d = qc - blk[c * L + l];
        acc[l] += d * d;
      }
    }
    for (size_t l = 0; l < L; ++l) out[b * L + l] = acc[l];
  }
}

void divide_lanes_portable(float* block, size_t width, const float* divisors) {
  for (size_t c = 0; c < width; ++c)
    for (size_t l = 0; l < L; ++l) block[c * L + l] /= divisors[l];
}

void pq_blocks_portable(const PqTable& t, const uint8_t* codes, size_t nblocks, float* out) {
  const float* table = t.table;
  const size_t k = t.k, m = t.m;
  for (size_t b = 0; b < nblocks; ++b) {
    const uint8_t* blk = codes + b * m * L;
    float acc[L] = {};
    for (size_t j = 0; j < m; ++j)
      for (size_t l = 0; l < L; ++l) acc[l] += table[j * k + blk[j * L + l]];
    for (size_t l = 0; l < L; ++l) out[b * L + l] = acc[l];
  }
}

void bounds_blocks_portable(const PqBound& bound, const uint8_t* codes, size_t nblocks, uint16_t* out) {
  const size_t m = bound.m;
  for (size_t b = 0; b < nblocks; ++b) {
    const uint8_t* blk = codes + b * m * L;
    for (size_t l = 0; l < L; ++l) {
      uint32_t sum = 0;
      for (size_t j = 0; j < m; ++j) sum = std::min<uint32_t>(sum + bound.rows[j * 256 + blk[j * L + l]], 65535);
      out[b * L + l] = static_cast<uint16_t>(sum);
    }
  }
}

void centroid_distances_portable(const float* x, const float* ct, size_t d, size_t k, float* out) {
  for (size_t j = 0; j < k; ++j) {
    float sum = 0.0f;
    for (size_t c = 0; c < d; ++c) {
      float diff = x[c] - ct[c * k + j];
      sum += diff * diff;
    }
    out[j] = sum;
  }
}

size_t nearest_centroid_portable(const float* x, const float* ct, size_t d, size_t k) {
  float best = std::numeric_limits<float>::infinity();
  size_t best_index = 0;
  for (size_t j = 0; j < k; ++j) {
    float sum = 0.0f;
    for (size_t c = 0; c < d; ++c) {
      float diff = x[c] - ct[c * k + j];
      sum += diff * diff;
    }
    if (sum < best) best = sum, best_index = j;
  }
  return best_index;
}

size_t first_run_at_or_below_portable(const float* values, size_t count, int32_t bar) {
  size_t i = 0;
  for (; i + kRunLength <= count; i += kRunLength) {
    bool any = false;
    for (size_t l = 0; l < kRunLength; ++l) any |= total_order_key(values[i + l]) <= bar;
    if (any) return i;
  }
  return i;
}

#if defined(__x86_64__)
// ---- AVX2 versions: eight lanes per register, separate multiply and add ----

static_assert(kRunLength == 16, "the AVX2 run test reads two registers of eight");

__attribute__((target("avx2"))) inline __m256i order_keys_avx2(const float* at) {
  const __m256i bits = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
  return _mm256_xor_si256(bits, _mm256_srli_epi32(_mm256_srai_epi32(bits, 31), 1));
}

__attribute__((target("avx2"))) size_t first_run_at_or_below_avx2(const float* values, size_t count, int32_t bar) {
  const __m256i limit = _mm256_set1_epi32(bar);
  size_t i = 0;
  for (; i + kRunLength <= count; i += kRunLength) {
    const __m256i above = _mm256_and_si256(_mm256_cmpgt_epi32(order_keys_avx2(values + i), limit),
                                           _mm256_cmpgt_epi32(order_keys_avx2(values + i + 8), limit));
    if (_mm256_movemask_epi8(above) != -1) return i;
  }
  return i;
}

__attribute__((target("avx2"))) void l2_blocks_avx2(const float* q, const float* blocks, size_t width, size_t nblocks,
                                                    float* out) {
  for (size_t b = 0; b < nblocks; ++b) {
    const float* blk = blocks + b * width * L;
    __m256 acc0 = _mm256_setzero_ps(), acc1 = _mm256_setzero_ps();
    for (size_t c = 0; c < width; ++c) {
      const __m256 qc = _mm256_broadcast_ss(q + c);
      const __m256 d0 = _mm256_sub_ps(qc, _mm256_loadu_ps(blk + c * L));
      const __m256 d1 = _mm256_sub_ps(qc, _mm256_loadu_ps(blk + c * L + 8));
      acc0 = _mm256_add_ps(acc0, _mm256_mul_ps(d0, d0));
      acc1 = _mm256_add_ps(acc1, _mm256_mul_ps(d1, d1));
    }
    _mm256_storeu_ps(out + b * L, acc0);
    _mm256_storeu_ps(out + b * L + 8, acc1);
  }
}

__attribute__((target("avx2"))) void divide_lanes_avx2(float* block, size_t width, const float* divisors) {
  const __m256 d0 = _mm256_loadu_ps(divisors), d1 = _mm256_loadu_ps(divisors + 8);
  for (size_t c = 0; c < width; ++c) {
    float* at = block + c * L;
    _mm256_storeu_ps(at, _mm256_div_ps(_mm256_loadu_ps(at), d0));
    _mm256_storeu_ps(at + 8, _mm256_div_ps(_mm256_loadu_ps(at + 8), d1));
  }
}

__attribute__((target("avx2"))) void pq_blocks_avx2(const PqTable& pq, const uint8_t* codes, size_t nblocks,
                                                    float* out) {
  const float* table = pq.table;
  const size_t k = pq.k, m = pq.m;
  for (size_t b = 0; b < nblocks; ++b) {
    const uint8_t* blk = codes + b * m * L;
    __m256 acc0 = _mm256_setzero_ps(), acc1 = _mm256_setzero_ps();
    for (size_t j = 0; j < m; ++j) {
      const float* t = table + j * k;
      const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(blk + j * L));
      const __m256i i0 = _mm256_cvtepu8_epi32(bytes);
      const __m256i i1 = _mm256_cvtepu8_epi32(_mm_srli_si128(bytes, 8));
      acc0 = _mm256_add_ps(acc0, _mm256_i32gather_ps(t, i0, 4));
      acc1 = _mm256_add_ps(acc1, _mm256_i32gather_ps(t, i1, 4));
    }
    _mm256_storeu_ps(out + b * L, acc0);
    _mm256_storeu_ps(out + b * L + 8, acc1);
  }
}

// ---- AVX-512 without VBMI: one sixteen-lane gather per row of a block ----
//
// Half the gathers of the eight-lane version, each sum still in row order.
// Gathers are slow on many of the processors that lack the byte permutes,
// and the scan is made of little else.
__attribute__((target("avx512f"))) void pq_blocks_avx512_gather(const PqTable& pq, const uint8_t* codes,
                                                                 size_t nblocks, float* out) {
  const float* table = pq.table;
  const size_t k = pq.k, m = pq.m;
  for (size_t b = 0; b < nblocks; ++b) {
    const uint8_t* blk = codes + b * m * L;
    __m512 acc = _mm512_setzero_ps();
    for (size_t j = 0; j < m; ++j) {
      // The masked forms: the plain ones start from an undefined register.
      const __m512i index =
          _mm512_maskz_cvtepu8_epi32(__mmask16(0xFFFF), _mm_loadu_si128(reinterpret_cast<const __m128i*>(blk + j * L)));
      const __m512 values = _mm512_mask_i32gather_ps(_mm512_setzero_ps(), __mmask16(0xFFFF), index, table + j * k, 4);
      acc = _mm512_add_ps(acc, values);
    }
    _mm512_storeu_ps(out + b * L, acc);
  }
}

// ---- one lookup at a time, x86-64 without the byte permutes ----
//
// The processors with AVX-512 but without VBMI gather slowly (the microcode
// that closes the gather data leak makes a sixteen-lane gather cost far
// more than sixteen loads), and so does the scan, which is little else.
// Plain loads do better: a row's sixteen code bytes come as two 64-bit
// words, each byte is shifted out as the index of one load, and every lane
// keeps its own sum in a register, added to in row order as the portable
// loop adds (x86 is little-endian: byte l of a word is lane l).
void pq_blocks_scalar_lookups(const PqTable& pq, const uint8_t* codes, size_t nblocks, float* out) {
  const size_t k = pq.k, m = pq.m;
  for (size_t b = 0; b < nblocks; ++b) {
    const uint8_t* blk = codes + b * m * L;
    float a0 = 0, a1 = 0, a2 = 0, a3 = 0, a4 = 0, a5 = 0, a6 = 0, a7 = 0;
    float a8 = 0, a9 = 0, a10 = 0, a11 = 0, a12 = 0, a13 = 0, a14 = 0, a15 = 0;
    const float* t = pq.table;
    for (size_t j = 0; j < m; ++j, t += k) {
      uint64_t w0, w1;
      std::memcpy(&w0, blk + j * L, 8);
      std::memcpy(&w1, blk + j * L + 8, 8);
      a0 += t[w0 & 255], a1 += t[(w0 >> 8) & 255], a2 += t[(w0 >> 16) & 255], a3 += t[(w0 >> 24) & 255];
      a4 += t[(w0 >> 32) & 255], a5 += t[(w0 >> 40) & 255], a6 += t[(w0 >> 48) & 255], a7 += t[w0 >> 56];
      a8 += t[w1 & 255], a9 += t[(w1 >> 8) & 255], a10 += t[(w1 >> 16) & 255], a11 += t[(w1 >> 24) & 255];
      a12 += t[(w1 >> 32) & 255], a13 += t[(w1 >> 40) & 255], a14 += t[(w1 >> 48) & 255], a15 += t[w1 >> 56];
    }
    float* o = out + b * L;
    o[0] = a0, o[1] = a1, o[2] = a2, o[3] = a3, o[4] = a4, o[5] = a5, o[6] = a6, o[7] = a7;
    o[8] = a8, o[9] = a9, o[10] = a10, o[11] = a11, o[12] = a12, o[13] = a13, o[14] = a14, o[15] = a15;
  }
}

// ---- AVX-512 BW bounds: 32 lookups per step by word permutes ----
//
// A row's 256 bound entries lie in eight registers; each two-register word
// permute looks up 32 codes among 64 entries (the code's low six bits) and
// two blends pick by its top two bits. Rows go one after the other over a
// run of blocks, two blocks per step, so a row's registers are loaded once
// per run; the sums stay in out, added to with saturation.
constexpr size_t kBoundBlocksPerRun = 64;

__attribute__((target("avx512f,avx512bw"))) void bounds_blocks_avx512bw(const PqBound& bound, const uint8_t* codes,
                                                                        size_t nblocks, uint16_t* out) {
  const size_t m = bound.m, stride = m * L;
  const __m512i bit6 = _mm512_set1_epi16(64), bit7 = _mm512_set1_epi16(128);
  alignas(16) static const uint8_t kNoCodes[L] = {};
  alignas(64) uint16_t tail[2 * L];
  for (size_t b0 = 0; b0 < nblocks; b0 += kBoundBlocksPerRun) {
    const size_t count = std::min(kBoundBlocksPerRun, nblocks - b0);
    const size_t pairs = (count + 1) / 2;
    const bool odd = count % 2 != 0;
    uint16_t* run = out + b0 * L;
    std::fill(run, run + count * L, uint16_t{0});
    std::fill(tail, tail + 2 * L, uint16_t{0});
    const uint8_t* base = codes + b0 * stride;
    for (size_t j = 0; j < m; ++j) {
      const uint16_t* t = bound.rows.data() + j * 256;
      const __m512i t0 = _mm512_loadu_si512(t), t1 = _mm512_loadu_si512(t + 32), t2 = _mm512_loadu_si512(t + 64),
                    t3 = _mm512_loadu_si512(t + 96), t4 = _mm512_loadu_si512(t + 128),
                    t5 = _mm512_loadu_si512(t + 160), t6 = _mm512_loadu_si512(t + 192),
                    t7 = _mm512_loadu_si512(t + 224);
      const uint8_t* row = base + j * L;
      for (size_t p = 0; p < pairs; ++p) {
        const bool last_alone = odd && p + 1 == pairs;
        const uint8_t* second = last_alone ? kNoCodes : row + (2 * p + 1) * stride;
        const __m256i bytes =
            _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row + 2 * p * stride))),
                                    _mm_loadu_si128(reinterpret_cast<const __m128i*>(second)), 1);
        const __m512i idx = _mm512_cvtepu8_epi16(bytes);
        const __m512i q0 = _mm512_permutex2var_epi16(t0, idx, t1);
        const __m512i q1 = _mm512_permutex2var_epi16(t2, idx, t3);
        const __m512i q2 = _mm512_permutex2var_epi16(t4, idx, t5);
        const __m512i q3 = _mm512_permutex2var_epi16(t6, idx, t7);
        const __mmask32 m6 = _mm512_test_epi16_mask(idx, bit6), m7 = _mm512_test_epi16_mask(idx, bit7);
        const __m512i low = _mm512_mask_blend_epi16(m6, q0, q1), high = _mm512_mask_blend_epi16(m6, q2, q3);
        const __m512i value = _mm512_mask_blend_epi16(m7, low, high);
        uint16_t* acc = last_alone ? tail : run + 2 * p * L;
        _mm512_storeu_si512(acc, _mm512_adds_epu16(_mm512_loadu_si512(acc), value));
      }
    }
    if (odd) std::copy(tail, tail + L, run + (count - 1) * L);
  }
}

// ---- AVX-512 VBMI version: 64 lookups per step by byte permutes ----
//
// A gather reads one value per lane from memory; here the 256 values of a
// table row live in sixteen registers as four planes of bytes, and each
// plane gives byte p of 64 looked-up values with two two-register permutes
// (the code's low seven bits) and a blend (its top bit). Interleaving the
// four planes' bytes rebuilds the very float of the table, so every sum adds
// the same values in the same order m = 0..M-1 as the portable loop. The
// loop runs row by row over all the blocks of a call, so a row's planes are
// loaded once per call and the codes of the call stay in the second-level
// cache while their rows are read.

// Positions as the interleave leaves them: accumulator element 16s + 4q + e
// holds lane 16q + 4s + e of a group of four blocks (q: the 128-bit lane of
// the code bytes, s: which of the four interleaves, e: its element).
constexpr size_t kGroup = 4 * L;

inline size_t interleaved_position(size_t lane) {
  const size_t q = lane / 16, s = (lane / 4) % 4, e = lane % 4;
  return 16 * s + 4 * q + e;
}

// The code bytes of row j of up to four blocks from `first`, one block per
// 128-bit lane; lanes past `blocks` are zero (their sums are thrown away).
__attribute__((target("avx512f,avx512bw,avx512vbmi"))) inline __m512i group_codes(const uint8_t* first, size_t stride,
                                                                                 size_t blocks) {
  __m512i idx = _mm512_setzero_si512();
  if (blocks > 0) idx = _mm512_castsi128_si512(_mm_loadu_si128(reinterpret_cast<const __m128i*>(first)));
  if (blocks > 1) idx = _mm512_inserti32x4(idx, _mm_loadu_si128(reinterpret_cast<const __m128i*>(first + stride)), 1);
  if (blocks > 2)
    idx = _mm512_inserti32x4(idx, _mm_loadu_si128(reinterpret_cast<const __m128i*>(first + 2 * stride)), 2);
  if (blocks > 3)
    idx = _mm512_inserti32x4(idx, _mm_loadu_si128(reinterpret_cast<const __m128i*>(first + 3 * stride)), 3);
  return idx;
}

// Adds the row's values for the 64 codes of idx to acc (interleaved order).
__attribute__((target("avx512f,avx512bw,avx512vbmi"))) inline void add_row(const __m512i (&plane)[16], __m512i idx,
                                                                          float* acc) {
  const __mmask64 upper = _mm512_movepi8_mask(idx);
  __m512i byte[4];
  for (int p = 0; p < 4; ++p) {
    const __m512i low = _mm512_permutex2var_epi8(plane[4 * p], idx, plane[4 * p + 1]);
    const __m512i high = _mm512_permutex2var_epi8(plane[4 * p + 2], idx, plane[4 * p + 3]);
    byte[p] = _mm512_mask_blend_epi8(upper, low, high);
  }
  const __m512i b01_low = _mm512_unpacklo_epi8(byte[0], byte[1]), b01_high = _mm512_unpackhi_epi8(byte[0], byte[1]);
  const __m512i b23_low = _mm512_unpacklo_epi8(byte[2], byte[3]), b23_high = _mm512_unpackhi_epi8(byte[2], byte[3]);
  const __m512 v0 = _mm512_castsi512_ps(_mm512_unpacklo_epi16(b01_low, b23_low));
  const __m512 v1 = _mm512_castsi512_ps(_mm512_unpackhi_epi16(b01_low, b23_low));
  const __m512 v2 = _mm512_castsi512_ps(_mm512_unpacklo_epi16(b01_high, b23_high));
  const __m512 v3 = _mm512_castsi512_ps(_mm512_unpackhi_epi16(b01_high, b23_high));
  _mm512_storeu_ps(acc, _mm512_add_ps(_mm512_loadu_ps(acc), v0));
  _mm512_storeu_ps(acc + 16, _mm512_add_ps(_mm512_loadu_ps(acc + 16), v1));
  _mm512_storeu_ps(acc + 32, _mm512_add_ps(_mm512_loadu_ps(acc + 32), v2));
  _mm512_storeu_ps(acc + 48, _mm512_add_ps(_mm512_loadu_ps(acc + 48), v3));
}

__attribute__((target("avx512f,avx512bw,avx512vbmi"))) void pq_blocks_avx512(const PqTable& pq,
                                                                            const uint8_t* codes, size_t nblocks,
                                                                            float* out) {
  const size_t m = pq.m, stride = m * L;
  const size_t full = nblocks / 4, tail_blocks = nblocks % 4;
  // Full groups accumulate in out itself; a last group of one to three
  // blocks in a buffer of its own, as out has no room for its missing lanes.
  alignas(64) float tail[kGroup] = {};
  std::fill(out, out + full * kGroup, 0.0f);
  for (size_t j = 0; j < m; ++j) {
    __m512i plane[16];
    const uint8_t* row = pq.planes.data() + j * 1024;
    for (int r = 0; r < 16; ++r) plane[r] = _mm512_loadu_si512(row + 64 * r);
    const uint8_t* first = codes + j * L;
    for (size_t g = 0; g < full; ++g) add_row(plane, group_codes(first + 4 * g * stride, stride, 4), out + g * kGroup);
    if (tail_blocks > 0) add_row(plane, group_codes(first + 4 * full * stride, stride, tail_blocks), tail);
  }
  alignas(64) float natural[kGroup];
  for (size_t g = 0; g < full; ++g) {
    float* acc = out + g * kGroup;
    for (size_t lane = 0; lane < kGroup; ++lane) natural[lane] = acc[interleaved_position(lane)];
    std::copy(natural, natural + kGroup, acc);
  }
  for (size_t lane = 0; lane < tail_blocks * L; ++lane) out[full * kGroup + lane] = tail[interleaved_position(lane)];
}

__attribute__((target("avx2"))) void centroid_distances_avx2(const float* x, const float* ct, size_t d, size_t k,
                                                             float* out) {
  size_t j = 0;
  for (; j + 8 <= k; j += 8) {
    __m256 acc = _mm256_setzero_ps();
    for (size_t c = 0; c < d; ++c) {
      const __m256 diff = _mm256_sub_ps(_mm256_broadcast_ss(x + c), _mm256_loadu_ps(ct + c * k + j));
      acc = _mm256_add_ps(acc, _mm256_mul_ps(diff, diff));
    }
    _mm256_storeu_ps(out + j, acc);
  }
  for (; j < k; ++j) {
    float sum = 0.0f;
    for (size_t c = 0; c < d; ++c) {
      float diff = x[c] - ct[c * k + j];
      sum += diff * diff;
    }
    out[j] = sum;
  }
}

__attribute__((target("avx2"))) size_t nearest_centroid_avx2(const float* x, const float* ct, size_t d, size_t k) {
  if (k < 8) return nearest_centroid_portable(x, ct, d, k);
  // Per lane: the best distance so far and its centroid, replaced only by a
  // strictly smaller distance (an ordered comparison: NaN never wins), so
  // each lane keeps its lowest index among equals.
  __m256 best = _mm256_set1_ps(std::numeric_limits<float>::infinity());
  __m256i best_index = _mm256_setzero_si256();
  __m256i index = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  const __m256i eight = _mm256_set1_epi32(8);
  size_t j = 0;
  for (; j + 8 <= k; j += 8) {
    __m256 acc = _mm256_setzero_ps();
    for (size_t c = 0; c < d; ++c) {
      const __m256 diff = _mm256_sub_ps(_mm256_broadcast_ss(x + c), _mm256_loadu_ps(ct + c * k + j));
      acc = _mm256_add_ps(acc, _mm256_mul_ps(diff, diff));
    }
    const __m256 less = _mm256_cmp_ps(acc, best, _CMP_LT_OQ);
    best = _mm256_blendv_ps(best, acc, less);
    best_index = _mm256_castps_si256(
        _mm256_blendv_ps(_mm256_castsi256_ps(best_index), _mm256_castsi256_ps(index), less));
    index = _mm256_add_epi32(index, eight);
  }
  alignas(32) float lane_best[8];
  alignas(32) int32_t lane_index[8];
  _mm256_store_ps(lane_best, best);
  _mm256_store_si256(reinterpret_cast<__m256i*>(lane_index), best_index);
  // Across lanes: the smallest distance, the lowest index among equals. A
  // lane that never found anything below +infinity holds index 0, which is
  // the answer when no lane did.
  float winner = lane_best[0];
  size_t winner_index = static_cast<size_t>(lane_index[0]);
  for (int l = 1; l < 8; ++l) {
    const size_t li = static_cast<size_t>(lane_index[l]);
    if (lane_best[l] < winner || (lane_best[l] == winner && li < winner_index)) {
      winner = lane_best[l];
      winner_index = li;
    }
  }
  for (; j < k; ++j) {
    float sum = 0.0f;
    for (size_t c = 0; c < d; ++c) {
      float diff = x[c] - ct[c * k + j];
      sum += diff * diff;
    }
    if (sum < winner) winner = sum, winner_index = j;
  }
  return winner_index;
}
#endif

// One table row's entries as four byte planes (byte p of entry i at
// out[p * 256 + i]), for the byte-lookup scan. One entry at a time the byte
// stores, which may alias anything, kept the compiler from holding the row
// or the planes' address in registers, and filling a 96-row table took as
// long as a third of a 10k store's scan.
void split_planes_portable(const float* row, size_t count, uint8_t* out) {
  for (size_t i = 0; i < count; ++i) {
    const uint32_t bits = std::bit_cast<uint32_t>(row[i]);
    for (size_t p = 0; p < 4; ++p) out[p * 256 + i] = static_cast<uint8_t>(bits >> (8 * p));
  }
}

#if defined(__x86_64__)
// The same sixteen entries at a time: each plane is its entries' bits
// shifted and cut to their low byte.
__attribute__((target("avx512f"))) void split_planes_avx512(const float* row, size_t count, uint8_t* out) {
  size_t i = 0;
  for (; i + 16 <= count; i += 16) {
    // The zero-masked forms: GCC 12 warns of the plain ones' undefined
    // starting values.
    constexpr __mmask16 kAll = 0xFFFF;
    const __m512i bits = _mm512_loadu_si512(row + i);
    const __m512i shifted[4] = {bits, _mm512_maskz_srli_epi32(kAll, bits, 8), _mm512_maskz_srli_epi32(kAll, bits, 16),
                                _mm512_maskz_srli_epi32(kAll, bits, 24)};
    for (size_t p = 0; p < 4; ++p)
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 256 * p + i), _mm512_maskz_cvtepi32_epi8(kAll, shifted[p]));
  }
  split_planes_portable(row + i, count - i, out + i);
}
#endif

// The planes serve only the byte-lookup path, which runs where AVX-512 does.
void split_planes(const float* row, size_t count, uint8_t* out) {
#if defined(__x86_64__)
  split_planes_avx512(row, count, out);
#else
  split_planes_portable(row, count, out);
#endif
}

struct Table {
  void (*l2)(const float*, const float*, size_t, size_t, float*);
  void (*divide)(float*, size_t, const float*);
  void (*centroids)(const float*, const float*, size_t, size_t, float*);
  size_t (*nearest)(const float*, const float*, size_t, size_t);
  size_t (*first_run)(const float*, size_t, int32_t);
};

bool runs_avx2() {
#if defined(__x86_64__)
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
#else
  return false;
#endif
}

bool runs_avx512f() {
#if defined(__x86_64__)
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512f");
#else
  return false;
#endif
}

bool runs_avx512bw() {
#if defined(__x86_64__)
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
#else
  return false;
#endif
}

bool runs_avx512_vbmi() {
#if defined(__x86_64__)
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
         __builtin_cpu_supports("avx512vbmi");
#else
  return false;
#endif
}

const Table& table() {
  static const Table chosen = [] {
#if defined(__x86_64__)
    if (runs_avx2())
      return Table{l2_blocks_avx2, divide_lanes_avx2, centroid_distances_avx2, nearest_centroid_avx2, first_run_at_or_below_avx2};
#endif
    return Table{l2_blocks_portable, divide_lanes_portable, centroid_distances_portable, nearest_centroid_portable,
                 first_run_at_or_below_portable};
  }();
  return chosen;
}

}  // namespace

Path chosen_path() {
  static const Path path = runs_avx512_vbmi() ? Path::kAvx512
                           : runs_avx512f()    ? Path::kScalarLookups
                           : runs_avx2()       ? Path::kAvx2
                                               : Path::kPortable;
  return path;
}

std::vector<Path> runnable_paths() {
  std::vector<Path> paths{Path::kPortable};
  if (runs_avx2()) paths.push_back(Path::kAvx2);
  if (runs_avx512f()) paths.push_back(Path::kAvx512Gather);
#if defined(__x86_64__)
  paths.push_back(Path::kScalarLookups);
#endif
  if (runs_avx512_vbmi()) paths.push_back(Path::kAvx512);
  return paths;
}

PqTable::PqTable(const float* values, size_t rows, size_t centroids, Path chosen)
    : PqTable(values, rows, centroids, chosen, RowsLater{}) {
  fill_planes(0, m);
}

PqTable::PqTable(const float* values, size_t rows, size_t centroids, Path chosen, RowsLater)
    : table(values), m(rows), k(centroids), path(chosen) {
  if (path == Path::kAvx512) planes.assign(m * 1024, 0);
}

void PqTable::fill_planes(size_t first_row, size_t end_row) {
  if (path != Path::kAvx512) return;
  const size_t used = std::min<size_t>(k, 256);
  for (size_t j = first_row; j < std::min(end_row, m); ++j) split_planes(table + j * k, used, planes.data() + j * 1024);
}

PqBound::PqBound(const float* table, size_t rows_count, size_t k) : m(rows_count), rows(rows_count * 256, 0) {
  // The step spreads the largest sum of finite entries over the 16-bit
  // range, so sums saturate only past every such code's. A power of two, so
  // that dividing by it and multiplying back are exact.
  double largest = 0.0;
  for (size_t j = 0; j < m; ++j) {
    double row_largest = 0.0;
    for (size_t c = 0; c < k && c < 256; ++c) {
      const float value = table[j * k + c];
      // A negative entry would make a smaller sum of bounds no bound.
      if (value < 0.0f) return;
      if (std::isfinite(value)) row_largest = std::max<double>(row_largest, value);
    }
    largest += row_largest;
  }
  if (!(largest > 0.0) || !std::isfinite(largest)) return;
  int exponent = 0;
  std::frexp(largest / 65535.0, &exponent);
  step = std::ldexp(1.0, exponent);
  usable = true;
  // Multiplying by the inverse of a power of two is the exact division.
  const double per_step = std::ldexp(1.0, -exponent);
  for (size_t j = 0; j < m; ++j)
    for (size_t c = 0; c < k && c < 256; ++c) {
      const double steps = static_cast<double>(table[j * k + c]) * per_step;
      // NaN (whose sums no list keeps) stays 0; infinity saturates.
      if (steps >= 0.0) rows[j * 256 + c] = static_cast<uint16_t>(std::min(65535.0, std::floor(steps)));
    }
}

uint32_t PqBound::least_sum_above(float bar) const {
  if (!usable || !(bar >= 0.0f) || std::isinf(bar)) return kNone;
  // A float sum of m values at or above zero, added in order, is at least
  // the real sum times 1 - (m - 1) u / (1 - (m - 1) u), u = 2^-24; twice
  // that is allowed, and the step's own products rounded the same way.
  const double slack = 2.0 * static_cast<double>(m + 1) * std::ldexp(1.0, -24);
  const double needed = static_cast<double>(bar) / (step * (1.0 - slack) * (1.0 - slack));
  if (!(needed < 65535.0)) return kNone;
  return static_cast<uint32_t>(std::floor(needed)) + 1;
}

bool bounds_pay() {
  // Where the byte permutes are missing the float lookups are the slow part
  // of a scan; the word permutes bound four times as many codes per step.
  static const bool pays = runs_avx512bw() && !runs_avx512_vbmi();
  return pays;
}

void bounds_blocks(const PqBound& bound, const uint8_t* codes, size_t nblocks, uint16_t* out) {
#if defined(__x86_64__)
  static const bool word_permutes = runs_avx512bw();
  if (word_permutes) return bounds_blocks_avx512bw(bound, codes, nblocks, out);
#endif
  bounds_blocks_portable(bound, codes, nblocks, out);
}

void l2_blocks(const float* q, const float* blocks, size_t width, size_t nblocks, float* out) {
  table().l2(q, blocks, width, nblocks, out);
}

void divide_lanes(float* block, size_t width, const float* divisors) { table().divide(block, width, divisors); }

void pq_blocks(const PqTable& t, const uint8_t* codes, size_t nblocks, float* out) {
  switch (t.path) {
#if defined(__x86_64__)
    case Path::kAvx512:
      return pq_blocks_avx512(t, codes, nblocks, out);
    case Path::kAvx512Gather:
      return pq_blocks_avx512_gather(t, codes, nblocks, out);
    case Path::kAvx2:
      return pq_blocks_avx2(t, codes, nblocks, out);
    case Path::kScalarLookups:
      return pq_blocks_scalar_lookups(t, codes, nblocks, out);
#endif
    default:
      return pq_blocks_portable(t, codes, nblocks, out);
  }
}

void centroid_distances(const float* x, const float* centroids_t, size_t d, size_t k, float* out) {
  table().centroids(x, centroids_t, d, k, out);
}

size_t nearest_centroid(const float* x, const float* centroids_t, size_t d, size_t k) {
  return table().nearest(x, centroids_t, d, k);
}

size_t first_run_at_or_below(const float* values, size_t count, int32_t bar) {
  return table().first_run(values, count, bar);
}

}  // namespace tq::vector::kernels
