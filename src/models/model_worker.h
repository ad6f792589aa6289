// ModelWorker: the daemon's handle of one model worker child process. It
// starts the child (standard input and output as pipes, standard error
// shared with us), waits for its hello and checks version and protocol,
// sends one request at a time from the calling thread, and waits for the
// matching reply on the frames that one reader thread per child delivers.
// A child that stops answering is killed, started again and asked once
// more; after that, or after a failed start, the handle refuses requests
// for a cool-down. Releasing the last holder kills the child and reaps it.
// Owns the child, its pipes and its reader thread; a process-wide registry
// keeps weak references for the status report.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.h"
#include "models/channel.h"
#include "models/completion_backend.h"
#include "models/worker_protocol_frame.h"
#include "models/worker_protocol_records.h"
#include "platform/child_process.h"
#include "platform/unique_fd.h"

namespace tq::models {

// How to start one worker; kept for every restart.
struct WorkerCommand {
  std::filesystem::path program;
  std::vector<std::string> args;
  // How long a start waits for the worker's first frame.
  std::chrono::milliseconds hello_timeout{600000};
};

// One item of the reader thread's channel: a frame, or the read failure
// that ended the reader.
using FrameOrError = std::variant<WorkerFrame, FrameError>;

// One live child. Dropping it kills the child, reaps it, closes its input
// and drops the channel.
class WorkerConnection {
 public:
  WorkerConnection(platform::ChildProcess child, platform::UniqueFd input, Receiver<FrameOrError> frames);
  ~WorkerConnection();
  WorkerConnection(const WorkerConnection&) = delete;
  WorkerConnection& operator=(const WorkerConnection&) = delete;

  uint32_t pid() const { return static_cast<uint32_t>(child_.pid()); }
  int input_fd() const { return input_.get(); }
  Receiver<FrameOrError>& frames() { return frames_; }

 private:
  platform::ChildProcess child_;
  platform::UniqueFd input_;
  Receiver<FrameOrError> frames_;
};

// Starts the process and its reader thread.
Result<std::unique_ptr<WorkerConnection>, platform::PlatformError> spawn_worker_process(const WorkerCommand& command);

// The failure of one call: the worker's own fault for this request, or a
// sentence made on our side.
struct WorkerCallError {
  std::variant<WorkerFault, std::string> error;
  bool is_fault() const { return error.index() == 0; }
  const WorkerFault* fault() const { return std::get_if<WorkerFault>(&error); }
  // The fault's message or the sentence.
  std::string text() const;
};

struct WorkerAnswer {
  WorkerReply reply;
  std::string payload;
};

inline constexpr std::string_view kWorkerUnavailable =
    "model worker unavailable; next: check daemon.stderr.log, or restart the daemon";
inline constexpr std::string_view kWorkerStoppedAnswering =
    "model worker unavailable: it stopped answering on this request; next: check daemon.stderr.log, or restart the "
    "daemon";

class ModelWorker {
 public:
  // Starts the first child; on failure nothing stays running and the start's
  // fault is returned.
  static Result<std::shared_ptr<ModelWorker>, WorkerFault> start(std::string name, WorkerCommand command);
  ~ModelWorker();
  ModelWorker(const ModelWorker&) = delete;
  ModelWorker& operator=(const ModelWorker&) = delete;

  // Sends the request and waits at most `limit` per attempt for its answer.
  Result<WorkerAnswer, WorkerCallError> call(const WorkerRequest& request, std::chrono::milliseconds limit,
                                             const CancelFlag& cancel = nullptr);

  HelloInfo info();
  void set_last_error(std::string text);

  const std::string& name() const { return name_; }
  uint64_t crash_count() const { return crash_count_.load(); }
  uint64_t pid() const { return pid_.load(); }
  uint64_t consecutive_connect_failures() const { return consecutive_connect_failures_.load(); }
  bool busy_flag() const { return busy_.load(); }
  bool running() const { return running_.load(); }
  std::optional<std::string> last_error() const;
  // Whether a call holds the handle right now (never waits).
  bool lock_held_now();

  // Tests: a shorter cool-down than the daemon's 30 seconds.
  void set_cooldown_for_testing(std::chrono::milliseconds cooldown) { cooldown_ = cooldown; }

 private:
  ModelWorker(std::string name, WorkerCommand command) : name_(std::move(name)), command_(std::move(command)) {}
  Result<std::monostate, WorkerFault> spawn_model_worker();
  void declare_dead();

  const std::string name_;
  const WorkerCommand command_;
  std::mutex mutex_;
  // Under mutex_:
  HelloInfo hello_;
  std::unique_ptr<WorkerConnection> connection_;
  std::optional<std::chrono::steady_clock::time_point> unavailable_until_;
  uint64_t next_request_id_ = 0;
  std::chrono::milliseconds cooldown_{30000};

  std::atomic<uint64_t> crash_count_{0};
  std::atomic<uint64_t> pid_{0};
  std::atomic<uint64_t> consecutive_connect_failures_{0};
  std::atomic<bool> busy_{false};
  std::atomic<bool> running_{false};
  mutable std::mutex last_error_mutex_;
  std::optional<std::string> last_error_;
};

// The live handles in the order they started (dead entries pruned).
std::vector<std::shared_ptr<ModelWorker>> registered_model_workers();

// The text a start reports for a hello of another version or protocol.
std::string version_mismatch_text(const HelloInfo& hello);

}  // namespace tq::models
