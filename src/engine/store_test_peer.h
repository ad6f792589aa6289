// The way tests and benchmarks reach a Store's internals: the one write path
// (to commit hand-built groups), its index steps, and the mutable indexes
// and write log. Only tests and benchmarks include this header; the engine's
// own operations are Store members, and everything above the engine gets
// the Store's public surface alone.
#pragma once

#include <utility>

#include "engine/store.h"

namespace tq::engine {

// Forwards calls and member access to one Store, so tests can drive steps that its public surface
// does not offer. The peer keeps no state but a reference, so several peers over one store see the
// same data. Some methods call the Store's own operations, while others go straight to a component
// such as partitions_ or sources_ and skip whatever the Store would do around it. No lock is taken
// here, so a caller that shares the store between threads must hold its guard.
class StoreTestPeer {
 public:
  // Keeps a reference and no ownership, so the store must outlive the peer and everything reached
  // through it.
  explicit StoreTestPeer(Store& store) : store_(store) {}
  // Tests read a store they hold through a shared guard the same way.
  explicit StoreTestPeer(const Store& store) : store_(const_cast<Store&>(store)) {}

  // Store::commit, re-indexing everything written.
  EngineResult<store::CommitOutcome> commit(store::GroupBuilder group) { return store_.commit(std::move(group)); }
  // Store::commit in its locations-only form.
  EngineResult<store::CommitOutcome> commit_locations(store::GroupBuilder group) {
    return store_.commit(std::move(group), Store::Reindex::kLocations);
  }
  // A group of one member, with its LSN and location.
  EngineResult<std::pair<uint64_t, store::MemberLocation>> commit_single(uint8_t record_type, const ObjectKey& key,
                                                                         store::RecordBody body) {
    store::GroupBuilder group;
    group.add(record_type, key, std::move(body));
    // A failed commit returns here, before the outcome's locations are touched.
    TQ_ASSIGN_OR_RETURN(store::CommitOutcome outcome, store_.commit(std::move(group)));
    // The group holds exactly one member, so the first location is that member's.
    return std::make_pair(outcome.lsn, outcome.locations.front());
  }

  // This and the next two run single index steps without a commit. The caller supplies the LSN,
  // location or fields, and must keep them in line with what the log holds if later reads are to
  // make sense.
  void index_insert(uint64_t lsn, const store::MemberLocation& location) { store_.index_insert(lsn, location); }
  void index_object(const ObjectKey& key, const IndexedFields& fields) { store_.index_object(key, fields); }
  void unindex_key(const ObjectKey& key) { store_.unindex_key(key); }
  // The count of bytes since the last checkpoint restarted, as after one.
  void checkpoint_written() { store_.checkpoint_written(); }
  // Returns once the inputs retired by compaction so far are deleted.
  void wait_for_retired_segments() { store_.retired_segments_.wait_idle(); }

  // Recall's two search legs, and one candidate round, their times dropped.
  EngineResult<SearchResults> search_both(std::span<const float> embedding, uint64_t k, std::string_view text) {
    // The Store call fills timings through a reference, so it needs an object even when nobody
    // reads it.
    RecallTimings dropped;
    return store_.search_both(embedding, k, text, dropped);
  }
  EngineResult<CandidateRound> vector_candidates(std::span<const float> embedding, const TextHits& text_hits,
                                                 uint64_t top, bool raw, const std::vector<VectorHit>* given) {
    RecallTimings dropped;
    return store_.vector_candidates(embedding, text_hits, top, raw, given, dropped);
  }

  // These accessors give the live members, not copies. A change made through them takes effect in
  // the store at once and does not pass through commit, so keeping the writer and the indexes in
  // step is up to the test.
  store::Writer& writer() { return store_.writer_; }
  store::KeyIndex& key_index() { return store_.key_index_; }
  vector::Sidecar& sidecar() { return store_.sidecar_; }
  fts::FtsIndex& fts() { return store_.fts_; }
  DerivedIndexes& derived() { return store_.derived_; }
  KeyGenerator& key_generator() { return store_.keys_; }
  // Gives the store's own pointer by reference. Copy the shared_ptr to hold on to the present
  // codebook; a kept reference follows the store if it takes another one.
  const std::shared_ptr<const vector::Codebook>& codebook() const { return store_.codebook_; }
  const store::DictionarySet& dictionaries() const { return store_.dictionaries_; }
  RecallSettings& recall_settings() { return store_.recall_; }
  // The settings the store was opened with (those it reads at every use
  // take a change at once).
  StoreSettings& settings() { return store_.env_.settings; }

