// Store: the in-memory owner of one open store folder, and every engine
// operation is one of its methods. It holds the write log, the key index,
// the vector sidecar, the full-text index, the derived indexes (filter index,
// group index, key sets, ordered keys), the damage lists of the open, the
// settings read at open, the store lock and the poison of a failed write.
//
// A Store is built only by Store::open (from open_store, or a reopen after a
// write failure) and is never shared without the SharedStore around it:
// everything that changes it runs with exclusive access, and readers holding
// shared access touch only what sits behind the Store's own inner mutexes
// (access tracker, source catalogues, sync state). Dropping it closes the
// write log, releases the store lock and forgets the folder's cached segment
// handles.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/object_key.h"
#include "engine/embedder_handle.h"
#include "engine/filter_entry.h"
#include "engine/open_index_build.h"
#include "engine/partition_names.h"
#include "engine/record_sections.h"
#include "engine/sync_hook.h"
#include "fts/fts_index.h"
#include "ranking/memory_object.h"
#include "ranking/ranking_settings.h"
#include "store/access_tracker.h"
#include "store/dictionary.h"
#include "store/key_index.h"
#include "store/recovery.h"
#include "store/storage_report.h"
#include "store/store_lock.h"
#include "store/write_log.h"
#include "vector/codebook.h"
#include "vector/sidecar.h"

namespace tq::engine {

namespace fs = std::filesystem;
using KeySet = std::unordered_set<ObjectKey, store::KeyHash>;
// One memory as the store reads it, shared with ranking and reasoning.
using MemoryObject = ranking::MemoryObject;
using MemoryEdge = ranking::MemoryEdge;

// The last storage report with the time it was made (Unix milliseconds),
// reused while it is young, and the latest forgotten-record detail.
struct StorageReportCache {
  std::optional<std::pair<store::StorageReport, uint64_t>> latest;
  std::optional<store::TombstoneDetail> tombstone_detail;
  bool tombstone_detail_stale = false;
};

// Recall's settings: read from the environment at open, then fixed.
struct RecallSettings {
  bool date_slot = true;
  bool rerank_filtered = true;
  uint64_t selective_recall_max_keys = 5000;
  float vector_weight = 1.0f;
  float fts_weight = 1.0f;
  float third_weight = 0.0f;
  // The ranking pass's settings, user, direct and injection weights
  // included; the daemon's start-up raises them when it installs a reranker
  // and a learned ranker.
  ranking::RankingSettings ranking;
};

// The source of new keys: the last key made (kept increasing) and, in the
// benchmarks' deterministic mode, a random source seeded with a fixed number.
struct KeyGenerator {
  ObjectKey last;
  std::optional<std::mt19937_64> seeded;
};

// The upkeep part of a source catalogue: once it is built, keys written
// later are queued here for its next use to fold in.
struct SourceCatalogue {
  bool built = false;
  std::vector<ObjectKey> written_since_build;
};

// The in-memory indexes derived from the records, rebuilt at every open.
struct DerivedIndexes {
  // Absent until the open built it; operations that need it check.
  std::optional<FilterIndex> filter_index;
  store::GroupIndex group_index;
  KeySet role_user_keys;          // tagged exactly "role:user"
  KeySet provenance_keys;         // connector pieces
  KeySet injection_flagged_keys;  // header flag 0x80
  std::set<ObjectKey> ordered_keys;
};

// The fields of a just-written memory that the derived indexes hold.
struct IndexedFields {
  std::vector<std::string> tags;
  std::optional<ChunkProvenance> provenance;
  std::optional<std::string> branch;
  std::optional<std::string> object_type;
  ObjectKey partition_id;
  bool pending = false;
  std::vector<ObjectKey> supersedes_targets;
  std::optional<MemoryGroupRef> memory_group;
};
IndexedFields indexed_fields_of(const store::DataBody& body);

// What an open takes from outside the store: how to find the sync state, and
// the file system the write log goes through (the real one unless a test
// puts a fault-injecting one in its place).
struct StoreHooks {
  SyncStateOpener open_sync_state;  // empty: sync off
  store::FileSystem* file_system = nullptr;
};

// The outcome of reopening a store that a write failure poisoned.
struct ReopenOutcome {
  enum class Kind : uint8_t { NotPoisoned, CompactionRunning, GaveUp, Reopened, StillRefusesWrites };
  Kind kind = Kind::NotPoisoned;
  std::string write_error;  // StillRefusesWrites: what the probe met
  bool operator==(const ReopenOutcome&) const = default;
};

inline constexpr uint32_t kMaxReopenAttempts = 3;

class Store {
 public:
  // Builds the Store from an opened folder: the write log on a new segment,
  // the codebook and dictionaries, every index in one pass over the records
  // (the older three-pass path when TAVELQUORN_OPEN_LEGACY is exactly "1"),
  // the settings read at open, the sync state, and the sync cursor repair
  // after lost records. `lock` is taken over only on success; on failure it
  // is left where it was, still held, so the caller decides whether to give
  // it up (a fresh open does) or keep it (a reopen does).
  static EngineResult<std::unique_ptr<Store>> open(const fs::path& dir, SharedEmbedder embedder,
                                                  uint64_t segment_size_limit, std::optional<store::StoreLock>& lock,
                                                  store::RecoveryResult recovery, const StoreHooks& hooks = {});

