// The distance loops of the vector index: the exact scan, the quantised scan
// and the subvector-to-centroid distances of coding and training. Each one
// vectorises across vectors (or centroids), never across the components of
// one sum, so every distance keeps its component-order single-precision sum
// and equals the scalar result bit for bit. The widest instruction set the
// processor offers is chosen once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tq::vector::kernels {

// Vectors and codes are stored in blocks of kLanes slots, component-major
// inside a block: component c of lane l at block[c * kLanes + l].
inline constexpr size_t kLanes = 16;

// The paths of the quantised scan. The dispatcher runs the one that scans
// fastest on the processor (the widest it offers, but for AVX-512 without
// VBMI, whose gathers are slower than plain loads); tests run each runnable
// one against the portable sums.
enum class Path : uint8_t {
  kPortable,
  kAvx2,    // eight-lane gathers from the float table
  kAvx512,  // 64 lookups at once by byte permutes (AVX-512 VBMI) over the table's byte planes
  kAvx512Gather,  // sixteen-lane gathers, where AVX-512 lacks the byte permutes
  kScalarLookups,  // one value at a time, a row's code bytes read as two 64-bit words
};
Path chosen_path();
// Every path this processor can run, the portable one first.
std::vector<Path> runnable_paths();

// A query's quantised distance table in the form pq_blocks reads, built once
// per query and then only read, by every thread of its scan: m rows of k
// values (k at most 256), row j holding the distances of subvector j to its
// k centroids. For the byte-permute path each row is also cut into four
// planes of 256 bytes, byte p of value i at planes[(j * 4 + p) * 256 + i]
// (values past k are zero and never looked up, as every code is below k).
struct PqTable {
  PqTable(const float* table, size_t m, size_t k, Path path = chosen_path());
  // With RowsLater the byte planes are only sized: the caller fills them
  // with fill_planes once the table's rows hold their values, so that
  // several threads may build one table in ranges of rows.
  struct RowsLater {};
  PqTable(const float* table, size_t m, size_t k, Path path, RowsLater);
  // The byte planes of rows [first_row, end_row) from the table's values.
  void fill_planes(size_t first_row, size_t end_row);
  const float* table;  // not owned: must outlive this
  size_t m;
  size_t k;
  Path path;
  std::vector<uint8_t> planes;  // empty unless path is kAvx512
};

// Squared distances from q (width values) to every lane of nblocks
// consecutive blocks; out receives nblocks * kLanes values.
void l2_blocks(const float* q, const float* blocks, size_t width, size_t nblocks, float* out);

// Divides every component of lane l of one block (width components) by
// divisors[l], one correctly rounded single-precision division each: what
// dividing each lane's vector on its own gives, bit for bit.
void divide_lanes(float* block, size_t width, const float* divisors);

// Quantised distances: for every lane of nblocks consecutive code blocks
// (code byte j of lane l at block[j * kLanes + l], m bytes per lane), the sum
// over j in order of table[j * k + code]; out receives nblocks * kLanes values.
// Runs the table's path.
void pq_blocks(const PqTable& table, const uint8_t* codes, size_t nblocks, float* out);

// Lower bounds of a query's quantised distances in 16-bit integers, for a
// scan that passes over codes whose distance cannot enter its best list
// without adding up their floats. Row j's entry for code c is the largest
// whole number of steps not above table[j * k + c] (0 for NaN or past k,
// 65535 at most), so that step times the saturated sum of a code's entries
// is at most the real sum of its floats. Built once per query; `usable` is
// false when no step serves (a table of zeros, infinities or NaN only).
struct PqBound {
  static constexpr uint32_t kNone = 65536;
  PqBound(const float* table, size_t m, size_t k);
  size_t m;
  double step = 0.0;
  bool usable = false;
  std::vector<uint16_t> rows;  // m rows of 256 entries
  // The least bound sum whose codes' float sums, as pq_blocks adds them up
  // in row order, are surely above `bar` (a distance at or above zero),
  // allowing for their rounding; kNone when no bound sum is.
  uint32_t least_sum_above(float bar) const;
};
// Whether bounds_blocks runs fast enough here for a scan to use it first.
bool bounds_pay();
// For every lane of nblocks consecutive code blocks, the saturated sum over
// rows of the bound's entries for its code bytes; out receives nblocks *
// kLanes values.
void bounds_blocks(const PqBound& bound, const uint8_t* codes, size_t nblocks, uint16_t* out);

// The start of the first run of kRunLength values, of the whole runs in
// values[0, count), that holds a value whose IEEE total-order key (the int32
// the best list orders by) is at or below `bar`; count rounded down to a
// multiple of kRunLength when none does. Lets the scan pass over distances
// that cannot enter its best list without a branch per distance.
inline constexpr size_t kRunLength = 16;
size_t first_run_at_or_below(const float* values, size_t count, int32_t bar);

// Squared distances from x (d values) to k centroids stored component-major
// (component c of centroid j at centroids_t[c * k + j]); out receives k values.
void centroid_distances(const float* x, const float* centroids_t, size_t d, size_t k, float* out);

// The index of the centroid nearest to x (same layout as above) by the
// distances centroid_distances gives: a distance replaces the best only when
// strictly smaller, so ties go to the lowest index, NaN is never chosen, and
// 0 comes back when nothing is below +infinity.
size_t nearest_centroid(const float* x, const float* centroids_t, size_t d, size_t k);

}  // namespace tq::vector::kernels
