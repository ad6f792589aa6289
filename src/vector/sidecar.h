// Sidecar: the store's in-memory index for recall by meaning. One unit-length
// embedding per memory record that carries one, keyed by ObjectKey, answering
// nearest-neighbour questions in squared Euclidean distance (smaller is more
// similar). Exact mode (no codebook) keeps every vector as f32; approximate
// mode keeps only product-quantisation codes and re-ranks a shortlist exactly
// with vectors read back from the records. The mode is fixed for a sidecar's
// life; a new codebook means a new sidecar (load or rebuild).
//
// Owns no file and no lock: the store's lock orders every change, and the
// read operations keep no state between calls, so they may run on several
// threads at once while no change is made.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/object_key.h"
#include "vector/codebook.h"
#include "vector/key_distance.h"
#include "vector/embedding_records.h"
#include "workers/worker_pool.h"
#include "vector/shortlist.h"
#include "vector/slot_table.h"
#include "vector/vector_error.h"

namespace tq::vector {

namespace kernels {
struct PqTable;
struct PqBound;
}

class Sidecar {
 public:
  struct Loaded;

  // Move-only: a sidecar can hold hundreds of megabytes, and a copy is never
  // what the store means.
  Sidecar(Sidecar&&) = default;
  Sidecar& operator=(Sidecar&&) = default;
  Sidecar(const Sidecar&) = delete;
  Sidecar& operator=(const Sidecar&) = delete;

  // An empty sidecar in the mode the codebook selects, with room for n keys
  // (and, once the width is known, n vectors or codes).
  static Sidecar with_capacity(std::shared_ptr<const Codebook> codebook, size_t n);

  // Builds from every eligible record, in ascending key order: a live entry
  // whose record is Data, has the 0x02 flag and an even-length kind-7
  // section. Records that fail to read as damaged are listed; nothing fails.
  static Loaded load(const EmbeddingRecords& records, std::shared_ptr<const Codebook> codebook);
  // load without the damaged list; used after a new codebook was installed.
  static Sidecar rebuild(const EmbeddingRecords& records, std::shared_ptr<const Codebook> codebook);

  // Appends a slot; the vector must already be unit-normalised. Refused
  // (sidecar unchanged): a width other than the sidecar's (exact mode), an
  // empty vector (exact mode), a length other than the codebook's
  // embedding_dim (approximate mode). A key that already has a slot gets the
  // vector in that slot, so a key is never held twice.
  VectorStatus push(const ObjectKey& key, std::span<const float> unit_vector);
  // push in approximate mode with the vector already coded by this sidecar's
  // codebook (encode_normalised_into), so that coding can run elsewhere;
  // refused in exact mode or for a code of another width.
  VectorStatus push_code(const ObjectKey& key, std::span<const uint8_t> code);
  // Normalises a copy, then overwrites the key's slot or pushes a new one.
  VectorStatus insert(const ObjectKey& key, std::span<const float> embedding);
  // Room for `more` slots beyond the present ones, so that a long run of
  // pushes (a first sync's applied memories) grows the blocks once instead
  // of copying them at every doubling; `width` stands for the vector width
  // in exact mode before the first push. Never shrinks, and grows at least
  // geometrically, so repeated calls cost what one would.
  void reserve(size_t more, uint32_t width);
  // Swap-remove: the last slot moves into the hole. Absent keys are ignored.
  void remove(const ObjectKey& key);

