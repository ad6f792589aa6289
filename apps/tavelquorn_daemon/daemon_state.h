// What the daemon's start-up builds and its accept loop and shutdown use,
// for the whole life of the process. Shared handles are what other tasks
// and threads hold too.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "daemon/compaction_scheduler.h"
#include "local_state/recent_forgets.h"
#include "daemon/shutdown_signal.h"
#include "engine/shared_store.h"
#include "mcp/client_identity.h"
#include "mcp/connection_registry.h"
#include "mcp/guarded.h"
#include "mcp/rate_limit.h"
#include "mcp/usage_port.h"
#include "mount.h"
#include "platform/local_endpoint.h"
#include "reasoning/reasoning_state.h"
#include "sync_client/sync_thread.h"
#include "watcher/watcher_health.h"
#include "watcher/watcher_start.h"

namespace tq::daemon_app {

namespace fs = std::filesystem;

struct DaemonState {
  bool diagnostics = false;
  fs::path data_dir;
  fs::path model_path;
  std::shared_ptr<std::atomic<bool>> console_handover = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<engine::SharedStore> store;
  // Set at shutdown to end the warming of the store's mappings early.
  std::shared_ptr<std::atomic<bool>> mapping_warmup_stop = std::make_shared<std::atomic<bool>>(false);
  fs::path store_path;  // canonical
  fs::path runtime_dir;
  fs::path spawn_lock_path;
  std::optional<std::string> relay_secret;
  fs::path endpoint_path;
  std::optional<platform::EndpointListener> listener;
  // None when the usage log is off or could not be opened.
  std::shared_ptr<mcp::UsageLog> usage_log;
  std::shared_ptr<daemon::SharedRecentForgets> recent_forgets;
  uint64_t destructive_per_minute = 20;
  std::shared_ptr<mcp::Guarded<mcp::RateLimiter>> destructive_limiter;
  std::shared_ptr<mcp::ConnectionRegistry> connections = std::make_shared<mcp::ConnectionRegistry>();
  std::optional<fs::path> backup_dir_override;
  std::shared_ptr<mcp::SharedClientIdentity> client_identity;
  std::chrono::steady_clock::time_point started_at;
  std::shared_ptr<reasoning::ReasoningState> reasoning;
  std::chrono::seconds reasoning_idle_timeout{600};
  std::shared_ptr<daemon::ShutdownSignal> shutdown_signal;
  bool compaction_inline = false;
  bool scheduler_passes = true;
  // Shared with the diagnostics report, which reads its last pass.
  std::shared_ptr<daemon::CompactionScheduler> compaction;
  std::unique_ptr<McpMount> mount;
  // The connector watcher; its generations exist even when it is off.
  std::shared_ptr<watcher::ConnectorStatusTable> connector_status;
  // What the watcher says of its own health, read by the diagnostics report.
  std::shared_ptr<watcher::WatcherHealthRecord> watcher_health = std::make_shared<watcher::WatcherHealthRecord>();
  std::unique_ptr<watcher::ConnectorWatch> connector_watch;
  // The sync thread and its control; the control alone with sync off.
  std::unique_ptr<sync_client::SyncThread> sync;

  // The runtime: worker threads for tasks, a pool for blocking work.
  boost::asio::io_context* runtime = nullptr;
  std::shared_ptr<boost::asio::thread_pool> blocking_pool;
};

}  // namespace tq::daemon_app