  // Replaces a poisoned store in place with a freshly opened one. Waits
  // (CompactionRunning) while a compaction pass runs, stops for good after
  // three failed attempts (GaveUp), and spends no attempt while the folder
  // still refuses writes (StillRefusesWrites). The store lock stays held by
  // the old store across a failed attempt, so no other process can take the
  // folder in between. A failed attempt is counted on the old store, which
  // stays in place for reads.
  static EngineResult<ReopenOutcome> reopen_after_write_failure(std::unique_ptr<Store>& store);

  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // --- Writes: exclusive access -------------------------------------------
  //
  // Every change: build a group, commit it, enter each location in the key
  // index, bring the sidecar, full-text and derived indexes in line, then
  // journal it. The first failed commit poisons the store; every later commit
  // is refused with RecoveryRequired until a reopen replaces the store.

  // Commits the group's members and one commit record; the group's LSN and
  // each member's location, in member order.
  EngineResult<store::CommitOutcome> append_records(store::GroupBuilder group);
  EngineResult<std::pair<uint64_t, store::MemberLocation>> commit_single(uint8_t record_type, const ObjectKey& key,
                                                                         store::RecordBody body);
  void index_insert(uint64_t lsn, const store::MemberLocation& location);
  void index_object(const ObjectKey& key, const IndexedFields& fields);
  void unindex_key(const ObjectKey& key);

  // Refuses (Embedding) a vector that this store cannot take, before anything
  // is committed: a width other than the embedder's or the sidecar's, or a
  // value that is not finite or does not fit half precision.
  EngineStatus check_embedding(std::span<const float> embedding) const;

  // The write protocol from the commit on, for groups whose memory records
  // carry their own text and embedding: commits, then enters every location
  // and indexes each memory written (sidecar, full text, derived indexes) or
  // removed (tombstones and evicts), all from the committed bodies. Once the
  // commit succeeded nothing here fails: a vector the sidecar refuses is
  // logged and the memory stays findable by its words. Journaling is the
  // caller's.
  EngineResult<store::CommitOutcome> commit_and_index(store::GroupBuilder group);

  // Journals one change when sync is on and synced operations are not being
  // applied.
  void journal_op(JournalKind kind, const ObjectKey& id);
  // Refuses (Config) a partition shared with this computer read-only.
  EngineStatus ensure_partition_writable(const ObjectKey& partition) const;

  // --- Partitions -----------------------------------------------------------
  //
  // The catalogue of partitions: each one but the default partition is the
  // newest partition record under its id. Listing and lookups need shared
  // access; the rest exclusive access. Every check runs before anything is
  // written, so a refused operation leaves the store and journal unchanged.

  // The partition's metadata; none when the id names no readable partition
  // record (a damaged document counts as absent). Only a failed read fails.
  EngineResult<std::optional<PartitionMetaOnDisk>> partition_meta(const ObjectKey& id) const;
  // Appends a complete partition record for the id, indexes and journals it,
  // whether or not the partition existed before.
  EngineStatus write_partition_meta(const ObjectKey& id, const PartitionMetaOnDisk& meta);
  // The default partition first, then the others in creation (id) order.
  EngineResult<std::vector<PartitionEntry>> partition_list(bool include_archived) const;
  EngineResult<PartitionEntry> partition_create(std::string_view name);
  EngineResult<PartitionEntry> partition_rename(const ObjectKey& id, std::string_view new_name);
  EngineResult<PartitionEntry> partition_archive(const ObjectKey& id);
  EngineResult<PartitionEntry> partition_restore(const ObjectKey& id);
  EngineResult<std::optional<PartitionEntry>> partition_display_name(const ObjectKey& id) const;
  // The first active partition whose display name equals the name byte for
  // byte (the default partition included).
  EngineResult<std::optional<PartitionEntry>> find_partition_by_name(std::string_view name) const;
  // The wanted name when it is free among the active partitions, else the
  // first free "<wanted> (n)" counting from 2.
  EngineResult<std::string> unique_partition_name(std::string_view wanted) const;
  EngineResult<std::set<ObjectKey>> archived_partition_ids() const;
  // Makes an existing partition (archived ones too) the current partition.
  EngineStatus set_current_partition(const ObjectKey& id);
  // Rewrites the memory's newest record with the target partition; the
  // previous partition when it moved, none when there was nothing to move.
  EngineResult<std::optional<ObjectKey>> move_memory_to_partition(const ObjectKey& key, const ObjectKey& target);

