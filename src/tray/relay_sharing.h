// Sharing this computer's memory with remote assistants through the hosted
// relay: the tray starts the relay client program, reads its status lines
// (structured, never outside text) into the sharing state the menu shows, starts it again after it ends
// with a delay that doubles from 5 to 300 seconds, and ends it when the user
// stops sharing. Process-wide: the generation number (every start and every
// stop makes the older watchers speak for nobody), the relay client's pid
// and the delay are atomic, the state is under its own lock. A relay client
// is ended only through a process handle, when it runs as this user and
// runs the relay program. Starts `tavelquorn_relay_client` beside the tray.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <stop_token>
#include <string>
#include <utility>

#include "tray/tray_context.h"
#include "tray/tray_event.h"

namespace tq::tray {

struct RelaySharingState {
  enum class Kind { kOff, kConnecting, kReady, kConnected, kNeedsSignIn, kFailed };
  Kind kind = Kind::kOff;
  std::string message;  // kFailed
  bool operator==(const RelaySharingState&) const = default;
};

inline constexpr char kRelayClientProgram[] = "tavelquorn_relay_client";
inline constexpr char kRelayIdentityFile[] = "relay_identity.json";

// The state a line of the relay client's standard error moves to: only its
// status line (records/relay_status.h) names one.
std::optional<RelaySharingState::Kind> state_for_relay_line(std::string_view line);

// The ChatGPT and Grok rows' badge on the Setup page for a sharing state.
std::string relay_sharing_badge(const RelaySharingState& state);

// The restart delay after a run of `ran_seconds` with the current delay:
// (seconds to wait now, the delay for the next time).
std::pair<uint64_t, uint64_t> next_restart_delay(uint64_t ran_seconds, uint64_t current_delay);

class RelaySupervisor {
 public:
  static RelaySupervisor& shared();

  RelaySharingState state() const;
  void set_state(RelaySharingState state);
  uint64_t generation() const { return generation_.load(); }

  // (Re)starts the relay client and its watcher thread.
  void start(const TrayContext& context, const SenderHandle& sender);
  // The local half of stopping: a new generation, the recorded client
  // ended, `relay_identity.json` deleted, the state off.
  void stop_locally(const fs::path& data_dir);

 private:
  // A new generation, and the recorded pid taken (0 for none).
  int new_generation(uint64_t& generation);
  void end_client(int pid, const fs::path& program, bool announce);
  // Ends at the stop, leaving its client running.
  void watch(fs::path program, std::string relay_url, SenderHandle sender, uint64_t generation,
             std::stop_token stop);

  // Held by a new generation while it takes the recorded pid, and by a
  // watcher while it starts its client and records the pid, so that no
  // client starts unrecorded after the generation it belongs to ended.
  std::mutex run_mutex_;
  std::atomic<uint64_t> generation_{0};
  std::atomic<int> pid_{0};
  std::atomic<uint64_t> delay_seconds_{5};
  mutable std::mutex mutex_;
  RelaySharingState state_;
  fs::path program_;  // of the recorded client, under mutex_
};

// The Setup page's share actions: start sharing, open the guide, copy the
// connector address. The text is shown under the page's row.
std::string share_with_assistant(const TrayContext& context, const SenderHandle& sender, bool grok);

}  // namespace tq::tray