  // Up to k nearest keys, ascending. Approximate mode ranks by code distance,
  // keeps 4k, and re-ranks those exactly from their records (keys whose record
  // is gone or unreadable drop out; equal exact distances keep shortlist order).
  // The scan and the re-rank are cut into pieces for the pool's threads; the
  // answer is the same for every pool.
  VectorResult<std::vector<KeyDistance>> search_top(const EmbeddingRecords& records, std::span<const float> query,
                                                    size_t k, workers::WorkerPool& pool = workers::WorkerPool::shared()) const;
  // Every given key that has a slot with its distance (code distance in
  // approximate mode), ascending.
  VectorResult<std::vector<KeyDistance>> score_keys(std::span<const float> query,
                                                    std::span<const ObjectKey> keys) const;
  // The exact distance of one key, none when it has no slot or (approximate
  // mode) its vector can't be read back; NaN comes back as +infinity.
  std::optional<float> exact_scores(const EmbeddingRecords& records, std::span<const float> query,
                                    const ObjectKey& key) const;
  // exact_scores of each key, in the keys' order, the query normalised once
  // and (approximate mode) the records read on the pool's threads when given.
  std::vector<std::optional<float>> exact_scores_of(const EmbeddingRecords& records, std::span<const float> query,
                                                    std::span<const ObjectKey> keys,
                                                    workers::WorkerPool* pool = nullptr) const;
  // The exact top k among the given keys, ascending; equal distances keep the
  // given order in approximate mode (whose keys are found through the records).
  std::vector<KeyDistance> score_filtered(const EmbeddingRecords& records, std::span<const float> query,
                                          std::span<const ObjectKey> keys, size_t k) const;
  // Exact mode: the distance between the query, used as given, and the key's
  // stored vector; none without a slot, in approximate mode, or for NaN.
  std::optional<KeyDistance> sidecar_exact_distance(std::span<const float> query, const ObjectKey& key) const;

  size_t size() const { return keys_.size(); }
  bool empty() const { return keys_.empty(); }
  const std::vector<ObjectKey>& keys() const { return keys_; }
  std::optional<uint32_t> slot_of(const ObjectKey& key) const;
  const std::shared_ptr<const Codebook>& codebook() const { return codebook_; }
  bool approximate() const { return codebook_ != nullptr; }
  // Exact mode: the width of every vector (0 before the first); 0 otherwise.
  uint32_t width() const { return width_; }
  // Approximate mode: code bytes per vector; 0 otherwise.
  uint32_t code_width() const { return code_width_; }
  // The stored vector (exact mode) or code (approximate mode) of a slot.
  std::vector<float> vector_at(uint32_t slot) const;
  std::vector<uint8_t> code_at(uint32_t slot) const;

 private:
  explicit Sidecar(std::shared_ptr<const Codebook> codebook);

  // exact_distances_of over the keys, cut into pieces of whole blocks of
  // keys for the pool's threads when given.
  static void score_on_pool(const EmbeddingRecords& records, std::span<const float> unit_query,
                            std::span<const ObjectKey> keys, float* distance, uint8_t* scored,
                            workers::WorkerPool* pool);
  std::vector<KeyDistance> exact_rerank(const EmbeddingRecords& records, std::span<const float> unit_query,
                                        std::span<const ObjectKey> keys, size_t k, workers::WorkerPool* pool) const;
  // The m best slots of blocks [first_block, end_block) by the scan's
  // distance (the table in approximate mode, the query in exact mode); the
  // bound, when given, passes over codes that cannot come in.
  std::vector<Shortlist::Entry> scan_blocks(const float* query, const kernels::PqTable* table,
                                            const kernels::PqBound* bound, size_t first_block, size_t end_block,
                                            size_t m) const;
  float slot_distance_exact(const float* unit_query, uint32_t slot) const;
  float slot_distance_coded(const float* table, uint32_t slot) const;
  void write_slot(uint32_t slot, std::span<const float> unit_vector);
  void write_code(uint32_t slot, const uint8_t* code);
  void append_block_if_needed();
  VectorStatus check_width(size_t length) const;
  VectorStatus check_room() const;

  std::shared_ptr<const Codebook> codebook_;
  std::vector<ObjectKey> keys_;
  // Blocks of kernels::kLanes slots, component-major inside a block.
  std::vector<float> vectors_;
  std::vector<uint8_t> codes_;
  SlotTable slot_of_;
  uint32_t width_ = 0;
  uint32_t code_width_ = 0;
  size_t capacity_hint_ = 0;
};

struct Sidecar::Loaded {
  Sidecar sidecar;
  std::vector<RecordLocation> damaged;
};

}  // namespace tq::vector
