/*
 * Keeps the relay client running while sharing is on and turns its status lines into the state for
 * the menu. A start takes a new generation, ends the recorded client and hands a watcher thread
 * the job of running the next one. The watcher reads the client's standard error until it closes,
 * sets the state, waits out a delay and posts RelayClientExited instead of starting a client again
 * itself. run_mutex_ ties a client's pid to its generation, while mutex_ guards the state and the
 * program path.
 */
#include "tray/relay_sharing.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <stop_token>

#include "base/text.h"
#include "platform/child_process.h"
#include "platform/identity.h"
#include "platform/process_handle.h"
#include "platform/stoppable_read.h"
#include "platform/worker_threads.h"
#include "records/relay_status.h"

namespace tq::tray {
namespace {

// In seconds, and equal to the initial value of delay_seconds_ in the header; change both
// together.
constexpr uint64_t kFirstDelay = 5;
// Serves twice in next_restart_delay: as the ceiling of the doubling and as the run length that
// resets the delay.
constexpr uint64_t kLongestDelay = 300;
// Limits one read, not one line: a longer line is put together in `pending` over several reads.
constexpr size_t kReadBuffer = 8192;

// The environment variable wins over the configured address, unless its bytes are not valid UTF-8,
// in which case it is ignored.
std::string relay_url(const ServiceAddresses& addresses) {
  const char* value = std::getenv("TAVELQUORN_RELAY_URL");
  if (value && base::is_valid_utf8(value)) return value;
  return addresses.relay_device_url;
}

// The event carries no state, so set_state has to come before this call; otherwise the loop could
// handle the refresh while the old state still stands.
void refresh(const SenderHandle& sender) { (void)sender->post(MenuRefresh{}); }

}  // namespace

std::optional<RelaySharingState::Kind> state_for_relay_line(std::string_view line) {
  // Only the status line: every other line may quote the relay, the account
  // service or a folder name, and none of them may steer the menu.
  const std::optional<std::string> state = records::read_relay_status_line(line);
  // No value means "leave the state as it is", which differs from kOff.
  if (!state) return std::nullopt;
  if (*state == records::kRelayLineNeedsSignIn) return RelaySharingState::Kind::kNeedsSignIn;
  if (*state == records::kRelayLineConnected) return RelaySharingState::Kind::kConnected;
  // A status line with any state other than the two above counts as ready.
  return RelaySharingState::Kind::kReady;
}

std::string relay_sharing_badge(const RelaySharingState& state) {
  using S = RelaySharingState::Kind;
  // Without a default case, a compiler can warn when a new Kind has no badge. The failure's
  // message is not part of the badge; it stays in RelaySharingState::message.
  switch (state.kind) {
    case S::kOff: return "not shared";
    case S::kConnecting: return "connecting to the relay";
    case S::kReady: return "ready, waiting for the assistant";
    case S::kConnected: return "connected through the relay";
    case S::kNeedsSignIn: return "needs sign-in";
    case S::kFailed: return "couldn't connect";
  }
  return "not shared";
}

// Starting from 5, short runs wait 5, 10, 20, 40, 80, 160 and then 300 seconds: a current delay of
// 160 gives {160, 300}, since 320 is cut to the ceiling. A run of 300 seconds or more gives {5,
// 10} whatever the current delay was.
std::pair<uint64_t, uint64_t> next_restart_delay(uint64_t ran_seconds, uint64_t current_delay) {
  const uint64_t now = ran_seconds >= kLongestDelay ? kFirstDelay : current_delay;
  return {now, std::min(now * 2, kLongestDelay)};
}

RelaySupervisor& RelaySupervisor::shared() {
  // Allocated once and never deleted, so a watcher thread still running while the process exits
  // doesn't find its mutexes and atomics destroyed.
  static RelaySupervisor* supervisor = new RelaySupervisor();
  return *supervisor;
}

RelaySharingState RelaySupervisor::state() const {
  std::lock_guard lock(mutex_);
  // Returns a copy made under the lock, so the caller holds a snapshot that may already be out of
  // date.
  return state_;
}

void RelaySupervisor::set_state(RelaySharingState state) {
  std::lock_guard lock(mutex_);
  state_ = std::move(state);
}

// The exchange hands the pid to one caller only, so two stops in a row can't both end the same
// client: the second gets 0. The call waits while a watcher is between its generation check and
// the recording of its pid.
int RelaySupervisor::new_generation(uint64_t& generation) {
  std::lock_guard run(run_mutex_);
  generation = ++generation_;
  return pid_.exchange(0);
}

// `program` must be the path the recorded client was started from, because runs_program is checked
// against it. Nothing is waited for here: the client's own watcher sees its pipe close, and reaps
// it.
void RelaySupervisor::end_client(int pid, const fs::path& program, bool announce) {
  if (pid == 0 || program.empty()) return;
  if (announce) {
    log_line("relay-client: stopping previous instance (pid " + std::to_string(pid) + ") before starting a fresh one");
  }
  // Only our own relay client, known through a handle on that very process:
  // a pid reused by another program or another user's process is left alone.
  auto handle = platform::ProcessHandle::open(pid);
  if (!handle.ok()) return;
  auto mine = handle.value().runs_as(platform::current_uid());
  auto relay = handle.value().runs_program(program);
  // A check that fails with an error counts as a "no", so the signal goes out only when both
  // questions were answered with yes.
  if (mine.ok() && mine.value() && relay.ok() && relay.value()) (void)handle.value().send_signal(SIGKILL);
}

// Also serves as the restart: whatever client is recorded is ended first. It returns before the
// new client is running, and leaves delay_seconds_ untouched, so a start between two failures
// doesn't shorten the delay.
void RelaySupervisor::start(const TrayContext& context, const SenderHandle& sender) {
  uint64_t generation = 0;
  const int previous_pid = new_generation(generation);
  fs::path previous;
  {
    std::lock_guard lock(mutex_);
    // Read before program_ is overwritten below, since end_client has to compare the old process
    // with the old path.
    previous = program_;
  }
  end_client(previous_pid, previous, true);
  const std::optional<fs::path> program = context.sibling(kRelayClientProgram);
  // By now the old client is ended and its watcher is out of date, so nothing tries again until
  // the next start.
  if (!program) {
    set_state({RelaySharingState::Kind::kFailed, "couldn't locate TavelQuorn's own installed location"});
    refresh(sender);
    return;
  }
  {
    std::lock_guard lock(mutex_);
    program_ = *program;
  }
  // Set before the worker starts; done afterwards, it could overwrite a state the watcher has
  // already reported. The worker gets copies of the path, address and sender, as it can outlive
  // this call and its context reference.
  set_state({RelaySharingState::Kind::kConnecting, {}});
  refresh(sender);
  (void)context.workers->start("tray-relay-watch", [this, program = *program, url = relay_url(context.addresses),
                                                     sender, generation](std::stop_token stop) {
    watch(program, url, sender, generation, stop);
  });
}

// The generation moves on before the client is ended, so its watcher finds itself out of date when
// the pipe closes and doesn't ask for a restart. No refresh is posted from here; showing the new
// state is up to the caller.
void RelaySupervisor::stop_locally(const fs::path& data_dir) {
  uint64_t generation = 0;
  const int pid = new_generation(generation);
  fs::path program;
  {
    std::lock_guard lock(mutex_);
    program = program_;
  }
  end_client(pid, program, false);
  std::error_code ignored;
  // The error-code form doesn't throw, and a file that is already gone is no error.
  fs::remove(data_dir / kRelayIdentityFile, ignored);
  set_state({RelaySharingState::Kind::kOff, {}});
}

// Runs one client once, on its own thread; a restart gets a new watcher with a new generation. The
// parameters are values because the thread outlives the call that started it.
void RelaySupervisor::watch(fs::path program, std::string url, SenderHandle sender, uint64_t generation,
                            std::stop_token stop) {
  // Asked again after each long wait, because a start or stop on another thread can end this
  // watcher's say at any moment.
  const auto current = [&] { return generation_.load() == generation; };
  platform::SpawnOptions options;
  options.program = program;
  std::vector<std::string> env;
  for (char** entry = environ; *entry; ++entry) {
    // An inherited entry is dropped before the chosen one is added, because with two entries of
    // the same name it would be unclear which one the client reads.
    if (std::string_view(*entry).starts_with("TAVELQUORN_RELAY_URL=")) continue;
    env.emplace_back(*entry);
  }
  env.push_back("TAVELQUORN_RELAY_URL=" + url);
  options.env = std::move(env);
  options.stdin_redirect = platform::StdioRedirect::null();
  options.stdout_redirect = platform::StdioRedirect::null();
  options.stderr_redirect = platform::StdioRedirect::pipe();
  // The start and the record of its pid happen together against a stop or
  // a newer start: either this client is recorded before they take the
  // record, and they end it, or they come first and it never starts.
  std::unique_lock run(run_mutex_);
  if (!current()) {
    log_line("relay-client: sharing was stopped or restarted before this relay client started; not starting it");
    return;
  }
  auto child = platform::spawn_process(options);
  if (!child.ok()) {
    // set_state takes mutex_ while run_mutex_ is still held, so no code may take the two in the
    // opposite order. No RelayClientExited is posted on this path: the failure stays until the
    // next start.
    set_state({RelaySharingState::Kind::kFailed,
               "couldn't start the relay client (" + program.string() + "): " + child.error().message});
    refresh(sender);
    return;
  }
  const int pid = child.value().pid();
  // Stored before the unlock, so a stop that was waiting for run_mutex_ finds this pid and can end
  // the client. The lock must not be kept for the reading below, or a stop would block for as long
  // as the client lives.
  pid_.store(pid);
  run.unlock();
  const auto started = std::chrono::steady_clock::now();
  platform::UniqueFd err = std::move(child.value().stderr_pipe());
  if (!err.valid()) {
    if (current()) {
      set_state({RelaySharingState::Kind::kFailed, "couldn't capture the relay client's output"});
      refresh(sender);
    }
    // The client is left running without a watcher, but its pid stays recorded, so the next start
    // or stop can still end it.
    child.value().detach();
    return;
  }
  std::string pending;
  char buffer[kReadBuffer];
  // An outdated watcher goes on logging its client's lines but no longer touches the state. A
  // status that repeats the current kind posts no refresh.
  const auto take_line = [&](const std::string& line) {
    log_line("relay-client: " + line);
    if (!current()) return;
    if (auto kind = state_for_relay_line(line)) {
      if (state().kind != *kind) {
        set_state({*kind, {}});
        refresh(sender);
      }
    }
  };
  for (;;) {
    const std::optional<ssize_t> got = platform::read_unless_stopped(err.get(), buffer, stop);
    if (!got) {
      // The tray is quitting, and quitting leaves the relay client running.
      child.value().detach();
      return;
    }
    // Zero is the end of the pipe and a negative count a failed read; both go on to the wait for
    // the exit status.
    if (*got <= 0) break;
    pending.append(buffer, static_cast<size_t>(*got));
    // One read can bring several lines or a part of one: from "a\nb\r\nc" the lines "a" and "b"
    // are taken, and "c" waits in `pending` for the next read.
    for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
      std::string line = pending.substr(0, end);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      pending.erase(0, end + 1);
      take_line(line);
    }
  }
  // A last line without a newline, such as the one before a crash, still counts.
  if (!pending.empty()) take_line(pending);
  // After a failed read the client may still be alive; with the pipe closed, its next write fails
  // instead of blocking, so it can't hold up the wait below by filling the pipe.
  err.reset();
  auto status = child.value().wait();
  const std::string end_message = status.ok() ? "the relay client exited (" + status.value().describe() + ")"
                                              : "couldn't check the relay client's exit status: " +
                                                    status.error().message;
  int recorded = pid;
  // Clears the record only if it still names this client. If a newer start has stored 422 while
  // this watcher ran 410, the 422 stays. `recorded` is a separate variable because a failed
  // exchange writes the value it found into it.
  pid_.compare_exchange_strong(recorded, 0);
  if (!current()) {
    log_line("relay-client: " + end_message + " after sharing was stopped or started again");
    return;
  }
  // Whole seconds, rounded down: a run of 299.9 seconds counts as 299 and does not reset the
  // delay.
  const uint64_t ran = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count());
  const auto [delay, next] = next_restart_delay(ran, delay_seconds_.load());
  // Kept in the supervisor rather than here, since each run has its own watcher and the doubling
  // has to carry over from one to the next.
  delay_seconds_.store(next);
  log_line("relay-client: " + end_message + "; starting it again in " + std::to_string(delay) + "s");
  set_state({RelaySharingState::Kind::kFailed,
             end_message + "; starting it again in " + std::to_string(delay) + " seconds"});
  refresh(sender);
  // True means the tray is quitting, so no restart is asked for.
  if (platform::sleep_unless_stopped(stop, std::chrono::seconds(delay))) return;
  // Checked again because sharing may have been stopped or restarted during the delay. The event
  // carries the generation, so one that is handled late can be told from the current sharing.
  if (current()) (void)sender->post(RelayClientExited{generation});
}

std::string share_with_assistant(const TrayContext& context, const SenderHandle& sender, bool grok) {
  // Returns before the client has connected, so the text below speaks of sharing being switched
  // on, not of a working connection.
  RelaySupervisor::shared().start(context, sender);
  context.desktop->open_external(context.addresses.guide_url(grok ? "grok" : "chatgpt"));
  const std::string assistant = grok ? "Grok" : "ChatGPT";
  // Only the clipboard's result changes the text: when the copy fails, the address is written out
  // for the user to copy by hand.
  if (context.desktop->copy_to_clipboard(context.addresses.relay_connector_url).ok()) {
    return "Sharing is on. The connector address is copied: paste it into " + assistant +
           " as a custom connector. The guide that just opened shows where.";
  }
  return "Sharing is on. In " + assistant + ", add a custom connector with this address: " +
         context.addresses.relay_connector_url;
}

}  // namespace tq::tray
