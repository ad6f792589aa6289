// The sync state of one open store: the persisted meta ("sync_meta.json"),
// the scope copy ("sync_scope.json"), the journal's next sequence number and
// last stamped time, and the flags that send sync back to a full reseed.
// Owns those two files and the marker "sync_journal.open", all on the file
// system the store was opened with, the marker present while a
// process has the state open and kept at close while a reseed is still
// owed, which tells the next open to reseed: the last run ended without
// closing the state (a change committed just before a crash may have no
// journal line) or never did the reseed it owed. Everything here runs under the store's sync lock: none
// of it takes a lock of its own, so the store's journal_op may call in while
// holding that lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/engine_error.h"
#include "base/object_key.h"
#include "engine/sync_hook.h"
#include "state/sync_meta.h"
#include "store/file_system.h"
#include "sync/hybrid_clock.h"
#include "sync/journal_file.h"

namespace tq::sync {

class JournalSyncState final : public engine::SyncState {
 public:
  JournalSyncState(std::filesystem::path store_dir, store::FileSystem& files, WallClock clock);
  // A clean close: saves what is dirty and removes the open marker unless
  // a reseed is owed. A state whose load failed does neither.
  ~JournalSyncState() override;
  JournalSyncState(const JournalSyncState&) = delete;
  JournalSyncState& operator=(const JournalSyncState&) = delete;

  void append_journal(engine::JournalKind kind, const ObjectKey& id) override;
  EngineStatus ensure_partition_writable(const ObjectKey& partition) override;
  EngineStatus mark_partitions_local_only_once(const std::vector<ObjectKey>& live_partitions) override;
  EngineResult<bool> rewind_sync_cursor() override;
  std::optional<state::SyncCursorMeta> sync_cursor_copy() const override;

  std::filesystem::path dir;
  // The store's own; every file above goes through it.
  store::FileSystem& files;
  WallClock clock;
  state::SyncMeta meta;
  std::optional<state::SyncScope> last_scope;
  // The journal's lines as this process read, appended and rewrote them:
  // the uploads and acknowledgements of a long first sync take them from
  // here instead of reading the whole file again each time.
  std::vector<JournalLine> lines;
  // How many lines the file holds beyond `lines`: acknowledged ones, left
  // there until a rewrite.
  size_t acked_in_file = 0;
  uint64_t next_seq = 1;  // never below 1
  uint64_t last_t = 0;    // the largest time stamped so far, or recorded at load
  // The written text of meta.key_t as of the last save, while the map has
  // not changed since (pushes and acknowledgements change no time, and a
  // long upload saves the state after each round of them); every change to
  // key_t goes through record_key_time, which drops it.
  std::optional<std::string> key_t_text;
  bool dirty = false;
  bool needs_reseed = false;
  bool keep_local_once = false;
  bool owns_open_marker = false;
  // Set while a reseed journals the store again: its lines repeat what this
  // computer already had, so they carry the key's recorded time.
  bool stamp_from_recorded_times = false;
  // Set while the seeding of a state just turned on waits for the round's
  // pull (ensure_sync_seeded_after_pull); with it the reseed owed is that
  // first seeding. A failed append clears it. In memory only: after a
  // stop the owed reseed is a whole one.
  bool seed_after_pull = false;
  // Set by close_sync_state; the next journal line marks the state open
  // again.
  bool closed = false;
};

// "sync_meta.json" of a store folder, read whole.
struct SyncMetaFile {
  enum class Outcome {
    kLoaded,   // meta holds the file's record
    kMissing,  // the file could not be read; message says so
    kDamaged,  // the file did not parse and was moved to moved_to; message says so
  };
  Outcome outcome = Outcome::kMissing;
  state::SyncMeta meta;
  std::filesystem::path moved_to;
  // The line to report, without the line break: "tavelquorn: sync_meta.json
  // is missing; starting sync state over" or "tavelquorn: sync_meta.json is
  // damaged (<reader error>); moved it to <path> and starting sync state over".
  std::string message;
};
// A damaged file is renamed to "sync_meta.json.corrupt-<n>", n being the
// first number from now_unix_ms on that names no file yet, so that it is
// never overwritten. A failed rename is the error (the file stays where it
// was).
EngineResult<SyncMetaFile> load_sync_meta_file(const std::filesystem::path& store_dir, uint64_t now_unix_ms,
                                               store::FileSystem& files);

// Loads the state of a store folder; none when "sync_journal.jsonl" is not
// there (sync off). Mends the journal and recovers lost or damaged state
// files, each with one "tavelquorn: " line on standard error.
EngineResult<std::unique_ptr<JournalSyncState>> open_sync_state(const std::filesystem::path& store_dir,
                                                                store::FileSystem& files, WallClock clock);
// Turns sync on for a folder: an empty journal (an old one is emptied) and
// a fresh state that takes its partition scope from "sync_scope.json".
EngineResult<std::unique_ptr<JournalSyncState>> new_sync_state(const std::filesystem::path& store_dir,
                                                               store::FileSystem& files, WallClock clock);
// Writes "sync_meta.json" (and "sync_scope.json" when the scope changed)
// when the state is dirty.
EngineStatus save_sync_meta(JournalSyncState& state);
// A clean close for a process that ends without destroying its store: the
// same save and marker removal as the destructor's, the save's error
// returned. The state stays usable; a line journaled after the close takes
// the open marker again, so that a later failed append still owes a reseed
// to the next open.
EngineStatus close_sync_state(JournalSyncState& state);
// Stamps and appends one journal line. A failure is one line on standard
// error and a reseed before the next upload; the caller is never failed.
// Either way the key's recorded time becomes the stamp: the change is
// committed, and the reseed sends it with that time.
void append_sync_journal(JournalSyncState& state, engine::JournalKind kind, const ObjectKey& id);
// The line a reseed journals for a key: stamped just above the time
// recorded for the key's last change (reseed_stamp), so that a record this
// computer merely repeats never beats a newer change another computer made
// and has not uploaded yet, while a change committed here whose line was
// lost (a kill between the commit and its line) still beats the older copy
// the other computers hold at the recorded time; on equal times the tie
// rule would keep whichever state sorts greater, on each computer alike,
// and the change could be lost for good. A fresh stamp for a key without a
// recorded time. Otherwise as append_sync_journal.
void append_reseed_journal(JournalSyncState& state, engine::JournalKind kind, const ObjectKey& id);
// One millisecond above the recorded time, saturating.
uint64_t reseed_stamp(uint64_t recorded);

// Sets the recorded time of a memory key or partition id (replacing any
// earlier one) and marks the state dirty.
void record_key_time(JournalSyncState& state, records::JournalKind kind, const std::string& id, uint64_t t);

// The opener a store is given so that it finds its sync state on the
// store's file system.
engine::SyncStateOpener sync_state_opener(WallClock clock = system_wall_clock());

}  // namespace tq::sync