  // The figures the Store's properties copy, read in place.
  std::optional<std::string> poison() const { return store_.poison(); }
  // The lists here are references into the store, so a test comparing before and after an
  // operation must copy the first state.
  const std::vector<store::DamagedRecord>& degraded_records() const { return store_.degraded_records(); }
  const std::vector<store::RecoveryLoss>& recovery_losses() const { return store_.recovery_losses(); }
  const std::vector<RecordPlace>& unreadable_live_records() const { return store_.unreadable_live_records(); }
  uint64_t over_cap_live_chunks() const { return store_.over_cap_live_chunks(); }
  uint64_t open_ms() const { return store_.open_ms(); }
  const OpenCodes& open_codes() const { return store_.open_codes_; }
  const OpenTexts& open_texts() const { return store_.open_texts_; }
  // Overwrites the recorded figure directly, which lets a test set a chosen open time instead of
  // depending on a real one.
  void set_open_ms(uint64_t ms) { store_.open_ms_ = ms; }
  uint32_t reopen_attempts() const { return store_.reopen_attempts(); }
  uint64_t bytes_since_checkpoint() const { return store_.bytes_since_checkpoint(); }
  bool compaction_running() const { return store_.compaction_running(); }
  bool checkpoints_held_back() const { return store_.checkpoints_held_back(); }
  // The tracker is lent to fn, not returned. Finish the work inside the callback and keep no
  // reference to it afterwards.
  void with_access_tracker(const std::function<void(store::AccessTracker&)>& fn) const {
    store_.with_access_tracker(fn);
  }
  EngineResult<std::vector<ObjectKey>> group_pieces_by_id(const ObjectKey& group_id) const {
    return store_.group_pieces_by_id(group_id);
  }
  // Three outcomes: an error, success with no entry, or success with an entry. Check the result
  // before the optional inside it.
  EngineResult<std::optional<PartitionEntry>> partition_display_name(const ObjectKey& id) const {
    return store_.partitions_.display_name(id);
  }
  EngineResult<std::optional<SyncSourceProvenance>> source_state_at(uint64_t segment_id, uint64_t offset) const {
    return store_.sources_.state_at(segment_id, offset);
  }
  EngineResult<std::vector<ObjectKey>> source_chunk_keys(std::string_view connector_id,
                                                         std::string_view source_uri) const {
    return store_.sources_.chunk_keys(connector_id, source_uri);
  }

  // Store::recall with default options; the candidates only.
  EngineResult<std::vector<RecallCandidate>> recall_plain(std::string_view query, std::span<const float> embedding,
                                                          uint64_t k, const RecallFilter& filter) const {
    // Runs the full recall, not the separate legs above, so the filter and the default options
    // apply.
    TQ_ASSIGN_OR_RETURN(RecallOutput output, store_.recall(query, embedding, k, filter, RecallOptions{}));
    // The explicit move is needed because a member of a local is not moved on return by itself;
    // without it the whole candidate list would be copied.
    return std::move(output.candidates);
  }

