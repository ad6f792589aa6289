/*
 * Assembles the server object of one connection. The constructor gives it usable defaults, and
 * make_connection_server then lays the preamble, the peer and the daemon's services over them.
 * Those steps replace fields that calls read, several without a lock, so they belong before the
 * first request is served.
 */
#include "mcp/server.h"

#include <system_error>

#include "base/log.h"
#include "mcp/connection_settings.h"

namespace tq::mcp {

TavelQuornServer::TavelQuornServer(std::shared_ptr<ToolRouter> router, std::shared_ptr<StorePort> store_port,
                                   bool diagnostics_flag, std::chrono::steady_clock::time_point started)
    : connection_id(ObjectKey::generate().to_string()),
      diagnostics(diagnostics_flag),
      daemon_started(started),
      read_deadline_ms(mcp::read_deadline_ms()),
      tool_router(std::move(router)),
      destructive_window(RateWindow(std::chrono::seconds(60), destructive_per_minute())),
      connection_slot(std::make_shared<ConnectionSlot>()),
      store(std::move(store_port)) {}

void TavelQuornServer::with_partition(std::optional<std::string> partition) {
  preamble_partition.set(std::move(partition));
}

void TavelQuornServer::with_connection_registry(std::shared_ptr<ConnectionRegistry> registry) {
  // Without a registry the connection keeps the private slot its constructor made, so
  // connection_slot is not left null.
  if (!registry) return;
  connection_slot = registry->register_connection();
  connection_registry = std::move(registry);
}

void TavelQuornServer::with_services(const DaemonServices& s) {
  backup_dir_override = s.backup_dir_override;
  recent_forgets = s.recent_forgets;
  // Puts in a new, empty window with the daemon's limit, so calls recorded in the earlier one no
  // longer count.
  destructive_window.set(RateWindow(std::chrono::seconds(60), s.destructive_per_minute));
  rate_clock = s.rate_clock;
  client_limiter = s.client_limiter;
  shutdown = s.shutdown;
  live = s.live;
  admin_methods = s.admin_methods;
  sync_control = s.sync_control;
  blocking_pool = s.blocking_pool;
  open_usage_log = s.open_usage_log;
  daemon_exe = s.daemon_exe;
  read_deadline_ms = s.read_deadline_ms;
  {
    std::lock_guard lock(usage_log_gate);
    // The first fill wins. When the daemon has no log the flag stays false, which leaves the slot
    // open for a later call to fill.
    if (!usage_log_filled && s.usage_log) {
      usage_log = s.usage_log;
      usage_log_filled = true;
    }
  }
  store_dir = s.store_dir;
  model_path = s.model_path;
}

void TavelQuornServer::diag_note(std::string_view note) const {
  if (diagnostics) base::log_text_with_tag("tavelquorn diag", note);
}

std::shared_ptr<TavelQuornServer> make_connection_server(const DaemonServices& services, const Preamble& preamble,
                                                         std::optional<uint32_t> peer_pid,
                                                         std::optional<std::filesystem::path> peer_exe) {
  auto server = std::make_shared<TavelQuornServer>(services.tool_router, services.store, services.diagnostics,
                                                   services.daemon_started);
  server->remote = preamble.remote();
  // A remote connection starts with no partition, even if its preamble names one.
  server->with_partition(preamble.remote() ? std::nullopt : preamble.partition);
  server->peer_pid = peer_pid;
  server->peer_exe = std::move(peer_exe);
  // The program and token a preamble states are taken over only for local connections; for remote
  // ones both fields stay empty.
  if (!preamble.remote()) {
    server->host_exe = preamble.host_exe;
    server->client_token = preamble.client_token;
  }
  // with_services does not copy this handle, so it has to be set here.
  server->client_identity = services.client_identity;
  server->with_connection_registry(services.connection_registry);
  server->with_services(services);
  return server;
}

// The error_code overload reports failure without throwing, and a path that cannot be examined,
// such as one with access denied, counts as not existing.
bool path_exists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec) && !ec;
}

}  // namespace tq::mcp
