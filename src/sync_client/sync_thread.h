// The daemon's one sync thread and the control through which the rest of
// the daemon reaches it: the published status (read without waiting for a
// round), the wake flag, and the queue of restore, export and share
// requests, each with a one-shot reply. The thread answers the queued
// requests, runs a round, runs the snapshot drill when one is due, publishes
// the status and waits (60 s after a completed round, 300 s after a failed
// one, 900 s after a skipped one, 20 s before the first) until the wait
// ends or a wake comes. A stop flag, checked in every wait and between the
// round's steps, ends it; stop_and_join waits a bounded time for it, so the
// thread never runs on while the daemon shuts its store down. Touches the
// account folder's "drill" scratch folder (removed at start) and, through
// the steps, everything a round touches.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "engine/shared_store.h"
#include "sync_client/round_steps.h"

namespace tq::sync_client {

struct SyncRequest {
  enum class Kind { kRestore, kExport, kShare };
  Kind kind = Kind::kRestore;
  std::string snapshot_id;    // restore
  std::filesystem::path dir;  // restore, export
  std::string org;            // share
  std::string partition;      // share
  std::string partition_name; // share
  // Called once with the answer; a request dropped unanswered (at stop)
  // is called with the error text "the daemon is stopping".
  std::function<void(Result<nlohmann::ordered_json, std::string>)> reply;
};

struct SyncWaits {
  std::chrono::milliseconds first{20'000};
  std::chrono::milliseconds after_completed{60'000};
  std::chrono::milliseconds after_failed{300'000};
  std::chrono::milliseconds after_skipped{900'000};
  std::chrono::seconds drill_every{21'600};
};

class SyncControl {
 public:
  SyncControl();

  // The last published status; its "local" part, when it has one, says
  // whether a reseed is owed as the store says now (when the store can be
  // had at once), since a journal append may have failed after the round.
  nlohmann::ordered_json status() const;
  // The number of the round that answers this wake: the next one to begin,
  // so a round already running when it came does not count. A round's
  // status carries its number as "round".
  uint64_t wake();
  // Appends the request and wakes the thread.
  void request(SyncRequest request);

  // The thread's side.
  void publish(nlohmann::ordered_json status);
  // What status() brings up to date in the published "local" object.
  void refresh_local_with(std::function<void(nlohmann::ordered_json& local)> refresh);
  // Waits until woken, stopped or `limit` passed; clears the wake flag and
  // counts the round that begins.
  void wait(std::chrono::milliseconds limit);
  // How many rounds have begun; the number of the one running or last run.
  uint64_t rounds_begun() const;
  std::vector<SyncRequest> take_requests();
  void ask_stop();
  bool stopping() const { return stop_.load(); }
  const std::atomic<bool>& stop_flag() const { return stop_; }

 private:
  mutable std::mutex status_mutex_;
  nlohmann::ordered_json status_;
  std::function<void(nlohmann::ordered_json&)> refresh_local_;
  mutable std::mutex wake_mutex_;
  std::condition_variable woken_;
  bool wake_ = false;
  uint64_t rounds_begun_ = 0;
  std::mutex requests_mutex_;
  std::vector<SyncRequest> requests_;
  std::atomic<bool> stop_{false};
};

// The thread with its control. Dropping it stops and joins (bounded).
class SyncThread {
 public:
  using LogLine = std::function<void(const std::string&)>;

  // TAVELQUORN_SYNC "off" in any ASCII case publishes
  // {"state":"off","reason":"TAVELQUORN_SYNC=off"} and starts no thread.
  static Result<std::unique_ptr<SyncThread>, std::string> spawn(std::shared_ptr<engine::SharedStore> store,
                                                                std::filesystem::path account_folder, LogLine log,
                                                                RoundSteps steps, SyncWaits waits = {});
  ~SyncThread();
  SyncThread(const SyncThread&) = delete;
  SyncThread& operator=(const SyncThread&) = delete;

  const std::shared_ptr<SyncControl>& control() const { return control_; }
  bool running() const { return thread_.joinable(); }
  // Asks the thread to stop and waits at most `bound` for it to end; true
  // when it ended (and was joined). One still busy (inside a request to the
  // service) is left to end with the process.
  bool stop_and_join(std::chrono::milliseconds bound);

 private:
  struct Shared;
  SyncThread() = default;
  std::shared_ptr<SyncControl> control_;
  std::shared_ptr<Shared> shared_;
  std::thread thread_;
};

// Whether TAVELQUORN_SYNC's value switches sync off.
bool sync_switched_off(const std::optional<std::string>& value);

}  // namespace tq::sync_client
