/*
 * Starts a child in two stages and then tracks it until it is reaped. Spawning first opens every
 * redirect, so a failure there leaves no process behind, then records the descriptor, signal and
 * argument setup and hands it to posix_spawn. The resulting handle owns the pid, an optional pidfd
 * for timed waits and our pipe ends. Waiting, polling and dropping the handle all go through one
 * reaping method, which stores the exit status because the kernel reports it only once; signals
 * are sent only while no status is stored.
 */
#include "platform/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

extern char** environ;

namespace tq::platform {
namespace {

using Clock = std::chrono::steady_clock;

// Descriptors 0 to 2 may be free in a process started with closed standard
// streams; a pipe or file landing there would be clobbered by the child's own
// dup2 plan, so everything we hand over sits at 3 or above.
Status<PlatformError> move_above_standard_streams(UniqueFd& fd) {
  if (fd.get() > 2) return {};
  TQ_ASSIGN_OR_RETURN(UniqueFd moved, duplicate_fd(fd.get()));
  fd = std::move(moved);
  return {};
}

// O_CLOEXEC keeps the descriptor out of children that other threads start meanwhile; the dup2 copy
// in our own child lacks the flag and so survives the exec. O_NOCTTY stops a terminal path from
// becoming our controlling terminal. The mode 0600 matters only when O_CREAT makes a new file.
Result<UniqueFd, PlatformError> open_for_child(const char* path, int flags) {
  UniqueFd fd(::open(path, flags | O_CLOEXEC | O_NOCTTY, 0600));
  if (!fd) {
    // Saved first, since building the message may allocate and change errno.
    int code = errno;
    return make_err(
        os_error_with_message(code, std::string("cannot open ") + path + ": " + describe_errno(code)));
  }
  TQ_TRY(move_above_standard_streams(fd));
  return fd;
}

struct PlannedStream {
  UniqueFd child_end;  // dup2'ed onto the stream in the child; invalid: inherit
  UniqueFd our_end;    // kept by us for pipes
};

// Direction is seen from the child: it reads stream 0 and writes streams 1 and 2. For a stdin pipe
// the child therefore gets the read end and we keep the write end; for the other two it is the
// reverse.
Result<PlannedStream, PlatformError> plan_stream(const StdioRedirect& redirect, int stream) {
  const bool input = stream == STDIN_FILENO;
  PlannedStream plan;
  switch (redirect.kind) {
    case StdioRedirect::Kind::kInherit:
      break;
    case StdioRedirect::Kind::kNull: {
      TQ_ASSIGN_OR_RETURN(plan.child_end, open_for_child("/dev/null", input ? O_RDONLY : O_WRONLY));
      break;
    }
    case StdioRedirect::Kind::kFile: {
      int flags = input ? O_RDONLY : (O_WRONLY | O_CREAT | (redirect.append ? O_APPEND : O_TRUNC));
      TQ_ASSIGN_OR_RETURN(plan.child_end, open_for_child(redirect.file.c_str(), flags));
      break;
    }
    case StdioRedirect::Kind::kPipe: {
      int ends[2];
      if (::pipe2(ends, O_CLOEXEC) != 0) return make_err(last_os_error());
      // Both ends get an owner before anything else can fail, so an error in either move below
      // closes the pair.
      UniqueFd read_end(ends[0]);
      UniqueFd write_end(ends[1]);
      TQ_TRY(move_above_standard_streams(read_end));
      TQ_TRY(move_above_standard_streams(write_end));
      plan.child_end = input ? std::move(read_end) : std::move(write_end);
      plan.our_end = input ? std::move(write_end) : std::move(read_end);
      break;
    }
  }
  return plan;
}

// The waitpid calls here do not ask for stopped children, so a status means the child has ended:
// exit(3) gives kExited with 3, a SIGKILL gives kSignaled with 9.
ExitStatus decode_wait_status(int status) {
  if (WIFSIGNALED(status)) return {ExitStatus::Kind::kSignaled, WTERMSIG(status)};
  return {ExitStatus::Kind::kExited, WEXITSTATUS(status)};
}

// Owns posix_spawn's C structures for the length of one spawn.
struct SpawnActions {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  SpawnActions() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
  }
  ~SpawnActions() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
};

// Reaps `pid` whenever it ends, on a thread of its own.
void reap_in_background(pid_t pid) {
  // This runs from the destructor, where an escaping exception would end the process, so a failed
  // thread start is caught here.
  try {
    std::thread([pid] {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
    // No thread to be had: the child stays a zombie until we exit, which is
    // still better than waiting for it here or killing it.
  }
}

}  // namespace

void ignore_sigpipe() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction action {};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGPIPE, &action, nullptr);
  });
}

