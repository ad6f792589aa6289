#include "store/segment_deleter.h"

#include <map>
#include <set>
#include <string>

#include "store/segment_file.h"
#include "store/segment_reader.h"

namespace tq::store {

namespace {

// Every deleter's pending files, by file system and folder: listings and
// checkpoint writers reach them by those alone.
using DirKey = std::pair<const FileSystem*, std::string>;
struct PendingRegistry {
  std::mutex mu;
  std::map<DirKey, std::set<uint64_t>> by_dir;
};

PendingRegistry& registry() {
  static PendingRegistry r;
  return r;
}

DirKey dir_key(const FileSystem& fsys, const fs::path& dir) { return {&fsys, dir.lexically_normal().string()}; }

void mark_pending(const FileSystem& fsys, const fs::path& dir, uint64_t id) {
  PendingRegistry& r = registry();
  std::lock_guard guard(r.mu);
  r.by_dir[dir_key(fsys, dir)].insert(id);
}

void clear_pending(const FileSystem& fsys, const fs::path& dir, uint64_t id) {
  PendingRegistry& r = registry();
  std::lock_guard guard(r.mu);
  auto it = r.by_dir.find(dir_key(fsys, dir));
  if (it == r.by_dir.end()) return;
  it->second.erase(id);
  if (it->second.empty()) r.by_dir.erase(it);
}

}  // namespace

std::vector<uint64_t> segments_pending_deletion(const fs::path& dir, const FileSystem& fsys) {
  PendingRegistry& r = registry();
  std::lock_guard guard(r.mu);
  auto it = r.by_dir.find(dir_key(fsys, dir));
  if (it == r.by_dir.end()) return {};
  return std::vector<uint64_t>(it->second.begin(), it->second.end());
}

SegmentDeleter::~SegmentDeleter() {
  {
    std::lock_guard guard(mu_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
  // Files that would not go are left to the next open, which the
  // checkpoints written so far hand them to; hiding them past the store's
  // life would hide them from that open too.
  for (const Pending& left : stuck_) clear_pending(*left.fsys, left.dir, left.segment_id);
}

void SegmentDeleter::retire(const fs::path& dir, std::span<const uint64_t> segment_ids, FileSystem& fsys) {
  if (segment_ids.empty()) return;
  for (uint64_t id : segment_ids) {
    mark_pending(fsys, dir, id);
    evict_segment_handle(dir, id);
  }
  {
    std::lock_guard guard(mu_);
    for (uint64_t id : segment_ids) queue_.push_back(Pending{dir, id, &fsys});
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
  }
  changed_.notify_all();
}

void SegmentDeleter::wait_idle() {
  std::unique_lock lock(mu_);
  changed_.wait(lock, [&] { return queue_.empty() && !busy_; });
}

void SegmentDeleter::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    changed_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping, nothing left
    Pending next = std::move(queue_.front());
    queue_.pop_front();
    busy_ = true;
    lock.unlock();
    delete_segment_file(next.dir, next.segment_id, *next.fsys);
    // A file that would not go stays retired while this deleter lives
    // (hidden, and named in every checkpoint written).
    auto left = next.fsys->stat(segment_file_path(next.dir, next.segment_id));
    const bool gone = left.ok() && !left->exists;
    if (gone) clear_pending(*next.fsys, next.dir, next.segment_id);
    lock.lock();
    if (!gone) stuck_.push_back(std::move(next));
    busy_ = false;
    changed_.notify_all();
  }
}

}  // namespace tq::store
