// Starting and stopping the connector watcher: the switch that turns it
// off, the choice between change notifications and polling (with the
// health record's mode and error count set to match), the event handler
// that turns the file watcher's notices into messages for the loop, and the
// watcher thread, which runs at background priority, takes a copy of the
// store's embedder and runs the watch loop.
//
// The generation counters exist whatever happens, so administrative
// forgets can always invalidate a pass.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>

#include "engine/shared_store.h"
#include "watcher/file_watcher.h"
#include "watcher/watch_channel.h"
#include "watcher/watch_loop.h"
#include "watcher/watcher_health.h"
#include "watcher/watcher_objects.h"

namespace tq::watcher {

// Turns the file watcher's notices into messages: relevant changes as their
// routed paths (none: walk everything), errors as they are. With tracing,
// every relevant notice and every error gets a trace line; dropped notices
// are only counted, in a line before the next traced one (or per thousand).
WatchHandlers make_watch_handlers(WatchSender sender, fs::path registry_path, std::shared_ptr<WatchSet> watch_set,
                                  std::shared_ptr<WatchLog> log);

// The folders the file watcher enters: those the connector walk would enter
// (hidden ones and skipped build and cache folders left out, unless some
// connector re-included the name).
std::function<bool(std::string_view)> walked_folder_rule(std::shared_ptr<WatchSet> watch_set);

struct WatchStartOptions {
  std::shared_ptr<engine::SharedStore> store;
  fs::path store_dir;
  std::shared_ptr<ConnectorStatusTable> status;
  // The model runtime's splitting and embedding of pieces.
  engine::SourceChunkEmbedding embed_chunks;
  // Tests: the platform's add-watch call, and whether to try notifications.
  platform::FolderNotifier::AddWatchCall add_watch;
  bool native = true;
  // The health record the watcher keeps current; the daemon reads it.
  std::shared_ptr<WatcherHealthRecord> health = std::make_shared<WatcherHealthRecord>();
  // What the walks judge files named like secrets' with (PassInputs).
  sources::PrivateFileCheck private_check;
};

// The running watcher (or, when it is off, just the generations).
class ConnectorWatch {
 public:
  ~ConnectorWatch();
  std::shared_ptr<ConnectorGenerations> generations() const { return generations_; }
  bool running() const { return done_.valid(); }
  // Asks the thread to end after the file it is on and waits up to `bound`
  // for it; a thread still busy then is left to end with the process.
  void stop(std::chrono::milliseconds bound);
  // Tests: the file watcher the thread owns (none when no thread runs);
  // valid until stop.
  FileWatcher* file_watcher_for_testing() const { return file_watcher_; }

 private:
  friend std::unique_ptr<ConnectorWatch> start_connector_watch(WatchStartOptions options);
  std::shared_ptr<ConnectorGenerations> generations_ = std::make_shared<ConnectorGenerations>();
  std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
  std::optional<WatchSender> wake_;
  std::future<void> done_;
  std::thread thread_;
  FileWatcher* file_watcher_ = nullptr;
};

// Never fails.
std::unique_ptr<ConnectorWatch> start_connector_watch(WatchStartOptions options);

}  // namespace tq::watcher
