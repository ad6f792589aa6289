// Store: the in-memory owner of one open store folder. It holds the write
// log, the key index, the vector sidecar, the full-text index, the derived
// indexes (filter index, group index, key sets, ordered keys), the damage
// lists of the open, the settings read at open, the store lock and the
// poison of a failed write, and owns the components with a contract of
// their own: the partition catalogue (partitions/), the connector content
// (sources/), the latency windows, the rerank counters and the kept storage
// figures. Modules above the engine see its public surface alone: read-only
// values (StoreProperties, StoreFiles, index entries and records by value),
// the operations, and those components; the engine's helpers reach the rest
// through StoreInternals and tests through StoreTestPeer.
//
// A Store is built only by Store::open (from open_store, or a reopen after a
// write failure) and is never shared without the SharedStore around it:
// everything that changes it runs with exclusive access, and readers holding
// shared access touch only what sits behind the Store's own inner mutexes
// (access tracker, source catalogues, latency windows, storage figures, sync
// state) or atomics (rerank counters). Dropping it closes the write log,
// releases the store lock and forgets the folder's cached segment handles.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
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
#include "engine/latency_windows.h"
#include "engine/forget_types.h"
#include "engine/listing_index.h"
#include "engine/maintenance_types.h"
#include "engine/memory_types.h"
#include "engine/recall_filter.h"
#include "engine/open_figures.h"
#include "engine/ordered_keys.h"
#include "engine/partitions/partitions.h"
#include "engine/recall_types.h"
#include "engine/record_sections.h"
#include "engine/sources/connector_sources.h"
#include "engine/rerank_counters.h"
#include "engine/sources/source_types.h"
#include "engine/storage_reports.h"
#include "engine/store_environment.h"
#include "engine/store_properties.h"
#include "engine/sync_hook.h"
#include "fts/fts_index.h"
#include "ranking/memory_object.h"
#include "ranking/ranking_settings.h"
#include "store/access_tracker.h"
#include "store/checkpoint.h"
#include "store/dictionary.h"
#include "store/file_versions.h"
#include "store/key_index.h"
#include "store/placement_files.h"
#include "store/placement_plan.h"
#include "store/recovery.h"
#include "store/segment_deleter.h"
#include "store/storage_report.h"
#include "store/torn_copies.h"
#include "store/store_lock.h"
#include "store/write_log.h"
#include "vector/codebook.h"
#include "vector/sidecar.h"

namespace tq::engine {

namespace fs = std::filesystem;
using KeySet = std::unordered_set<ObjectKey, ObjectKeyHash>;
struct StartedTextRead;
// One memory as the store reads it, shared with ranking and reasoning.
using MemoryObject = ranking::MemoryObject;
using MemoryEdge = ranking::MemoryEdge;

// Recall's settings: read from the environment at open, then fixed.
struct RecallSettings {
  bool date_slot = true;
  // The day recall takes for today; none: the clock's. A call's `as_of`
  // replaces it for that call.
  std::optional<base::CivilDate> current_date_override;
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

// The in-memory indexes derived from the records, rebuilt at every open.
struct DerivedIndexes {
  // Absent until the open built it; operations that need it check.
  std::optional<FilterIndex> filter_index;
  store::GroupIndex group_index;
  KeySet role_user_keys;          // tagged exactly "role:user"
  KeySet provenance_keys;         // connector pieces
  KeySet injection_flagged_keys;  // header flag 0x80
  OrderedKeys ordered_keys;
  // The filter index's keys in order and its counts, in step with it.
  ListingIndex listing;
};

// The outcome of reopening a store that a write failure poisoned.
struct ReopenOutcome {
  enum class Kind : uint8_t { NotPoisoned, CompactionRunning, GaveUp, Reopened, StillRefusesWrites };
  Kind kind = Kind::NotPoisoned;
  std::string write_error;  // StillRefusesWrites: what the probe met
  bool operator==(const ReopenOutcome&) const = default;
};

inline constexpr uint32_t kMaxReopenAttempts = 3;

class Store;
struct QueuedIndexWrites;

// The Store as its components see it (store_components.cc): the one object
// through which the partition catalogue and the connector content reach
// the store they belong to. Only the Store makes one, for its own
// components.
class StoreComponentsView final : public PartitionStore, public SourceStore {
 public:
  StoreComponentsView(const StoreComponentsView&) = delete;
  StoreComponentsView& operator=(const StoreComponentsView&) = delete;

  const store::KeyIndex& key_index() const override;
  EngineResult<store::Record> read_record(const store::IndexEntry& entry) const override;
  const FilterIndex* filter_index() const override;
  const store::GroupIndex* group_index() const override;
  const std::optional<ObjectKey>& current_partition() const override;
  const std::filesystem::path& dir() const override;
  const store::DictionarySet& dictionaries() const override;
  store::FileSystem& file_system() const override;
  const SharedEmbedder& embedder() const override;

