// The distance loops of the vector index: the exact scan, the quantised scan
// and the subvector-to-centroid distances of coding and training. Each one
// vectorises across vectors (or centroids), never across the components of
// one sum, so every distance keeps its component-order single-precision sum
// and equals the scalar result bit for bit. The widest instruction set the
// processor offers is chosen once.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tq::vector::kernels {

// Vectors and codes are stored in blocks of kLanes slots, component-major
// inside a block: component c of lane l at block[c * kLanes + l].
inline constexpr size_t kLanes = 16;

// Squared distances from q (width values) to every lane of nblocks
// consecutive blocks; out receives nblocks * kLanes values.
void l2_blocks(const float* q, const float* blocks, size_t width, size_t nblocks, float* out);

// Quantised distances: for every lane of nblocks consecutive code blocks
// (code byte j of lane l at block[j * kLanes + l], m bytes per lane), the sum
// over j in order of table[j * k + code]; out receives nblocks * kLanes values.
void pq_blocks(const float* table, size_t k, const uint8_t* codes, size_t m, size_t nblocks, float* out);

// Squared distances from x (d values) to k centroids stored component-major
// (component c of centroid j at centroids_t[c * k + j]); out receives k values.
void centroid_distances(const float* x, const float* centroids_t, size_t d, size_t k, float* out);

// The index of the centroid nearest to x (same layout as above) by the
// distances centroid_distances gives: a distance replaces the best only when
// strictly smaller, so ties go to the lowest index, NaN is never chosen, and
// 0 comes back when nothing is below +infinity.
size_t nearest_centroid(const float* x, const float* centroids_t, size_t d, size_t k);

}  // namespace tq::vector::kernels
