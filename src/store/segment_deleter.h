// Deleting retired segment files off the caller's thread. Unlinking a large
// segment makes the kernel free its cached pages, which costs as much as the
// rest of a reclaim pass; the pass returns once its checkpoint is durable and
// a deleter finishes the files behind it.
//
// A file handed over stays retired until it is gone: list_segment_files
// leaves it out, and every checkpoint written for its folder names it among
// the retired segments, so nothing reads it as live and open-time recovery
// deletes it if the process dies first. Owns one thread; touches only the
// files handed to it, through the FileSystem they were handed with.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "store/file_system.h"

namespace tq::store {

class SegmentDeleter {
 public:
  SegmentDeleter() = default;
  SegmentDeleter(const SegmentDeleter&) = delete;
  SegmentDeleter& operator=(const SegmentDeleter&) = delete;
  // Finishes every deletion handed over; files that would not go are no
  // longer hidden, for the next open to delete.
  ~SegmentDeleter();

  // Marks the segments retired (hidden from listings), drops their cached
  // handles and queues their deletion. `fsys` must outlive the deletion.
  void retire(const fs::path& dir, std::span<const uint64_t> segment_ids, FileSystem& fsys);

  // Returns once every deletion handed over so far has finished.
  void wait_idle();

 private:
  struct Pending {
    fs::path dir;
    uint64_t segment_id = 0;
    FileSystem* fsys = nullptr;
  };
  void run();

  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<Pending> queue_;
  bool busy_ = false;
  bool stopping_ = false;
  std::vector<Pending> stuck_;  // deletions that failed
  std::thread thread_;
};

// Ids in `dir` on `fsys` handed to a live deleter whose files are not yet
// gone, ascending.
std::vector<uint64_t> segments_pending_deletion(const fs::path& dir, const FileSystem& fsys);

}  // namespace tq::store
