#include "tray/relay_sharing.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <thread>

#include "base/text.h"
#include "platform/child_process.h"
#include "platform/identity.h"
#include "platform/process_handle.h"

namespace tq::tray {
namespace {

constexpr uint64_t kFirstDelay = 5;
constexpr uint64_t kLongestDelay = 300;
constexpr size_t kReadBuffer = 8192;

std::string relay_url(const ServiceAddresses& addresses) {
  const char* value = std::getenv("TAVELQUORN_RELAY_URL");
  if (value && base::is_valid_utf8(value)) return value;
  return addresses.relay_device_url;
}

void refresh(const SenderHandle& sender) { (void)sender->post(MenuRefresh{}); }

}  // namespace

std::optional<RelaySharingState::Kind> state_for_relay_line(std::string_view line) {
  if (line.find("needs-account:") != std::string_view::npos) return RelaySharingState::Kind::kNeedsSignIn;
  if (line.find("first MCP message arrived") != std::string_view::npos) return RelaySharingState::Kind::kConnected;
  if (line.find("connected to relay") != std::string_view::npos) return RelaySharingState::Kind::kReady;
  return std::nullopt;
}

std::pair<uint64_t, uint64_t> next_restart_delay(uint64_t ran_seconds, uint64_t current_delay) {
  const uint64_t now = ran_seconds >= kLongestDelay ? kFirstDelay : current_delay;
  return {now, std::min(now * 2, kLongestDelay)};
}

RelaySupervisor& RelaySupervisor::shared() {
  static RelaySupervisor* supervisor = new RelaySupervisor();
  return *supervisor;
}

RelaySharingState RelaySupervisor::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

void RelaySupervisor::set_state(RelaySharingState state) {
  std::lock_guard lock(mutex_);
  state_ = std::move(state);
}

void RelaySupervisor::end_recorded_client(const fs::path& program, bool announce) {
  const int pid = pid_.exchange(0);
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
  if (mine.ok() && mine.value() && relay.ok() && relay.value()) (void)handle.value().send_signal(SIGKILL);
}

void RelaySupervisor::start(const TrayContext& context, const SenderHandle& sender) {
  const uint64_t generation = ++generation_;
  fs::path previous;
  {
    std::lock_guard lock(mutex_);
    previous = program_;
  }
  end_recorded_client(previous, true);
  const std::optional<fs::path> program = context.sibling(kRelayClientProgram);
  if (!program) {
    set_state({RelaySharingState::Kind::kFailed, "couldn't locate TavelQuorn's own installed location"});
    refresh(sender);
    return;
  }
  {
    std::lock_guard lock(mutex_);
    program_ = *program;
  }
  set_state({RelaySharingState::Kind::kConnecting, {}});
  refresh(sender);
  std::thread(&RelaySupervisor::watch, this, *program, relay_url(context.addresses), sender, generation).detach();
}

void RelaySupervisor::stop_locally(const fs::path& data_dir) {
  ++generation_;
  fs::path program;
  {
    std::lock_guard lock(mutex_);
    program = program_;
  }
  end_recorded_client(program, false);
  std::error_code ignored;
  fs::remove(data_dir / kRelayIdentityFile, ignored);
  set_state({RelaySharingState::Kind::kOff, {}});
}

void RelaySupervisor::watch(fs::path program, std::string url, SenderHandle sender, uint64_t generation) {
  const auto current = [&] { return generation_.load() == generation; };
  platform::SpawnOptions options;
  options.program = program;
  std::vector<std::string> env;
  for (char** entry = environ; *entry; ++entry) {
    if (std::string_view(*entry).starts_with("TAVELQUORN_RELAY_URL=")) continue;
    env.emplace_back(*entry);
  }
  env.push_back("TAVELQUORN_RELAY_URL=" + url);
  options.env = std::move(env);
  options.stdin_redirect = platform::StdioRedirect::null();
  options.stdout_redirect = platform::StdioRedirect::null();
  options.stderr_redirect = platform::StdioRedirect::pipe();
  auto child = platform::spawn_process(options);
  if (!child.ok()) {
    if (current()) {
      set_state({RelaySharingState::Kind::kFailed,
                 "couldn't start the relay client (" + program.string() + "): " + child.error().message});
      refresh(sender);
    }
    return;
  }
  const int pid = child.value().pid();
  pid_.store(pid);
  const auto started = std::chrono::steady_clock::now();
  platform::UniqueFd err = std::move(child.value().stderr_pipe());
  if (!err.valid()) {
    if (current()) {
      set_state({RelaySharingState::Kind::kFailed, "couldn't capture the relay client's output"});
      refresh(sender);
    }
    child.value().detach();
    return;
  }
  std::string pending;
  char buffer[kReadBuffer];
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
    const ssize_t got = ::read(err.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    pending.append(buffer, static_cast<size_t>(got));
    for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
      std::string line = pending.substr(0, end);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      pending.erase(0, end + 1);
      take_line(line);
    }
  }
  if (!pending.empty()) take_line(pending);
  err.reset();
  auto status = child.value().wait();
  const std::string end_message = status.ok() ? "the relay client exited (" + status.value().describe() + ")"
                                              : "couldn't check the relay client's exit status: " +
                                                    status.error().message;
  int recorded = pid;
  pid_.compare_exchange_strong(recorded, 0);
  if (!current()) return;
  const uint64_t ran = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count());
  const auto [delay, next] = next_restart_delay(ran, delay_seconds_.load());
  delay_seconds_.store(next);
  log_line("relay-client: " + end_message + "; starting it again in " + std::to_string(delay) + "s");
  set_state({RelaySharingState::Kind::kFailed,
             end_message + "; starting it again in " + std::to_string(delay) + " seconds"});
  refresh(sender);
  std::this_thread::sleep_for(std::chrono::seconds(delay));
  if (current()) (void)sender->post(RelayClientExited{generation});
}

std::string share_with_assistant(const TrayContext& context, const SenderHandle& sender, bool grok) {
  RelaySupervisor::shared().start(context, sender);
  context.desktop->open_external(context.addresses.guide_url(grok ? "grok" : "chatgpt"));
  const std::string assistant = grok ? "Grok" : "ChatGPT";
  if (context.desktop->copy_to_clipboard(context.addresses.relay_connector_url).ok()) {
    return "Sharing is on. The connector address is copied: paste it into " + assistant +
           " as a custom connector. The guide that just opened shows where.";
  }
  return "Sharing is on. In " + assistant + ", add a custom connector with this address: " +
         context.addresses.relay_connector_url;
}

}  // namespace tq::tray
