/*
 * Counts the files of a folder on one detached worker thread, so a caller waits only until its
 * deadline. count_before enters a promise under the folder's path, queues the path and waits on
 * the shared future; run_worker takes paths off the queue, scans them and keeps the promises. Both
 * hold the shared state through a shared_ptr, which lets the worker outlive its counter. The mutex
 * guards the queue, the map and both flags.
 */
#include "handlers/status/folder_counts.h"

#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "handlers/live/walk_private_check.h"
#include "ingest/connector_scan.h"
#include "sources/source_kind.h"

namespace tq::handlers {

namespace fs = std::filesystem;

struct FolderCounter::Shared {
  explicit Shared(CountFiles count_files) : count(std::move(count_files)) {}

  const CountFiles count;
  std::mutex mutex;
  std::condition_variable work;
  std::deque<fs::path> queue;
  // One entry per folder asked for and not yet counted.
  struct Pending {
    std::promise<std::optional<uint64_t>> promise;
    // Must stay declared after `promise`, since members are initialised in declaration order and a
    // promise hands out its future only once.
    std::shared_future<std::optional<uint64_t>> counted = promise.get_future().share();
  };
  std::map<fs::path, Pending> in_flight;
  bool worker_running = false;
  bool stopping = false;
};

FolderCounter::FolderCounter()
    : FolderCounter(&scan_pending_connector_files, [] { return Clock::now(); }) {}

FolderCounter::FolderCounter(CountFiles count, std::function<Clock::time_point()> now)
    : shared_(std::make_shared<Shared>(std::move(count))), now_(std::move(now)) {}

FolderCounter::~FolderCounter() {
  {
    // Set under the mutex, or the worker could test the flag, miss the notice and then sleep for
    // good.
    std::lock_guard lock(shared_->mutex);
    shared_->stopping = true;
  }
  shared_->work.notify_all();
}

FolderCounter::Outcome FolderCounter::count_before(const fs::path& root, Clock::time_point deadline) {
  if (now_() >= deadline) return {};
  std::shared_future<std::optional<uint64_t>> counted;
  {
    std::lock_guard lock(shared_->mutex);
    // A folder queued or being scanned keeps its entry: `added` is false and this call just shares
    // the future.
    auto [pending, added] = shared_->in_flight.try_emplace(root);
    counted = pending->second.counted;
    if (added) {
      shared_->queue.push_back(root);
      if (!shared_->worker_running) {
        shared_->worker_running = true;
        std::thread(run_worker, shared_).detach();
      }
    }
  }
  shared_->work.notify_one();
  const Clock::duration left = deadline - now_();
  if (left <= Clock::duration::zero() || counted.wait_for(left) != std::future_status::ready) return {};
  // A count that ended only after the deadline (by the injected clock) came
  // too late all the same.
  if (now_() > deadline) return {};
  try {
    return {true, counted.get()};
  } catch (const std::future_error&) {
    return {true, std::nullopt};
  }
}

void FolderCounter::run_worker(std::shared_ptr<Shared> shared) {
  std::unique_lock lock(shared->mutex);
  for (;;) {
    shared->work.wait(lock, [&] { return shared->stopping || !shared->queue.empty(); });
    if (shared->stopping) break;
    const fs::path root = shared->queue.front();
    shared->queue.pop_front();
    // Held during a scan, the lock would block count_before on the mutex, where no deadline
    // applies.
    lock.unlock();
    std::optional<uint64_t> files;
    try {
      files = shared->count(root);
    } catch (...) {
      files.reset();  // a scan that throws counts as one that failed
    }
    lock.lock();
    // The entry goes before the promise is kept, so a later ask starts a fresh count; earlier
    // waiters hold their own copy of the future.
    auto ended = shared->in_flight.extract(root);
    if (!ended.empty()) ended.mapped().promise.set_value(files);
  }
  shared->worker_running = false;
}

std::optional<uint64_t> scan_pending_connector_files(const fs::path& root) {
  // Judged as the watcher judges them, so a file it reads counts here too.
  sources::ScanSettings settings;
  settings.private_check = walk_private_check();
  auto scanned = ingest::scan_connector_root(root, settings);
  if (!scanned.ok()) return std::nullopt;
  return scanned.value().entries.size();
}

}  // namespace tq::handlers