std::string ExitStatus::describe() const {
  if (kind == Kind::kExited) return "exit status: " + std::to_string(code);
  std::string text = "signal: " + std::to_string(code);
  // Null for a number without a known name, such as a real-time signal; the text then stays
  // "signal: N".
  if (const char* name = sigabbrev_np(code)) text += std::string(" (SIG") + name + ")";
  return text;
}

Result<ChildProcess, PlatformError> spawn_process(const SpawnOptions& options) {
  if (!options.program.is_absolute()) {
    return make_err(os_error_with_message(
        EINVAL, "the program path must be absolute: " + options.program.string()));
  }
  // These own both ends of each pipe until the function returns. The child ends close at that
  // point in our process, which is needed for a reader of stdout or stderr to see the end of input
  // once the child is gone.
  PlannedStream streams[3];
  const StdioRedirect* redirects[3] = {&options.stdin_redirect, &options.stdout_redirect,
                                       &options.stderr_redirect};
  for (int stream = 0; stream < 3; ++stream) {
    TQ_ASSIGN_OR_RETURN(streams[stream], plan_stream(*redirects[stream], stream));
  }

  SpawnActions spawn;
  // The calls only record actions, which the child performs in this order. Because every source is
  // 3 or above, no dup2 overwrites the source of a later one, and the sources must be copied
  // before the closing of everything from 3 up.
  for (int stream = 0; stream < 3; ++stream) {
    if (streams[stream].child_end.valid()) {
      posix_spawn_file_actions_adddup2(&spawn.actions, streams[stream].child_end.get(), stream);
    }
  }
  // Whatever someone opened without O_CLOEXEC stays with us too.
  posix_spawn_file_actions_addclosefrom_np(&spawn.actions, 3);

  sigset_t empty_mask;
  sigset_t every_signal;
  sigemptyset(&empty_mask);
  sigfillset(&every_signal);
  // An ignored signal stays ignored across exec, so without SETSIGDEF the child would inherit the
  // SIGPIPE setting made by ignore_sigpipe(). The mask and default set given below take effect
  // only through these flags.
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (options.new_session) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&spawn.attributes, flags);
  posix_spawnattr_setsigmask(&spawn.attributes, &empty_mask);
  posix_spawnattr_setsigdefault(&spawn.attributes, &every_signal);

  // All strings are stored before any pointer is taken: a vector that grew later would move them
  // and leave argv pointing at freed memory. The environment below follows the same order.
  std::vector<std::string> arg_storage;
  arg_storage.reserve(options.args.size() + 1);
  arg_storage.push_back(options.program.string());
  arg_storage.insert(arg_storage.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  for (auto& arg : arg_storage) argv.push_back(arg.data());
  argv.push_back(nullptr);

  std::vector<std::string> env_storage;
  std::vector<char*> envp;
  char** env = environ;
  // An empty list is not the same as none: it starts the child with no environment variables at
  // all.
  if (options.env) {
    env_storage = *options.env;
    for (auto& entry : env_storage) envp.push_back(entry.data());
    envp.push_back(nullptr);
    env = envp.data();
  }

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, options.program.c_str(), &spawn.actions, &spawn.attributes,
                         argv.data(), env);
  // posix_spawn returns the error number itself, so errno is not consulted.
  if (rc != 0) return make_err(os_error(rc));

  ChildProcess child;
  child.pid_ = pid;
  // The pid stays ours until we reap it, so opening its pidfd now is safe.
  child.pidfd_.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  child.stdin_ = std::move(streams[0].our_end);
  child.stdout_ = std::move(streams[1].our_end);
  child.stderr_ = std::move(streams[2].our_end);
  return child;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(other.pid_),
      pidfd_(std::move(other.pidfd_)),
      status_(other.status_),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)) {
  // Without a pid the moved-from handle has nothing to reap, so its destructor leaves the child to
  // the new owner.
  other.pid_ = -1;
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    // The child held so far is let go first, like one whose handle is destroyed; if it still runs,
    // a background thread reaps it.
    release();
    pid_ = other.pid_;
    pidfd_ = std::move(other.pidfd_);
    status_ = other.status_;
    stdin_ = std::move(other.stdin_);
    stdout_ = std::move(other.stdout_);
    stderr_ = std::move(other.stderr_);
    other.pid_ = -1;
  }
  return *this;
}