  ObjectKey next_key() override;
  EngineStatus ensure_partition_writable(const ObjectKey& partition) const override;
  EngineStatus check_embedding(std::span<const float> embedding) const override;
  EngineStatus add_tombstone(store::GroupBuilder& group, uint8_t record_type, const ObjectKey& key) const override;
  EngineResult<store::CommitOutcome> commit(store::GroupBuilder group) override;
  EngineResult<store::CommitOutcome> commit_moves(store::GroupBuilder group) override;
  void journal_op(JournalKind kind, const ObjectKey& id) override;
  void set_current_partition(const ObjectKey& id) override;

 private:
  friend class Store;
  explicit StoreComponentsView(Store& store) : store_(store) {}

  Store& store_;
};

class Store {
 public:
  // Builds the Store from an opened folder: the write log on a new segment,
  // the codebook and dictionaries, every index in one pass over the records
  // (the older three-pass path when the settings ask for it), the
  // environment's settings, the sync state, and the sync cursor repair
  // after lost records. `lock` is taken over only on success; on failure it
  // is left where it was, still held, so the caller decides whether to give
  // it up (a fresh open does) or keep it (a reopen does).
  // `text_read`, when given, is the read of the saved full-text index the
  // caller started before recovering the folder.
  static EngineResult<std::unique_ptr<Store>> open(const fs::path& dir, SharedEmbedder embedder,
                                                  uint64_t segment_size_limit, std::optional<store::StoreLock>& lock,
                                                  store::RecoveryResult recovery, const StoreEnvironment& env,
                                                  StartedTextRead* text_read = nullptr);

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
  // Every change: build a group, commit it through the one write path (a
  // private member below), then journal it. The first failed commit poisons
  // the store; every later commit is refused with RecoveryRequired until a
  // reopen replaces the store.

  // --- Components ---------------------------------------------------------

  // The partition catalogue (partitions/partitions.h).
  Partitions& partitions() { return partitions_; }
  const Partitions& partitions() const { return partitions_; }
  // The connector content and its catalogues (sources/connector_sources.h).
  ConnectorSources& sources() { return sources_; }
  const ConnectorSources& sources() const { return sources_; }

  // --- Keys and saving (store_save*.cc) ------------------------------------

  // The next record key: monotonic ULIDs at the wall clock, or from a fixed
  // time and seeded source in the benchmarks' deterministic mode.
  ObjectKey next_key();

  // Saves one memory from its pieces and their embeddings (one per piece;
  // a memory of one piece takes the first) as one write group: a single
  // record, or a memory group whose first key is the group id. Checks the
  // partition, the relation and supersedes targets and every embedding
  // before anything is written; the rewritten targets' incoming edges commit
  // in the same group. `partition` none: the current partition, else the
  // one the targets share.
  EngineResult<RememberResult> remember_chunked(const RememberRequest& request, std::vector<RememberPiece> pieces,
                                                std::vector<std::vector<float>> embeddings,
                                                std::optional<ObjectKey> partition, std::optional<Author> author);

  // --- Reading memory objects (memory_read*.cc) -----------------------------

  // The key's newest record as a memory object (a forgotten key reads as its
  // tombstone, with `deleted` set); none for a partition record, an unknown
  // key or a record that is not a data record.
  EngineResult<std::optional<MemoryObject>> load_object(const ObjectKey& key) const;
  // The partition of a live key; none when missing, deleted or unreadable.
  std::optional<ObjectKey> partition_of_key(const ObjectKey& key) const;

  // A page of live memories in key order (newest first when asked) after
  // the cursor key: filtered on the filter index, then each loaded; pending,
  // superseded and damaged memories are passed over. RecoveryRequired when
  // the open did not build the filter index.
  EngineResult<MemoryPage> list_memories(const RecallFilter& filter, const std::set<ObjectKey>& excluded_partitions,
                                         uint64_t limit, bool newest_first,
                                         const std::optional<ObjectKey>& after_key) const;
  // The memory group id of the key's newest record (deleted or not); none
  // when it has none or cannot be read.
  std::optional<ObjectKey> memory_group_of(const ObjectKey& key) const;
  // The chain of memories the key superseded, nearest first, at most 10000.
  EngineResult<std::vector<ObjectKey>> predecessor_keys(const ObjectKey& key) const;
  // The pieces of the split memory that a live piece belongs to; none for a
  // key that is not a live piece.
  EngineResult<std::optional<GroupPieces>> group_pieces(const ObjectKey& key) const;
  // Whether the key's filter entry carries one of the tags (true when the
  // open did not build the filter index; false for no tags).
  bool has_any_tag(const ObjectKey& key, const std::vector<std::string>& tags) const;

