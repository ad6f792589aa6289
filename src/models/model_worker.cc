/*
 * Starts a worker process, exchanges framed requests and answers with it, and replaces it when it
 * stops answering. A detached thread reads the child's stdout and passes each frame through a
 * channel to the caller, which can therefore wait with a time limit. One mutex per worker
 * serialises calls and guards the connection, while the fields a status report reads can be had
 * without it. A child is accepted only after a hello with the same protocol and version. When a
 * call fails to get a working child, later calls are refused at once until a cool-down has passed.
 */
#include "models/model_worker.h"

#include <signal.h>

#include <system_error>
#include <thread>

#include "base/version.h"

namespace tq::models {

namespace {

// The longest single wait for a frame, and so about how long a raised cancel flag can go
// unnoticed.
constexpr auto kPollStep = std::chrono::milliseconds(25);

std::mutex& registry_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Weak pointers, so that being listed does not keep a worker and its process alive. Use it only
// under registry_mutex().
std::vector<std::weak_ptr<ModelWorker>>& registry() {
  static std::vector<std::weak_ptr<ModelWorker>> list;
  return list;
}

// The body of the reader thread: every frame the child writes goes on the
// channel in order; the read failure that ends the stream goes last.
void worker_stdout_thread(platform::UniqueFd output, Sender<FrameOrError> frames) {
  for (;;) {
    auto frame = read_worker_frame(output.get());
    if (!frame.ok()) {
      frames.send(std::move(frame).error());
      return;
    }
    // A failed send means the receiver is gone, so nobody is left to read for.
    if (!frames.send(std::move(frame).value())) return;
  }
}

// Checks the status before the item, because a timeout or a closed channel leaves no frame to
// describe.
std::string describe_unready(RecvStatus status, const std::optional<FrameOrError>& item) {
  if (status == RecvStatus::kTimeout) return "no first frame within the start time limit";
  if (status == RecvStatus::kClosed || !item) return "its output channel closed";
  if (const auto* error = std::get_if<FrameError>(&*item)) return "read error: " + error->message;
  return "a frame of kind " + std::to_string(std::get<WorkerFrame>(*item).kind) + " came before the hello";
}

}  // namespace

std::string WorkerCallError::text() const {
  if (const WorkerFault* f = fault()) return f->message;
  return std::get<std::string>(error);
}

WorkerConnection::WorkerConnection(platform::ChildProcess child, platform::UniqueFd input,
                                   Receiver<FrameOrError> frames)
    : child_(std::move(child)), input_(std::move(input)), frames_(std::move(frames)) {}

// Killing the child ends its output, which lets the reader thread finish, and the wait reaps the
// process. Closing the channel makes a send still under way fail, so the thread stops in that case
// too.
WorkerConnection::~WorkerConnection() {
  (void)child_.kill();
  (void)child_.wait();
  input_.reset();
  frames_.close();
}

Result<std::unique_ptr<WorkerConnection>, platform::PlatformError> spawn_worker_process(const WorkerCommand& command) {
  // Requests are written to a child that may have died: the write must fail
  // with EPIPE rather than end this process.
  platform::ignore_sigpipe();
  platform::SpawnOptions options;
  options.program = command.program;
  options.args = command.args;
  options.stdin_redirect = platform::StdioRedirect::pipe();
  options.stdout_redirect = platform::StdioRedirect::pipe();
  options.stderr_redirect = platform::StdioRedirect::inherit();
  TQ_ASSIGN_OR_RETURN(platform::ChildProcess child, platform::spawn_process(options));
  platform::UniqueFd input = std::move(child.stdin_pipe());
  platform::UniqueFd output = std::move(child.stdout_pipe());
  if (!input.valid() || !output.valid()) {
    (void)child.kill();
    (void)child.wait();
    return make_err(platform::PlatformError{0, !input.valid() ? "worker stdin" : "worker stdout"});
  }
  auto [sender, receiver] = make_channel<FrameOrError>();
  try {
    // The thread owns the output pipe and the sender and touches nothing else, so it may safely
    // outlive the connection once detached.
    std::thread(worker_stdout_thread, std::move(output), std::move(sender)).detach();
  } catch (const std::system_error& error) {
    // A child without a reader would never be heard: end it now.
    (void)child.kill();
    (void)child.wait();
    return make_err(platform::PlatformError{error.code().value(),
                                            std::string("could not start the worker's reader thread: ") + error.what()});
  }
  return std::make_unique<WorkerConnection>(std::move(child), std::move(input), std::move(receiver));
}

std::string version_mismatch_text(const HelloInfo& hello) {
  const std::string version = hello.version.empty() ? "older than 0.6.1" : hello.version;
  return "model worker version " + version + " (protocol " + std::to_string(hello.protocol) + ") does not match daemon " +
         kProductVersion + " (protocol " + std::to_string(kWorkerProtocol) +
         "); next: restart the daemon so both run the installed build";
}

// Only a worker whose first child said hello is registered. The inner scope releases the mutex
// before a failed worker is destroyed, which matters because the destructor locks it again.
Result<std::shared_ptr<ModelWorker>, WorkerFault> ModelWorker::start(std::string name, WorkerCommand command) {
  std::shared_ptr<ModelWorker> worker(new ModelWorker(std::move(name), std::move(command)));
  {
    std::lock_guard lock(worker->mutex_);
    auto started = worker->spawn_model_worker();
    if (!started.ok()) return make_err(std::move(started).error());
  }
  std::lock_guard registry_lock(registry_mutex());
  registry().push_back(worker);
  return worker;
}

ModelWorker::~ModelWorker() {
  std::lock_guard lock(mutex_);
  connection_.reset();
}

// The caller holds mutex_. The new child stays in a local until its hello is accepted, so a
// failure on the way leaves connection_ as it was and the child is ended by dropping the local.
Result<std::monostate, WorkerFault> ModelWorker::spawn_model_worker() {
  auto fail = [&](WorkerFault fault) -> Result<std::monostate, WorkerFault> {
    if (fault.kind == WorkerFaultKind::kVersionMismatch) {
      // A mismatch raises the count to at least 2 at once: 0 and 1 both become 2, and 2 becomes 3.
      // The loop repeats if another thread changed the value in between.
      uint64_t old = consecutive_connect_failures_.load();
      while (!consecutive_connect_failures_.compare_exchange_weak(old, std::max<uint64_t>(old + 1, 2))) {
      }
    } else {
      consecutive_connect_failures_.fetch_add(1);
    }
    set_last_error(fault.message);
    return make_err(std::move(fault));
  };

  auto spawned = spawn_worker_process(command_);
  if (!spawned.ok()) {
    return fail({WorkerFaultKind::kModelLoadFailed, "could not start the model worker: " + spawned.error().message});
  }
  std::unique_ptr<WorkerConnection> connection = std::move(spawned).value();
  std::optional<FrameOrError> first;
  const RecvStatus status = connection->frames().recv_for(command_.hello_timeout, first);
  // The pointer refers into first, not into the connection, so the frame stays readable after the
  // connection is reset.
  const WorkerFrame* frame = first ? std::get_if<WorkerFrame>(&*first) : nullptr;
  if (status != RecvStatus::kItem || frame == nullptr ||
      (frame->kind != static_cast<uint8_t>(WorkerFrameKind::Fault) &&
       frame->kind != static_cast<uint8_t>(WorkerFrameKind::Hello))) {
    connection.reset();
    return fail({WorkerFaultKind::kModelLoadFailed,
                 "the model worker exited before it was ready (" + describe_unready(status, first) + ")"});
  }
  // A child that cannot start may send a fault in place of the hello; its own message is passed on
  // when it can be read.
  if (frame->kind == static_cast<uint8_t>(WorkerFrameKind::Fault)) {
    auto envelope = read_fault(frame->body);
    connection.reset();
    if (!envelope.ok()) return fail({WorkerFaultKind::kModelLoadFailed, "the model worker refused to start"});
    return fail(envelope->fault);
  }
  auto hello = read_hello(frame->body);
  if (!hello.ok()) {
    connection.reset();
    return fail({WorkerFaultKind::kModelLoadFailed, "bad hello from the model worker: " + hello.error().to_string()});
  }
  // Both must match: equal protocol numbers do not make up for a different build.
  if (hello->protocol != kWorkerProtocol || hello->version != kProductVersion) {
    connection.reset();
    return fail({WorkerFaultKind::kVersionMismatch, version_mismatch_text(*hello)});
  }
  hello_ = std::move(hello).value();
  // Read before the move below, which leaves the local pointer empty.
  const uint32_t child_pid = connection->pid();
  connection_ = std::move(connection);
  consecutive_connect_failures_.store(0);
  running_.store(true);
  pid_.store(child_pid);
  return std::monostate{};
}

// The caller holds mutex_. Dropping the connection kills the child, and a null connection_ is what
// makes the next attempt in call() spawn a new one.
void ModelWorker::declare_dead() {
  connection_.reset();
  running_.store(false);
  pid_.store(0);
  crash_count_.fetch_add(1);
  set_last_error("the model worker stopped answering");
}

// Sends one request and waits for the answer carrying its id, holding mutex_ throughout, so
// concurrent callers queue. The limit applies to each attempt after its request is written: with a
// limit of 10 s, a silent worker costs 10 s, a restart and another 10 s before the call fails. A
// fault from the worker is an answer and is returned without a retry.
Result<WorkerAnswer, WorkerCallError> ModelWorker::call(const WorkerRequest& request, std::chrono::milliseconds limit,
                                                        const CancelFlag& cancel) {
  std::lock_guard lock(mutex_);
  busy_.store(true);
  // Clears the flag on every return path. Declared after the lock, it runs before the mutex is
  // released, so it cannot wipe out the flag of the next caller.
  struct BusyReset {
    std::atomic<bool>& busy;
    ~BusyReset() { busy.store(false); }
  } busy_reset{busy_};

  if (unavailable_until_) {
    if (std::chrono::steady_clock::now() < *unavailable_until_) {
      return make_err(WorkerCallError{std::string(kWorkerUnavailable)});
    }
    unavailable_until_.reset();
  }

  // The second attempt exists for a child that died or fell silent, and it sends the same request
  // to a fresh one.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (connection_ == nullptr) {
      auto started = spawn_model_worker();
      if (!started.ok()) {
        // A failed start ends the call without a second attempt. The mismatch text is returned
        // only here; calls during the cool-down get the general message, while last_error() keeps
        // the detail.
        unavailable_until_ = std::chrono::steady_clock::now() + cooldown_;
        if (started.error().kind == WorkerFaultKind::kVersionMismatch) {
          return make_err(WorkerCallError{started.error().message});
        }
        return make_err(WorkerCallError{std::string(kWorkerUnavailable)});
      }
    }
    // Each attempt takes a new id, so an answer can be matched to the request it belongs to.
    const uint64_t id = ++next_request_id_;
    const std::string body = write_request_envelope(RequestEnvelope{id, request});
    if (body.size() > kMaxFrameBody) {
      // Too large to send: our failure, not the worker's; nothing to restart.
      return make_err(WorkerCallError{WorkerFault{WorkerFaultKind::kOther, std::string(kFrameTooLarge)}});
    }
    bool dead = !write_worker_frame(connection_->input_fd(), static_cast<uint8_t>(WorkerFrameKind::Request), body).ok();
    const auto started_at = std::chrono::steady_clock::now();
    bool cancel_sent = false;
    while (!dead && std::chrono::steady_clock::now() - started_at < limit) {
      // The cancel frame is sent once and the wait goes on: the call still ends with the worker's
      // reply or fault, or at the limit. A null flag means the call cannot be cancelled.
      if (cancel != nullptr && !cancel_sent && cancel->load()) {
        cancel_sent = true;
        (void)write_worker_frame(connection_->input_fd(), static_cast<uint8_t>(WorkerFrameKind::Cancel),
                                 write_cancel_envelope(CancelEnvelope{id}));
      }
      std::optional<FrameOrError> item;
      const RecvStatus status = connection_->frames().recv_for(kPollStep, item);
      if (status == RecvStatus::kTimeout) continue;
      // The reader thread sends its read error last, so a FrameError means the stream has ended.
      if (status == RecvStatus::kClosed || !item || std::holds_alternative<FrameError>(*item)) {
        dead = true;
        break;
      }
      WorkerFrame& frame = std::get<WorkerFrame>(*item);
      if (frame.kind == static_cast<uint8_t>(WorkerFrameKind::Reply)) {
        const records::ReplyFrameParts parts = split_reply_body(frame.body);
        auto header = read_reply_header(parts.header);
        if (!header.ok()) {
          dead = true;
          break;
        }
        // An answer to some other request is skipped and does not extend the limit.
        if (header->id != id) continue;
        return WorkerAnswer{std::move(header->reply), std::string(parts.payload)};
      }
      if (frame.kind == static_cast<uint8_t>(WorkerFrameKind::Fault)) {
        auto envelope = read_fault(frame.body);
        if (!envelope.ok()) {
          dead = true;
          break;
        }
        if (envelope->id != id) continue;
        return make_err(WorkerCallError{std::move(envelope->fault)});
      }
    }
    // Reached when the limit runs out as well as after a broken stream, so a worker that is merely
    // slow is also killed and counted as a crash.
    declare_dead();
  }
  unavailable_until_ = std::chrono::steady_clock::now() + cooldown_;
  return make_err(WorkerCallError{std::string(kWorkerStoppedAnswering)});
}

