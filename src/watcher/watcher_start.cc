/*
 * Builds the parts of the connector watcher and starts the thread that runs its loop. A notice
 * passes from the file watcher to on_event, which filters it by the route set and sends it over
 * the channel to the loop; the passes the loop runs publish that route set in turn. The thread
 * owns the file watcher and the receiving end, and shares the rest through shared pointers.
 * Stopping sets a flag, closes the channel and waits a bounded time for the promise the thread
 * fulfils last.
 */
#include "watcher/watcher_start.h"

#include <mutex>
#include <optional>
#include <thread>

#include "local_state/daemon_log.h"
#include "ingest/walk_rules.h"
#include "base/settings.h"
#include "watcher/watch_pass.h"

namespace tq::watcher {
namespace {

// The fallback log line spells out "30s", so change it along with this value.
constexpr std::chrono::seconds kPollInterval{30};

// Notices the watcher drops (the store folder's own files change with every
// save, recall and usage row) are counted, not traced one by one: a count
// line goes out before the next traced line, or once this many gathered.
constexpr uint64_t kDroppedNoticesPerLine = 1000;

// One instance serves both handlers, so an error line also brings out the pending count.
class DroppedNotices {
 public:
  // The count line, when one is due with this drop.
  std::optional<std::string> drop(const ingest::WatchEvent& event) {
    std::lock_guard lock(mutex_);
    ++count_;
    if (!event.paths.empty()) last_ = event.paths.back();
    // Drops 1 to 999 return nothing; the 1000th returns the line and the count starts again from
    // zero.
    if (count_ < kDroppedNoticesPerLine) return std::nullopt;
    return take_locked();
  }
  // The count line of the drops since the last one, if any.
  std::optional<std::string> take() {
    std::lock_guard lock(mutex_);
    if (count_ == 0) return std::nullopt;
    return take_locked();
  }

