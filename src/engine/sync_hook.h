// The store's link to sync: after every change is committed and indexed,
// the operation that made it asks the store to journal it (a memory key or a
// partition id), and before a change in a partition it asks whether the
// partition may be written on this computer. The sync side supplies the
// SyncState behind these calls and the opener that finds it in a store
// folder; without one (the default, and any folder without a sync journal)
// sync is off and every call here does nothing.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "base/object_key.h"
#include "base/engine_error.h"
#include "state/sync_meta.h"
#include "store/file_system.h"

namespace tq::engine {

// What a journal line names.
enum class JournalKind : char {
  Memory = 'o',
  Partition = 'p',
};

// The open sync state of one store. The store calls it under its own sync
// state mutex, one call at a time.
class SyncState {
 public:
  virtual ~SyncState() = default;

  // Appends one journal line for the id. A failure is reported by the sync
  // side and never fails the change that was already committed.
  virtual void append_journal(JournalKind kind, const ObjectKey& id) = 0;
  // Refuses (Config) a partition shared with this computer read-only.
  virtual EngineStatus ensure_partition_writable(const ObjectKey& partition) = 0;
  // When the scope had to start over: keeps the default partition and the
  // given live partitions local, clears the mark and saves.
  virtual EngineStatus mark_partitions_local_only_once(const std::vector<ObjectKey>& live_partitions) = 0;
  // After recovery discarded committed records: rewinds the personal cursor
  // when it can; true when a replay is now scheduled.
  virtual EngineResult<bool> rewind_sync_cursor() = 0;
  virtual std::optional<state::SyncCursorMeta> sync_cursor_copy() const = 0;
};

// Finds and loads a store folder's sync state through the file system the
// store was opened with; none means sync is off.
using SyncStateOpener = std::function<EngineResult<std::unique_ptr<SyncState>>(const std::filesystem::path& store_dir,
                                                                               store::FileSystem& files)>;

// The journal file whose presence turns sync on for a store folder.
inline constexpr const char* kSyncJournalFileName = "sync_journal.jsonl";

// The opener used when the caller gives none: sync stays off.
SyncStateOpener sync_off_opener();

}  // namespace tq::engine
