// The distance kernels (the processor's widest path is the one under test)
// against their scalar definitions, bit for bit, including lane tails,
// equal distances, NaN and infinity.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <functional>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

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

const char* path_name(Path path) {
  switch (path) {
    case Path::kPortable:
      return "portable";
    case Path::kAvx2:
      return "avx2";
    case Path::kAvx512:
      return "avx512";
    case Path::kAvx512Gather:
      return "avx512 gathers";
    case Path::kScalarLookups:
      return "scalar lookups";
  }
  return "?";
}

// Every path the processor runs, against the sum written out here: the
// byte-permute path looks up four blocks at a time, so block counts around
// multiples of four and of a call's size, subquantizer counts that are not
// multiples of anything, fewer than 256 centroids (codes in the padded part
// of a plane never occur), the largest code, special values (NaN, infinity,
// negative zero, denormals: a byte-rebuilt float must keep all of them) and
// equal sums reached by different codes.
TEST(Kernels, CodedBlocksSumTableEntriesInOrder) {
  struct Case {
    size_t m, k, nblocks;
  };
  const Case cases[] = {{1, 256, 1},  {4, 256, 2},  {96, 256, 2},  {96, 256, 4}, {96, 256, 7},
                        {3, 256, 5},  {97, 256, 9}, {13, 16, 6},   {8, 1, 3},    {96, 200, 128},
                        {48, 256, 131}, {2, 129, 64}};
  for (Path path : runnable_paths()) {
    for (const Case& c : cases) {
      std::vector<float> table = random_floats(c.m * c.k, 3);
      for (float& t : table) t = t * t;
      table[0] = -0.0f;
      if (c.k > 4) {
        table[1] = std::numeric_limits<float>::denorm_min();
        table[2] = std::numeric_limits<float>::infinity();
        table[3] = std::numeric_limits<float>::quiet_NaN();
      }
      // Two codes of row 1 with one value: lanes that differ only there tie.
      if (c.m > 1 && c.k > 1) table[c.k + c.k - 1] = table[c.k];
      std::mt19937 rng(4);
      std::vector<uint8_t> codes(c.nblocks * kLanes * c.m);
      for (auto& code : codes) code = static_cast<uint8_t>(rng() % c.k);
      codes[0] = static_cast<uint8_t>(c.k - 1);
      if (c.m > 1 && c.k > 1) {
        // Lane 1 copies lane 0 but for row 1, where it takes the other code
        // of the tied pair.
        for (size_t j = 0; j < c.m; ++j) codes[j * kLanes + 1] = codes[j * kLanes];
        codes[kLanes] = 0;
        codes[kLanes + 1] = static_cast<uint8_t>(c.k - 1);
      }
      const PqTable prepared(table.data(), c.m, c.k, path);
      std::vector<float> out(c.nblocks * kLanes + 1, 7.0f);
      pq_blocks(prepared, codes.data(), c.nblocks, out.data());
      for (size_t b = 0; b < c.nblocks; ++b) {
        for (size_t l = 0; l < kLanes; ++l) {
          float sum = 0.0f;
          for (size_t j = 0; j < c.m; ++j) sum += table[j * c.k + codes[(b * c.m + j) * kLanes + l]];
          ASSERT_EQ(bits(out[b * kLanes + l]), bits(sum))
              << path_name(path) << " m=" << c.m << " k=" << c.k << " blocks=" << c.nblocks << " at " << b << "/" << l;
        }
      }
      EXPECT_EQ(out.back(), 7.0f) << "wrote past the last block: " << path_name(path);
      if (c.m > 1 && c.k > 1) {
        EXPECT_EQ(bits(out[0]), bits(out[1])) << path_name(path);
      }
    }
  }
}