 private:
  // The caller must already hold mutex_, since locking it again here would block.
  std::string take_locked() {
    std::string text = "connector watch trace: dropped " + std::to_string(count_) +
                       " notice(s) outside the watched roots (last: " + last_.string() + ")";
    count_ = 0;
    last_.clear();
    return text;
  }
  std::mutex mutex_;
  uint64_t count_ = 0;
  fs::path last_;
};

}  // namespace

WatchHandlers make_watch_handlers(WatchSender sender, fs::path registry_path, std::shared_ptr<WatchSet> watch_set,
                                  std::shared_ptr<WatchLog> log) {
  WatchHandlers handlers;
  auto dropped = std::make_shared<DroppedNotices>();
  handlers.on_event = [sender, registry_path, watch_set, log, dropped](const ingest::WatchEvent& event) {
    const bool relevant = ingest::is_relevant_watch_event(event, registry_path, *watch_set);
    // Without tracing, dropped notices are not even counted.
    if (log->tracing()) {
      if (!relevant) {
        if (std::optional<std::string> count = dropped->drop(event)) log->trace(*count);
      } else {
        if (std::optional<std::string> count = dropped->take()) log->trace(*count);
        log->trace(ingest::watch_event_trace_line(event, relevant));
      }
    }
    if (!relevant) return;
    (void)sender.send(WatchMessage::changed(ingest::relevant_event_paths(event, registry_path, *watch_set)));
  };
  handlers.on_error = [sender, log, dropped](const std::string& error) {
    if (log->tracing()) {
      if (std::optional<std::string> count = dropped->take()) log->trace(*count);
      log->trace("connector watch trace: notify error error=" + error);
    }
    (void)sender.send(WatchMessage::failed(error));
  };
  return handlers;
}

std::function<bool(std::string_view)> walked_folder_rule(std::shared_ptr<WatchSet> watch_set) {
  return [watch_set](std::string_view name) {
    // The names are read under the lock at each call, so a set published by a later pass applies
    // without rebuilding the rule.
    std::shared_lock lock(watch_set->mutex);
    return !ingest::is_skipped_dir_name(name, watch_set->include_names);
  };
}

ConnectorWatch::~ConnectorWatch() {
  // Destroying a joinable std::thread terminates the process, so a thread that was never stopped
  // is detached.
  if (thread_.joinable()) thread_.detach();
}

void ConnectorWatch::stop(std::chrono::milliseconds bound) {
  // The flag reaches a pass under way, while closing the channel wakes a loop that is waiting; the
  // flag goes first so that it is already set when the loop wakes.
  stop_->store(true);
  if (wake_) wake_->close();
  if (!thread_.joinable()) return;
  // std::thread has no timed join, so the wait is on the future.
  if (done_.valid() && done_.wait_for(bound) == std::future_status::ready) {
    thread_.join();
  } else {
    thread_.detach();
  }
}

std::unique_ptr<ConnectorWatch> start_connector_watch(WatchStartOptions options) {
  const bool diagnostics = daemon::diagnostics_enabled();
  std::unique_ptr<ConnectorWatch> watch(new ConnectorWatch());
  if (base::env_bytes_now("TAVELQUORN_DISABLE_CONNECTOR_WATCH")) {
    daemon::log_line("connector watching disabled via TAVELQUORN_DISABLE_CONNECTOR_WATCH");
    // The caller still gets an object with its generations, but running() is false and stop has no
    // thread to wait for.
    return watch;
  }
  const fs::path registry_path = options.store_dir / "connectors.json";
  auto watch_set = std::make_shared<WatchSet>();
  auto log = std::make_shared<WatchLog>(diagnostics);
  auto [sender, receiver] = make_watch_channel();
  FileWatcherOptions watcher_options;
  watcher_options.poll_interval = kPollInterval;
  watcher_options.enter_folder = walked_folder_rule(watch_set);
  watcher_options.add_watch = options.add_watch;

  std::unique_ptr<FileWatcher> file_watcher;
  // Not asking for notifications produces an error value, so it takes the same path as a failed
  // native watcher: polling, with one watch error counted.
  auto native = options.native ? make_native_watcher(make_watch_handlers(sender, registry_path, watch_set, log),
                                                     watcher_options)
                               : Result<std::unique_ptr<FileWatcher>, std::string>(
                                     make_err(std::string("change notifications were not asked for")));
  if (native.ok()) {
    file_watcher = std::move(native).value();
    options.health->update([](WatcherHealth& health) { health.mode = "native"; });
  } else {
    log->line("filesystem watcher unavailable (" + native.error() + "); falling back to polling every 30s");
    options.health->update([](WatcherHealth& health) { health.watch_errors += 1; });
    auto polling = make_polling_watcher(make_watch_handlers(sender, registry_path, watch_set, log), watcher_options);
    if (!polling.ok()) {
      options.health->update([](WatcherHealth& health) { health.mode = "off"; });
      log->line("failed to create any filesystem watcher, connector auto-sync is off: " + polling.error());
      return watch;
    }
    file_watcher = std::move(polling).value();
    options.health->update([](WatcherHealth& health) { health.mode = "polling"; });
  }
  watch->wake_ = sender;
  // The raw pointer must be read before the unique_ptr is moved into the thread, after which get()
  // would return null. The future below is likewise taken before its promise moves.
  watch->file_watcher_ = file_watcher.get();

  std::promise<void> finished;
  watch->done_ = finished.get_future();
  LoopSettings settings;
  settings.full_walk_only = full_walk_only_from_env();
  // Everything is captured by value or moved in, so a detached thread needs nothing from options
  // or the ConnectorWatch object. The lambda is mutable because it moves the receiver out and
  // resets the file watcher.
  watch->thread_ = std::thread(
      [receiver = std::move(receiver), file_watcher = std::move(file_watcher), store = options.store,
       store_dir = options.store_dir, status = options.status, embed_chunks = options.embed_chunks,
       private_check = options.private_check, watch_set, log,
       generations = watch->generations_, stop = watch->stop_, health = options.health, settings,
       finished = std::move(finished)]() mutable {
        if (std::optional<std::string> failed = daemon::try_lower_thread_priority())
          log->line("watcher: could not lower thread priority: " + *failed);
        // The inner lambda limits how long the store's read guard is held: the pacing and the
        // embedder handle are taken under it, and it is released before the loop starts.
        const engine::SharedEmbedder embedder = [&] {
          engine::StoreReadGuard held = store->blocking_lock();
          settings.pacing = held->environment().settings.reindex_pacing;
          return held->embedder_handle();
        }();
        ChannelInbox inbox(std::move(receiver));
        WatchedRoots watched;
        PassInputs pass{*store,        store_dir, file_watcher.get(), watched,      *watch_set, *generations, *log,
                        embedder,      embed_chunks, *status,        stop.get(), private_check};
        // The runner refers to pass, which refers to watched, so both must stay alive until
        // watch_loop returns.
        LoopInputs loop{inbox, [&](const WatchScope& scope, PassBudget& budget) { return watch_pass(pass, scope, budget); },
                        *log, *watch_set, file_watcher.get(), store_dir, health};
        watch_loop(loop, settings);
        // The file watcher is destroyed before the promise is fulfilled, so a stop that sees the
        // future ready knows it is gone and has only a short join left.
        file_watcher.reset();
        finished.set_value();
      });
  return watch;
}

}  // namespace tq::watcher
