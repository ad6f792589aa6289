/*
 * Turns the state that start-up built into the services an MCP connection needs, and builds the
 * daemon's reasoning state. Constructing the mount copies shared handles out of DaemonState, wraps
 * several of them in ports, gives them to the tool router and the administration methods, and then
 * freezes the result as const. Each accepted connection is served from that one object. The
 * reasoning part supplies a loader that picks, by where the model path came from, between a worker
 * process and the general loading function.
 */
#include "mount.h"

#include "admin/admin_methods.h"
#include "daemon/compaction_scheduler.h"
#include "local_state/well_known_paths.h"
#include "daemon_state.h"
#include "handlers/daemon_handlers.h"
#include "handlers/live/live_service.h"
#include "handlers/router.h"
#include "handlers/shared_store_port.h"
#include "handlers/status/sqlite_usage_log.h"
#include "mcp/connection_settings.h"
#include "mcp/connection_task.h"
#include "mcp/server.h"
#include "models/model_worker.h"
#include "models/reasoning_loader.h"
#include "models/worker_models.h"
#include "platform/identity.h"
#include "handler_ports.h"
#include "service_ports.h"
#include "sync_start.h"

namespace tq::daemon_app {
namespace {

namespace asio = boost::asio;

// Holds the finished services for its whole life; serving a connection reads them and never
// replaces them.
class Mount : public McpMount {
 public:
  // Takes its handles once, here. A field of DaemonState that is assigned after this constructor
  // has run does not reach the services, so start-up must fill in what is read below first.
  explicit Mount(const DaemonState& s) {
    auto services = std::make_shared<mcp::DaemonServices>();
    handlers::LiveToolsOptions live_options;
    live_options.account_folder = daemon::account_dir();
    live_options.blocking_pool = s.blocking_pool;
    // One LiveTools object goes to both the tool handlers and the connection services, so the two
    // work on the same live state.
    auto live = std::make_shared<handlers::LiveTools>(std::move(live_options));
    handlers::HandlerServices handler_services;
    handler_services.store = s.store;
    handler_services.reasoning = s.reasoning;
    // The tools get the form that can be held across a whole operation, while the connection
    // services further down get the form that locks for each call. Both stand on the same list and
    // mutex.
    handler_services.undo_list = shared_undo_list_port(s.recent_forgets);
    handler_services.account_dir = daemon::account_dir();
    handler_services.live = live;
    handler_services.vault_graphs = vault_graphs_port();
    handler_services.daemon_facts = daemon_facts_port(s.compaction, s.connector_status, s.watcher_health, s.data_dir);
    // The handler services are moved away here, so each of their fields has to be set above this
    // line.
    services->tool_router =
        std::make_shared<handlers::Router>(handlers::daemon_handler_table(), std::move(handler_services));
    services->live = live;
    services->store = std::make_shared<handlers::SharedStorePort>(s.store);
    services->client_identity = s.client_identity;
    services->connection_registry = s.connections;
    services->client_limiter = s.destructive_limiter;
    services->recent_forgets = undo_list_port(s.recent_forgets);
    services->usage_log = s.usage_log;
    services->open_usage_log = handlers::sqlite_usage_log_opener();
    admin::AdminServices admin_services;
    admin_services.store = s.store;
    admin_services.recent_forgets = admin_recent_forgets_port(s.recent_forgets);
    admin_services.connectors = admin_connector_registry_port(s.data_dir);
    // Without a connector watch the generations field keeps its default value.
    if (s.connector_watch) admin_services.generations = s.connector_watch->generations();
    admin_services.record_purge_selection = &daemon::record_purge_selection;
    // Sync is optional. When it is present, the MCP side and the administration side each get
    // their own adapter over the same control.
    if (s.sync) {
      services->sync_control = mcp_sync_control(s.sync->control());
      admin_services.sync = admin_sync_requests(s.sync->control());
    }
    // Works on the services while they are still mutable, so it has to run before they are stored
    // as const below.
    admin::install_admin_methods(*services, std::move(admin_services));
    // The callback captures the signal handle itself and not the state, so it does not depend on
    // the DaemonState reference.
    services->shutdown = [signal = s.shutdown_signal] { signal->fire(); };
    services->blocking_pool = s.blocking_pool;
    // Failing to find the program's path is not an error for the mount; the field is just left as
    // it was.
    if (auto exe = platform::current_program_path(); exe.ok()) services->daemon_exe = exe.value();
    services->store_dir = s.data_dir;
    services->model_path = s.model_path;
    services->backup_dir_override = s.backup_dir_override;
    services->relay_secret = s.relay_secret;
    services->diagnostics = s.diagnostics;
    services->daemon_started = s.started_at;
    services->destructive_per_minute = s.destructive_per_minute;
    services->read_deadline_ms = mcp::read_deadline_ms();
    services_ = std::move(services);
  }

  // Not a coroutine itself: it hands the connection on, so no temporaries
  // live across a suspension here.
  asio::awaitable<void> serve(asio::local::stream_protocol::socket socket, ConnectionPeer peer) override {
    return mcp::serve_connection(std::move(socket), mcp::AcceptedPeer{peer.pid, std::move(peer.exe)}, services_);
  }

 private:
  std::shared_ptr<const mcp::DaemonServices> services_;
};

}  // namespace

std::unique_ptr<McpMount> mount_mcp(const DaemonState& state) { return std::make_unique<Mount>(state); }

std::shared_ptr<reasoning::ReasoningState> probe_reasoning_state(const fs::path& data_dir) {
  reasoning::ReasoningStateOptions options;
  options.data_dir = data_dir;
  options.models_dir = daemon::models_dir();
  options.client_config_model_path = daemon::env_from_client_config("TAVELQUORN_REASONING_MODEL_PATH");
  // The configured path is copied into the loader, because the options that hold it are moved away
  // at the end.
  options.loader = [configured = options.client_config_model_path](const fs::path& path, models::ReasoningTier tier)
      -> Result<std::unique_ptr<models::CompletionBackend>, models::CompletionError> {
    // A path from another program's configuration is opened only by a worker.
    if (configured && path == fs::path(*configured)) {
      auto worker = models::ModelWorker::start("reasoning", models::reasoning_worker_command(path, tier));
      // A worker that does not start is a load failure. Falling through to the call below would
      // open the path without this rule being applied.
      if (!worker.ok()) return make_err(models::CompletionError::load_failed(worker.error().message));
      return std::unique_ptr<models::CompletionBackend>(models::completion_via_worker(std::move(worker).value()));
    }
    // Host facts are probed at each load, not once when the loader is made.
    auto loaded = models::load_reasoning_model(path, tier, models::probe_host_facts());
    if (!loaded.ok()) return make_err(models::CompletionError::load_failed(loaded.error()));
    return std::move(loaded).value();
  };
  return reasoning::ReasoningState::probe(std::move(options));
}

}  // namespace tq::daemon_app
