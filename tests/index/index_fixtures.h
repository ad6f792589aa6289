// Shared fixtures of the index tests: keys made from numbers, seeded vector
// data (uniform and clustered), and an in-memory stand-in for the store's
// records that serves fp16 embedding sections by key.
#pragma once

#include <atomic>
#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <vector>

#include "base/object_key.h"
#include "vector/embedding_records.h"
#include "vector/fp16_section.h"

namespace tq::index_test {

// Keys ordered like their numbers (big-endian in the low bytes).
inline ObjectKey key_of(uint64_t n) {
  ObjectKey k;
  for (int i = 0; i < 8; ++i) k.bytes[15 - i] = static_cast<uint8_t>(n >> (8 * i));
  k.bytes[0] = 0x01;  // a plausible time prefix
  return k;
}

inline std::vector<std::vector<float>> uniform_vectors(size_t n, size_t dim, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> g(0.0f, 1.0f);
  std::vector<std::vector<float>> out(n, std::vector<float>(dim));
  for (auto& v : out)
    for (auto& x : v) x = g(rng);
  return out;
}

// Points scattered around `clusters` random centres: the shape that real
// embeddings have and that product quantisation is meant for.
inline std::vector<std::vector<float>> clustered_vectors(size_t n, size_t dim, size_t clusters, float spread,
                                                         uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> g(0.0f, 1.0f);
  std::vector<std::vector<float>> centres = uniform_vectors(clusters, dim, seed + 1);
  std::vector<std::vector<float>> out(n, std::vector<float>(dim));
  std::uniform_int_distribution<size_t> pick(0, clusters - 1);
  for (auto& v : out) {
    const auto& c = centres[pick(rng)];
    for (size_t i = 0; i < dim; ++i) v[i] = c[i] + spread * g(rng);
  }
  return out;
}

// A read counter that searches on several threads may bump at once, and
// that a fixture holding it can still be moved with.
class ReadCount {
 public:
  ReadCount() = default;
  ReadCount(ReadCount&& other) noexcept : n_(other.n_.load()) {}
  ReadCount& operator=(size_t n) {
    n_.store(n);
    return *this;
  }
  void bump() const { n_.fetch_add(1, std::memory_order_relaxed); }
  operator size_t() const { return n_.load(); }

 private:
  mutable std::atomic<size_t> n_{0};
};

// The store's records as the vector index sees them.
class FakeRecords : public vector::EmbeddingRecords {
 public:
  // A live memory record carrying the embedding (as fp16), eligible.
  void add(const ObjectKey& key, const std::vector<float>& embedding) {
    vector::EmbeddingRead r;
    r.outcome = vector::EmbeddingRead::Outcome::Read;
    r.is_data = true;
    r.vector_eligible = true;
    r.has_embedding = true;
    r.embedding = vector::fp16_section_from_f32(embedding);
    put(key, r);
  }
  void put(const ObjectKey& key, const vector::EmbeddingRead& read, uint8_t record_type = 1, bool deleted = false) {
    vector::RecordLocation loc{1, next_offset_};
    next_offset_ += 100;
    entries_[key] = vector::IndexedKey{key, loc, record_type, deleted};
    reads_[loc.offset] = read;
  }
  void forget(const ObjectKey& key) { entries_.erase(key); }
  void mark_deleted(const ObjectKey& key) { entries_[key].deleted = true; }
  ReadCount reads;

  std::vector<vector::IndexedKey> index_entries() const override {
    std::vector<vector::IndexedKey> out;
    // Reverse order: the index must not rely on being handed sorted keys.
    for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) out.push_back(it->second);
    return out;
  }
  std::optional<vector::IndexedKey> find(const ObjectKey& key) const override {
    auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    return it->second;
  }
  vector::EmbeddingRead read(const vector::RecordLocation& location) const override {
    reads.bump();
    auto it = reads_.find(location.offset);
    if (it == reads_.end()) return {};
    return it->second;
  }

 private:
  std::map<ObjectKey, vector::IndexedKey> entries_;
  std::map<uint64_t, vector::EmbeddingRead> reads_;
  uint64_t next_offset_ = 41;
};

// What the index should hold for an embedding: decoded from fp16, normalised
// with the same summation order.
inline std::vector<float> stored_form(const std::vector<float>& embedding) {
  std::vector<float> v = vector::fp16_section_to_f32(vector::fp16_section_from_f32(embedding)).value();
  float sum = 0.0f;
  for (float x : v) sum += x * x;
  float norm = std::sqrt(sum);
  if (norm > 1e-12f)
    for (float& x : v) x /= norm;
  return v;
}

inline float reference_l2(const std::vector<float>& a, const std::vector<float>& b) {
  float sum = 0.0f;
  for (size_t i = 0; i < a.size(); ++i) {
    float d = a[i] - b[i];
    sum += d * d;
  }
  return sum;
}

}  // namespace tq::index_test