  // --- Recall (recall*.cc) ---------------------------------------------------
  //
  // All recall reads run under the caller's hold of the store (shared or
  // exclusive) and change nothing but the reranker counters; each recall
  // carries back its own timings (recall_types.h).

  // Candidates for a question, ordered (ranked when a reranker is installed
  // and options.rank is on) and cut to k, after the date slot. An empty
  // embedding (a query too long to embed) searches by words alone, every
  // candidate at distance 2 (relevance 0). The reranker scores in place,
  // under the caller's hold. `words`, when given, is the word leg searched
  // beforehand (recall_word_leg) on this same state of the store, used in
  // place of searching it again.
  EngineResult<RecallOutput> recall(std::string_view query, std::span<const float> embedding, uint64_t k,
                                    const RecallFilter& filter, const RecallOptions& options,
                                    std::optional<TextHits> words = std::nullopt) const;
  // The read half of recall: the first stage, the ranking pass's request
  // with the page's texts, and the days finishing may need. finish_recall
  // (recall_types.h) completes it from the reranker's answer with no hold;
  // when that says the store must be searched again, recall with
  // options.rank off gives the answer. `words` as for recall.
  EngineResult<RecallDraft> recall_draft(std::string_view query, std::span<const float> embedding, uint64_t k,
                                         const RecallFilter& filter, const RecallOptions& options,
                                         std::optional<TextHits> words = std::nullopt) const;
  // The word leg of a recall of `query` for k results, with a filter or
  // without, searched alone: it needs no query vector, so a caller may
  // search it while the vector is still being embedded, then hand it to
  // recall or recall_draft under a hold of the same state of the store.
  TextHits recall_word_leg(std::string_view query, uint64_t k, bool filtered) const;
  // How many filter-index entries outside the hidden partitions pass.
  EngineResult<uint64_t> filter_index_count(const RecallFilter& filter, const std::set<ObjectKey>& hidden) const;
  // The day of a memory's content: its date stamp, its source-date tag, else
  // (one unit of `budget` when given) its group's first piece's date stamp.
  std::optional<int64_t> memory_day(const ObjectKey& key, std::string_view text,
                                    const std::vector<std::string>& tags, uint64_t* budget) const;

  // --- Forgetting, undo, supersede edges, state flags (forget*.cc, memory_state*.cc)

  // The pending (inferred, unreviewed) memories, newest first, at most
  // `limit` of them.
  EngineResult<std::vector<MemoryObject>> inbox_keys(uint32_t limit) const;
  // Approves a memory: clears the pending bit on it and on every piece of
  // its memory group. False (nothing written) for an unknown, forgotten,
  // partition or non-data key; true otherwise, also when nothing changed.
  EngineResult<bool> set_memory_state(const ObjectKey& key);
  // Sets or clears the authoritative bit of this one record (a copy is
  // written even when the bit already has that value). False as above.
  EngineResult<bool> set_authoritative(const ObjectKey& key, bool authoritative);

  // Forgets one key the forget tool names: a connector piece forgets its
  // whole source, a piece of a memory group the whole group, anything else
  // as the mode says. Every forget is one write group.
  EngineResult<ForgetOutcome> forget_keys(const ObjectKey& key, ForgetMode mode);
  // The newest version reachable along incoming "supersedes" edges.
  EngineResult<ObjectKey> newest_in_chain(const ObjectKey& key) const;
  // What forget_keys would touch; (0, 0) for a key it would not forget.
  EngineResult<ForgetImpact> forget_impact(const ObjectKey& key, bool chain) const;
  // The text an undo of the forgotten pieces would save again, for the
  // caller to embed (`EmbedderHandle::embed_memory_text`) before it takes the
  // store for undo_forgets; the refusal undo_forgets would give instead.
  EngineResult<std::variant<std::string, UndoRefused>> undo_text(const std::vector<ObjectKey>& keys) const;
  // Brings the forgotten pieces of one memory back as a new memory, which
  // supersedes `restore_supersedes` when that is still allowed. `embedded`
  // holds the pieces and vectors of `embedded_text`, the text undo_text
  // gave; a text that no longer matches is an Embedding error and writes
  // nothing.
  EngineResult<UndoOutcome> undo_forgets(const std::vector<ObjectKey>& keys,
                                         const std::optional<ObjectKey>& restore_supersedes,
                                         std::string_view embedded_text, EmbeddedPieces embedded);

  // --- Maintenance and reports (maintenance*.cc, report*.cc) ----------------

