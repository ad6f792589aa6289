/*
 * Keeps a store's sync bookkeeping in one JournalSyncState that the methods and free functions
 * share. Opening takes the marker first, then reads the journal, the meta and the scope, and
 * whatever was lost on the way sets needs_reseed. A change then gets a stamp and a number, goes to
 * the journal file, and leaves its time in the meta, which becomes dirty. save_sync_meta writes a
 * dirty meta, and closing saves before it gives up the marker. Callers must serialise all of this,
 * since the steps read and write the same fields.
 */
#include "sync/sync_state.h"

#include <algorithm>
#include <limits>

#include "base/log.h"
#include "sync/journal_file.h"
#include "sync/sync_files.h"

namespace tq::sync {
namespace fs = std::filesystem;

namespace {

constexpr const char* kOpenMarker = "sync_journal.open";
constexpr const char* kDefaultPartition = "00000000000000000000000000";
// The hash of the position before a stream's first entry: 32 zero bytes.
constexpr const char* kZeroHash = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";

constexpr const char* kMetaFile = "sync_meta.json";
constexpr const char* kScopeFile = "sync_scope.json";

// Two kinds of nothing come back: with *readable false the file could not be read, with *readable
// true it was read but did not parse. new_sync_state treats the two differently.
std::optional<state::SyncScope> read_scope_file(const fs::path& dir, store::FileSystem& files, bool* readable) {
  auto bytes = read_sync_file(dir / kScopeFile, files);
  *readable = bytes.ok();
  if (!bytes.ok()) return std::nullopt;
  auto scope = state::read_sync_scope_json(*bytes);
  if (!scope.ok()) return std::nullopt;
  return std::move(scope).value();
}

// The scope sets of a meta rebuilt from a scope file: every shared
// partition starts over unacknowledged, without a cursor, not seeded.
void take_scope(state::SyncMeta& meta, const state::SyncScope& scope) {
  meta.local_only = scope.local_only;
  meta.unshared = scope.unshared;
  // Entries are rebuilt from nothing, so no acknowledged number or cursor of an earlier meta
  // survives beside the new scope.
  meta.shared.clear();
  for (const auto& [partition, entry] : scope.shared) {
    state::SharedMeta shared;
    shared.org_id = entry.first;
    shared.read_only = entry.second;
    meta.shared[partition] = shared;
  }
}

// A time a line carried raises the key's recorded time: an append does not
// save it, so after a crash only the journal still knows it.
void fold_line_times(JournalSyncState& state, const std::vector<JournalLine>& lines) {
  for (const JournalLine& line : lines) {
    const auto& times = line.k == records::JournalKind::kMemory ? state.meta.key_t : state.meta.partition_t;
    const auto recorded = times.find(line.id);
    // Only a missing or smaller time is replaced, so the order of the lines does not matter: with
    // 500 recorded, a line at 700 raises it to 700 and a line at 400 changes nothing.
    if (recorded == times.end() || recorded->second < line.t) record_key_time(state, line.k, line.id, line.t);
  }
}

// Marks the state open in this process; a marker found already there is
// what an earlier process that never closed the state left.
EngineResult<bool> take_open_marker(JournalSyncState& state) {
  const fs::path marker = state.dir / kOpenMarker;
  auto found = sync_file_exists(marker, state.files);
  const bool left_over = found.ok() && *found;
  // A marker left over is kept as it is and serves this process too.
  if (!left_over) TQ_TRY(create_empty_sync_file(marker, state.files));
  return left_over;
}

}  // namespace

EngineResult<SyncMetaFile> load_sync_meta_file(const fs::path& store_dir, uint64_t now_unix_ms,
                                               store::FileSystem& files) {
  const fs::path path = store_dir / kMetaFile;
  SyncMetaFile file;
  auto bytes = read_sync_file(path, files);
  if (!bytes.ok()) {
    file.outcome = SyncMetaFile::Outcome::kMissing;
    file.message = "tavelquorn: sync_meta.json is missing; starting sync state over";
    return file;
  }
  auto meta = state::read_sync_meta_json(*bytes);
  if (meta.ok()) {
    file.outcome = SyncMetaFile::Outcome::kLoaded;
    file.meta = std::move(meta).value();
    return file;
  }
  // The rename comes before the outcome is set: if it fails, the error goes out and the caller
  // gets no fresh meta that a later save could write over the damaged file.
  TQ_ASSIGN_OR_RETURN(file.moved_to, set_aside_sync_file(path, now_unix_ms, files));
  file.outcome = SyncMetaFile::Outcome::kDamaged;
  file.message = "tavelquorn: sync_meta.json is damaged (" + meta.error().to_string() + "); moved it to " +
                 file.moved_to.string() + " and starting sync state over";
  return file;
}

JournalSyncState::JournalSyncState(fs::path store_dir, store::FileSystem& file_system, WallClock wall_clock)
    : dir(std::move(store_dir)), files(file_system), clock(std::move(wall_clock)) {}

JournalSyncState::~JournalSyncState() {
  // open_sync_state raises this flag as its last step and close_sync_state lowers it, so a
  // half-loaded or already closed state is left alone. After a failed load the marker stays, and
  // the next open reseeds.
  if (!owns_open_marker) return;
  if (auto closed = close_sync_state(*this); !closed.ok())
    base::log_untagged("tavelquorn: saving the sync state at close failed ({})", closed.error().to_string());
}

void JournalSyncState::append_journal(engine::JournalKind kind, const ObjectKey& id) {
  if (stamp_from_recorded_times) {
    append_reseed_journal(*this, kind, id);
  } else {
    append_sync_journal(*this, kind, id);
  }
}

EngineStatus JournalSyncState::ensure_partition_writable(const ObjectKey& partition) {
  // A partition without an entry in meta.shared passes as writable; only an entry marked read_only
  // refuses.
  auto found = meta.shared.find(partition.to_string());
  if (found != meta.shared.end() && found->second.read_only)
    return make_err(EngineError::config(
        "this partition is shared with you read-only, so memories can't be added or forgotten in it on this "
        "computer"));
  return {};
}

EngineStatus JournalSyncState::mark_partitions_local_only_once(const std::vector<ObjectKey>& live_partitions) {
  // keep_local_once is raised at load or creation, when the live partitions are not at hand; this
  // call supplies them and lowers the flag, so later calls change nothing.
  if (!keep_local_once) return {};
  // The default partition goes in even when live_partitions does not list it.
  meta.local_only.insert(kDefaultPartition);
  for (const ObjectKey& partition : live_partitions) meta.local_only.insert(partition.to_string());
  keep_local_once = false;
  dirty = true;
  return save_sync_meta(*this);
}

EngineResult<bool> JournalSyncState::rewind_sync_cursor() {
  // Nothing to rewind without a cursor, at the start of the log, or while the history's first hash
  // is unknown. A second call right after a rewind ends here too, so loss_rewinds counts a rewind
  // once.
  if (!meta.cursor || meta.cursor->seq == 0 || meta.cursor->first_hash.empty()) return false;
  state::SyncCursorMeta& cursor = *meta.cursor;
  cursor.seq = 0;
  cursor.hash = kZeroHash;
  // Has to read roster_seq before it is cleared below. With a minimum of 3 and roster_seq 7 the
  // minimum becomes 7, and SyncPosition::classify_history then judges an entry 1 naming 6 as
  // older. first_hash is kept, so the position still knows its history.
  cursor.min_first_roster = std::max(cursor.min_first_roster, cursor.roster_seq);
  cursor.roster_seq = 0;
  meta.loss_rewinds += 1;
  dirty = true;
  TQ_TRY(save_sync_meta(*this));
  return true;
}

std::optional<state::SyncCursorMeta> JournalSyncState::sync_cursor_copy() const { return meta.cursor; }

EngineResult<std::unique_ptr<JournalSyncState>> open_sync_state(const fs::path& store_dir, store::FileSystem& files,
                                                                WallClock clock) {
  auto journal_there = sync_file_exists(journal_path(store_dir), files);
  // The result is ok but holds a null pointer, so a caller has to test the pointer as well as the
  // status.
  if (!journal_there.ok() || !*journal_there) return std::unique_ptr<JournalSyncState>();

  auto state = std::make_unique<JournalSyncState>(store_dir, files, std::move(clock));
  JournalSyncState& s = *state;

  // Taken before the journal and meta are touched, so that a stop anywhere in the load leaves the
  // marker for the next open to find.
  TQ_ASSIGN_OR_RETURN(bool unclean, take_open_marker(s));
  if (unclean) {
    base::log_untagged(
        "tavelquorn: the last run of this store did not close its sync journal cleanly or still owed a reseed; sync "
        "will reseed before its next upload");
    s.needs_reseed = true;
  }

  TQ_ASSIGN_OR_RETURN(OpenedJournal journal, open_sync_journal(store_dir, s.clock(), files));
  if (journal.cut_tail) {
    base::log_untagged(
        "tavelquorn: sync_journal.jsonl ended in a line cut short; dropped it, and sync will reseed before its "
        "next upload");
    s.needs_reseed = true;
  }
  if (!journal.set_aside.empty()) {
    base::log_untagged(
        "tavelquorn: sync_journal.jsonl is not UTF-8 text; moved it to {}, started an empty journal, and sync "
        "will reseed before its next upload",
        journal.set_aside.string());
    s.needs_reseed = true;
  }
  // New lines must be numbered and stamped above those in the file: lines with s 4 and 5 give
  // next_seq 6.
  for (const JournalLine& line : journal.lines) {
    s.next_seq = std::max(s.next_seq, line.s + 1);
    s.last_t = std::max(s.last_t, line.t);
  }

  TQ_ASSIGN_OR_RETURN(SyncMetaFile meta_file, load_sync_meta_file(store_dir, s.clock(), files));
  if (meta_file.outcome == SyncMetaFile::Outcome::kLoaded) {
    s.meta = std::move(meta_file.meta);
    bool readable = false;
    // Kept for save_sync_meta to compare with. If the file gave no scope, last_scope stays empty
    // and the next save of a dirty state writes the file again.
    s.last_scope = read_scope_file(store_dir, files, &readable);
  } else {
    base::log_untagged("{}", meta_file.message);
    s.dirty = true;
    s.needs_reseed = true;
    bool readable = false;
    auto scope = read_scope_file(store_dir, files, &readable);
    // A scope marked unknown does not say what was kept local, so it counts as no scope at all.
    if (scope && !scope->unknown) {
      take_scope(s.meta, *scope);
      s.last_scope = scope;
    } else {
      base::log_untagged(
          "tavelquorn: sync_scope.json is missing or damaged too; keeping every partition on this computer "
          "until you choose which ones sync");
      // The list of partitions is not known here; mark_partitions_local_only_once fills it in
      // later.
      s.keep_local_once = true;
    }
  }

  // Must follow the loading of s.meta, which would otherwise replace the folded times, and precede
  // the move of journal.lines.
  fold_line_times(s, journal.lines);
  s.lines = std::move(journal.lines);
  // After a compaction the journal no longer holds the times already
  // uploaded; the recorded times, saved with every acknowledgement, do.
  for (const auto* times : {&s.meta.key_t, &s.meta.partition_t})
    for (const auto& [id, t] : *times) s.last_t = std::max(s.last_t, t);

  // The journal may have been emptied of acknowledged lines, so its own numbers are not enough.
  // With personal_acked 40, one shared partition at 52 and no lines, next_seq becomes 53; starting
  // again at 1 would give new lines numbers that already count as acknowledged.
  uint64_t acked = s.meta.personal_acked;
  for (const auto& [partition, shared] : s.meta.shared) acked = std::max(acked, shared.acked);
  s.next_seq = std::max(s.next_seq, acked + 1);
  // Runs once for a meta, as the flag is saved with it. If nothing was acknowledged yet, setting
  // the flag is enough and no reseed is owed.
  if (!s.meta.seq_repaired) {
    s.meta.seq_repaired = true;
    s.dirty = true;
    if (acked != 0) s.needs_reseed = true;
  }

  // A meta rebuilt from the scope file is written at once, so the scope
  // is not lost a second time.
  if (meta_file.outcome != SyncMetaFile::Outcome::kLoaded && s.last_scope) TQ_TRY(save_sync_meta(s));
  // Set last, so that a return on error above leaves the destructor nothing to save or remove.
  s.owns_open_marker = true;
  return state;
}

EngineResult<std::unique_ptr<JournalSyncState>> new_sync_state(const fs::path& store_dir, store::FileSystem& files,
                                                               WallClock clock) {
  // The journal is emptied before a state exists, so next_seq can start at its default of 1
  // without meeting old lines.
  TQ_TRY(rewrite_sync_journal(store_dir, {}, files));

  auto state = std::make_unique<JournalSyncState>(store_dir, files, std::move(clock));
  JournalSyncState& s = *state;
  TQ_ASSIGN_OR_RETURN(bool unclean, take_open_marker(s));
  (void)unclean;  // a journal emptied here owes nothing to an earlier run
  s.owns_open_marker = true;
  s.meta.seq_repaired = true;
  // Nothing is saved here; the flag makes the first save, or the close, write the meta file.
  s.dirty = true;

  bool readable = false;
  auto scope = read_scope_file(store_dir, files, &readable);
  // Three cases: a usable scope is taken over; a file that was read but did not parse or is marked
  // unknown keeps every partition local; with no readable file the meta keeps its defaults and
  // keep_local_once stays down.
  if (scope && !scope->unknown) {
    take_scope(s.meta, *scope);
    s.last_scope = scope;
  } else if (readable) {
    base::log_untagged(
        "tavelquorn: sync_scope.json does not say which partitions are local-only (a store restored from an older "
        "backup); keeping every partition on this computer until you choose which ones sync");
    s.keep_local_once = true;
  }
  return state;
}

EngineStatus save_sync_meta(JournalSyncState& s) {
  if (!s.dirty) return {};
  // The text is built again only after record_key_time dropped it, which spares a large key map
  // being written out on each save.
  if (!s.key_t_text) s.key_t_text = state::write_sync_time_map(s.meta.key_t);
  TQ_TRY(replace_sync_file(s.dir, kMetaFile, state::write_sync_meta_json_with_times(s.meta, *s.key_t_text), s.files));
  // Cleared only once the meta is replaced, so a failed write leaves the state dirty for another
  // try.
  s.dirty = false;
  state::SyncScope scope = state::SyncScope::from_meta(s.meta);
  if (s.last_scope == scope) return {};
  TQ_TRY(replace_sync_file(s.dir, kScopeFile, state::write_sync_scope_json(scope), s.files));
  // Moves on only after the scope file is written; after a failure the old value still differs,
  // and the next save of a dirty state writes the scope again.
  s.last_scope = std::move(scope);
  return {};
}

EngineStatus close_sync_state(JournalSyncState& s) {
  // Makes a second close, or the destructor after a close, do nothing.
  if (!s.owns_open_marker) return {};
  // Saving comes before the marker is removed, so a stop in between is still seen as unclean by
  // the next open.
  EngineStatus saved = save_sync_meta(s);
  s.owns_open_marker = false;
  s.closed = true;
  // A reseed still owed lives only in memory; the marker carries it over to
  // the next open.
  if (s.needs_reseed) return saved;
  (void)s.files.remove_file(s.dir / kOpenMarker);
  return saved;
}

namespace {

void append_stamped_line(JournalSyncState& s, engine::JournalKind kind, const ObjectKey& id, uint64_t t) {
  // The first line after a close takes the marker back. If that fails the line is journaled all
  // the same, and closed stays set so that the next line tries again.
  if (s.closed) {
    if (auto taken = take_open_marker(s); taken.ok()) {
      s.owns_open_marker = true;
      s.closed = false;
    } else {
      base::log_untagged("tavelquorn: marking the sync journal open failed ({})", taken.error().to_string());
    }
  }
  // A reseed's stamp can lie far below last_t, and the maximum keeps it from pulling later fresh
  // stamps down.
  s.last_t = std::max(s.last_t, t);
  JournalLine line;
  // The number is used up only if the append succeeds: from 8, success moves next_seq to 9, while
  // after a failure the next line is numbered 8 again.
  line.s = s.next_seq;
  line.k = kind == engine::JournalKind::Memory ? records::JournalKind::kMemory : records::JournalKind::kPartition;
  line.id = id.to_string();
  line.t = t;
  auto appended = append_journal_line(journal_path(s.dir), line, s.files);
  if (!appended.ok()) {
    base::log_untagged("tavelquorn: sync journal append failed ({}); sync will reseed before its next upload",
                       appended.error().to_string());
    s.needs_reseed = true;
    // A lost line owes the whole reseed, not only the first seeding.
    s.seed_after_pull = false;
  } else {
    s.next_seq = line.s + 1;
    // Added only after the append succeeded, so that the list in memory holds no line the file
    // lacks.
    s.lines.push_back(line);
  }
  // The change is committed either way: the reseed that stands in for a
  // lost line sends it with this time, above the copies other computers
  // hold of the state before it.
  const auto& times = line.k == records::JournalKind::kMemory ? s.meta.key_t : s.meta.partition_t;
  const auto recorded = times.find(line.id);
  // The time only goes up: with 900 recorded, a stamp of 880 leaves 900 in place.
  record_key_time(s, line.k, line.id, recorded == times.end() ? t : std::max(recorded->second, t));
}

}  // namespace

void append_sync_journal(JournalSyncState& s, engine::JournalKind kind, const ObjectKey& id) {
  // last_t goes into the stamp, which is why open_sync_state raises it from both the lines and the
  // recorded times.
  append_stamped_line(s, kind, id, next_stamp(s.clock(), s.last_t, s.meta.hlc_floor));
}

void append_reseed_journal(JournalSyncState& s, engine::JournalKind kind, const ObjectKey& id) {
  const auto& times = kind == engine::JournalKind::Memory ? s.meta.key_t : s.meta.partition_t;
  const auto recorded = times.find(id.to_string());
  // A recorded time of 0 counts as none and gets a fresh stamp.
  if (recorded == times.end() || recorded->second == 0) {
    append_sync_journal(s, kind, id);
    return;
  }
  // A time of 1000 gives a line at 1001, and 1001 is then recorded, so another reseed of the same
  // key would stamp 1002.
  append_stamped_line(s, kind, id, reseed_stamp(recorded->second));
}

uint64_t reseed_stamp(uint64_t recorded) {
  // Adding 1 to the largest value would wrap to 0, which append_reseed_journal reads as no
  // recorded time.
  return recorded == std::numeric_limits<uint64_t>::max() ? recorded : recorded + 1;
}

void record_key_time(JournalSyncState& s, records::JournalKind kind, const std::string& id, uint64_t t) {
  if (kind == records::JournalKind::kMemory) {
    s.meta.key_t[id] = t;
    // The saved text no longer matches the map. Changing key_t without this reset would make
    // save_sync_meta write the old times.
    s.key_t_text.reset();
  } else {
    s.meta.partition_t[id] = t;
  }
  s.dirty = true;
}

engine::SyncStateOpener sync_state_opener(WallClock clock) {
  // The opener may run more than once, so it keeps its clock and passes a copy to each open.
  return [clock = std::move(clock)](const fs::path& dir,
                                    store::FileSystem& files) -> EngineResult<std::unique_ptr<engine::SyncState>> {
    TQ_ASSIGN_OR_RETURN(auto state, open_sync_state(dir, files, clock));
    // A null state, meaning sync is off, passes through as a null base pointer inside an ok
    // result.
    return std::unique_ptr<engine::SyncState>(std::move(state));
  };
}

}  // namespace tq::sync
