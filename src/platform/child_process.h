// Child processes: started with posix_spawn from an absolute program path,
// each standard stream inherited, the null device, a file or a pipe to us, and
// no other descriptor at all (every descriptor above 2 is closed in the child,
// so a child never holds a store lock or a client socket of ours). Children
// start with default signal dispositions and an empty signal mask. A
// ChildProcess is reaped by its owner or, once dropped, by a background
// waiter, so no child is left a zombie. Not thread-safe: one owner at a time.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "platform/platform_error.h"
#include "platform/unique_fd.h"

namespace tq::platform {

// Ignores SIGPIPE in this process (once; later calls do nothing), so that a
// write to a child or client that went away fails with EPIPE instead of
// ending the process. Children get the default disposition back.
void ignore_sigpipe();

struct StdioRedirect {
  enum class Kind { kInherit, kNull, kPipe, kFile };
  Kind kind = Kind::kInherit;
  std::filesystem::path file;  // kFile: read for stdin, written for stdout/stderr
  bool append = false;         // kFile output: append instead of truncating

  static StdioRedirect inherit() { return {}; }
  static StdioRedirect null() { return {Kind::kNull, {}, false}; }
  static StdioRedirect pipe() { return {Kind::kPipe, {}, false}; }
  static StdioRedirect to_file(std::filesystem::path path, bool append = false) {
    return {Kind::kFile, std::move(path), append};
  }
};

struct SpawnOptions {
  std::filesystem::path program;  // absolute; also the child's argv[0]
  std::vector<std::string> args;  // argv[1...]
  // "NAME=value" entries; none: this process's environment.
  std::optional<std::vector<std::string>> env;
  StdioRedirect stdin_redirect;
  StdioRedirect stdout_redirect;
  StdioRedirect stderr_redirect;
  // Start a new session (and process group): the child then no longer gets
  // the terminal's Ctrl+C or hangup meant for us. For the daemon.
  bool new_session = false;
};

struct ExitStatus {
  enum class Kind { kExited, kSignaled };
  Kind kind = Kind::kExited;
  int code = 0;  // the exit code, or the signal number

  bool success() const { return kind == Kind::kExited && code == 0; }
  // "exit status: 3" or "signal: 9 (SIGKILL)".
  std::string describe() const;
};

class ChildProcess {
 public:
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // Closes our ends of the pipes (a worker that serves until its input ends
  // then stops) and reaps the child; one still running is left running and
  // reaped in the background when it ends. Never kills.
  ~ChildProcess();

  pid_t pid() const { return pid_; }

  // Our ends of the pipes chosen with StdioRedirect::pipe() (else invalid).
  // Taking one moves it out, e.g. to a reader thread.
  UniqueFd& stdin_pipe() { return stdin_; }
  UniqueFd& stdout_pipe() { return stdout_; }
  UniqueFd& stderr_pipe() { return stderr_; }

  // The exit status if the child has ended (reaping it), none if it runs.
  Result<std::optional<ExitStatus>, PlatformError> try_wait();
  // Waits for the end without a limit.
  Result<ExitStatus, PlatformError> wait();
  // Waits at most `timeout`; none when the child still runs then.
  Result<std::optional<ExitStatus>, PlatformError> wait_for(std::chrono::milliseconds timeout);

  // Sends `signal`; does nothing once the child has been reaped (its pid may
  // belong to another process by then).
  Status<PlatformError> send_signal(int signal);
  Status<PlatformError> kill();
  // SIGTERM, up to `grace` for the child to end, then SIGKILL; gives the
  // exit status.
  Result<ExitStatus, PlatformError> terminate(std::chrono::milliseconds grace);

  // Lets the child run on its own: this handle forgets it and a background
  // waiter reaps it when it ends. Our pipe ends are closed.
  void detach();

 private:
  friend Result<ChildProcess, PlatformError> spawn_process(const SpawnOptions& options);
  ChildProcess() = default;
  Result<std::optional<ExitStatus>, PlatformError> reap(bool block);
  void release();

  pid_t pid_ = -1;
  UniqueFd pidfd_;  // readable once the child ends; invalid where unsupported
  std::optional<ExitStatus> status_;
  UniqueFd stdin_;
  UniqueFd stdout_;
  UniqueFd stderr_;
};

// Starts `options.program`. Fails before starting anything when the program
// path is not absolute (EINVAL) or a redirect file cannot be opened; fails
// with the exec error (e.g. ENOENT, EACCES) when the program cannot run.
Result<ChildProcess, PlatformError> spawn_process(const SpawnOptions& options);

}  // namespace tq::platform