ChildProcess::~ChildProcess() { release(); }

void ChildProcess::detach() { release(); }

// The pipes close before the child is checked, so one that reads stdin sees the end of its input.
// A child that has already ended is reaped on the spot, and only a running one costs a thread. The
// fields are cleared at the end, which makes the destructor after detach() a no-op.
void ChildProcess::release() {
  stdin_.reset();
  stdout_.reset();
  stderr_.reset();
  if (pid_ > 0 && !status_) {
    auto done = reap(false);
    if (done.ok() && !*done) reap_in_background(pid_);
  }
  pidfd_.reset();
  pid_ = -1;
  status_.reset();
}

// Gives the stored status on repeated calls, since a second waitpid for the same pid would fail
// with ECHILD. A handle that was moved from or detached gets that same error.
Result<std::optional<ExitStatus>, PlatformError> ChildProcess::reap(bool block) {
  if (status_) return status_;
  if (pid_ <= 0) return make_err(os_error(ECHILD));
  int status = 0;
  pid_t reaped;
  do {
    reaped = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
  } while (reaped < 0 && errno == EINTR);
  if (reaped < 0) return make_err(last_os_error());
  // Zero comes back only with WNOHANG, for a child still running. A blocking call therefore never
  // gives none, which is why wait() can dereference its result.
  if (reaped == 0) return std::optional<ExitStatus>();
  status_ = decode_wait_status(status);
  pidfd_.reset();
  return status_;
}

Result<std::optional<ExitStatus>, PlatformError> ChildProcess::try_wait() { return reap(false); }

Result<ExitStatus, PlatformError> ChildProcess::wait() {
  TQ_ASSIGN_OR_RETURN(std::optional<ExitStatus> status, reap(true));
  return *status;
}

Result<std::optional<ExitStatus>, PlatformError> ChildProcess::wait_for(
    std::chrono::milliseconds timeout) {
  // A fixed deadline on the steady clock, so interrupted or repeated polls do not stretch the
  // total wait.
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    TQ_ASSIGN_OR_RETURN(std::optional<ExitStatus> status, reap(false));
    if (status) return status;
    // Rounded up: with 0.4 ms left, poll gets 1 instead of 0 and does not spin. A timeout of zero
    // still checks the child once, as the reap comes first.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::optional<ExitStatus>();
    if (pidfd_.valid()) {
      pollfd ended{pidfd_.get(), POLLIN, 0};
      // The cap of 1 << 30 ms, about 12 days, keeps the value within an int; a longer wait just
      // goes round the loop again. So does a poll cut short by a signal.
      if (::poll(&ended, 1, static_cast<int>(std::min<long long>(left.count(), 1 << 30))) < 0 &&
          errno != EINTR) {
        return make_err(last_os_error());
      }
    } else {
      // Kernels without pidfd: look again every few milliseconds.
      std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(5)));
    }
  }
}

Status<PlatformError> ChildProcess::send_signal(int signal) {
  // An ended child keeps its pid until it is reaped, so before that the signal cannot reach
  // another process.
  if (pid_ <= 0 || status_) return {};
  if (::kill(pid_, signal) != 0) return make_err(last_os_error());
  return {};
}

Status<PlatformError> ChildProcess::kill() { return send_signal(SIGKILL); }

Result<ExitStatus, PlatformError> ChildProcess::terminate(std::chrono::milliseconds grace) {
  // If the child has already ended but is not yet reaped, this still succeeds and the wait below
  // collects its status at once.
  TQ_TRY(send_signal(SIGTERM));
  TQ_ASSIGN_OR_RETURN(std::optional<ExitStatus> status, wait_for(grace));
  if (status) return *status;
  TQ_TRY(send_signal(SIGKILL));
  // SIGKILL cannot be caught or ignored, hence no time limit here. A child that ended just before
  // it still reports its own status.
  return wait();
}

}  // namespace tq::platform
