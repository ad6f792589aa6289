// What a watch pass is handed and what it hands back: the shared objects it
// works with (none of which it owns), and its report, from which the loop
// paces itself, keeps the health record and writes its trace line.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "engine/shared_store.h"
#include "engine/sources/source_types.h"
#include "ingest/watch_bookkeeping.h"
#include "sources/source_records.h"
#include "watcher/file_watcher.h"
#include "watcher/watcher_objects.h"

namespace tq::watcher {

struct PassInputs {
  engine::SharedStore& store;
  fs::path store_dir;
  // None: roots are synced but not registered for notifications.
  FileWatcher* file_watcher = nullptr;
  WatchedRoots& watched;
  WatchSet& watch_set;
  ConnectorGenerations& generations;
  WatchLog& log;
  engine::SharedEmbedder embedder;
  // The model runtime's splitting and embedding of pieces; none embeds
  // each piece whole.
  engine::SourceChunkEmbedding embed_chunks;
  ConnectorStatusTable& status;
  // Set when the watcher is being stopped: the pass ends before its next file.
  const std::atomic<bool>* stop = nullptr;
  // What the walks judge files named like secrets' with; none: such files
  // are left out by their names.
  sources::PrivateFileCheck private_check;
};

// One connector's row; a skipped one has a reason and zero counts.
using ConnectorPassOutcome = ingest::ConnectorPassSummary;

struct WatchPassReport {
  std::vector<ConnectorPassOutcome> rows;
  std::string scope;
  std::vector<std::string> unwatched;
  std::chrono::nanoseconds watch_rebuild{0};
  uint64_t reindex_backlog = 0;
  bool registry_loaded = false;
  bool registry_changed = false;
  bool budget_exhausted = false;
};

}  // namespace tq::watcher
