/*
 * Builds the whole daemon state in dependency order and hands it over ready to serve. It finds and
 * loads the embedding model, opens the store with it, prepares the runtime folder and the
 * endpoint, and then starts the background tasks, the connector watch, the reasoning state, the
 * sync thread and finally the MCP mount. Model, store, endpoint and sync are essential and end the
 * start with a message; the query worker, usage log, relay secret and runtime record are optional
 * and only logged. Later steps read fields that earlier ones set, so the order matters.
 */
#include "startup.h"

#include <unistd.h>

#include <system_error>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "base/settings.h"
#include "base/version.h"
#include "daemon/background_tasks.h"
#include "local_state/daemon_log.h"
#include "daemon/exit_ledger.h"
#include "local_state/housekeeping_files.h"
#include "local_state/model_note.h"
#include "daemon/ranking_setup.h"
#include "local_state/runtime_folder.h"
#include "local_state/well_known_paths.h"
#include "engine/mapping_warmup.h"
#include "engine/open_store.h"
#include "engine/store_settings.h"
#include "handlers/live/walk_private_check.h"
#include "handlers/status/sqlite_usage_log.h"
#include "mcp/connection_settings.h"
#include "models/model_isolation.h"
#include "models/worker_models.h"
#include "platform/identity.h"
#include "platform/runtime_record.h"
#include "platform/store_naming.h"
#include "store/store_copies.h"
#include "runtime_bridge/model_embedder_handle.h"
#include "runtime_bridge/source_chunk_embedding.h"
#include "sync/sync_state.h"
#include "model_mismatch.h"
#include "sync_start.h"

namespace tq::daemon_app {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using daemon::diag_line;

// Clears the exit ledger's start-up marker when start-up ends early, so that
// an orderly failed start is not counted as an abnormal exit.
class StartupGuard {
 public:
  // Runs on every early return between the making of the guard and its disarming, so those returns
  // need no clean-up of their own.
  ~StartupGuard() {
    if (armed_) daemon::ledger_clear_startup_marker();
  }
  // Called once the exit ledger has been opened for this run; from then on the marker is left
  // alone.
  void disarm() { armed_ = false; }

 private:
  bool armed_ = true;
};

// Two lowercase digits for each byte, high half first: 0xa7 gives 10 and 7, hence "a7".
std::string hex_of(const models::ModelId& id) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : id) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xf]);
  }
  return out;
}

// The embedder is usable in both cases. The second member is set only when a worker process does
// the embedding, and start_daemon takes that as its cue to start a query worker.
struct LoadedEmbedder {
  models::Embedder embedder;
  // The worker-backed form, kept for the query worker.
  std::optional<models::DaemonEmbedder> isolated;
};

// The document embedder: in a worker when isolation is wanted (falling back
// to this process when the worker cannot start), else in this process. A
// model path from another program's configuration only ever loads in a
// worker.
Result<LoadedEmbedder, std::string> load_embedder(const daemon::ResolvedPath& model, bool diagnostics) {
  // A path from the client configuration forces the worker even when isolation is otherwise not
  // wanted, and it also closes both ways back into this process below.
  const bool worker_only = model.source == daemon::PathSource::kClientConfig;
  if (worker_only || models::model_isolation_wanted()) {
    // Holds the reason of whichever step failed, starting the worker or building the embedder on
    // it, for the message after the block.
    std::string failure;
    auto worker = models::ModelWorker::start("embedder", models::embedder_worker_command(model.path));
    if (worker.ok()) {
      auto embedder = models::embedder_via_worker(std::move(worker).value());
      if (embedder.ok()) {
        diag_line(diagnostics, "embedder: isolated in a worker process");
        models::DaemonEmbedder isolated = std::move(embedder).value();
        // The fallback loads the file in this process, so a worker-only model must not be given
        // one. The path is captured by value because the fallback can be called after this
        // function has returned.
        if (!worker_only) {
          isolated.set_fallback(std::make_shared<models::EmbedFallback>(
              [path = model.path] { return models::LlamaEmbedder::load(path); }));
        }
        // Both members are made from the same object, after the fallback was set on it.
        return LoadedEmbedder{models::Embedder(isolated), isolated};
      }
      failure = embedder.error();
    } else {
      failure = worker.error().message;
    }
    // Has to return here: going on would reach the in-process load that a worker-only path must
    // not get.
    if (worker_only) {
      const std::string message = "failed to load model at " + model.path.string() +
                                  ": it comes from the Claude Desktop configuration and is loaded only in a model "
                                  "worker, which did not start (" + failure + ")";
      diag_line(diagnostics, message);
      return make_err(message);
    }
    diag_line(diagnostics, "embedder isolation failed (" + failure + "); loading in process");
  }
  // Reached when isolation is not wanted, or when it was wanted and the worker failed.
  auto loaded = models::LlamaEmbedder::load(model.path);
  if (!loaded.ok()) {
    const std::string message = "failed to load model at " + model.path.string() + ": " + loaded.error().to_string();
    diag_line(diagnostics, message);
    return make_err(message);
  }
  return LoadedEmbedder{models::Embedder(std::move(loaded).value()), std::nullopt};
}