  // The daemon's scheduled pass, run from a plain thread: it takes the store
  // itself for the short steps (holder compaction) and lets readers and
  // writers in while it precomputes, copies and writes the checkpoint. None:
  // nothing warranted, nothing to do, another pass running, or stopped.
  static EngineResult<std::optional<store::PublishResult>> compaction_pass(SharedStore& shared,
                                                                           const CompactionPassOptions& options,
                                                                           const std::atomic<bool>& stop);
  // A whole compaction under the caller's exclusive access; skipped while a
  // pass runs. A failure holds checkpoints back.
  EngineResult<CompactionOutcome> run_compaction(const CompactionRequest& request);
  // Seals the active segment and purges forgotten connector content (and
  // forgotten memories too when asked) older than an hour.
  EngineResult<ReclaimOutcome> reclaim_forgotten(bool include_memories);
  // Writes placement.stats from the access tracker.
  IoStatus save_placement_stats() const;
  // An encrypted snapshot of every sealed segment and the newest checkpoint
  // into `destination`, keeping the newest `retain` snapshots.
  EngineResult<backup::SnapshotOutcome> backup_snapshot(const fs::path& destination, const backup::BackupCipherKey& key,
                                                        size_t retain);

  // Storage figures: none while TAVELQUORN_STORAGE_REPORT is "0". A pass's
  // figures younger than a minute are used once; otherwise measured anew.
  EngineResult<std::optional<store::StorageReport>> storage_report() const;
  // Measures afresh and keeps the result as the requested report.
  EngineStatus request_storage_report();
  EngineResult<LiveBreakdown> live_breakdown(const ObjectKey& current_partition) const;

  // The latency windows (recall and save), and what reranking has cost;
  // shared access suffices (each has its own mutex or atomics).
  LatencyWindows& latency() const { return *latency_; }
  // The same windows for a sample taken after the hold was given back: they
  // outlive this Store while held.
  std::shared_ptr<LatencyWindows> latency_handle() const { return latency_; }
  RerankCounters& rerank_counters() const { return rerank_; }
  // The kept storage figures (their own mutex).
  StorageReports& storage_reports() const { return storage_reports_; }
  // The places of the forgotten memory records, for measuring their detail
  // with no hold (measure_forgotten_places).
  ForgottenPlaces forgotten_places() const;
  // The hot and cold placement plan from the access tracker at `now`.
  EngineResult<store::PlacementPlan> placement_plan(const store::PlacementSettings& settings,
                                                    uint64_t now_unix_ms) const;
  // What the access tracker and the folder's placement files hold.
  store::PlacementSummaryOut placement_summary() const;

  // --- Reads: shared access -----------------------------------------------

  // The record at an index entry, dictionary-compressed sections expanded.
  EngineResult<store::Record> read_record(const store::IndexEntry& entry) const;
  // One read of each key for hot and cold placement (its own mutex).
  void note_access(std::span<const ObjectKey> keys) const;
  // The store's settings and kept figures as one value.
  StoreProperties properties() const;
  // The key's newest index entry (a forgotten key's too); none for a key the
  // store never held.
  std::optional<store::IndexEntry> find_entry(const ObjectKey& key) const;
  // The keys whose newest record has the type, forgotten ones only when
  // asked, in key order.
  std::vector<ObjectKey> keys_of_type(uint8_t record_type, bool include_forgotten) const;
  // The keys whose filter entry passes; RecoveryRequired when the open did
  // not build the filter index.
  EngineResult<KeySet> filter_index_keys(const std::function<bool(const FilterEntry&)>& accept) const;
  // The figures that take a walk of the key index.
  StoreEntryCounts entry_counts() const;

  // --- State ----------------------------------------------------------------

  const fs::path& dir() const { return dir_; }
  // Runs `fn` on the store's sync state under the sync lock; false, without
  // running it, when sync is off. The lock is not recursive: `fn` must not
  // call back into anything that journals.
  bool with_sync_state(const std::function<void(SyncState&)>& fn);
  // The file system every file of the store goes through.
  store::FileSystem& file_system() const { return *env_.file_system; }
  // What the store was opened with, kept for a reopen.
  const StoreEnvironment& environment() const { return env_; }
  const SharedEmbedder& embedder_handle() const { return embedder_; }
  // Installs the ranking pass's settings (the daemon's start-up, once it has
  // loaded a reranker and a learned ranker); exclusive access.
  void set_ranking(ranking::RankingSettings ranking) { recall_.ranking = std::move(ranking); }

  // A write failed and the store refuses writes until it is reopened (a
  // flush that failed while a writer waited for it without the hold
  // counts as soon as it failed).
  bool poisoned() const { return poison_.has_value() || writer_.poisoned(); }

