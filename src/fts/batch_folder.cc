#include "fts/batch_folder.h"

#include <algorithm>
#include <limits>

namespace tq::fts {
namespace {

constexpr uint32_t kUnknown = std::numeric_limits<uint32_t>::max();

}  // namespace

// A batch between its handing over and its filing, with what the lanes
// learned of its terms for the numbering thread.
struct BatchFolder::Slot {
  Slot(FtsIndex::Batch texts, bool with_lanes) : batch(std::move(texts)) {
    if (!with_lanes) return;
    local_of.assign(batch.texts_.size(), kUnknown);
    fresh.assign(batch.texts_.size(), 0);
  }

  FtsIndex::Batch batch;
  // By batch term number, each written by the term's lane alone: its number
  // in the lane, and whether this batch entered it.
  std::vector<uint32_t> local_of;
  std::vector<uint8_t> fresh;
  size_t readers_done = 0;
};

struct BatchFolder::Lane {
  // By the term's number in the lane: its postings, in document order.
  std::vector<std::vector<FtsIndex::Posting>> postings;
  // The document number the next text with tokens takes.
  uint32_t next_doc = 0;
};

BatchFolder::BatchFolder(FtsIndex& index, size_t lanes, size_t most_waiting)
    : index_(index),
      most_waiting_(std::max<size_t>(most_waiting, 1)),
      // Lanes number documents and terms from zero and never take a key
      // out, which only an index that never held anything allows.
      lanes_(index.terms_.empty() && index.docs_.empty() && index.textless_.empty()
                 ? std::min(lanes, FtsIndex::kTermShards)
                 : 0),
      readers_(lanes_ + 1) {
  if (lanes_ == 0) {
    threads_.emplace_back([this] { run_whole(); });
    return;
  }
  numbers_.resize(lanes_);
  for (size_t i = 0; i < lanes_; ++i) lane_state_.push_back(std::make_unique<Lane>());
  threads_.emplace_back([this] { run_numbering(); });
  threads_.emplace_back([this] { run_keys(); });
  for (size_t i = 0; i < lanes_; ++i) threads_.emplace_back([this, i] { run_lane(i); });
}

BatchFolder::~BatchFolder() { finish(); }

void BatchFolder::push(FtsIndex::Batch batch) {
  auto slot = std::make_unique<Slot>(std::move(batch), lanes_ > 0);
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return pushed_ - filed_ < most_waiting_; });
  slots_.push_back(std::move(slot));
  ++pushed_;
  changed_.notify_all();
}

void BatchFolder::finish() {
  {
    std::lock_guard lock(mutex_);
    finishing_ = true;
  }
  changed_.notify_all();
  for (std::thread& t : threads_)
    if (t.joinable()) t.join();
}

BatchFolder::Slot* BatchFolder::next_slot(size_t taken, std::unique_lock<std::mutex>& lock) {
  changed_.wait(lock, [&] { return taken < pushed_ || finishing_; });
  if (taken == pushed_) return nullptr;
  // Not filed yet: the caller has not been through it.
  return slots_[taken - filed_].get();
}

void BatchFolder::retire_front_slot(std::unique_lock<std::mutex>& lock) {
  std::unique_ptr<Slot> done = std::move(slots_.front());
  slots_.pop_front();
  ++filed_;
  changed_.notify_all();
  // The batch's memory is given back without holding up the other threads.
  lock.unlock();
  done.reset();
  lock.lock();
}

void BatchFolder::run_whole() {
  std::unique_lock lock(mutex_);
  for (;;) {
    Slot* slot = next_slot(filed_, lock);
    if (!slot) return;
    lock.unlock();
    index_.append(slot->batch);
    lock.lock();
    retire_front_slot(lock);
  }
}

template <typename Work>
void BatchFolder::take_slots(Work work) {
  std::unique_lock lock(mutex_);
  for (size_t taken = 0;; ++taken) {
    Slot* slot = next_slot(taken, lock);
    if (!slot) return;
    lock.unlock();
    work(*slot);
    lock.lock();
    if (++slot->readers_done == readers_) changed_.notify_all();
  }
}