// Where a person can put the model, in one sentence: the places the
// resolution looks at that are theirs to fill.
std::string no_model_message() {
  // When the program's own folder cannot be determined, the message describes the place in words
  // and gives no path.
  const std::optional<fs::path> folder = daemon::program_folder();
  const std::string beside =
      folder ? (*folder / "model.gguf").string() : std::string("model.gguf in the folder of tavelquorn_daemon");
  return "no embedding model found: set TAVELQUORN_MODEL_PATH to an embedding model's GGUF file (a "
         "nomic-embed-text-v1.5 file such as nomic-embed-text-v1.5.Q8_0.gguf), or put that file, or a link to it, at " +
         beside + " beside the daemon";
}

}  // namespace

// On an error return the partly built state is destroyed with its unique_ptr. The caller's
// io_context must outlive the returned state, which keeps a plain pointer to it.
Result<std::unique_ptr<DaemonState>, std::string> start_daemon(asio::io_context& runtime,
                                                               std::shared_ptr<asio::thread_pool> pool) {
  auto state = std::make_unique<DaemonState>();
  DaemonState& s = *state;
  s.runtime = &runtime;
  s.blocking_pool = std::move(pool);
  s.diagnostics = daemon::diagnostics_enabled();
  s.data_dir = daemon::shell_data_dir();

  // Settled before the ledger is touched, so a start without a model leaves no start-up marker
  // behind.
  std::optional<daemon::ResolvedPath> model = daemon::resolve_model_path();
  if (!model) {
    const std::string message = no_model_message();
    diag_line(s.diagnostics, message);
    daemon::note_start_failure(s.data_dir, message, s.diagnostics);
    return make_err(message);
  }
  s.model_path = model->path;

  // The guard on the next line is what takes this start's marker away again if a later step fails.
  daemon::ledger_record_event(s.data_dir, kProductVersion);
  StartupGuard startup_guard;
  daemon::spawn_console_exit_guard(runtime.get_executor(), s.console_handover);

  diag_line(s.diagnostics, "loading model: " + s.model_path.string());
  const Clock::time_point load_started = Clock::now();
  auto embedder = load_embedder(*model, s.diagnostics);
  if (!embedder.ok()) {
    // The reason is noted as well as returned, so it can be read after this process has gone.
    daemon::note_start_failure(s.data_dir, embedder.error(), s.diagnostics);
    return make_err(std::move(embedder).error());
  }
  LoadedEmbedder loaded = std::move(embedder).value();
  diag_line(s.diagnostics, "starting: pid=" + std::to_string(::getpid()) + ", dir=" + s.data_dir.string() +
                               ", embedder=" + hex_of(loaded.embedder.model_id()) +
                               " dim=" + std::to_string(loaded.embedder.dim()) + " (model load took " +
                               daemon::compact_duration(Clock::now() - load_started) + ")");

  // The sync opener has to be in place before open_store gets the environment. Its settings are
  // used again at the end of this function.
  engine::StoreEnvironment env = engine::default_environment();
  env.open_sync_state = sync::sync_state_opener();
  auto opened = engine::open_store(s.data_dir, runtime_bridge::share_embedder(loaded.embedder), env);
  if (!opened.ok()) {
    const EngineError& error = opened.error();
    // Another daemon is serving this folder, so the refusal is only logged and returned; unlike
    // the other store failures it writes no start-failure note.
    if (error.is(EngineError::Kind::StoreLocked)) {
      const std::string message =
          "TavelQuorn is already running against this data directory; only one daemon at a time is supported. (" +
          error.message() + ")";
      diag_line(s.diagnostics, "store open failed: " + message);
      return make_err(message);
    }
    // The engine's message is passed on as it is, without the "failed to open store" wording used
    // for errors in general.
    if (error.is(EngineError::Kind::CloudSyncedDataDir)) {
      diag_line(s.diagnostics, "store open failed: " + error.message());
      daemon::note_start_failure(s.data_dir, error.message(), s.diagnostics);
      return make_err(error.message());
    }
    // The store's segments do not fit the loaded model. The known model files are gathered so that
    // the message can name the one that does.
    if (error.is(EngineError::Kind::SegmentHeaderMismatch)) {
      const std::vector<fs::path> candidates =
          models::candidate_model_files(daemon::model_search_folders(s.model_path, s.data_dir), s.model_path);
      // The overload with an error code does not throw. If the path cannot be examined the answer
      // is false and the person gets the ordinary remedy.
      std::error_code link_ec;
      // Both conditions are needed: a symlink that somebody named in a setting is not the
      // installation's link, and neither is a plain file at the default place.
      const bool install_link =
          model->source == daemon::PathSource::kDefault && fs::is_symlink(s.model_path, link_ec);
      // Without a text, because the store's own model could not be read, control drops to the
      // general report below.
      if (std::optional<std::string> text = model_mismatch_text(s.data_dir, s.model_path, candidates, install_link)) {
        // The log keeps the engine's technical error, while the note and the caller get the text
        // written for a person.
        diag_line(s.diagnostics, "store open failed: " + error.to_string());
        daemon::note_start_failure(s.data_dir, *text, s.diagnostics);
        return make_err(*text);
      }
    }
    diag_line(s.diagnostics, "store open failed: " + error.to_string());
    daemon::note_start_failure(s.data_dir, error.to_string(), s.diagnostics);
    return make_err("failed to open store at " + s.data_dir.string() + ": " + error.to_string());
  }
  // From here the open store belongs to this function, so an error return below closes it again by
  // destroying it.
  std::unique_ptr<engine::Store> store = std::move(opened).value();
  // Failing to write this note does not stop the start.
  if (auto noted = daemon::note_model_file(s.data_dir, s.model_path); !noted.ok())
    diag_line(s.diagnostics, "couldn't note the model file in the store folder: " + noted.error().message());
  // A re-embed swapped in is plainly whole once a daemon serves it; its
  // note would only have a later re-embed report that run as its own.
  std::error_code swap_note_ec;
  // There are three outcomes: true means the note was there and is gone, false with no error means
  // there was none, and false with an error is the only failure worth logging.
  if (fs::remove(s.data_dir / store::kSwapDoneNoteName, swap_note_ec))
    diag_line(s.diagnostics, "removed the note of the re-embed that swapped this store into place");
  else if (swap_note_ec)
    diag_line(s.diagnostics, "couldn't remove " + (s.data_dir / store::kSwapDoneNoteName).string() + ": " +
                                 swap_note_ec.message());

  // A second worker on the same model keeps searches from waiting behind documents being embedded.
  // If it cannot be started or attached, queries go on using the document worker.
  if (loaded.isolated) {
    auto query = models::ModelWorker::start("embedder_query", models::embedder_worker_command(s.model_path));
    std::optional<std::string> failure;
    if (!query.ok()) {
      failure = query.error().message;
    } else if (auto attached = models::attach_query_worker(*loaded.isolated, std::move(query).value()); !attached.ok()) {
      failure = attached.error();
    }
    diag_line(s.diagnostics, failure ? "embedder: query worker not started (" + *failure +
                                           "); queries share the document worker"
                                     : std::string("embedder: query embeds on their own worker process"));
  }

  const Clock::time_point warm_started = Clock::now();
  const engine::StoreProperties properties = store->properties();
  // A filter index that was not built is reported here but does not end the start.
  if (properties.filter_index_built) {
    diag_line(s.diagnostics, "filter index warmed in " + daemon::compact_duration(Clock::now() - warm_started));
  } else {
    diag_line(s.diagnostics, "filter index warm-up skipped: " +
                                 EngineError::recovery_required("the filter index was not built at open").to_string());
  }
  // Done while the store is still owned directly, before SharedStore wraps it, so no store lock is
  // taken for these two calls.
  daemon::setup_reranker(*store, s.diagnostics);
  daemon::setup_ranker(*store, s.diagnostics);
  diag_line(s.diagnostics, "store opened: live_count=" + std::to_string(properties.live_entries) +
                               ", quantized=" + (properties.quantized ? "true" : "false"));

  // The runtime folder, the runtime record and the endpoint are derived from this one form of the
  // path. A program that looks for the daemon has to arrive at the same form to find it.
  auto canonical = platform::canonical_path(s.data_dir);
  if (!canonical.ok())
    return make_err("failed to canonicalize " + s.data_dir.string() + ": " + canonical.error().message);
  s.store_path = canonical.value();
  // Resolved once: the record written below could change what a second
  // resolution gives.
  auto runtime_base = platform::store_runtime_base(s.store_path);
  if (!runtime_base.ok()) return make_err("failed to prepare the runtime folder: " + runtime_base.error().message);
  s.runtime_dir = platform::store_runtime_dir(runtime_base.value(), s.store_path.string());
  // Comes before the relay secret and the endpoint, which need the folder to be ready. A failure
  // is fatal because the daemon could not be reached without it.
  if (auto prepared = daemon::prepare_runtime_dir(s.runtime_dir); !prepared.ok())
    return make_err("failed to prepare " + s.runtime_dir.string() + ": " + prepared.error().message);
  // The store is held, so its record is ours to write; without it a program
  // started with another environment looks for this daemon elsewhere.
  if (auto recorded = platform::write_runtime_record(s.store_path, runtime_base.value()); !recorded.ok()) {
    daemon::log_line("couldn't record where this daemon listens (" + recorded.error().message +
                     "); programs started without this environment's XDG_RUNTIME_DIR may not find it");
  }
  // Placed after the store has opened and the folder is ready, so a message left by an earlier
  // failed start no longer stands beside a running daemon.
  daemon::clear_start_failure_copy(s.runtime_dir);
  s.spawn_lock_path = daemon::spawn_lock_path(s.runtime_dir);

  // Not fatal: local clients can still be served, and only the remote connections named in the log
  // line are lost.
  auto secret = daemon::issue_relay_secret(s.runtime_dir);
  if (secret.ok()) {
    s.relay_secret = std::move(secret).value();
  } else {
    daemon::log_line("couldn't write the relay secret (" + secret.error().message() +
                     "); remote (ChatGPT) connections are refused until TavelQuorn is restarted");
  }

  // Uses the runtime base worked out above and does not resolve it again, so the endpoint agrees
  // with the record just written.
  auto endpoint = platform::prepared_endpoint_path(runtime_base.value(), s.store_path);
  if (!endpoint.ok()) return make_err("failed to bind the endpoint: " + endpoint.error().message);
  s.endpoint_path = endpoint.value();
  // Clients can find the endpoint from here on, but nothing in this function accepts them; the
  // services that answer a connection are put together further down by mount_mcp.
  auto listener = platform::EndpointListener::listen(s.endpoint_path);
  if (!listener.ok()) return make_err("failed to bind " + s.endpoint_path.string() + ": " + listener.error().message);
  s.listener.emplace(std::move(listener).value());
  diag_line(s.diagnostics, "listening on " + s.endpoint_path.string());

  // The ledger is opened for this run before the guard is disarmed, so there is no gap in which an
  // early return would leave the marker standing.
  const records::ExitSnapshot exits = daemon::ledger_open_at_start(s.data_dir, kProductVersion);
  startup_guard.disarm();
  if (exits.abnormal_exits_total != 0) {
    diag_line(s.diagnostics, "previous abnormal exits recorded: " + std::to_string(exits.abnormal_exits_total) +
                                 " total, " + std::to_string(exits.abnormal_exits_this_version) +
                                 " on this version (" + std::to_string(exits.abnormal_exits_this_version_recent) +
                                 " in the last 7 days), isolation rule: " + exits.isolation_rule.value_or("none"));
  }

  // Ownership passes to the shared wrapper, and the local pointer is empty afterwards. The tasks
  // below each take a share, so the store lives as long as its last user.
  s.store = std::make_shared<engine::SharedStore>(std::move(store));
  if (daemon::daily_backup_enabled())
    asio::co_spawn(runtime, daemon::daily_backup_task(s.data_dir, s.store, s.blocking_pool), asio::detached);
  asio::co_spawn(runtime, daemon::store_reopen_task(s.store, s.blocking_pool), asio::detached);
  // Left to the first searches, faulting in the pages of the segment
  // mappings would make them many times slower than later ones.
  std::thread([shared = s.store, stop = s.mapping_warmup_stop] {
    (void)daemon::try_lower_thread_priority();
    // The thread is detached and never joined. It has its own shares in the store and in the stop
    // flag, and shutdown_daemon sets that flag to make it give up.
    engine::warm_segment_mappings(*shared, stop.get());
  }).detach();

  // Recording tool calls is optional twice over: it can be switched off, and a log that cannot be
  // opened leaves the field empty while the start goes on.
  if (mcp::usage_log_enabled()) {
    auto opened = handlers::sqlite_usage_log_opener()(s.data_dir);
    if (opened.ok()) {
      s.usage_log = std::move(opened).value();
    } else {
      daemon::log_line("usage log unavailable, not recording tool calls: " + opened.error());
    }
  }
  s.recent_forgets = std::make_shared<daemon::SharedRecentForgets>();
  // Filled without taking the list's mutex, which is fine only because no port shares the object
  // yet; the ports are made in mount_mcp.
  s.recent_forgets->list = daemon::RecentForgets::load(s.data_dir);
  s.destructive_per_minute = mcp::destructive_per_minute();
  // The 60-second window is what makes the configured count a per-minute limit. Connections share
  // this one limiter, so it is wrapped for use from several threads.
  s.destructive_limiter = std::make_shared<mcp::Guarded<mcp::RateLimiter>>(
      mcp::RateLimiter(std::chrono::seconds(60), static_cast<size_t>(s.destructive_per_minute)));
  // A variable that is set but empty counts as not set.
  if (auto set = base::env_bytes_now("TAVELQUORN_BACKUP_DIR"); set && !set->empty()) s.backup_dir_override = *set;
  s.client_identity = mcp::load_client_identity_at_start(s.data_dir);

  s.started_at = Clock::now();
  // Made before the watch and the mount because both are given it: the watch as its status table,
  // the mount for the daemon's facts.
  s.connector_status = std::make_shared<watcher::ConnectorStatusTable>();
  s.connector_watch = watcher::start_connector_watch(watcher::WatchStartOptions{
      s.store, s.data_dir, s.connector_status, runtime_bridge::source_chunk_embedding(), {}, true, s.watcher_health,
      handlers::walk_private_check()});
  s.reasoning = probe_reasoning_state(s.data_dir);
  s.reasoning_idle_timeout = daemon::reasoning_idle_timeout_secs();

  // The two tasks below and the mount's shutdown callback all fire or await this one object, so it
  // must exist before any of them.
  s.shutdown_signal = std::make_shared<daemon::ShutdownSignal>();
  asio::co_spawn(runtime, daemon::ctrl_c_shutdown_task(runtime.get_executor(), s.shutdown_signal), asio::detached);
  asio::co_spawn(runtime, daemon::console_shutdown_task(runtime.get_executor(), s.shutdown_signal), asio::detached);

  // Started before the mount, which takes the sync control in its constructor and would otherwise
  // leave the sync methods out.
  auto sync = start_sync_thread(s);
  if (!sync.ok()) return make_err(sync.error());
  s.sync = std::move(sync).value();

  // The mount hands this scheduler on as well, so it cannot be made any later.
  s.compaction = std::make_shared<daemon::CompactionScheduler>();
  // Reads the handles out of the state now, so what connections need has to be set by this point.
  s.mount = mount_mcp(s);
  // Set only when the shutdown tasks and the mount exist. The console guard started near the top
  // was given the same flag.
  s.console_handover->exchange(true);

  // Taken from the settings the store was opened with, not from a new reading of the environment,
  // so the daemon and the engine agree.
  s.compaction_inline = env.settings.compaction_inline;
  // With the exclusive lock setting on, scheduled compaction passes are off.
  s.scheduler_passes = !env.settings.exclusive_lock;
  if (s.compaction_inline) daemon::log_line("TAVELQUORN_COMPACTION_INLINE=1: compaction runs inline on the accept loop");
  return state;
}

}  // namespace tq::daemon_app