  // --- Keys and saving (store_save*.cc) ------------------------------------

  // The next record key: monotonic ULIDs at the wall clock, or from a fixed
  // time and seeded source in the benchmarks' deterministic mode.
  ObjectKey next_key();

  // --- Reading memory objects (memory_read*.cc) -----------------------------

  // The key's newest record as a memory object (a forgotten key reads as its
  // tombstone, with `deleted` set); none for a partition record, an unknown
  // key or a record that is not a data record.
  EngineResult<std::optional<MemoryObject>> load_object(const ObjectKey& key) const;
  // The partition of a live key; none when missing, deleted or unreadable.
  std::optional<ObjectKey> partition_of_key(const ObjectKey& key) const;

  // --- Recall (recall*.cc) ---------------------------------------------------

  // --- Forgetting, undo, supersede edges, state flags (forget*.cc, memory_state*.cc)

  // --- Connector sources (source_*.cc) -------------------------------------

  // --- Maintenance and reports (maintenance*.cc, report*.cc) ----------------

  // --- Reads: shared access -----------------------------------------------

  // The keys whose filter entry passes; RecoveryRequired when the open did
  // not build the filter index.
  EngineResult<KeySet> filter_index_keys(const std::function<bool(const FilterEntry&)>& accept) const;
  // The record at an index entry, dictionary-compressed sections expanded.
  EngineResult<store::Record> read_record(const store::IndexEntry& entry) const;
  // One read of each key for hot and cold placement (its own mutex).
  void note_access(std::span<const ObjectKey> keys) const;
  // Why the store is degraded; empty for a healthy store.
  std::vector<std::string> degraded_reasons() const;

  // --- State ----------------------------------------------------------------

  const fs::path& dir() const { return dir_; }
  const SharedEmbedder& embedder_handle() const { return embedder_; }
  store::Writer& writer() { return writer_; }
  const store::Writer& writer() const { return writer_; }
  store::KeyIndex& key_index() { return key_index_; }
  const store::KeyIndex& key_index() const { return key_index_; }
  const std::optional<store::LogPosition>& checkpoint_position() const { return checkpoint_position_; }
  vector::Sidecar& sidecar() { return sidecar_; }
  const vector::Sidecar& sidecar() const { return sidecar_; }
  const std::shared_ptr<const vector::Codebook>& codebook() const { return codebook_; }
  fts::FtsIndex& fts() { return fts_; }
  const fts::FtsIndex& fts() const { return fts_; }
  DerivedIndexes& derived() { return derived_; }
  const DerivedIndexes& derived() const { return derived_; }
  const store::DictionarySet& dictionaries() const { return dictionaries_; }
  RecallSettings& recall_settings() { return recall_; }
  const RecallSettings& recall_settings() const { return recall_; }
  KeyGenerator& key_generator() { return keys_; }
  bool group_index_enabled() const { return group_index_enabled_; }

  // The partition a save that names none goes into; none is the default
  // partition. The plain setter puts back a value taken earlier; new values
  // go through set_current_partition, which checks them.
  const std::optional<ObjectKey>& current_partition() const { return current_partition_; }
  void restore_current_partition(std::optional<ObjectKey> partition) { current_partition_ = std::move(partition); }
  const std::optional<std::string>& default_branch() const { return default_branch_; }
  void set_default_branch(std::optional<std::string> branch) { default_branch_ = std::move(branch); }

  // The text of the first failed commit; none while writes are accepted.
  const std::optional<std::string>& poison() const { return poison_; }
  bool poisoned() const { return poison_.has_value(); }

  const std::vector<store::DamagedRecord>& degraded_records() const { return degraded_records_; }
  const std::vector<store::RecoveryLoss>& recovery_losses() const { return recovery_losses_; }
  const std::vector<RecordPlace>& unreadable_live_records() const { return unreadable_live_records_; }
  uint64_t over_cap_live_chunks() const { return over_cap_live_chunks_; }

  uint64_t open_ms() const { return open_ms_; }
  void set_open_ms(uint64_t ms) { open_ms_ = ms; }
  uint32_t reopen_attempts() const { return reopen_attempts_; }
  const std::optional<std::string>& last_reopen_failure() const { return last_reopen_failure_; }

  // Log bytes written since the last checkpoint: those beyond it at open plus
  // what this store's write log appended.
  uint64_t bytes_since_checkpoint() const;
  // The daemon resets the count when it writes a checkpoint.
  void checkpoint_written();

