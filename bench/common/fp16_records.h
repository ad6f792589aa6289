// The records of a benchmark's vector index held in memory: one fp16
// embedding section per key, read back by copy as the store's record reader
// hands them over (without the disk). Keys are numbers, in order. Header-only.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "base/object_key.h"
#include "vector/embedding_records.h"

namespace tq::bench {

inline ObjectKey numbered_key(uint64_t n) {
  ObjectKey k;
  for (int i = 0; i < 8; ++i) k.bytes[15 - i] = static_cast<uint8_t>(n >> (8 * i));
  k.bytes[0] = 0x01;
  return k;
}

inline uint64_t key_number(const ObjectKey& k) {
  uint64_t n = 0;
  for (int i = 0; i < 8; ++i) n |= static_cast<uint64_t>(k.bytes[15 - i]) << (8 * i);
  return n;
}

class Fp16Records : public vector::EmbeddingRecords {
 public:
  Fp16Records(size_t n, size_t dim) : n_(n), section_bytes_(2 * dim), fp16_(n * 2 * dim) {}
  // Where the fp16 section of record i is written.
  uint8_t* section(size_t i) { return fp16_.data() + i * section_bytes_; }

  std::vector<vector::IndexedKey> index_entries() const override {
    std::vector<vector::IndexedKey> out;
    out.reserve(n_);
    for (size_t i = 0; i < n_; ++i) out.push_back({numbered_key(i), {1, i}, 1, false});
    return out;
  }
  std::optional<vector::IndexedKey> find(const ObjectKey& key) const override {
    const uint64_t i = key_number(key);
    if (i >= n_) return std::nullopt;
    return vector::IndexedKey{key, {1, i}, 1, false};
  }
  vector::EmbeddingRead read(const vector::RecordLocation& location) const override {
    vector::EmbeddingRead r;
    r.outcome = vector::EmbeddingRead::Outcome::Read;
    r.is_data = r.vector_eligible = r.has_embedding = true;
    const uint8_t* p = fp16_.data() + location.offset * section_bytes_;
    r.embedding.assign(p, p + section_bytes_);
    return r;
  }

 private:
  size_t n_, section_bytes_;
  std::vector<uint8_t> fp16_;
};

}  // namespace tq::bench
