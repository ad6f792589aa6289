// Which MCP client programs may use the memory: asking the user once per
// run of the tray about each new client (keyed by its name and program
// path), flipping one known client from the menu (that very client: the
// same name and program path), the client-token requirement (the set-up
// clients given their tokens by the admin tool first), and the clients
// line of the menu. Decisions go to the daemon through its administration
// methods; client_identity.json is only read.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "client_config/client_paths.h"
#include "records/client_identity.h"
#include "tray/tray_context.h"
#include "tray/tray_event.h"

namespace tq::tray {

inline constexpr uint64_t kTokenWindowMs = 604800000;

Result<records::ClientIdentitySettings, std::string> client_identity_state(const fs::path& store);

// The process-wide set of announced clients, under its lock.
class AnnouncedClients {
 public:
  static AnnouncedClients& shared();
  // True when the key was not there yet (and now is).
  bool add(const std::string& key);
  bool contains(const std::string& key) const;
  void clear_for_testing();

 private:
  mutable std::mutex mutex_;
  std::set<std::string> keys_;
};

// The watcher's choice: pending clients not announced yet, in file order.
std::vector<NewClient> clients_to_announce(const records::ClientIdentitySettings& settings,
                                           const AnnouncedClients& announced);

// Asks about the client once per run of the tray; `done` is never told of
// a change (the menu changes when the daemon has the decision).
void notify_new_connection(const TrayContext& context, const NewClient& client, ActionDone done);
// The menu's client-toggle id after its prefix: name, NUL, program path.
bool toggle_client(const TrayContext& context, const std::string& key);
void set_require_client_tokens(const TrayContext& context, ActionDone done);

std::vector<std::string> clients_without_tokens(const records::ClientIdentitySettings& settings, uint64_t now_ms,
                                                uint64_t window_ms);

// (ready, needs setup) over every AI client but ChatGPT; none without the
// configuration locations.
std::optional<std::pair<int, int>> clients_ready_counts(const std::optional<client_config::ClientPaths>& paths);

}  // namespace tq::tray