  // Maintenance flags.
  // Set by a compaction pass while it runs (read, never taken, by others).
  std::atomic<bool>& compaction_running_flag() { return compaction_running_; }
  bool compaction_running() const { return compaction_running_.load(); }
  bool checkpoints_held_back() const { return checkpoints_held_back_; }
  void hold_back_checkpoints() { checkpoints_held_back_ = true; }
  bool storage_changed() const { return storage_changed_; }
  void set_storage_changed(bool changed) { storage_changed_ = changed; }

  // Synced operations being applied are not journaled.
  bool applying_synced_operations() const { return applying_synced_; }
  void set_applying_synced_operations(bool applying) { applying_synced_ = applying; }
  bool sync_on() const { return sync_ != nullptr; }
  // Runs `fn` with the sync state under its mutex; nothing when sync is off.
  void with_sync_state(const std::function<void(SyncState&)>& fn) const;

  std::atomic<uint64_t>& rerank_stalled_skips() { return rerank_stalled_skips_; }
  std::atomic<uint64_t>& rerank_errors() { return rerank_errors_; }

  // The access tracker under its mutex.
  void with_access_tracker(const std::function<void(store::AccessTracker&)>& fn) const;
  // The storage report cache under its mutex, and the report the daemon or
  // an administration call last asked for.
  void with_storage_reports(const std::function<void(StorageReportCache&)>& fn) const;
  const std::optional<store::StorageReport>& requested_storage_report() const { return requested_report_; }
  void set_requested_storage_report(std::optional<store::StorageReport> report) {
    requested_report_ = std::move(report);
  }

  // The chunk catalogue (connector pieces) and the source-record catalogue,
  // each under its own mutex.
  void with_chunk_catalogue(const std::function<void(SourceCatalogue&)>& fn) const;
  void with_source_catalogue(const std::function<void(SourceCatalogue&)>& fn) const;

  // Whether the store still holds its lock (a reopen can lose it only when a
  // lock that was given back could not be taken again).
  bool holds_lock() const { return lock_.has_value() && lock_->held(); }

 private:
  Store(fs::path dir, SharedEmbedder embedder, store::Writer writer, vector::Sidecar sidecar);

  // The filter and group indexes from the records (the legacy open path).
  EngineStatus build_filter_index();
  void insert_unreadable(std::vector<RecordPlace> places);
  void log_sidecar_refusal(const ObjectKey& key, const std::string& why) const;

  fs::path dir_;
  // Declared before the write log so that it is given up last.
  std::optional<store::StoreLock> lock_;
  SharedEmbedder embedder_;
  store::Writer writer_;
  store::KeyIndex key_index_;
  std::optional<store::LogPosition> checkpoint_position_;
  std::shared_ptr<const vector::Codebook> codebook_;
  vector::Sidecar sidecar_;
  fts::FtsIndex fts_;
  DerivedIndexes derived_;
  store::DictionarySet dictionaries_;
  RecallSettings recall_;
  KeyGenerator keys_;
  bool group_index_enabled_ = true;
  std::optional<ObjectKey> current_partition_;
  std::optional<std::string> default_branch_;

  std::optional<std::string> poison_;

  std::vector<store::DamagedRecord> degraded_records_;
  std::vector<store::RecoveryLoss> recovery_losses_;
  std::vector<RecordPlace> unreadable_live_records_;
  uint64_t over_cap_live_chunks_ = 0;

  uint64_t open_ms_ = 0;
  uint32_t reopen_attempts_ = 0;
  std::optional<std::string> last_reopen_failure_;
  uint64_t bytes_before_open_ = 0;      // beyond the checkpoint, at open
  uint64_t appended_at_checkpoint_ = 0;  // the write log's count then

  std::atomic<bool> compaction_running_{false};
  bool checkpoints_held_back_ = false;
  bool storage_changed_ = false;
  bool applying_synced_ = false;

  std::atomic<uint64_t> rerank_stalled_skips_{0};
  std::atomic<uint64_t> rerank_errors_{0};

  mutable std::mutex sync_mutex_;
  std::unique_ptr<SyncState> sync_;
  StoreHooks hooks_;  // kept for a reopen
  mutable std::mutex access_mutex_;
  mutable store::AccessTracker access_;
  mutable std::mutex report_mutex_;
  mutable StorageReportCache reports_;
  std::optional<store::StorageReport> requested_report_;
  mutable std::mutex chunk_catalogue_mutex_;
  mutable SourceCatalogue chunk_catalogue_;
  mutable std::mutex source_catalogue_mutex_;
  mutable SourceCatalogue source_catalogue_;

  // --- Saving: private state -------------------------------------------------
  // --- Reading: private state ------------------------------------------------
  // --- Recall: private state -------------------------------------------------
  // --- Forgetting and state flags: private state ------------------------------
  // --- Connector sources: private state --------------------------------------
  // --- Maintenance and reports: private state --------------------------------
};

}  // namespace tq::engine
