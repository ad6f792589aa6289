#include "vector/kernels.h"

#include <limits>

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

void pq_blocks_portable(const float* table, size_t k, const uint8_t* codes, size_t m, size_t nblocks, float* out) {
  for (size_t b = 0; b < nblocks; ++b) {
    const uint8_t* blk = codes + b * m * L;
    float acc[L] = {};
    for (size_t j = 0; j < m; ++j)
      for (size_t l = 0; l < L; ++l) acc[l] += table[j * k + blk[j * L + l]];
    for (size_t l = 0; l < L; ++l) out[b * L + l] = acc[l];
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

#if defined(__x86_64__)
// ---- AVX2 versions: eight lanes per register, separate multiply and add ----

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

__attribute__((target("avx2"))) void pq_blocks_avx2(const float* table, size_t k, const uint8_t* codes, size_t m,
                                                    size_t nblocks, float* out) {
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

struct Table {
  void (*l2)(const float*, const float*, size_t, size_t, float*);
  void (*pq)(const float*, size_t, const uint8_t*, size_t, size_t, float*);
  void (*centroids)(const float*, const float*, size_t, size_t, float*);
  size_t (*nearest)(const float*, const float*, size_t, size_t);
};

const Table& table() {
  static const Table chosen = [] {
#if defined(__x86_64__)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2"))
      return Table{l2_blocks_avx2, pq_blocks_avx2, centroid_distances_avx2, nearest_centroid_avx2};
#endif
    return Table{l2_blocks_portable, pq_blocks_portable, centroid_distances_portable, nearest_centroid_portable};
  }();
  return chosen;
}

}  // namespace

void l2_blocks(const float* q, const float* blocks, size_t width, size_t nblocks, float* out) {
  table().l2(q, blocks, width, nblocks, out);
}

void pq_blocks(const float* t, size_t k, const uint8_t* codes, size_t m, size_t nblocks, float* out) {
  table().pq(t, k, codes, m, nblocks, out);
}

void centroid_distances(const float* x, const float* centroids_t, size_t d, size_t k, float* out) {
  table().centroids(x, centroids_t, d, k, out);
}

size_t nearest_centroid(const float* x, const float* centroids_t, size_t d, size_t k) {
  return table().nearest(x, centroids_t, d, k);
}

}  // namespace tq::vector::kernels
