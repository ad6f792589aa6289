/*
 * Restarts the daemon of one store: stop whoever holds the store lock, start a replacement through
 * the stdio program, then check that the replacement is real. Both helpers, run_stop and
 * run_stdio, run one child program, but only the second judges the child's exit status. The lock
 * links the steps: it decides whether a stop is needed, whether it worked and whether a new holder
 * appeared. Progress is printed along the way, and the first failure ends the command with a
 * message.
 */
#include "daemon_restart.h"

#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>
#include <variant>

#include "admin_session.h"
#include "output.h"
#include "base/atomic_file.h"
#include "base/text.h"
#include "local_state/runtime_folder.h"
#include "platform/child_process.h"
#include "platform/read_capped.h"
#include "platform/store_naming.h"
#include "status_report.h"
#include "store/file_system.h"
#include "store/store_lock.h"

namespace tq::admin {
namespace {

// The uninstaller's stop report is a few lines; more is not read.
constexpr size_t kStopOutputCap = 1 << 20;


// "?" stands for a holder whose pid could not be read, and in the final line also for the case
// where no daemon was running before.
std::string pid_text(std::optional<uint32_t> pid) { return pid ? std::to_string(*pid) : "?"; }

std::string exit_text(const platform::ExitStatus& status) {
  if (status.kind == platform::ExitStatus::Kind::kExited) return "exit code: " + std::to_string(status.code);
  return status.describe();
}

// Runs the uninstaller's stop and prints its report. Its exit status is not
// looked at: whether the lock is free afterwards is what counts.
Status<std::string> run_stop(const fs::path& store) {
  auto uninstaller = sibling_program_path("tavelquorn_uninstall");
  if (!uninstaller.ok()) return make_err(std::move(uninstaller).error());
  platform::SpawnOptions options;
  options.program = uninstaller.value();
  options.args = {"--stop-daemon-only", "--store-dir", store.string()};
  options.stdin_redirect = platform::StdioRedirect::null();
  options.stdout_redirect = platform::StdioRedirect::pipe();
  // The child's error output is discarded; only what it writes to standard output is passed on
  // below.
  options.stderr_redirect = platform::StdioRedirect::null();
  auto child = platform::spawn_process(options);
  if (!child.ok()) return make_err("couldn't run " + options.program.string() + ": " + child.error().message);
  // Reading comes before waiting because a child blocked on a full pipe would never end. Dropping
  // this end afterwards means a child that writes more than the cap is not left waiting for a
  // reader.
  auto output = platform::read_capped(child.value().stdout_pipe(), kStopOutputCap);
  child.value().stdout_pipe().reset();
  (void)child.value().wait();
  // A failed read only means that no report is printed; the caller judges the stop by the lock.
  if (output.ok()) {
    std::istringstream lines(output.value().data);
    std::string line;
    while (std::getline(lines, line)) {
      const std::string trimmed(base::trim_unicode_space(line));
      if (!trimmed.empty()) print_line("  stop: " + trimmed);
    }
  }
  return {};
}

// An unreadable log gives empty text, so the error message that quotes it still names the exit
// status.
std::string read_log(const fs::path& log) {
  auto text = base::read_file(log);
  return text.ok() ? std::string(base::trim_unicode_space(text.value())) : std::string();
}

// Starts the stdio program and waits for it to bring a daemon up and end.
Status<std::string> run_stdio(const fs::path& program, const fs::path& store, const fs::path& log) {
  print_line("  starting a fresh daemon via " + program.string() + " ...");
  platform::SpawnOptions options;
  options.program = program;
  std::vector<std::string> env;
  // Copies the environment without any existing TAVELQUORN_DIR and adds one for this store
  // afterwards. With two entries of that name, which one counts would depend on the program that
  // reads them. The "=" in the comparison keeps other variables that merely begin with the same
  // letters.
  for (char** entry = environ; *entry; ++entry) {
    if (std::string_view(*entry).starts_with("TAVELQUORN_DIR=")) continue;
    env.emplace_back(*entry);
  }
  env.push_back("TAVELQUORN_DIR=" + store.string());
  options.env = std::move(env);
  options.stdin_redirect = platform::StdioRedirect::null();
  options.stdout_redirect = platform::StdioRedirect::null();
  options.stderr_redirect = platform::StdioRedirect::to_file(log);
  auto child = platform::spawn_process(options);
  if (!child.ok()) return make_err("couldn't run " + program.string() + ": " + child.error().message);
  // A steady clock, so a change of the system time neither shortens nor stretches the limit.
  const auto deadline = std::chrono::steady_clock::now() + kStdioStartLimit;
  for (;;) {
    // Does not block. An empty value means the child is still running, and an error here ends the
    // wait at once.
    auto ended = child.value().try_wait();
    if (!ended.ok()) return make_err("waiting on " + program.string() + ": " + ended.error().message);
    if (ended.value()) {
      if (ended.value()->success()) return {};
      return make_err(program.string() + " exited " + exit_text(*ended.value()) + " while starting the daemon: " +
                      read_log(log));
    }
    // Checked after the child's state, so a child that ends right at the limit still counts as
    // finished. On a timeout it is killed and then waited for, so that no dead process entry stays
    // behind.
    if (std::chrono::steady_clock::now() >= deadline) {
      (void)child.value().kill();
      (void)child.value().wait();
      return make_err(program.string() + " didn't finish starting the daemon within " +
                      std::to_string(kStdioStartLimit.count()) + "s (its stderr: " + log.string() + ")");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace

Status<std::string> daemon_restart_command(const fs::path& store, const DaemonRestartCommand& options) {
  print_line("TavelQuorn daemon restart; store " + store.string());
  // Stays empty if nothing was running or the lock named no pid. The comparison with the new pid
  // is then skipped, and a known new pid is enough.
  std::optional<uint32_t> old_pid;
  if (store::is_store_locked(store, store::FileSystem::real())) {
    // Read before the stop, because afterwards the old holder can no longer be looked up.
    old_pid = store::read_lock_holder_pid(store, store::FileSystem::real());
    print_line("  running: pid " + pid_text(old_pid));
    TQ_TRY(run_stop(store));
    if (store::is_store_locked(store, store::FileSystem::real())) {
      return make_err("the daemon for " + store.string() +
                      " is still running after the stop attempt, so it was not restarted; see the stop output above");
    }
    print_line("  stopped.");
  } else {
    print_line("  no daemon was running for this store.");
  }
  // Returns before the stdio program is looked up, so a plain stop works without one.
  if (options.no_respawn) {
    print_line("  --no-respawn: left stopped. The next MCP connection (Claude Desktop, or any client) starts a fresh "
               "daemon.");
    return {};
  }

  fs::path stdio_program;
  if (options.stdio_program) {
    stdio_program = *options.stdio_program;
  } else {
    auto beside = sibling_program_path("tavelquorn_stdio");
    if (!beside.ok()) return make_err(std::move(beside).error());
    stdio_program = beside.value();
  }
  // Made as the store makes its folders, closed to other users.
  if (auto made = store::FileSystem::real().create_dirs(store); !made.ok()) {
    return make_err("couldn't create " + store.string() + ": " + made.error().text());
  }
  // Runs after the folder has been created above, so a store that did not exist yet can be
  // resolved too. The result is used to find the runtime folder.
  auto canonical = platform::canonical_path(store);
  if (!canonical.ok()) return make_err("couldn't canonicalize " + store.string() + ": " + canonical.error().message);
  fs::path log = store / kStdioStderrLogName;
  // Without a runtime folder the log goes into the store folder. The result of preparing the
  // folder is ignored because opening the log below reports a place that cannot be written.
  if (auto runtime = daemon::runtime_dir(canonical.value()); runtime.ok()) {
    (void)daemon::prepare_runtime_dir(runtime.value());
    log = runtime.value() / kStdioStderrLogName;
  }
  // Empties the log of an earlier run, so an error from run_stdio quotes only what this start
  // wrote.
  if (!std::ofstream(log, std::ios::trunc)) {
    return make_err("couldn't create " + log.string() + ": " + base::os_error_text(errno));
  }
  // Spawning needs an absolute program path; a relative one is taken from
  // the current folder, as a shell would.
  std::error_code ec;
  TQ_TRY(run_stdio(fs::absolute(stdio_program, ec), store, log));

  // A clean exit of the stdio program is not taken as proof that a daemon came up; the lock is
  // asked again.
  if (!store::is_store_locked(store, store::FileSystem::real())) {
    return make_err(stdio_program.string() + " exited cleanly, but no daemon holds " + store.string() + " afterward");
  }
  // The restart counts only when a process known by its pid, other than the
  // old holder, holds the store: without a pid nothing shows it is new.
  const std::optional<uint32_t> new_pid = store::read_lock_holder_pid(store, store::FileSystem::real());
  if (!new_pid) {
    return make_err("a daemon holds " + store.string() +
                    " but its lock names no process id, so the restart can't be confirmed");
  }
  // For example, 4100 before and 4100 now is a failure even though the lock is held and the
  // program exited cleanly.
  if (old_pid && *old_pid == *new_pid) {
    return make_err("the store is held by the same pid (" + std::to_string(*new_pid) +
                    ") as before; the daemon did not restart");
  }
  auto again = platform::canonical_path(store);
  if (!again.ok()) return make_err("couldn't canonicalize " + store.string() + ": " + again.error().message);
  // Holding the lock does not show that the daemon responds, so it is asked for diagnostics as
  // well. Both failure results are returned before std::get below, which would throw on them.
  const DaemonProbe probe = fetch_diagnostics(again.value());
  if (std::holds_alternative<ProbeNotRunning>(probe)) {
    return make_err(std::string("the new daemon holds the store lock but isn't answering on its socket"));
  }
  if (const auto* unreachable = std::get_if<ProbeUnreachable>(&probe)) return make_err(unreachable->message);
  const Json& d = std::get<ProbeRunning>(probe).diagnostics;
  print_line("  restarted: pid " + pid_text(old_pid) + " -> " + pid_text(new_pid) + ", version " +
             json_text_at(d, {"version"}) + ", uptime " + uptime_text(d) + "s, reasoning tier " +
             json_text_at(d, {"reasoning_tier", "selected"}) + " (" + json_text_at(d, {"reasoning_tier", "source"}) +
             "), model provisioning " + json_text_at(d, {"reasoning_model_provisioning"}));
  return {};
}

}  // namespace tq::admin