void BatchFolder::run_lane(size_t lane_number) {
  Lane& lane = *lane_state_[lane_number];
  take_slots([&](Slot& slot) { fold_lane(lane, lane_number, slot); });
  // Every term's number is known once the last batch is filed.
  {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return slots_.empty(); });
  }
  hand_over(lane, lane_number);
}

void BatchFolder::run_keys() {
  take_slots([&](Slot& slot) { file_keys(slot); });
}

void BatchFolder::run_numbering() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] {
      return (!slots_.empty() && slots_.front()->readers_done == readers_) || (finishing_ && slots_.empty());
    });
    if (slots_.empty()) break;
    Slot* slot = slots_.front().get();
    lock.unlock();
    number_and_file(*slot);
    lock.lock();
    retire_front_slot(lock);
  }
}

void BatchFolder::fold_lane(Lane& lane, size_t lane_number, Slot& slot) {
  const FtsIndex::Batch& batch = slot.batch;
  for (const FtsIndex::Batch::Doc& doc : batch.docs_) {
    // A text without tokens takes no document number (and has no terms).
    if (doc.length == 0) continue;
    const uint32_t d = lane.next_doc++;
    for (uint32_t i = doc.first; i < doc.first + doc.count; ++i) {
      const FtsIndex::Batch::TermCount& t = batch.terms_[i];
      const size_t shard = batch.shards_[t.term];
      if (shard % lanes_ != lane_number) continue;
      uint32_t& local = slot.local_of[t.term];
      if (local == kUnknown) {
        const auto [it, added] =
            index_.term_of_[shard].try_emplace(batch.texts_[t.term], static_cast<uint32_t>(lane.postings.size()));
        if (added) {
          lane.postings.emplace_back();
          slot.fresh[t.term] = 1;
        }
        local = it->second;
      }
      lane.postings[local].push_back(FtsIndex::Posting{d, t.count});
    }
  }
}

void BatchFolder::file_keys(Slot& slot) {
  for (const FtsIndex::Batch::Doc& doc : slot.batch.docs_) {
    if (doc.length == 0)
      index_.textless_[doc.key] = doc.hash;
    else
      index_.doc_of_.emplace(doc.key, next_keyed_doc_++);
  }
}

void BatchFolder::number_and_file(Slot& slot) {
  const FtsIndex::Batch& batch = slot.batch;
  // The batch's terms are numbered in the order the batch first met them,
  // which is the order appending its texts one by one enters them.
  ids_.resize(batch.texts_.size());
  for (size_t t = 0; t < batch.texts_.size(); ++t) {
    std::vector<uint32_t>& numbers = numbers_[batch.shards_[t] % lanes_];
    const uint32_t local = slot.local_of[t];
    if (slot.fresh[t]) {
      if (numbers.size() <= local) numbers.resize(local + 1);
      numbers[local] = static_cast<uint32_t>(index_.terms_.size());
      index_.terms_.push_back(FtsIndex::Term{batch.texts_[t], {}});
    }
    ids_[t] = numbers[local];
  }
  for (const FtsIndex::Batch::Doc& doc : batch.docs_) {
    if (doc.length == 0) continue;
    sorted_.clear();
    for (uint32_t i = doc.first; i < doc.first + doc.count; ++i) sorted_.push_back(ids_[batch.terms_[i].term]);
    std::sort(sorted_.begin(), sorted_.end());
    index_.take_document(doc.key, doc.hash, doc.length, sorted_);
  }
}

void BatchFolder::hand_over(Lane& lane, size_t lane_number) {
  const std::vector<uint32_t>& numbers = numbers_[lane_number];
  for (size_t local = 0; local < lane.postings.size(); ++local)
    index_.terms_[numbers[local]].postings = std::move(lane.postings[local]);
  lane.postings = {};
  for (size_t shard = lane_number; shard < FtsIndex::kTermShards; shard += lanes_)
    for (auto& [text, number] : index_.term_of_[shard]) number = numbers[number];
}

}  // namespace tq::fts