  // A checkpoint of the open store through its file system, every segment
  // file live and none retired; restarts the count of bytes since the last
  // one. None, with nothing written, while the folder holds a compaction
  // intent or cannot be listed: a compaction step is unresolved.
  EngineResult<std::optional<store::WrittenCheckpoint>> write_checkpoint();
  // The files' format versions and the torn copies (StoreFiles).
  StoreFiles files() const;

  // How common words are in the whole store: the memories its word index
  // holds, and for each of `terms` (fts/prompt_terms.h) how many of them
  // hold it.
  fts::WordCounts word_counts(const std::vector<std::string>& terms) const { return fts_.word_counts(terms); }

 private:
  friend class StoreTestPeer;
  friend class CommitRun;
  friend class IndexLanes;
  friend class SyncStoreAccess;
  friend struct StoreInternals;
  friend class StoreComponentsView;
  friend class HeldStoreGuard;

  // --- Views of the representation: engine-only, tests through StoreTestPeer
  const store::Writer& writer() const { return writer_; }
  const store::KeyIndex& key_index() const { return key_index_; }
  const vector::Sidecar& sidecar() const { return sidecar_; }
  const std::shared_ptr<const vector::Codebook>& codebook() const { return codebook_; }
  const fts::FtsIndex& fts() const { return fts_; }
  const DerivedIndexes& derived() const { return derived_; }
  const store::DictionarySet& dictionaries() const { return dictionaries_; }
  RecallSettings& recall_settings() { return recall_; }
  const RecallSettings& recall_settings() const { return recall_; }
  std::optional<std::string> poison() const { return poison_ ? poison_ : writer_.poison(); }
  const std::vector<store::DamagedRecord>& degraded_records() const { return degraded_records_; }
  const std::vector<store::RecoveryLoss>& recovery_losses() const { return recovery_losses_; }
  const std::vector<RecordPlace>& unreadable_live_records() const { return unreadable_live_records_; }
  uint64_t over_cap_live_chunks() const { return over_cap_live_chunks_; }
  uint64_t open_ms() const { return open_ms_; }
  uint32_t reopen_attempts() const { return reopen_attempts_; }
  // Log bytes written since the last checkpoint: those beyond it at open plus
  // what this store's write log appended.
  uint64_t bytes_since_checkpoint() const;
  bool compaction_running() const { return compaction_running_.load(); }
  bool checkpoints_held_back() const { return checkpoints_held_back_; }
  // The access tracker under its mutex.
  void with_access_tracker(const std::function<void(store::AccessTracker&)>& fn) const;
  // The live pieces of the split memory whose first piece is `group_id`, in
  // piece order; empty for an unknown group.
  EngineResult<std::vector<ObjectKey>> group_pieces_by_id(const ObjectKey& group_id) const;


  // --- Recall's own steps (recall.cc, search_legs.cc)
  // The k nearest vectors and every full-text hit (ordered as far as they
  // are read), both best first; the legs' times go to `timings`. With
  // `words` the text leg was searched already.
  EngineResult<SearchResults> search_both(std::span<const float> embedding, uint64_t k, std::string_view text,
                                          RecallTimings& timings, std::optional<TextHits> words = std::nullopt) const;
  // The text leg of search_both: every full-text hit, the first k ordered.
  TextHits search_words(std::string_view text, uint64_t k) const;
  // One candidate round: the vector search (or `given`), fused with the first
  // `top` text hits by reciprocal rank (k = 60). `raw`: no bonuses (the
  // ranking pass applies them itself).
  EngineResult<CandidateRound> vector_candidates(std::span<const float> embedding, const TextHits& text_hits,
                                                 uint64_t top, bool raw, const std::vector<VectorHit>* given,
                                                 RecallTimings& timings) const;
  // The fusion of one round's vector hits and extra text hits, with the
  // bonuses unless `raw`, best first.
  EngineResult<std::vector<VectorHit>> score_candidate_keys(std::span<const float> embedding,
                                                            const std::vector<VectorHit>& candidates,
                                                            std::span<const TextHit> extra, const TextHits& text_ranks,
                                                            bool raw, uint64_t round_start_us,
                                                            uint64_t round_vector_us, RecallTimings& timings) const;
  // The scored keys that pass the filter and admission, loaded as candidates
  // with their places in the word search (`text_ranks`); with `cut`, only
  // those the unranked cut to that k can take.
  EngineResult<std::vector<RecallCandidate>> filter_candidates(const std::vector<VectorHit>& scored,
                                                               const TextHits& text_ranks,
                                                               const RecallFilter& filter,
                                                               const std::set<ObjectKey>& hidden,
                                                               std::optional<uint64_t> cut,
                                                               RecallTimings& timings) const;
  // The widening filtered gathering over the whole store; `cut_alone`: the
  // answer is the unranked cut to k and nothing else reads the list.
  EngineResult<std::vector<RecallCandidate>> recall_full(std::span<const float> embedding, uint64_t k,
                                                         const RecallFilter& filter, bool collapse_sources,
                                                         bool dedupe_identical, const std::set<ObjectKey>& hidden,
                                                         const TextHits& text_hits, bool will_rank, bool cut_alone,
                                                         const std::vector<VectorHit>* first_hits,
                                                         RecallTimings& timings) const;
  // The filtered gathering over just the keys that pass the filter.
  EngineResult<std::vector<RecallCandidate>> recall_selective(std::span<const float> embedding, uint64_t k,
                                                              const std::vector<ObjectKey>& selected,
                                                              const RecallFilter& filter, bool collapse_sources,
                                                              bool dedupe_identical, const std::set<ObjectKey>& hidden,
                                                              const TextHits& text_hits, bool will_rank,
                                                              bool cut_alone, RecallTimings& timings) const;
  // The date stamp of the first piece of the split memory `key` is a later
  // piece of; none otherwise.
  std::optional<int64_t> first_piece_day(const ObjectKey& key) const;

