#include "mount.h"

#include <boost/asio/co_spawn.hpp>

#include "daemon/well_known_paths.h"
#include "engine/partition_scope.h"
#include "mcp/catalogue_router.h"
#include "mcp/client_identity.h"
#include "mcp/connection_registry.h"
#include "mcp/connection_settings.h"
#include "mcp/connection_task.h"
#include "mcp/engine_error_map.h"
#include "mcp/rate_limit.h"
#include "mcp/reasoning_loader.h"
#include "mcp/reasoning_status.h"
#include "mcp/server.h"
#include "mcp/undo_port.h"
#include "models/completion_loader.h"
#include "models/model_worker.h"
#include "models/worker_models.h"
#include "platform/identity.h"

namespace tq::daemon_app {
namespace {

namespace asio = boost::asio;

// One section of the store as the MCP server sees it: read-only under the
// shared lock, writable under the exclusive one.
class EngineStoreSession : public mcp::StoreSession {
 public:
  EngineStoreSession(const engine::Store& store, engine::Store* writable) : store_(store), writable_(writable) {}

  Result<mcp::PartitionScope, mcp::EngineFailure> resolve_partition_scope(std::string_view text) override {
    auto scope = engine::resolve_partition_scope(store_, text);
    if (!scope.ok()) return make_err(mcp::engine_failure_of(scope.error()));
    if (scope.value().is_all()) return mcp::PartitionScope{true, {}};
    return mcp::PartitionScope{false, *scope.value().partition};
  }
  Result<ObjectKey, mcp::EngineFailure> partition_create(std::string_view display_name) override {
    if (!writable_)
      return make_err(mcp::engine_failure_of(EngineError::config("a partition is created only with the store held")));
    auto created = writable_->partition_create(display_name);
    if (!created.ok()) return make_err(mcp::engine_failure_of(created.error()));
    return created.value().id;
  }
  Result<std::optional<mcp::PartitionMeta>, mcp::EngineFailure> partition_meta(const ObjectKey& key) override {
    auto meta = store_.partition_meta(key);
    if (!meta.ok()) return make_err(mcp::engine_failure_of(meta.error()));
    if (!meta.value()) return std::optional<mcp::PartitionMeta>();
    return std::optional<mcp::PartitionMeta>(mcp::PartitionMeta{meta.value()->display_name, meta.value()->archived});
  }
  ObjectKey current_partition() override { return store_.current_partition().value_or(ObjectKey{}); }

 private:
  const engine::Store& store_;
  engine::Store* writable_;
};

class EngineStorePort : public mcp::StorePort {
 public:
  explicit EngineStorePort(std::shared_ptr<engine::SharedStore> shared) : shared_(std::move(shared)) {}

  void with_exclusive_store(std::string_view label, const std::function<void(mcp::StoreSession&)>& section) override {
    engine::HeldStoreGuard held = shared_->blocking_write_as(engine::HolderKind::named(std::string(label)));
    EngineStoreSession session(*held, &*held);
    section(session);
  }
  void with_shared_store(const std::function<void(mcp::StoreSession&)>& section) override {
    engine::StoreReadGuard guard = shared_->blocking_lock();
    EngineStoreSession session(*guard, nullptr);
    section(session);
  }
  std::optional<fs::path> store_folder() override {
    engine::StoreReadGuard guard = shared_->blocking_lock();
    return guard->dir();
  }

 private:
  std::shared_ptr<engine::SharedStore> shared_;
};

records::RecentForget record_of(const mcp::RecentForgetEntry& e) {
  return records::RecentForget{e.key,
                               e.chunk_keys,
                               e.deleted_at_unix_ms,
                               e.kind == mcp::RecentForgetEntry::Kind::kForget ? records::ForgetKind::kForget
                                                                              : records::ForgetKind::kPartitionArchive,
                               e.partition_id,
                               e.client,
                               e.mode,
                               e.restore_supersedes};
}

class RecentForgetsPort : public mcp::UndoList {
 public:
  explicit RecentForgetsPort(std::shared_ptr<daemon::SharedRecentForgets> shared) : shared_(std::move(shared)) {}
  bool has_room(size_t count, uint64_t now_unix_ms) override {
    std::lock_guard lock(shared_->mutex);
    return shared_->list.has_room(count, now_unix_ms);
  }
  Status<std::string> record(const std::vector<mcp::RecentForgetEntry>& entries, uint64_t now_unix_ms) override {
    std::vector<records::RecentForget> records;
    for (const auto& e : entries) records.push_back(record_of(e));
    std::lock_guard lock(shared_->mutex);
    return shared_->list.record(records, now_unix_ms);
  }

