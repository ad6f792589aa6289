#include "daemon_client/daemon_stop.h"

#include <signal.h>

#include <system_error>
#include <thread>
#include <vector>

#include "daemon_client/admin_request.h"
#include "daemon_client/daemon_client.h"
#include "daemon_client/maintenance_session.h"
#include "daemon_client/other_installation.h"
#include "platform/identity.h"
#include "platform/process_handle.h"
#include "platform/store_naming.h"
#include "store/store_lock.h"

namespace tq::daemon_client {
namespace {

using Clock = std::chrono::steady_clock;
constexpr char kLineEnd[] = ".\n";

bool lock_held(const fs::path& store_dir) { return store::is_store_locked(store_dir, store::FileSystem::real()); }

void say(std::ostream& out, const std::string& line) {
  out << "  " << line;
  out.flush();
}

std::string no_answer_line(const fs::path& store_dir) {
  return store_dir.string() +
         " is locked, but nothing answered the daemon's own admin socket; the holder may be a different process "
         "(e.g. a `tavelquorn_folders` run in progress) or a daemon that isn't answering RPCs; waiting for it to exit "
         "on its own before trying anything more forceful.\n";
}

// Polls the lock until it is free (true) or `limit` has passed (false). The
// lock is looked at before the clock, so a release during the last sleep
// still counts.
bool wait_for_release(const fs::path& store_dir, std::chrono::milliseconds limit,
                      std::chrono::milliseconds interval) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    if (!lock_held(store_dir)) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(interval);
  }
}

std::string wait_text(std::chrono::milliseconds wait) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(wait).count()) + "s";
}

// Why the process may not be ended by force, or none when it may: it must
// run as this user one of this installation's programs (the daemon, or a
// maintenance tool that opened the store itself), its current copy or an
// earlier one.
std::optional<std::string> refusal_to_kill(const platform::ProcessHandle& holder, const fs::path& program_folder) {
  const std::string pid = std::to_string(holder.pid());
  auto same_user = holder.runs_as(platform::current_uid());
  if (!same_user.ok() || !same_user.value()) {
    return "pid " + pid + " does not run as this user, so it was left running" + kLineEnd;
  }
  // Also a copy an install has renamed a new one over since it started.
  auto runs = holder.program_name_in(program_folder);
  if (runs.ok() && runs.value() && runs.value()->starts_with("tavelquorn_")) return std::nullopt;
  const auto exe = platform::process_exe_path(holder.pid());
  return "pid " + pid + " does not run one of this installation's TavelQuorn programs (it runs " +
         (exe ? exe->string() : std::string("an unknown program")) + ", which is not one of those in " +
         program_folder.string() + "), so it was left running" + kLineEnd;
}

fs::path own_program_folder(const StopOptions& options) {
  if (options.program_folder) return *options.program_folder;
  auto running = platform::current_program_path();
  return running.ok() ? running.value().parent_path() : fs::path();
}

