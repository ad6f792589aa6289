/*
 * Holds an in-memory nearest-neighbour index: one slot per key, storing the unit vector or, given
 * a codebook, its code, in blocks of kLanes lanes. The key list, the key-to-slot map and the block
 * array share slot numbers, so new keys go at the end and a removal moves the last slot into the
 * gap. A search normalises the query, scans ranges of blocks on the worker pool and merges their
 * shortlists. Without a codebook those distances are final; with one they only pick candidates,
 * which are scored again from the embedding records.
 */
#include "vector/sidecar.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "vector/exact_distances.h"
#include "vector/fp16_section.h"
#include "vector/kernels.h"
#include "vector/normalise.h"
#include "vector/shortlist.h"

namespace tq::vector {
namespace {

constexpr size_t kLanes = kernels::kLanes;
// Blocks scored per kernel call: enough to amortise the call, small enough
// that the distances stay in the first-level cache. The quantised scan reads
// each table row once per call, so it takes larger calls (their codes, 192 KB
// at 96 bytes a code, stay in the second-level cache).
constexpr size_t kBlocksPerChunk = 64;
// scan_blocks sizes its stack buffers by this constant for both modes, so it must not fall below
// kBlocksPerChunk. At 128 blocks of 16 lanes a buffer holds 2048 values.
constexpr size_t kCodedBlocksPerChunk = 128;
// Fewest re-rank keys per piece: each costs a record read, so small pieces
// pay; a block's worth, as the keys are scored a block at a time.
constexpr size_t kRerankKeysPerPiece = kLanes;
// Fewest slots per piece of a scan: a piece of this many costs a fifth of a
// millisecond or more, many times what handing it to a woken helper does,
// so a 10k store's scan is already cut for a few threads.
constexpr size_t kScanSlotsPerPiece = 2048;
// Fewest rows of a query's distance table per piece (each row is one
// subvector against every centroid of its subquantizer).
constexpr size_t kTableRowsPerPiece = 8;

// Rounds up, so a partly filled block counts: 17 slots take (17 + 15) / 16 = 2 blocks, and 0 slots
// take none.
size_t blocks_for(size_t slots) { return (slots + kLanes - 1) / kLanes; }

// Saturates because a wrapped product would turn a huge k into a small candidate count.
size_t saturating_times4(size_t k) { return k > std::numeric_limits<size_t>::max() / 4 ? std::numeric_limits<size_t>::max() : 4 * k; }

// Copies the keys out: an entry only points into keys_, which the next insert or removal may move
// or overwrite.
std::vector<KeyDistance> to_key_distances(const std::vector<Shortlist::Entry>& entries) {
  std::vector<KeyDistance> out;
  out.reserve(entries.size());
  for (const auto& e : entries) out.push_back(KeyDistance{*e.key, e.distance});
  return out;
}

const char kWidthMismatch[] = "embedding width doesn't match this sidecar's other vectors";

}  // namespace


Sidecar::Sidecar(std::shared_ptr<const Codebook> codebook) : codebook_(std::move(codebook)) {
  if (codebook_) code_width_ = codebook_->num_subquantizers();
}

Sidecar Sidecar::with_capacity(std::shared_ptr<const Codebook> codebook, size_t n) {
  Sidecar s(std::move(codebook));
  s.keys_.reserve(n);
  s.slot_of_.reserve(n);
  // Without a codebook the vector width is not known yet, so the hint is kept for push, which
  // reserves the vector array when the first vector arrives.
  s.capacity_hint_ = n;
  if (s.codebook_) s.codes_.reserve(blocks_for(n) * kLanes * s.code_width_);
  return s;
}

std::optional<uint32_t> Sidecar::slot_of(const ObjectKey& key) const {
  return slot_of_.find(key, keys_);
}

// With a codebook its dimension rules from the start. Without one the first vector sets the width,
// and an index emptied by removals accepts a new width again.
VectorStatus Sidecar::check_width(size_t length) const {
  if (codebook_) {
    if (length != codebook_->embedding_dim())
      return make_err(VectorError::corrupt("vector length doesn't match this codebook's embedding_dim"));
    return {};
  }
  if (keys_.empty()) {
    // A zero-width first vector would fix the width at 0 and leave nothing
    // to compare; an empty embedding is refused instead.
    if (length == 0) return make_err(VectorError::corrupt("an empty embedding can't be indexed"));
    return {};
  }
  if (length != width_) return make_err(VectorError::corrupt(kWidthMismatch));
  return {};
}

// Must run before the new key is appended, since it takes keys_.size() as the slot about to be
// filled. Slot 16 opens block 1 and slots 17 to 31 find it there. The lanes not yet used start at
// zero.
void Sidecar::append_block_if_needed() {
  const size_t slot = keys_.size();
  if (slot % kLanes != 0) return;
  if (codebook_) {
    codes_.resize(codes_.size() + kLanes * code_width_, 0);
  } else {
    vectors_.resize(vectors_.size() + kLanes * width_, 0.0f);
  }
}

// Makes room for `more` further keys; the width argument counts only while the index has no width
// of its own. With 20 keys and 5 more, 25 slots round up to 32, because storage grows by whole
// blocks.
void Sidecar::reserve(size_t more, uint32_t width) {
  const size_t slots = (keys_.size() + more + kLanes - 1) / kLanes * kLanes;
  const auto grow = [&](auto& values, size_t per_slot) {
    const size_t wanted = slots * per_slot;
    // At least doubling keeps a series of small reservations from moving the whole array each
    // time.
    if (wanted > values.capacity()) values.reserve(std::max(wanted, values.capacity() * 2));
  };
  if (codebook_) {
    grow(codes_, code_width_);
  } else {
    grow(vectors_, width_ != 0 ? width_ : width);
  }
  if (keys_.size() + more > keys_.capacity()) keys_.reserve(std::max(keys_.size() + more, keys_.capacity() * 2));
  slot_of_.reserve(keys_.size() + more);
}

// The slot's block must exist and unit_vector must hold width_ values. With a width of 3, slot 18
// is lane 2 of block 1, which starts at 1 * 16 * 3 = 48, so its components go to 50, 66 and 82.
void Sidecar::write_slot(uint32_t slot, std::span<const float> unit_vector) {
  float* block = vectors_.data() + (slot / kLanes) * kLanes * width_;
  const size_t lane = slot % kLanes;
  for (size_t c = 0; c < width_; ++c) block[c * kLanes + lane] = unit_vector[c];
}

// The same layout as write_slot with one byte per subquantizer; the callers have made sure the
// code holds code_width_ bytes.
void Sidecar::write_code(uint32_t slot, const uint8_t* code) {
  uint8_t* block = codes_.data() + (slot / kLanes) * kLanes * code_width_;
  const size_t lane = slot % kLanes;
  for (size_t j = 0; j < code_width_; ++j) block[j * kLanes + lane] = code[j];
}

// Expects a vector that is already normalised, and replaces the stored one when the key is held.
// In coded mode the encoding comes before any change to the index, so a failure there leaves it as
// it was.
VectorStatus Sidecar::push(const ObjectKey& key, std::span<const float> unit_vector) {
  TQ_TRY(check_width(unit_vector.size()));
  if (codebook_) {
    std::vector<uint8_t> code(code_width_);
    TQ_TRY(codebook_->encode_normalised_into(unit_vector, code.data()));
    return push_code(key, code);
  }
  // A full index can still replace the vector of a key it holds, as that takes no new slot.
  if (!check_room().ok()) {
    const auto existing = slot_of(key);
    if (!existing) return check_room();
    write_slot(*existing, unit_vector);
    return {};
  }
  // The width must be set before append_block_if_needed sizes a block with it.
  if (keys_.empty()) {
    width_ = static_cast<uint32_t>(unit_vector.size());
    vectors_.clear();
    if (capacity_hint_ > 0) vectors_.reserve(blocks_for(capacity_hint_) * kLanes * width_);
  }
  // The number offered for a new key is the position push_back is about to give it; the two must
  // agree, or the map would name another key's slot. A key already held keeps its slot, and only
  // its vector is overwritten.
  const auto [slot, added] = slot_of_.try_emplace(key, static_cast<uint32_t>(keys_.size()), keys_);
  if (added) {
    append_block_if_needed();
    keys_.push_back(key);
  }
  write_slot(slot, unit_vector);
  return {};
}

// Follows the same add-or-replace steps as push, and is also where push ends in coded mode.
VectorStatus Sidecar::push_code(const ObjectKey& key, std::span<const uint8_t> code) {
  if (!codebook_) return make_err(VectorError::corrupt("a code can't be indexed without a codebook"));
  if (code.size() != code_width_) return make_err(VectorError::corrupt("code width doesn't match this codebook"));
  if (!check_room().ok()) {
    const auto existing = slot_of(key);
    if (!existing) return check_room();
    write_code(*existing, code.data());
    return {};
  }
  const auto [slot, added] = slot_of_.try_emplace(key, static_cast<uint32_t>(keys_.size()), keys_);
  if (added) {
    append_block_if_needed();
    keys_.push_back(key);
  }
  write_code(slot, code.data());
  return {};
}

// Slot numbers are 32 bits wide. Refusing new keys once 2^32 - 1 are held keeps the casts of
// keys_.size() to uint32_t from losing bits.
VectorStatus Sidecar::check_room() const {
  if (keys_.size() >= std::numeric_limits<uint32_t>::max())
    return make_err(VectorError::corrupt("the vector index is full (2^32 vectors)"));
  return {};
}

// Scales a copy, so the caller's embedding is not changed; push itself does no scaling.
VectorStatus Sidecar::insert(const ObjectKey& key, std::span<const float> embedding) {
  std::vector<float> unit = unit_normalised(embedding);
  return push(key, unit);
}

// Keeps the slots dense by moving the last one into the gap: removing slot 3 of 20 copies lane 3
// of block 1 (slot 19) to lane 3 of block 0. The moved key thus changes its slot number, so a slot
// number must not be kept across a removal. An unknown key changes nothing.
void Sidecar::remove(const ObjectKey& key) {
  const std::optional<uint32_t> found = slot_of_.find(key, keys_);
  if (!found) return;
  const uint32_t s = *found;
  // The map finds its keys through keys_, so the entry has to go while keys_ still holds the
  // removed key at slot s.
  slot_of_.erase(key, keys_);
  const uint32_t last = static_cast<uint32_t>(keys_.size() - 1);
  const size_t stride = codebook_ ? code_width_ : width_;
  const size_t last_block = last / kLanes, last_lane = last % kLanes;
  if (s != last) {
    const size_t block = s / kLanes, lane = s % kLanes;
    if (codebook_) {
      uint8_t* dst = codes_.data() + block * kLanes * stride;
      const uint8_t* src = codes_.data() + last_block * kLanes * stride;
      for (size_t j = 0; j < stride; ++j) dst[j * kLanes + lane] = src[j * kLanes + last_lane];
    } else {
      float* dst = vectors_.data() + block * kLanes * stride;
      const float* src = vectors_.data() + last_block * kLanes * stride;
      for (size_t c = 0; c < stride; ++c) dst[c * kLanes + lane] = src[c * kLanes + last_lane];
    }
    keys_[s] = keys_[last];
    // Found under its old slot, which still names it until the pop below.
    slot_of_.reassign(keys_[s], s, keys_);
  }
  keys_.pop_back();
  if (last_lane == 0) {
    // The last block held only the removed slot.
    if (codebook_) {
      codes_.resize(last_block * kLanes * stride);
    } else {
      vectors_.resize(last_block * kLanes * stride);
    }
  } else if (codebook_) {
    // Puts the vacated lane back to the zeros a new block starts with. The kernels go through
    // whole blocks and still read this lane, although scan_blocks never offers its result.
    uint8_t* blk = codes_.data() + last_block * kLanes * stride;
    for (size_t j = 0; j < stride; ++j) blk[j * kLanes + last_lane] = 0;
  } else {
    float* blk = vectors_.data() + last_block * kLanes * stride;
    for (size_t c = 0; c < stride; ++c) blk[c * kLanes + last_lane] = 0.0f;
  }
}

// Gathers one lane back into a plain vector. What comes back is the normalised form, not the
// embedding first given to insert.
std::vector<float> Sidecar::vector_at(uint32_t slot) const {
  std::vector<float> out;
  if (codebook_ || slot >= keys_.size()) return out;
  out.resize(width_);
  const float* block = vectors_.data() + (slot / kLanes) * kLanes * width_;
  for (size_t c = 0; c < width_; ++c) out[c] = block[c * kLanes + slot % kLanes];
  return out;
}

std::vector<uint8_t> Sidecar::code_at(uint32_t slot) const {
  std::vector<uint8_t> out;
  if (!codebook_ || slot >= keys_.size()) return out;
  out.resize(code_width_);
  const uint8_t* block = codes_.data() + (slot / kLanes) * kLanes * code_width_;
  for (size_t j = 0; j < code_width_; ++j) out[j] = block[j * kLanes + slot % kLanes];
  return out;
}

// Adds in component order, as l2_blocks does, so a slot gets the same distance here as in a scan.
// q must hold width_ values, which the callers check.
float Sidecar::slot_distance_exact(const float* q, uint32_t slot) const {
  const float* block = vectors_.data() + (slot / kLanes) * kLanes * width_;
  const size_t lane = slot % kLanes;
  float sum = 0.0f;
  for (size_t c = 0; c < width_; ++c) {
    float d = q[c] - block[c * kLanes + lane];
    sum += d * d;
  }
  return sum;
}

// Row j of the table starts at j * k: with k = 256, code byte 7 of subvector 2 reads table[519].
// The rows must be added in order, because scan_blocks ranks these sums in one shortlist with
// those of pq_blocks.
float Sidecar::slot_distance_coded(const float* table, uint32_t slot) const {
  const uint8_t* block = codes_.data() + (slot / kLanes) * kLanes * code_width_;
  const size_t lane = slot % kLanes;
  const size_t k = codebook_->centroids_per_subquantizer();
  float sum = 0.0f;
  for (size_t j = 0; j < code_width_; ++j) sum += table[j * k + block[j * kLanes + lane]];
  return sum;
}

// Ranks the given keys by the distance their records give, for a query already normalised. Keys
// left unscored or with a NaN distance drop out, so fewer than k answers may come back even when
// more keys were given.
std::vector<KeyDistance> Sidecar::exact_rerank(const EmbeddingRecords& records, std::span<const float> q,
                                               std::span<const ObjectKey> keys, size_t k, workers::WorkerPool* pool) const {
  // Each key's distance on its own (reading its record is most of the
  // cost), then kept in the given order so the stable sort sees what a
  // single thread would have made.
  std::vector<float> distance(keys.size());
  // One byte per flag, since several threads set neighbouring flags at once; the packed bits of a
  // vector<bool> would make them share a byte.
  std::vector<uint8_t> scored(keys.size(), 0);
  score_on_pool(records, q, keys, distance.data(), scored.data(), pool);
  std::vector<KeyDistance> out;
  out.reserve(keys.size());
  for (size_t i = 0; i < keys.size(); ++i)
    if (scored[i] && !std::isnan(distance[i])) out.push_back(KeyDistance{keys[i], distance[i]});
  // Equal distances keep the order of `keys`, which for search_top is the order of the coded
  // distances.
  std::stable_sort(out.begin(), out.end(),
                   [](const KeyDistance& a, const KeyDistance& b) { return total_less(a.distance, b.distance); });
  if (out.size() > k) out.resize(k);
  return out;
}

// Fills distance[i] and scored[i] for keys[i]. The pieces write separate ranges of both arrays and
// so need no lock; without a pool, or with a single piece, the caller's thread does it all.
void Sidecar::score_on_pool(const EmbeddingRecords& records, std::span<const float> q, std::span<const ObjectKey> keys,
                            float* distance, uint8_t* scored, workers::WorkerPool* pool) {
  // Pieces of whole blocks of keys, so that no piece leaves lanes empty
  // that a neighbour fills.
  const size_t blocks = blocks_for(keys.size());
  const size_t pieces = pool ? pool->pieces_for(keys.size(), kRerankKeysPerPiece) : 1;
  const auto score_blocks = [&](size_t first_block, size_t end_block) {
    // The last block may be short: 40 keys make 3 blocks, and the third covers keys 32 to 39. The
    // test below skips a piece that was given no blocks.
    const size_t first = first_block * kLanes, end = std::min(keys.size(), end_block * kLanes);
    if (first < end) exact_distances_of(records, q, keys.subspan(first, end - first), distance + first, scored + first);
  };
  if (pieces <= 1) {
    score_blocks(0, blocks);
    return;
  }
  // Each piece ends where the next begins, so every block is scored once: 10 blocks in 3 pieces
  // give 0 to 3, 3 to 6 and 6 to 10, ends excluded.
  pool->run(pieces, [&](size_t piece) { score_blocks(blocks * piece / pieces, blocks * (piece + 1) / pieces); });
}

// Scans blocks [first_block, end_block) into a shortlist of its own, so several calls may run at
// once. A null table means exact distances from `query`; a null bound means every code is summed.
// The entries point into keys_, so the index must not change while they are in use.
std::vector<Shortlist::Entry> Sidecar::scan_blocks(const float* query, const kernels::PqTable* table,
                                                   const kernels::PqBound* bound, size_t first_block,
                                                   size_t end_block, size_t m) const {
  const size_t n = keys_.size();
  Shortlist shortlist(m);
  const size_t per_call = table ? kCodedBlocksPerChunk : kBlocksPerChunk;
  float distances[kCodedBlocksPerChunk * kLanes];
  uint16_t bounds[kCodedBlocksPerChunk * kLanes];
  for (size_t b0 = first_block; b0 < end_block; b0 += per_call) {
    const size_t count = std::min(per_call, end_block - b0);
    const size_t first = b0 * kLanes;
    // Stops at the last key, as the final block may have unused lanes: with 20 slots the kernel
    // fills 32 distances, and only the first 20 may be offered.
    const size_t last = std::min(n, (b0 + count) * kLanes);
    if (table) {
      const uint8_t* codes = codes_.data() + b0 * kLanes * code_width_;
      // Once the list has a bar, only the codes whose bounds may come in
      // under it are added up: the others' sums are surely above it, and
      // an offer above the bar is dropped.
      const std::optional<float> bar = shortlist.bar();
      // The bar is taken once per chunk. Offers within the chunk can only lower it, so an older
      // bar lets some needless codes through but never drops one that belongs. Until there is a
      // bar, the whole chunk goes to pq_blocks.
      const uint32_t least = bound && bar ? bound->least_sum_above(*bar) : kernels::PqBound::kNone;
      if (least != kernels::PqBound::kNone) {
        kernels::bounds_blocks(*bound, codes, count, bounds);
        for (size_t i = 0; i < last - first; ++i)
          if (bounds[i] < least) {
            const uint32_t slot = static_cast<uint32_t>(first + i);
            shortlist.offer(slot, &keys_[slot], slot_distance_coded(table->table, slot));
          }
        continue;
      }
      kernels::pq_blocks(*table, codes, count, distances);
    } else {
      kernels::l2_blocks(query, vectors_.data() + b0 * kLanes * width_, width_, count, distances);
    }
    shortlist.offer_range(static_cast<uint32_t>(first), &keys_[first], distances, last - first);
  }
  return shortlist.take_sorted();
}

// Finds the k nearest keys, best first. An empty index or a k of zero gives an empty answer before
// the query's width is looked at.
VectorResult<std::vector<KeyDistance>> Sidecar::search_top(const EmbeddingRecords& records,
                                                           std::span<const float> query, size_t k,
                                                           workers::WorkerPool& pool) const {
  if (k == 0 || keys_.empty()) return std::vector<KeyDistance>{};
  const size_t pieces = pool.pieces_for(keys_.size(), kScanSlotsPerPiece);
  const std::vector<float> q = unit_normalised(query);
  std::vector<float> table;
  std::optional<kernels::PqTable> pq;
  if (codebook_) {
    const size_t centroids = codebook_->centroids_per_subquantizer();
    table.resize(static_cast<size_t>(code_width_) * centroids);
    // PqTable keeps a pointer to the values, so the table has its full size by now and must not be
    // resized while pq is in use.
    pq.emplace(table.data(), code_width_, centroids, kernels::chosen_path(), kernels::PqTable::RowsLater{});
    // A scan cut for the pool builds its table there too, in ranges of
    // rows: on the caller alone it took as long as a 10k store's scan.
    const size_t row_pieces = pieces > 1 ? pool.pieces_for(code_width_, kTableRowsPerPiece) : 1;
    // Each piece reports into its own element, and the statuses are read only after the run, so
    // the error of the lowest failing row range is the one returned.
    std::vector<VectorStatus> built(row_pieces);
    pool.run(row_pieces, [&](size_t piece) {
      const size_t first = code_width_ * piece / row_pieces, end = code_width_ * (piece + 1) / row_pieces;
      // fill_planes cuts up the values this call writes, so within a piece the two must stay in
      // this order.
      built[piece] = codebook_->distance_rows_normalised_into(q, first, end, table.data());
      pq->fill_planes(first, end);
    });
    for (VectorStatus& status : built) TQ_TRY(std::move(status));
  } else if (q.size() != width_) {
    return make_err(VectorError::corrupt(mismatched_width_message(q.size(), width_)));
  }
  const kernels::PqTable* scan_table = pq ? &*pq : nullptr;
  std::optional<kernels::PqBound> bound;
  // Comes after the status check because the bound is worked out from the values of the finished
  // table.
  if (pq && kernels::bounds_pay()) bound.emplace(table.data(), code_width_, codebook_->centroids_per_subquantizer());
  const kernels::PqBound* scan_bound = bound && bound->usable ? &*bound : nullptr;
  // Coded distances are approximate, so a key among the true best k may rank lower by its code.
  // Four times k candidates go on to the re-rank, 40 for k = 10; exact distances need no such
  // margin.
  const size_t m = codebook_ ? saturating_times4(k) : k;

  const size_t total_blocks = blocks_for(keys_.size());
  std::vector<Shortlist::Entry> best;
  if (pieces <= 1) {
    best = scan_blocks(q.data(), scan_table, scan_bound, 0, total_blocks, m);
  } else {
    // Each piece keeps its own m best, and an entry among the m best overall is also among those
    // of its piece, so the merge loses nothing. With ties settled by key, the result does not
    // depend on the number of pieces.
    std::vector<std::vector<Shortlist::Entry>> parts(pieces);
    pool.run(pieces, [&](size_t piece) {
      parts[piece] = scan_blocks(q.data(), scan_table, scan_bound, total_blocks * piece / pieces,
                                 total_blocks * (piece + 1) / pieces, m);
    });
    best = Shortlist::merge_sorted(std::move(parts), m);
  }
  if (!codebook_) return to_key_distances(best);

  std::vector<ObjectKey> candidates;
  candidates.reserve(best.size());
  for (const auto& e : best) candidates.push_back(*e.key);
  return exact_rerank(records, q, candidates, k, &pool);
}

// Ranks just the given keys, by coded distance when there is a codebook, without reading any
// record. Keys not in the index are left out, and a key given twice appears twice.
VectorResult<std::vector<KeyDistance>> Sidecar::score_keys(std::span<const float> query,
                                                           std::span<const ObjectKey> keys) const {
  if (keys.empty() || keys_.empty()) return std::vector<KeyDistance>{};
  const std::vector<float> q = unit_normalised(query);
  std::vector<float> table;
  if (codebook_) {
    table.resize(static_cast<size_t>(code_width_) * codebook_->centroids_per_subquantizer());
    TQ_TRY(codebook_->distance_table_normalised_into(q, table.data()));
  } else if (q.size() != width_) {
    return make_err(VectorError::corrupt(mismatched_width_message(q.size(), width_)));
  }
  // Has room for every key, so here the shortlist only sorts and drops NaN distances.
  Shortlist shortlist(keys.size());
  for (const ObjectKey& key : keys) {
    const std::optional<uint32_t> found = slot_of_.find(key, keys_);
    if (!found) continue;
    const uint32_t slot = *found;
    float d = codebook_ ? slot_distance_coded(table.data(), slot) : slot_distance_exact(q.data(), slot);
    shortlist.offer(slot, &keys_[slot], d);
  }
  return to_key_distances(shortlist.take_sorted());
}

std::optional<float> Sidecar::exact_scores(const EmbeddingRecords& records, std::span<const float> query,
                                           const ObjectKey& key) const {
  // The result has one element per key given, so front() exists even when the key is not held.
  return exact_scores_of(records, query, std::span<const ObjectKey>(&key, 1)).front();
}

// Element i of the result belongs to keys[i]. It is empty for a key not held, for a coded key
// whose record gave no distance, and for all keys when the query's width differs in exact mode. A
// NaN distance becomes infinity, which keeps a held key apart from an absent one and ranks it
// last.
std::vector<std::optional<float>> Sidecar::exact_scores_of(const EmbeddingRecords& records,
                                                           std::span<const float> query,
                                                           std::span<const ObjectKey> keys,
                                                           workers::WorkerPool* pool) const {
  const std::vector<float> q = unit_normalised(query);
  std::vector<std::optional<float>> out(keys.size());
  const auto as_score = [](float d) { return std::isnan(d) ? std::numeric_limits<float>::infinity() : d; };
  if (!codebook_) {
    // Exact mode reads no record.
    if (q.size() != width_) return out;
    for (size_t i = 0; i < keys.size(); ++i)
      if (auto slot = slot_of(keys[i])) out[i] = as_score(slot_distance_exact(q.data(), *slot));
    return out;
  }
  // Packs the held keys together so that absent ones take no lanes in a block, and remembers where
  // each came from: for A, B, C with B absent, held is A, C and place is 0, 2.
  std::vector<ObjectKey> held;
  std::vector<size_t> place;
  for (size_t i = 0; i < keys.size(); ++i) {
    if (!slot_of(keys[i])) continue;
    held.push_back(keys[i]);
    place.push_back(i);
  }
  std::vector<float> distance(held.size());
  std::vector<uint8_t> scored(held.size(), 0);
  score_on_pool(records, q, held, distance.data(), scored.data(), pool);
  for (size_t i = 0; i < held.size(); ++i)
    if (scored[i]) out[place[i]] = as_score(distance[i]);
  return out;
}

// Takes the query as it stands, without normalising it, so the caller must have done so for the
// distance to agree with a search.
std::optional<KeyDistance> Sidecar::sidecar_exact_distance(std::span<const float> query, const ObjectKey& key) const {
  if (codebook_ || query.size() != width_) return std::nullopt;
  auto slot = slot_of(key);
  if (!slot) return std::nullopt;
  float d = slot_distance_exact(query.data(), *slot);
  if (std::isnan(d)) return std::nullopt;
  return KeyDistance{key, d};
}

// Ranks an already chosen set of keys. Coded mode goes to the records on the calling thread alone;
// exact mode uses the stored vectors and skips keys that are not held.
std::vector<KeyDistance> Sidecar::score_filtered(const EmbeddingRecords& records, std::span<const float> query,
                                                 std::span<const ObjectKey> keys, size_t k) const {
  const std::vector<float> q = unit_normalised(query);
  if (codebook_) return exact_rerank(records, q, keys, k, nullptr);
  std::vector<KeyDistance> out;
  for (const ObjectKey& key : keys) {
    if (auto scored = sidecar_exact_distance(q, key)) out.push_back(*scored);
  }
  std::stable_sort(out.begin(), out.end(), [](const KeyDistance& a, const KeyDistance& b) {
    // Compares integer keys so that -0.0 sorts before +0.0, then falls back on the object key. NaN
    // distances never get here, as sidecar_exact_distance returns nothing for them.
    int32_t oa = total_order_key(a.distance), ob = total_order_key(b.distance);
    if (oa != ob) return oa < ob;
    return a.key < b.key;
  });
  if (out.size() > k) out.resize(k);
  return out;
}

Sidecar::Loaded Sidecar::load(const EmbeddingRecords& records, std::shared_ptr<const Codebook> codebook) {
  std::vector<IndexedKey> entries = records.index_entries();
  Loaded result{with_capacity(std::move(codebook), entries.size()), {}};
  // Going through the keys in ascending order makes slot numbers independent of the order the
  // records list them in. Without a codebook, the first usable vector in this order sets the
  // width, and later ones of another width are refused.
  std::sort(entries.begin(), entries.end(), [](const IndexedKey& a, const IndexedKey& b) { return a.key < b.key; });
  std::vector<float> v;
  for (const IndexedKey& entry : entries) {
    if (entry.deleted) continue;
    EmbeddingRead read = records.read(entry.location);
    if (read.outcome == EmbeddingRead::Outcome::Damaged) {
      result.damaged.push_back(entry.location);
      continue;
    }
    if (read.outcome != EmbeddingRead::Outcome::Read) continue;
    // Each stored value is two bytes, so an odd length cannot be a whole vector, while 8 bytes
    // decode to 4 floats.
    if (!read.is_data || !read.vector_eligible || !read.has_embedding || read.embedding.size() % 2 != 0) continue;
    v.resize(read.embedding.size() / 2);
    fp16_section_decode_into(read.embedding, v.data());
    // The same scaling insert applies, done in the reused buffer to save a copy per record.
    normalise_in_place(v);
    // A vector the sidecar refuses (another width, a coding failure) is
    // left out; the record itself is not damaged.
    (void)result.sidecar.push(entry.key, v);
  }
  return result;
}

// Keeps only the index; a caller that needs the damaged locations has to use load.
Sidecar Sidecar::rebuild(const EmbeddingRecords& records, std::shared_ptr<const Codebook> codebook) {
  return std::move(load(records, std::move(codebook)).sidecar);
}

}  // namespace tq::vector
