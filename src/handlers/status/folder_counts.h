// How many files wait in each plain connected folder, counted for the
// diagnostics report away from the caller's thread. One worker thread does
// every count, one after another; a folder whose count is still running
// (a network share that stopped answering) is never counted twice at once,
// and a later ask for it waits on the count in flight. So reports asked
// again and again against a hung folder hold one thread, not one per call.
// Reads the folders only. A count still running when its counter goes away
// runs to its end on the worker, which then stops.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

namespace tq::handlers {

class FolderCounter {
 public:
  using Clock = std::chrono::steady_clock;
  // The files a scan of the folder lists; none when the scan fails.
  using CountFiles = std::function<std::optional<uint64_t>(const std::filesystem::path&)>;

  // Counts with the connector scan, on the steady clock.
  FolderCounter();
  FolderCounter(CountFiles count, std::function<Clock::time_point()> now);
  // The worker stops after the count it is on; nobody waits for it.
  ~FolderCounter();
  FolderCounter(const FolderCounter&) = delete;
  FolderCounter& operator=(const FolderCounter&) = delete;

  struct Outcome {
    bool in_time = false;          // the count ended before the deadline
    std::optional<uint64_t> files;  // its result; none when the scan failed
  };
  // The folder's count when it ends before `deadline`. Past the deadline
  // no count is asked for; a count that outlasts it runs on unwatched.
  Outcome count_before(const std::filesystem::path& root, Clock::time_point deadline);

  Clock::time_point now() const { return now_(); }

 private:
  struct Shared;
  static void run_worker(std::shared_ptr<Shared> shared);

  std::shared_ptr<Shared> shared_;
  std::function<Clock::time_point()> now_;
};

// The connector scan's count of the files in a plain folder.
std::optional<uint64_t> scan_pending_connector_files(const std::filesystem::path& root);

}  // namespace tq::handlers