// Steps after the exit wait: the holder ended by force when it provably is
// one of this user's processes of this installation. True when the lock is
// free at the end.
bool end_holder(const fs::path& store_dir, const StopOptions& options, std::ostream& out) {
  say(out, store_dir.string() + " is still locked after waiting " + wait_text(options.timings.exit_wait) +
               "; killing the holder as a last resort (the store's own recovery at its next open makes this safe).\n");
  const std::optional<uint32_t> pid = store::read_lock_holder_pid(store_dir, store::FileSystem::real());
  if (!pid || *pid == 0 || *pid > static_cast<uint32_t>(INT32_MAX)) {
    say(out, std::string("couldn't determine the holder's pid from its lock file") + kLineEnd);
    return false;
  }
  const std::string pid_text = std::to_string(*pid);
  const fs::path program_folder = own_program_folder(options);
  if (program_folder.empty()) {
    say(out, "couldn't send a kill to pid " + pid_text + ": this program's own folder is unknown" + kLineEnd);
    return false;
  }
  auto holder = platform::ProcessHandle::open(static_cast<pid_t>(*pid));
  if (!holder.ok()) {
    say(out, "couldn't send a kill to pid " + pid_text + ": " + holder.error().message + kLineEnd);
    return false;
  }
  if (auto refused = refusal_to_kill(holder.value(), program_folder)) {
    say(out, *refused);
    return false;
  }
  // Still running now, so what /proc said was said of this very process;
  // and only while it still holds the lock is it the one to end.
  if (!holder.value().running() || !lock_held(store_dir)) {
    if (!lock_held(store_dir)) {
      say(out, "the daemon has exited.\n");
      return true;
    }
    say(out, "pid " + pid_text + " has already exited, but " + store_dir.string() +
                 " is still locked by another process, which was left running" + kLineEnd);
    return false;
  }
  if (auto sent = holder.value().send_signal(SIGKILL); !sent.ok()) {
    say(out, "couldn't send a kill to pid " + pid_text + ": " + sent.error().message + kLineEnd);
    return false;
  }
  if (wait_for_release(store_dir, options.timings.after_kill_wait, options.timings.poll_interval)) {
    say(out, "killed pid " + pid_text + "; it has exited.\n");
    return true;
  }
  say(out, "sent a kill to pid " + pid_text + ", but " + store_dir.string() +
               " still appears locked shortly afterward" + kLineEnd);
  return false;
}

}  // namespace

StopRequestOutcome request_daemon_stop(const fs::path& canonical_store, const fs::path& store_dir,
                                       const StopTimings& timings) {
  MaintenanceSessionConfig config;
  config.client_name = kInternalClientName;
  config.identity_deadline = timings.identity_limit;
  config.request_deadline = timings.request_limit;
  config.operation_kind = "administrative operation";
  config.identity_timeout_text =
      "the resident daemon's store-identity check did not complete within {deadline}; no stop request was sent";
  config.request_timeout_text = "the tavelquorn/stop RPC failed: no answer within {deadline}";
  const MaintenanceAnswer answer =
      maintenance_request_on(store_dir, canonical_store, config, [](McpSession& session, Deadline deadline) {
        auto reply = session.request("tavelquorn/stop", std::nullopt, deadline);
        if (!reply.ok() && reply.error().kind != SessionError::Kind::kTimedOut) {
          return Result<Json, SessionError>(make_err(
              SessionError{reply.error().kind, "the tavelquorn/stop RPC failed: " + reply.error().message}));
        }
        return reply;
      });
  if (answer.no_daemon()) return NothingAnswered{};
  if (const std::string* failure = answer.failure()) return *failure;
  return StopSent{};
}

bool stop_resident_daemon(const fs::path& store_dir, const StopOptions& options, std::ostream& out) {
  if (!lock_held(store_dir)) {
    say(out, "nothing appears to be running for " + store_dir.string() + ".\n");
    return true;
  }
  // Such a daemon refuses the request and is never ended by force: waiting
  // for it would only delay the answer.
  if (const fs::path own = own_program_folder(options); !own.empty()) {
    if (auto other = other_installation_holder(store_dir, own)) {
      say(out, *other + ".\n");
      return false;
    }
  }
  auto canonical = platform::canonical_path(store_dir);
  if (!canonical.ok()) {
    say(out, no_answer_line(store_dir));
  } else {
    const StopRequestOutcome outcome = request_daemon_stop(canonical.value(), store_dir, options.timings);
    if (const std::string* error = std::get_if<std::string>(&outcome)) {
      say(out, "couldn't confirm the resident daemon's identity before sending it a stop request (" + *error +
                   "); not sending `tavelquorn/stop`, to avoid stopping the wrong store's daemon; waiting for the "
                   "current holder to exit on its own before trying anything more forceful.\n");
    } else if (std::holds_alternative<StopSent>(outcome)) {
      say(out, "sent the cooperative stop request to the resident daemon.\n");
    } else {
      say(out, no_answer_line(store_dir));
    }
  }
  if (wait_for_release(store_dir, options.timings.exit_wait, options.timings.poll_interval)) {
    say(out, "the daemon has exited.\n");
    return true;
  }
  return end_holder(store_dir, options, out);
}

}  // namespace tq::daemon_client