  // --- Engine-only operations that tests reach through StoreTestPeer
  // Refuses (Embedding) a vector that this store cannot take, before anything
  // is committed: a width other than the embedder's or the sidecar's, or a
  // value that is not finite or does not fit half precision.
  EngineStatus check_embedding(std::span<const float> embedding) const;
  // Journals one change when sync is on and synced operations are not being
  // applied.
  void journal_op(JournalKind kind, const ObjectKey& id);
  // Refuses (Config) a partition shared with this computer read-only.
  EngineStatus ensure_partition_writable(const ObjectKey& partition) const;
  // The launch tool's project memory, saved plainly from the text's pieces
  // and vectors, which the caller embeds (`EmbedderHandle::embed_memory_text`)
  // before it takes the store; the partition it went into.
  EngineResult<ObjectKey> launch_project(std::string_view text, EmbeddedPieces embedded, uint8_t block_type,
                                         uint8_t visibility, const std::vector<std::string>& tags);
  // How many of the keys have a key-index entry not marked deleted.
  uint64_t count_live_keys(std::span<const ObjectKey> keys) const;
  // Which piece keys belong with a live piece, and which candidates could
  // not be placed; none for a key that is not a live piece.
  EngineResult<std::optional<GroupPieceKeys>> group_piece_keys(const ObjectKey& key) const;
  // Adds to the group a new record under the target that appends the edges
  // to its incoming-edge list (existing ones first, duplicates kept). A
  // missing, forgotten or non-data target is RelationTargetNotFound.
  EngineStatus rewrite_edges(store::GroupBuilder& group, const ObjectKey& target,
                             const std::vector<Edge>& edges) const;
  // Adds the key's tombstone to the group (not committed here). A memory
  // tombstone keeps every section; a connector piece's keeps only its
  // incoming edges, provenance and partition. A missing or unreadable record
  // gets a bare tombstone when `allow_unreadable`, else Corrupt. When
  // `journal_after_commit` is given, keys that sync must hear of are added
  // to it: the caller journals them (journal_forgotten) once the group is
  // committed, so a failed commit journals nothing.
  EngineStatus add_forget_to_group(store::GroupBuilder& group, uint8_t record_type, const ObjectKey& key,
                                   bool allow_unreadable,
                                   std::vector<ObjectKey>* journal_after_commit = nullptr) const;
  // Every version linked to the key by "supersedes" edges, newest first,
  // then its predecessors, then the rest found breadth first.
  EngineResult<std::vector<ObjectKey>> version_chain(const ObjectKey& key) const;
  bool group_index_enabled() const { return group_index_enabled_; }
  void restore_current_partition(std::optional<ObjectKey> partition) { current_partition_ = std::move(partition); }
  const std::optional<std::string>& last_reopen_failure() const { return last_reopen_failure_; }
  bool storage_changed() const { return storage_changed_; }
  // Synced operations being applied are not journaled.
  void set_applying_synced_operations(bool applying) { applying_synced_ = applying; }
  bool sync_on() const { return sync_ != nullptr; }
  // Whether the store still holds its lock (a reopen can lose it only when a
  // lock that was given back could not be taken again).
  bool holds_lock() const { return lock_.has_value() && lock_->held(); }