 private:
  std::shared_ptr<daemon::SharedRecentForgets> shared_;
};

// The reasoning state as the recall result's status reads it.
class ReasoningView : public mcp::ReasoningStateView {
 public:
  explicit ReasoningView(std::shared_ptr<reasoning::ReasoningState> state) : state_(std::move(state)) {}
  models::ReasoningTier tier() override { return state_->tier(); }
  models::ProvisionState status() override { return state_->status(); }
  bool try_in_progress() override { return state_->is_model_loaded(); }

 private:
  std::shared_ptr<reasoning::ReasoningState> state_;
};

// The tools' handlers; a tool without one answers -32603.
tools::ToolHandlers handlers_for(mcp::TavelQuornServer&, const mcp::ToolCall&) { return tools::ToolHandlers{}; }

class Mount : public McpMount {
 public:
  explicit Mount(MountInputs in) : reasoning_view_(std::make_shared<ReasoningView>(in.reasoning)) {
    auto services = std::make_shared<mcp::DaemonServices>();
    services->tool_router = std::make_shared<mcp::CatalogueRouter>(handlers_for);
    services->store = std::make_shared<EngineStorePort>(in.store);
    services->client_identity = std::make_shared<mcp::SharedClientIdentity>();
    services->client_identity->settings = mcp::load_client_identity_at_start(in.data_dir);
    services->connection_registry = std::make_shared<mcp::ConnectionRegistry>();
    services->client_limiter = std::make_shared<mcp::Guarded<mcp::RateLimiter>>(
        mcp::RateLimiter(std::chrono::seconds(60), static_cast<size_t>(in.destructive_per_minute)));
    services->recent_forgets = std::make_shared<RecentForgetsPort>(in.recent_forgets);
    services->shutdown = [signal = in.shutdown] { signal->fire(); };
    services->blocking_pool = in.blocking_pool;
    if (auto exe = platform::current_program_path(); exe.ok()) services->daemon_exe = exe.value();
    services->store_dir = in.data_dir;
    services->model_path = in.model_path;
    services->backup_dir_override = in.backup_dir_override;
    services->relay_secret = in.relay_secret;
    services->diagnostics = in.diagnostics;
    services->daemon_started = in.started_at;
    services->destructive_per_minute = in.destructive_per_minute;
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
  std::shared_ptr<ReasoningView> reasoning_view_;
};

}  // namespace

std::unique_ptr<McpMount> mount_mcp(MountInputs inputs) { return std::make_unique<Mount>(std::move(inputs)); }

std::shared_ptr<reasoning::ReasoningState> probe_reasoning_state(const fs::path& data_dir) {
  reasoning::ReasoningStateOptions options;
  options.data_dir = data_dir;
  options.models_dir = daemon::models_dir();
  options.client_config_model_path = daemon::env_from_client_config("TAVELQUORN_REASONING_MODEL_PATH");
  options.loader = [configured = options.client_config_model_path](const fs::path& path, models::ReasoningTier tier)
      -> Result<std::unique_ptr<models::CompletionBackend>, models::CompletionError> {
    // A path from another program's configuration is opened only by a worker.
    if (configured && path == fs::path(*configured)) {
      auto worker = models::ModelWorker::start("reasoning", models::reasoning_worker_command(path, tier));
      if (!worker.ok()) return make_err(models::CompletionError::load_failed(worker.error().message));
      return std::unique_ptr<models::CompletionBackend>(models::completion_via_worker(std::move(worker).value()));
    }
    auto loaded = mcp::load_reasoning_model(path, tier, models::probe_host_facts());
    if (!loaded.ok()) return make_err(models::CompletionError::load_failed(loaded.error()));
    return std::move(loaded).value();
  };
  return reasoning::ReasoningState::probe(std::move(options));
}

}  // namespace tq::daemon_app