HelloInfo ModelWorker::info() {
  std::lock_guard lock(mutex_);
  return hello_;
}

// Uses a mutex of its own so that last_error() does not wait for a call that holds mutex_.
void ModelWorker::set_last_error(std::string text) {
  std::lock_guard lock(last_error_mutex_);
  last_error_ = std::move(text);
}

std::optional<std::string> ModelWorker::last_error() const {
  std::lock_guard lock(last_error_mutex_);
  return last_error_;
}

// A moment's snapshot: the mutex is given back at once, so the answer may be out of date on
// return.
bool ModelWorker::lock_held_now() {
  if (!mutex_.try_lock()) return true;
  mutex_.unlock();
  return false;
}

std::vector<std::shared_ptr<ModelWorker>> registered_model_workers() {
  std::lock_guard lock(registry_mutex());
  std::vector<std::shared_ptr<ModelWorker>> live;
  auto& list = registry();
  // Entries of destroyed workers are cleared here, and erase_if keeps the rest in the order they
  // were registered.
  std::erase_if(list, [](const std::weak_ptr<ModelWorker>& entry) { return entry.expired(); });
  for (const auto& entry : list) {
    // A worker may lose its last owner after the sweep above, so lock() can still give null.
    if (auto worker = entry.lock()) live.push_back(std::move(worker));
  }
  return live;
}

}  // namespace tq::models
