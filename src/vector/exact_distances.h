// The exact distances of the re-rank and of exact scores in approximate
// mode: each key's embedding read back from its record, decoded,
// unit-normalised and compared with the query. Keys go kernels::kLanes at a
// time into the lanes of one block, so that the component-order sums of
// several keys (the norm's and the distance's) run side by side instead of
// one long chain of dependent additions each; every distance still equals,
// bit for bit, what normalise_in_place and squared_l2 give for that key
// alone. Reads through EmbeddingRecords; keeps no state between calls.
#pragma once

#include <cstdint>
#include <span>

#include "base/object_key.h"
#include "vector/embedding_records.h"

namespace tq::vector {

// For each key i: scored[i] = 1 and distance[i] the squared distance between
// unit_query and the key's normalised embedding, when the key has an index
// entry whose record reads, is Data, has a kind-7 section of even length and
// of unit_query's width; otherwise scored[i] is left alone. NaN distances
// are given as they come out.
void exact_distances_of(const EmbeddingRecords& records, std::span<const float> unit_query,
                        std::span<const ObjectKey> keys, float* distance, uint8_t* scored);

}  // namespace tq::vector