  // The engine-only operations tests call directly.
  EngineStatus check_embedding(std::span<const float> embedding) const { return store_.check_embedding(embedding); }
  void journal_op(JournalKind kind, const ObjectKey& id) { store_.journal_op(kind, id); }
  EngineStatus ensure_partition_writable(const ObjectKey& partition) const {
    return store_.ensure_partition_writable(partition);
  }
  // Goes to the partition component directly, as do the name, current-partition and move calls
  // below, so the Store's own entry points are not involved.
  EngineStatus write_partition_meta(const ObjectKey& id, const PartitionMetaOnDisk& meta) {
    return store_.partitions_.write_meta(id, meta);
  }
  EngineResult<std::string> unique_partition_name(std::string_view wanted) const {
    return store_.partitions_.unique_name(wanted);
  }
  EngineStatus set_current_partition(const ObjectKey& id) { return store_.partitions_.set_current(id); }
  EngineResult<std::optional<ObjectKey>> move_memory_to_partition(const ObjectKey& key, const ObjectKey& target) {
    return store_.partitions_.move_memory(key, target);
  }
  // The embedded pieces are taken by value and moved on. Pass them with std::move to avoid copying
  // every vector, and do not use them afterwards.
  EngineResult<ObjectKey> launch_project(std::string_view text, EmbeddedPieces embedded, uint8_t block_type,
                                         uint8_t visibility, const std::vector<std::string>& tags) {
    return store_.launch_project(text, std::move(embedded), block_type, visibility, tags);
  }
  std::vector<RememberLatencySample> remember_latency_samples() const { return store_.latency().remember_samples(); }
  // The span only views the keys, so the caller's array must stay alive and unchanged during the
  // call.
  uint64_t count_live_keys(std::span<const ObjectKey> keys) const { return store_.count_live_keys(keys); }
  EngineResult<std::optional<GroupPieceKeys>> group_piece_keys(const ObjectKey& key) const {
    return store_.group_piece_keys(key);
  }
  std::optional<SourceState> newest_source_record(const std::vector<SourceState>& records) const {
    return store_.sources_.newest_record(records);
  }
  // Works on the caller's group through a reference. The caller still owns that group and commits
  // it, for example by moving it into commit above.
  EngineStatus rewrite_edges(store::GroupBuilder& group, const ObjectKey& target,
                             const std::vector<Edge>& edges) const {
    return store_.rewrite_edges(group, target, edges);
  }
  // Like rewrite_edges, this takes the caller's group by reference, so several forgets can be
  // gathered before one commit. The key list is optional and null by default; when given, it must
  // outlive the call.
  EngineStatus add_forget_to_group(store::GroupBuilder& group, uint8_t record_type, const ObjectKey& key,
                                   bool allow_unreadable,
                                   std::vector<ObjectKey>* journal_after_commit = nullptr) const {
    return store_.add_forget_to_group(group, record_type, key, allow_unreadable, journal_after_commit);
  }
  EngineResult<std::vector<ObjectKey>> version_chain(const ObjectKey& key) const { return store_.version_chain(key); }
  // An error and an absent payload are kept apart, and a present payload may still be an empty
  // byte vector.
  EngineResult<std::optional<std::vector<uint8_t>>> read_provenance_payload(uint64_t segment_id,
                                                                           uint64_t offset) const {
    return store_.sources_.read_provenance_payload(segment_id, offset);
  }
  EngineResult<std::vector<SourceState>> source_state_records(std::string_view connector_id,
                                                              std::string_view source_uri) const {
    return store_.sources_.state_records(connector_id, source_uri);
  }
  std::optional<std::string> catalogue_owner(SourceCatalogueKind which, const ObjectKey& key) const {
    return store_.sources_.catalogue_owner(which, key);
  }
  bool group_index_enabled() const { return store_.group_index_enabled(); }
  // The optional is passed on as it is, so restoring the state of having no current partition is
  // possible too.
  void restore_current_partition(std::optional<ObjectKey> partition) {
    store_.restore_current_partition(std::move(partition));
  }
  const std::optional<std::string>& last_reopen_failure() const { return store_.last_reopen_failure(); }
  bool storage_changed() const { return store_.storage_changed(); }
  // Nothing here puts the old value back, so a test that turns this on should turn it off before
  // checking ordinary behaviour.
  void set_applying_synced_operations(bool applying) { store_.set_applying_synced_operations(applying); }
  bool sync_on() const { return store_.sync_on(); }
  // Const on the peer, yet fn gets a mutable catalogue: a test can alter it, not just look at it.
  void with_chunk_catalogue(const std::function<void(SourceCatalogue&)>& fn) const { store_.sources_.with_chunk_catalogue(fn); }
  bool holds_lock() const { return store_.holds_lock(); }
  // The atomic itself, where compaction_running() gives a plain value. Storing to it changes the
  // store's own flag, so a test should restore it.
  std::atomic<bool>& compaction_running_flag() { return store_.compaction_running_flag(); }

 private:
  // Constness of the peer does not extend through a reference member, which is why const methods
  // here can still call non-const Store operations.
  Store& store_;
};

}  // namespace tq::engine
