// BatchFolder: appends batches of texts to a full-text index in the order
// they are handed over, on threads of its own, so that filling the index
// overlaps the work of whoever tokenises the batches. Owns its threads; the
// index is the folder's alone from construction until finish() returns.
//
// With lanes, an empty index is filled by several threads at once: each
// lane owns the terms of some of the index's term maps, looks them up and
// appends their postings; one more thread enters the keys in the key maps,
// and one numbers the terms first met and files the documents once the
// others are through their batch. Every posting list still grows in document
// order and terms still take numbers in the order they are first met, so
// the index ends exactly as appending the batches one after another leaves
// it. Without lanes, or when the index already holds anything, one thread
// appends each batch whole.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "fts/fts_index.h"

namespace tq::fts {

class BatchFolder {
 public:
  // At most `most_waiting` (at least 1) batches wait to be folded; handing
  // over more waits for room. `lanes` is capped at the number of term maps.
  // With lanes, every key handed over must be new to the index and appear in
  // one batch once (as the keys of one pass over a key index do).
  BatchFolder(FtsIndex& index, size_t lanes, size_t most_waiting);
  ~BatchFolder();
  BatchFolder(const BatchFolder&) = delete;
  BatchFolder& operator=(const BatchFolder&) = delete;

  void push(FtsIndex::Batch batch);
  // Returns once every batch handed over is in the index.
  void finish();

 private:
  struct Slot;
  struct Lane;

  void run_whole();
  void run_lane(size_t lane);
  void run_keys();
  void run_numbering();
  // Takes the slots one after another, as long as there are any, and marks
  // each done once `work` is through it.
  template <typename Work>
  void take_slots(Work work);
  // One batch's terms of the lane: looked up (entered when new) and their
  // postings appended.
  void fold_lane(Lane& lane, size_t lane_number, Slot& slot);
  // One batch's keys, with their text hashes and document numbers.
  void file_keys(Slot& slot);
  // One batch, once the lanes and the keys are through it: numbers its new
  // terms and files its documents.
  void number_and_file(Slot& slot);
  // The lane's terms and postings moved into the index under their numbers.
  void hand_over(Lane& lane, size_t lane_number);
  // Drops the filed slot at the front and wakes whoever waits for room or
  // for the end; called and returns with `lock` held.
  void retire_front_slot(std::unique_lock<std::mutex>& lock);
  // The next slot for a reader that has taken `taken` slots so far, or null
  // once the folder is finishing and none is left.
  Slot* next_slot(size_t taken, std::unique_lock<std::mutex>& lock);

  FtsIndex& index_;
  const size_t most_waiting_;
  const size_t lanes_;  // 0: one thread appends whole batches
  // Threads through each slot before the numbering: the lanes and the keys.
  const size_t readers_;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::unique_ptr<Slot>> slots_;  // handed over and not yet filed
  size_t pushed_ = 0;                        // slots handed over in all
  size_t filed_ = 0;                         // slots filed (left slots_)
  bool finishing_ = false;

  std::vector<std::unique_ptr<Lane>> lane_state_;
  uint32_t next_keyed_doc_ = 0;  // keys thread only
  // Numbering thread only: per lane, each term's index number by its
  // number in the lane.
  std::vector<std::vector<uint32_t>> numbers_;
  std::vector<uint32_t> ids_;     // by batch term number: its index number
  std::vector<uint32_t> sorted_;  // one text's term numbers, ascending

  std::vector<std::thread> threads_;  // last: started once the rest is in place
};

}  // namespace tq::fts