  // --- Steps of the engine's own operations, never called from outside it
  // Set by a compaction pass while it runs (read, never taken, by others).
  std::atomic<bool>& compaction_running_flag() { return compaction_running_; }
  // The tests a supersedes target must pass for a save (or an undo) in
  // `partition`: live memory, same partition, not pending, not superseded
  // by another live memory.
  EngineStatus check_supersede_target(const ObjectKey& target, const ObjectKey& partition) const;
  void journal_forgotten(std::span<const ObjectKey> keys);
  // Mode revert: forgets the key and, when it replaced a live version, makes
  // that version current again.
  EngineResult<ForgetOutcome> revert_supersede(const ObjectKey& key, uint8_t record_type,
                                               const std::optional<MemoryObject>& object);
  // Mode chain: forgets every live version linked to the key.
  EngineResult<ForgetOutcome> forget_chain(const ObjectKey& key);
  // Mode object: forgets the key alone, keeping all its sections.
  EngineResult<ForgetOutcome> tombstone_key(const ObjectKey& key, uint8_t record_type);
  // The end of a pass: clears the running flag, then holds checkpoints back
  // after an error or applies the published result.
  EngineResult<store::PublishResult> apply_compaction_result(EngineResult<store::PublishResult> result);
  // The in-memory state follows a published pass: checkpoint counters, the
  // forgotten-detail mark, the measurement cache, codebook and sidecar, the
  // access tracker's placement marks, the storage-changed flag.
  EngineStatus apply_published_compaction(const store::PublishResult& result);
  // Publishes a finished job under the lock, clears the running flag and
  // applies the result (checkpoints held back on failure).
  EngineResult<store::PublishResult> compact_locations(const store::FinishedCompaction& finished);
  void hold_back_checkpoints() { checkpoints_held_back_ = true; }
  void set_storage_changed(bool changed) { storage_changed_ = changed; }

  Store(fs::path dir, SharedEmbedder embedder, store::Writer writer, vector::Sidecar sidecar, StoreEnvironment env);

  // Restarts the count of bytes since the last checkpoint, after one was
  // written.
  void checkpoint_written();

  // --- The write path (store_commit.cc) --------------------------------------

  // What a commit brings in line besides the key index.
  enum class Reindex : uint8_t {
    // Every memory written: its vector, its text and its derived fields.
    kAll,
    // The members carry the text and vector they had (a state flag, a
    // partition move, a revert): only their locations and derived fields
    // move. Tombstones and evicts still leave every index.
    kLocations,
  };
  // The one write path: commits the group as one write group (the first
  // failure poisons the store, and a poisoned store refuses), enters every
  // location in the key index, then brings the sidecar, the full-text index
  // and the derived indexes in line with the committed bodies. Once the
  // commit succeeded nothing here fails: a vector the sidecar refuses is
  // logged and the memory stays findable by its words. Journaling is the
  // caller's.
  //
  // Inside a CommitRun (commit_run.h) the group's flush is deferred to the
  // run's end, and under a hold that left its flush to the release
  // (HeldStoreGuard::leave_flush_to_release) to the holder's wait after the
  // hold; everything else happens as here.
  EngineResult<store::CommitOutcome> commit(store::GroupBuilder group, Reindex reindex = Reindex::kAll);
  // Flushes the groups committed with a deferred flush; a failure poisons
  // the store, as a failed commit does.
  EngineStatus flush_deferred_commits();
  // The end of a hold whose commits left their flush to it: commits flush
  // again as they go, and the holder waits on the mark for the newest group
  // once it has given the store back. With sync on, the hold's journal
  // lines wait in journal_after_flush_ for that group to be on disk.
  std::pair<std::shared_ptr<store::DurableMark>, uint64_t> end_flush_left_to_holder();
  // Moves the waiting journal lines whose groups are on disk into the sync
  // state, in the order of their groups; the caller holds sync_mutex_.
  void write_journal_lines_on_disk() const;
  // The same under sync_mutex_, for a holder once its flush returned (see
  // journal_after_flush_). Read access is enough; any thread.
  void journal_lines_now_on_disk() const;
  // The steps of the write path after the commit.
  void index_insert(uint64_t lsn, const store::MemberLocation& location);
  void index_object(const ObjectKey& key, const IndexedFields& fields);
  void unindex_key(const ObjectKey& key);
  void index_memory(const ObjectKey& key, const store::DataBody& body, Reindex reindex);
  void drop_from_indexes(const ObjectKey& key);
  // The two index writes of a memory, made at once or by IndexLanes: its
  // embedding section's vector (none: out of the vector index) and its text
  // (none: out of the full-text index).
  void write_vector_index(const ObjectKey& key, const std::vector<uint8_t>* fp16);
  void write_text_index(const ObjectKey& key, const std::optional<std::string>& text);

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

  std::optional<std::string> poison_;
  // CommitRuns open on this store: while any is, commits defer their flush.
  uint32_t open_commit_runs_ = 0;
  // The holder waits for the flush after giving the store back
  // (HeldStoreGuard::leave_flush_to_release): commits defer their flush,
  // and the journal lines of the hold wait for its end.
  bool flush_left_to_holder_ = false;
  std::vector<std::pair<JournalKind, ObjectKey>> journal_at_hold_end_;
  // Open IndexLanes: commits queue their full-text and vector index writes
  // here instead of making them.
  QueuedIndexWrites* queued_index_writes_ = nullptr;

