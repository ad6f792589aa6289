// The durable mark of one write log: the LSN up to which its appended write
// groups are on disk, and the one flush at a time that moves it. Groups are
// appended (and noted here) under the store's exclusive hold; a writer may
// then give the hold back and wait for the mark outside it, so that while
// one flush runs, other writers append behind it and the next flush carries
// all of them at once (group commit). Whoever waits while no flush runs
// does the flush for everyone: there is no thread of its own.
//
// The mark moves only to the newest LSN noted before a flush began, and only
// once every file holding a group up to it was flushed, so a wait that
// returns OK means its group is on disk. A failed flush is final: which of
// the groups reached the disk is unknown until recovery reads the log, so
// every later wait for a group past the mark fails with the same error, and
// the Writer turns it into its poison.
// Touches only the files it is handed; thread-safe.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/engine_error.h"
#include "store/file_system.h"

namespace tq::store {

class DurableMark {
 public:
  DurableMark() = default;
  DurableMark(const DurableMark&) = delete;
  DurableMark& operator=(const DurableMark&) = delete;

  // The group with this LSN is wholly written, its last bytes into `active`
  // (the segment being appended to). LSNs only grow.
  void appended(uint64_t lsn, std::shared_ptr<WritableFile> active);
  // The active segment was sealed: it is flushed with the next flush, then
  // let go.
  void sealed(std::shared_ptr<WritableFile> segment);

  // Returns once every group up to `lsn` (one that was noted) is on disk,
  // flushing itself when no flush is under way; never with a lock of the
  // caller's required.
  EngineStatus wait_durable(uint64_t lsn);
  // The same for everything noted so far.
  EngineStatus wait_all_durable();

  bool has_unflushed() const;
  // No flush runs, every group noted is on disk, and the last flush carried
  // one group: groups come one at a time, each flushed before the next.
  bool alone() const;
  uint64_t appended_lsn() const;
  uint64_t durable_lsn() const;
  // Flushes finished so far, for the figures of how many groups one carries.
  uint64_t flushes() const;
  // The poison text of a failed flush.
  std::optional<std::string> failure() const;

 private:
  // Flushes the sealed segments, then the active one; the poison text and
  // error of the first that fails.
  static std::optional<std::pair<std::string, EngineError>> flush(
      std::vector<std::shared_ptr<WritableFile>>& sealed, WritableFile* active);

  mutable std::mutex mu_;
  std::condition_variable flush_done_;
  uint64_t appended_ = 0;
  uint64_t durable_ = 0;
  std::shared_ptr<WritableFile> active_;
  std::vector<std::shared_ptr<WritableFile>> sealed_;
  bool flushing_ = false;
  uint64_t flushes_ = 0;
  // Groups noted since the last flush began, and how many the last one
  // that succeeded carried.
  uint64_t noted_since_flush_ = 0;
  uint64_t last_flush_carried_ = 1;
  std::optional<std::string> failure_text_;
  std::optional<EngineError> failure_;
};

}  // namespace tq::store
