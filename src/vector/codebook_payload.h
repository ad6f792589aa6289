// The codebook payload (section kind 8): the byte form in which a codebook is
// stored as the one section of a codebook record, and its checked decoding.
// All integers little-endian:
//   0 version u32 | 4 embedding_model_id 16 bytes | 20 embedding_dim u16 |
//   22 trained_population u32 | 26 num_subquantizers u16 |
//   28 centroids_per_subquantizer u16 | 30 centroid count n u32 |
//   34 n f32 centroids; exactly 34 + 4n bytes.
// The record around it (type 4, all-zero key, Data body whose header is all
// zero but block_type 255) is the record layer's. Pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "vector/codebook.h"
#include "vector/vector_error.h"

namespace tq::vector {

inline constexpr size_t kCodebookPayloadFixedBytes = 34;

std::vector<uint8_t> encode_codebook_payload(const Codebook& codebook);

// Checks, in order: shorter than 34 bytes (Truncated), no subquantizers,
// embedding_dim not a multiple of them, more than 256 centroids, no centroids,
// a centroid count that does not match the shape (all Corrupt), fewer centroid
// bytes than counted (Truncated), bytes after the centroids (Corrupt).
VectorResult<Codebook> decode_codebook_payload(std::span<const uint8_t> payload);


}  // namespace tq::vector