  std::vector<store::DamagedRecord> degraded_records_;
  std::vector<store::RecoveryLoss> recovery_losses_;
  std::vector<RecordPlace> unreadable_live_records_;
  uint64_t over_cap_live_chunks_ = 0;

  uint64_t open_ms_ = 0;
  OpenCodes open_codes_;
  OpenTexts open_texts_;
  uint32_t reopen_attempts_ = 0;
  std::optional<std::string> last_reopen_failure_;
  uint64_t bytes_before_open_ = 0;      // beyond the checkpoint, at open
  uint64_t appended_at_checkpoint_ = 0;  // the write log's count then

  std::atomic<bool> compaction_running_{false};
  bool checkpoints_held_back_ = false;
  bool storage_changed_ = false;
  bool applying_synced_ = false;

  mutable RerankCounters rerank_;
  const std::shared_ptr<LatencyWindows> latency_ = std::make_shared<LatencyWindows>();

  mutable std::mutex sync_mutex_;
  std::unique_ptr<SyncState> sync_;
  // Journal lines of ended holds, each with the newest group of its hold,
  // in the order of those groups; under sync_mutex_. A line is never
  // written before its group is on disk, and the wait for the disk happens
  // outside the hold, so each line waits here until whoever takes the sync
  // lock next (the holder once its flush returned, the next journaling
  // hold, a reader of the sync state, the close) finds its group durable.
  struct JournalAfterFlush {
    std::shared_ptr<store::DurableMark> mark;
    uint64_t lsn = 0;
    JournalKind kind;
    ObjectKey id;
  };
  // Mutable: a reader of the store may move them on.
  mutable std::vector<JournalAfterFlush> journal_after_flush_;
  // Fixed from the open on; only the test peer changes its settings.
  StoreEnvironment env_;
  mutable std::mutex access_mutex_;
  mutable store::AccessTracker access_;
  mutable StorageReports storage_reports_;
  StoreComponentsView components_{*this};
  Partitions partitions_{components_};
  ConnectorSources sources_{components_};
  // Deletes the inputs compaction retired. Declared last so that a close
  // finishes those deletions first, with the store lock still held.
  store::SegmentDeleter retired_segments_;

  // --- Reading: private state ------------------------------------------------
  // Loads a listed key and adds it to the page unless it is damaged, gone,
  // pending, superseded by a live memory or in an excluded partition.
  EngineStatus append_listed(const ObjectKey& key, const std::set<ObjectKey>& excluded_partitions,
                             MemoryPage& page) const;
  // --- Recall: private state -------------------------------------------------
  // --- Forgetting and state flags: private state ------------------------------
  EngineResult<bool> approve_single(const ObjectKey& key, const store::IndexEntry& entry,
                                    const store::DataBody& body);
  EngineResult<bool> approve_pieces(std::span<const ObjectKey> piece_keys);
  // Commits a forget's group, indexes it, then journals `journal_keys`.
  EngineStatus commit_forget_group(store::GroupBuilder group, std::span<const ObjectKey> journal_keys);
  EngineResult<ForgetOutcome> forget_group_pieces(const std::vector<ObjectKey>& piece_keys,
                                                  const ObjectKey& group_partition,
                                                  std::optional<GroupAmbiguity> ambiguity);
  EngineResult<ForgetOutcome> forget_connector_source(const std::string& connector_id, const std::string& source_uri);
  // What an undo restores: the pieces' joined text, the piece whose type,
  // tags, edges, partition and author the new memory takes, and the keys
  // undone in piece order.
  struct UndoGathered {
    std::string text;
    ObjectKey model_key;
    MemoryObject model;
    std::vector<ObjectKey> undone;
  };
  EngineResult<std::variant<UndoGathered, UndoRefused>> gather_undo(const std::vector<ObjectKey>& keys) const;
  // --- Maintenance and reports: private state --------------------------------
  // Holds checkpoints back and keeps the error, for every failed step.
  EngineError compaction_failed(EngineError error);
  EngineStatus maintenance_gate() const;
};

// The partition a save goes into, as remember_chunked chooses it: the given
// one, else the store's current partition unless that is the default one,
// else the partition the relation and supersedes targets share (the default
// one when none is found). Targets in two partitions are CrossPartitionEdge.
// Reads the store; a caller may ask before it takes the store for writing.
EngineResult<ObjectKey> save_partition(const Store& store, const RememberRequest& request,
                                       std::optional<ObjectKey> partition);

}  // namespace tq::engine