// The scan's lower bounds: each lane's bound sum is the saturated sum of its
// rows' entries, whatever run or pair it falls in (block counts around the
// kernel's pairs and runs); and a lane whose bound sum reaches
// least_sum_above(bar) has a float sum, added in row order, above the bar,
// for bars at, just under and just over the sums themselves, where rounding
// decides. Tables with infinite and NaN entries, fewer than 256 centroids,
// one row, and rows of zeros; a bound that never passes over anything
// would be no use, so some lanes must fall past the bar of the median.
TEST(Kernels, BoundsNeverPassOverADistanceUnderTheBar) {
  struct Case {
    size_t m, k, nblocks;
  };
  const Case cases[] = {{96, 256, 1}, {96, 256, 2}, {96, 256, 3}, {96, 256, 63}, {96, 256, 64},
                        {96, 256, 65}, {96, 256, 129}, {13, 16, 7}, {1, 256, 5}, {8, 2, 4}};
  for (const Case& c : cases) {
    std::vector<float> table = random_floats(c.m * c.k, 11);
    for (float& t : table) t = t * t * 0.01f;
    if (c.m > 2) {
      table[c.k + 1] = std::numeric_limits<float>::infinity();
      table[2 * c.k] = std::numeric_limits<float>::quiet_NaN();
      for (size_t i = 0; i < c.k; ++i) table[(c.m - 1) * c.k + i] = 0.0f;
    }
    std::mt19937 rng(static_cast<uint32_t>(c.m * 1000 + c.nblocks));
    std::vector<uint8_t> codes(c.nblocks * c.m * kLanes);
    for (uint8_t& code : codes) code = static_cast<uint8_t>(rng() % c.k);
    const PqBound bound(table.data(), c.m, c.k);
    ASSERT_TRUE(bound.usable);
    std::vector<uint16_t> sums(c.nblocks * kLanes + 1, 7);
    bounds_blocks(bound, codes.data(), c.nblocks, sums.data());
    EXPECT_EQ(sums.back(), 7) << "wrote past the last block";
    std::vector<float> floats;
    for (size_t b = 0; b < c.nblocks; ++b)
      for (size_t l = 0; l < kLanes; ++l) {
        uint32_t expected = 0;
        float sum = 0.0f;
        for (size_t j = 0; j < c.m; ++j) {
          const uint8_t code = codes[(b * c.m + j) * kLanes + l];
          expected = std::min<uint32_t>(expected + bound.rows[j * 256 + code], 65535);
          sum += table[j * c.k + code];
        }
        ASSERT_EQ(sums[b * kLanes + l], expected) << "m=" << c.m << " blocks=" << c.nblocks << " at " << b << "/" << l;
        floats.push_back(sum);
      }
    std::vector<float> bars;
    for (float f : floats)
      if (std::isfinite(f)) bars.insert(bars.end(), {f, std::nextafter(f, 0.0f), std::nextafter(f, INFINITY)});
    bars.push_back(0.0f);
    size_t passed_over_at_median = 0;
    std::vector<float> finite;
    for (float f : floats)
      if (std::isfinite(f)) finite.push_back(f);
    std::sort(finite.begin(), finite.end());
    const float median = finite.empty() ? 0.0f : finite[finite.size() / 2];
    for (float bar : bars) {
      const uint32_t least = bound.least_sum_above(bar);
      for (size_t i = 0; i < floats.size(); ++i) {
        if (sums[i] < least) continue;
        // Passed over: its sum must be above the bar, or NaN (never kept).
        ASSERT_TRUE(std::isnan(floats[i]) || floats[i] > bar)
            << "m=" << c.m << " lane " << i << " sum " << floats[i] << " bar " << bar;
        if (bar == median) ++passed_over_at_median;
      }
    }
    if (c.m == 96 && c.nblocks >= 63) {
      EXPECT_GT(passed_over_at_median, 0u) << "blocks=" << c.nblocks;
    }
  }
  // Nothing to bound by: no step serves.
  const std::vector<float> zeros(4 * 16, 0.0f);
  EXPECT_FALSE(PqBound(zeros.data(), 4, 16).usable);
  std::vector<float> negative(4 * 16, 1.0f);
  negative[5] = -1.0f;
  EXPECT_FALSE(PqBound(negative.data(), 4, 16).usable);
}

// The run test the scan's best list passes over distances with: the first
// whole run of sixteen holding a value whose total-order key is at or below
// the bar. Bars at, just under and just over a value; signed zeros; NaN of
// both signs (a negative NaN orders below everything, a positive one above);
// partial runs at the end are never looked at.
TEST(Kernels, FirstRunAtOrBelowTheBar) {
  const auto key = [](float f) {
    const int32_t b = std::bit_cast<int32_t>(f);
    return b ^ static_cast<int32_t>(static_cast<uint32_t>(b >> 31) >> 1);
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    size_t count;
    size_t hit_at;  // where the one low value goes (count: nowhere)
    float low;
    int32_t bar;
    size_t expected;
  };
  const Case cases[] = {
      {"none below", 64, 64, 0.0f, key(1.0f), 64},
      {"equal to the bar", 64, 37, 1.0f, key(1.0f), 32},
      {"just over the bar", 64, 37, std::nextafter(1.0f, 2.0f), key(1.0f), 64},
      {"first value", 48, 0, 0.5f, key(1.0f), 0},
      {"last value of a whole run", 48, 47, 0.5f, key(1.0f), 32},
      {"in the partial run only", 50, 49, 0.5f, key(1.0f), 48},
      {"negative zero under positive zero", 32, 20, -0.0f, key(0.0f) - 1, 16},
      {"positive zero over negative zero", 32, 20, 0.0f, key(-0.0f), 32},
      {"negative NaN", 32, 3, -nan, key(0.0f), 0},
      {"positive NaN", 32, 3, nan, key(1.0f), 32},
      {"fewer than a run", 7, 2, 0.5f, key(1.0f), 0},
  };
  for (const Case& c : cases) {
    std::vector<float> values(c.count, 2.0f);
    if (c.hit_at < c.count) values[c.hit_at] = c.low;
    EXPECT_EQ(first_run_at_or_below(values.data(), c.count, c.bar), c.expected) << c.name;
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
