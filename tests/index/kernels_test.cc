// The distance kernels (the processor's widest path is the one under test)
// against their scalar definitions, bit for bit, including lane tails,
// equal distances, NaN and infinity.
#include <gtest/gtest.h>

#include <bit>
#include <functional>
#include <cmath>
#include <limits>
#include <random>

#include "vector/kernels.h"

namespace tq::vector::kernels {
namespace {

std::vector<float> random_floats(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> g(0.0f, 1.0f);
  std::vector<float> v(n);
  for (float& x : v) x = g(rng);
  return v;
}

uint32_t bits(float f) { return std::bit_cast<uint32_t>(f); }

TEST(Kernels, ExactBlocksSumEachLaneInComponentOrder) {
  for (size_t width : {1u, 3u, 8u, 37u, 768u}) {
    const size_t nblocks = 3;
    std::vector<float> q = random_floats(width, 1), blocks = random_floats(nblocks * kLanes * width, 2);
    blocks[5] = std::numeric_limits<float>::quiet_NaN();
    std::vector<float> out(nblocks * kLanes);
    l2_blocks(q.data(), blocks.data(), width, nblocks, out.data());
    for (size_t b = 0; b < nblocks; ++b)
      for (size_t l = 0; l < kLanes; ++l) {
        float sum = 0.0f;
        for (size_t c = 0; c < width; ++c) {
          float d = q[c] - blocks[(b * width + c) * kLanes + l];
          sum += d * d;
        }
        ASSERT_EQ(bits(out[b * kLanes + l]), bits(sum)) << width << " " << b << " " << l;
      }
  }
}

TEST(Kernels, CodedBlocksSumTableEntriesInOrder) {
  for (size_t m : {1u, 4u, 96u}) {
    const size_t k = 256, nblocks = 2;
    std::vector<float> table = random_floats(m * k, 3);
    for (float& t : table) t = t * t;
    std::mt19937 rng(4);
    std::vector<uint8_t> codes(nblocks * kLanes * m);
    for (auto& c : codes) c = static_cast<uint8_t>(rng());
    codes[0] = 255;
    std::vector<float> out(nblocks * kLanes);
    pq_blocks(table.data(), k, codes.data(), m, nblocks, out.data());
    for (size_t b = 0; b < nblocks; ++b)
      for (size_t l = 0; l < kLanes; ++l) {
        float sum = 0.0f;
        for (size_t j = 0; j < m; ++j) sum += table[j * k + codes[(b * m + j) * kLanes + l]];
        ASSERT_EQ(bits(out[b * kLanes + l]), bits(sum)) << m << " " << b << " " << l;
      }
  }
}

// The scalar rule: strictly smaller replaces, starting from +infinity at 0.
size_t scalar_nearest(const std::vector<float>& x, const std::vector<float>& ct, size_t d, size_t k) {
  float best = INFINITY;
  size_t best_j = 0;
  for (size_t j = 0; j < k; ++j) {
    float sum = 0.0f;
    for (size_t c = 0; c < d; ++c) {
      float diff = x[c] - ct[c * k + j];
      sum += diff * diff;
    }
    if (sum < best) best = sum, best_j = j;
  }
  return best_j;
}

TEST(Kernels, CentroidDistancesAndNearest) {
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  for (size_t k : {1u, 5u, 8u, 13u, 256u}) {
    for (size_t d : {1u, 4u, 8u}) {
      std::vector<float> x = random_floats(d, 5), ct = random_floats(d * k, 6);
      std::vector<float> out(k);
      centroid_distances(x.data(), ct.data(), d, k, out.data());
      for (size_t j = 0; j < k; ++j) {
        float sum = 0.0f;
        for (size_t c = 0; c < d; ++c) {
          float diff = x[c] - ct[c * k + j];
          sum += diff * diff;
        }
        ASSERT_EQ(bits(out[j]), bits(sum));
      }
      EXPECT_EQ(nearest_centroid(x.data(), ct.data(), d, k), scalar_nearest(x, ct, d, k)) << k << " " << d;

      struct Variant {
        const char* name;
        std::function<void(std::vector<float>&)> change;
      };
      const Variant variants[] = {
          // Every centroid equal: the first one.
          {"all equal", [&](std::vector<float>& c) { std::fill(c.begin(), c.end(), 0.5f); }},
          // The nearest centroid duplicated in a later lane and a later block.
          {"ties", [&](std::vector<float>& c) {
             for (size_t cc = 0; cc < d; ++cc)
               for (size_t j : {k / 3, k / 2, k - 1}) c[cc * k + j] = x[cc];
           }},
          {"all NaN", [&](std::vector<float>& c) { std::fill(c.begin(), c.end(), nan); }},
          {"all infinite", [&](std::vector<float>& c) { std::fill(c.begin(), c.end(), inf); }},
          {"NaN but one", [&](std::vector<float>& c) {
             std::fill(c.begin(), c.end(), nan);
             for (size_t cc = 0; cc < d; ++cc) c[cc * k + k - 1] = 1.0f;
           }},
      };
      for (const Variant& v : variants) {
        std::vector<float> changed = ct;
        v.change(changed);
        EXPECT_EQ(nearest_centroid(x.data(), changed.data(), d, k), scalar_nearest(x, changed, d, k))
            << v.name << " k=" << k << " d=" << d;
      }
    }
  }
}

}  // namespace
}  // namespace tq::vector::kernels
