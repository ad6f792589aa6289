// TavelQuornServer: the MCP service object of one connection. It holds
// what the connection told the daemon about itself (role, preamble, the
// program at the other end), the state its concurrent calls share (call
// permits, the destructive-call window, the bound partition, the admitted
// client identity), and handles to what the whole daemon shares
// (DaemonServices). Every field a call changes sits behind its own lock.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/thread_pool.hpp>

#include "base/object_key.h"
#include "mcp/admin_port.h"
#include "mcp/client_identity.h"
#include "mcp/connection_registry.h"
#include "mcp/guarded.h"
#include "mcp/live_port.h"
#include "mcp/preamble.h"
#include "mcp/rate_limit.h"
#include "mcp/request_context.h"
#include "mcp/store_port.h"
#include "mcp/tool_router.h"
#include "mcp/undo_port.h"
#include "mcp/usage_port.h"

namespace tq::mcp {

inline constexpr size_t kCallPermits = 16;
inline constexpr size_t kMessageLineLimit = 8 * 1024 * 1024;

// The daemon-wide handles and facts every connection's server receives.
// Handles left empty switch their feature off (no client identity table,
// no hosted-site service, no usage log, ...).
struct DaemonServices {
  std::shared_ptr<ToolRouter> tool_router;
  std::shared_ptr<StorePort> store;
  std::shared_ptr<LiveService> live;
  std::shared_ptr<SharedClientIdentity> client_identity;
  std::shared_ptr<ConnectionRegistry> connection_registry;
  std::shared_ptr<Guarded<RateLimiter>> client_limiter;
  std::shared_ptr<UndoList> recent_forgets;
  // The daemon's usage log when it is on; the call wrapper opens one itself
  // with open_usage_log when a connection still has none.
  std::shared_ptr<UsageLog> usage_log;
  UsageLogOpener open_usage_log;
  std::shared_ptr<AdminMethods> admin_methods;
  std::shared_ptr<SyncControl> sync_control;
  // Starts the daemon's orderly shutdown.
  std::function<void()> shutdown;
  // Where store, SQLite and HTTP work runs, off the runtime's threads.
  std::shared_ptr<boost::asio::thread_pool> blocking_pool;

  // The daemon's own executable; its folder is the program folder.
  std::optional<std::filesystem::path> daemon_exe;
  std::optional<std::filesystem::path> store_dir;
  std::optional<std::filesystem::path> model_path;
  std::optional<std::filesystem::path> backup_dir_override;
  // This run's relay secret; none when it could not be written.
  std::optional<std::string> relay_secret;
  bool diagnostics = false;
  std::chrono::steady_clock::time_point daemon_started = std::chrono::steady_clock::now();
  uint64_t destructive_per_minute = 20;
  uint64_t read_deadline_ms = 2000;
  // The clock the destructive-call windows are read by.
  std::function<RateInstant()> rate_clock = &RateClock::now;
};

// The identity under which admission recorded this connection's client.
struct AdmittedClient {
  std::string name;
  std::optional<std::string> program;
};

class TavelQuornServer {
 public:
  // Stand-alone defaults: a fresh connection id, 16 permits, an empty
  // destructive window with the limit from the environment, no preamble
  // settings and no daemon handles but the store and the router.
  TavelQuornServer(std::shared_ptr<ToolRouter> router, std::shared_ptr<StorePort> store, bool diagnostics,
                   std::chrono::steady_clock::time_point daemon_started);

  // The connection task's builder steps, in this order.
  void with_partition(std::optional<std::string> partition);
  void with_connection_registry(std::shared_ptr<ConnectionRegistry> registry);
  // Everything else a connection of this daemon takes over.
  void with_services(const DaemonServices& services);

  // --- identity of the connection
  const std::string connection_id;
  std::optional<std::filesystem::path> peer_exe;
  std::optional<uint32_t> peer_pid;
  std::optional<std::string> host_exe;
  std::optional<std::string> client_token;
  bool remote = false;
  const bool diagnostics;

  // --- paths and facts of the daemon
  std::optional<std::filesystem::path> store_dir;
  std::optional<std::filesystem::path> model_path;
  std::optional<std::filesystem::path> backup_dir_override;
  std::optional<std::filesystem::path> daemon_exe;
  const std::chrono::steady_clock::time_point daemon_started;
  const std::chrono::steady_clock::time_point created = std::chrono::steady_clock::now();
  uint64_t read_deadline_ms;

  // --- per-connection state
  std::shared_ptr<ToolRouter> tool_router;
  std::atomic<size_t> calls_in_flight{0};
  Guarded<RateWindow> destructive_window;
  std::function<RateInstant()> rate_clock = &RateClock::now;
  Guarded<std::optional<std::string>> preamble_partition;
  Guarded<std::optional<ObjectKey>> bound_partition_key;
  Guarded<std::optional<std::string>> bound_partition_name;
  Guarded<std::optional<AdmittedClient>> admitted_client;
  // Admission found one of the system's own programs behind an internal
  // client name; only such calls stay out of the usage log.
  std::atomic<bool> admitted_as_own_program{false};
  std::shared_ptr<ConnectionSlot> connection_slot;
  PeerRecord peer;
  // Stopped when the connection's session ends; calls still running see it.
  std::stop_source session_end;
  // Whether the store opened degraded, with its reasons: filled by the first
  // ping that could look without waiting, then fixed for the connection.
  Guarded<std::optional<std::pair<bool, std::vector<std::string>>>> degraded_status;

  // The usage log, filled once (first by the connection task, else by the
  // first recorded call); `usage_log_filled` tells an empty slot from one
  // that was filled with nothing.
  std::mutex usage_log_gate;
  bool usage_log_filled = false;
  std::shared_ptr<UsageLog> usage_log;

  // --- handles shared with the whole daemon
  std::shared_ptr<StorePort> store;
  std::shared_ptr<LiveService> live;
  std::shared_ptr<SharedClientIdentity> client_identity;
  std::shared_ptr<ConnectionRegistry> connection_registry;
  std::shared_ptr<Guarded<RateLimiter>> client_limiter;
  std::shared_ptr<UndoList> recent_forgets;
  UsageLogOpener open_usage_log;
  std::shared_ptr<AdminMethods> admin_methods;
  std::shared_ptr<SyncControl> sync_control;
  std::function<void()> shutdown;
  std::shared_ptr<boost::asio::thread_pool> blocking_pool;

  // A diagnostics note, "[tavelquorn diag] <note>", only when diagnostics is on.
  void diag_note(std::string_view note) const;
};

// Builds the server of an accepted connection from its preamble, its peer
// and the daemon's services, in the builder order.
std::shared_ptr<TavelQuornServer> make_connection_server(const DaemonServices& services, const Preamble& preamble,
                                                         std::optional<uint32_t> peer_pid,
                                                         std::optional<std::filesystem::path> peer_exe);

// True when the file system can read the path's metadata.
bool path_exists(const std::string& path);

}  // namespace tq::mcp
