// The Store's embedding check, journal, inner mutexes and reports.
#include "engine/store.h"

#include <algorithm>

#include "base/log.h"
#include "engine/record_documents.h"
#include "store/compaction_intent.h"
#include "store/segment_reader.h"
#include "vector/fp16_section.h"

namespace tq::engine {

using EK = EngineError::Kind;

// Without sync state there are no journal lines to settle, and only the store's handles are
// evicted. With it, the flush has to come before the lines are written, because a line may go out
// only for a group already on disk.
Store::~Store() {
  if (sync_) {
    std::lock_guard guard(sync_mutex_);
    // The groups of lines still waiting were acknowledged or are about to
    // be: their flush is made here rather than lose the lines. A failed
    // flush keeps them out, as it would have.
    if (!journal_after_flush_.empty()) (void)journal_after_flush_.back().mark->wait_all_durable();
    write_journal_lines_on_disk();
  }
  store::evict_store_handles(dir_);
}

// Refuses a vector in three steps: its length against the embedder, its values against half
// precision, and its length against the vectors already held in the sidecar. Nothing is changed,
// so a refusal leaves the store as it was.
EngineStatus Store::check_embedding(std::span<const float> embedding) const {
  const uint16_t width = embedder_->width();
  if (embedding.size() != width) {
    return make_err(EngineError(EK::Embedding, "the vector has " + std::to_string(embedding.size()) +
                                                   " values, but this store's embedding model gives " +
                                                   std::to_string(width)));
  }
  // Half precision ends at 65504, so a value such as 70000 is refused here along with NaN and
  // infinities.
  if (!vector::fits_fp16(embedding)) {
    return make_err(EngineError(EK::Embedding,
                                "the vector holds a value that is not finite or is too large to store in half "
                                "precision"));
  }
  // An approximate sidecar takes its width from the codebook. A width of 0 sets no limit, so the
  // comparison below is skipped.
  const size_t sidecar_width = sidecar_.approximate() ? sidecar_.codebook()->embedding_dim() : sidecar_.width();
  if (sidecar_width != 0 && sidecar_width != embedding.size()) {
    return make_err(EngineError(EK::Embedding, "embedding width doesn't match this sidecar's other vectors"));
  }
  return {};
}

// A change ends in one of three ways: no line at all without sync state or while synced changes
// are being applied, a line left for the end of the hold, or a line appended here after any needed
// flush.
void Store::journal_op(JournalKind kind, const ObjectKey& id) {
  if (!sync_ || applying_synced_) return;
  // Flushing here would flush under the hold once per change; the hold's
  // end flushes once for all of its lines.
  if (flush_left_to_holder_) {
    journal_at_hold_end_.emplace_back(kind, id);
    return;
  }
  // A journal line is what other computers hear of a change: never one for a
  // group that is not yet on disk. A failed flush has poisoned the store.
  if (writer_.has_unflushed() && !flush_deferred_commits().ok()) return;
  std::lock_guard guard(sync_mutex_);
  // Lines still waiting belong to earlier changes, so they are dealt with before this one is
  // appended.
  write_journal_lines_on_disk();
  sync_->append_journal(kind, id);
}

// Returns false without running the function when the store has no sync state. Otherwise the
// function runs under sync_mutex_, the lock that journal_op and ensure_partition_writable also
// take.
bool Store::with_sync_state(const std::function<void(SyncState&)>& fn) {
  if (!sync_) return false;
  std::lock_guard guard(sync_mutex_);
  write_journal_lines_on_disk();
  fn(*sync_);
  return true;
}

// Without sync state no partition is refused, and changes arriving through sync skip the check as
// well.
EngineStatus Store::ensure_partition_writable(const ObjectKey& partition) const {
  if (!sync_ || applying_synced_) return {};
  std::lock_guard guard(sync_mutex_);
  return sync_->ensure_partition_writable(partition);
}

// Tests each entry of the index in turn. A missing index is an error rather than an empty set, so
// it cannot be mistaken for a filter that nothing matched.
EngineResult<KeySet> Store::filter_index_keys(const std::function<bool(const FilterEntry&)>& accept) const {
  if (!derived_.filter_index) return make_err(EngineError::recovery_required("the filter index was not built at open"));
  KeySet keys;
  for (const auto& [key, entry] : *derived_.filter_index)
    if (accept(entry)) keys.insert(key);
  return keys;
}

// Uses only the entry's place; whether the entry is deleted or of the wanted type is for the
// caller to check.
EngineResult<store::Record> Store::read_record(const store::IndexEntry& entry) const {
  return store::read_record_at(dir_, entry.segment_id, entry.offset, dictionaries_, file_system());
}

// The tracker is updated from a const method, so its own mutex, not the caller's access to the
// store, keeps concurrent readers from colliding. An empty list returns before taking the lock.
void Store::note_access(std::span<const ObjectKey> keys) const {
  if (keys.empty()) return;
  std::lock_guard guard(access_mutex_);
  access_.touch_keys(keys);
}

void Store::with_access_tracker(const std::function<void(store::AccessTracker&)>& fn) const {
  std::lock_guard guard(access_mutex_);
  fn(access_);
}

// The result carries a pointer to the store's file system, not one of its own, so it must not be
// used after that file system is gone.
ForgottenPlaces Store::forgotten_places() const {
  return ForgottenPlaces{dir_, store::forgotten_record_locations(key_index_), &file_system()};
}

EngineResult<store::PlacementPlan> Store::placement_plan(const store::PlacementSettings& settings,
                                                         uint64_t now_unix_ms) const {
  // Held until the plan is complete, so the access figures cannot shift midway; note_access waits
  // meanwhile.
  std::lock_guard guard(access_mutex_);
  return store::build_placement_plan(dir_, access_, key_index_, dictionaries_, settings, record_documents(),
                                     now_unix_ms, file_system());
}

store::PlacementSummaryOut Store::placement_summary() const {
  std::lock_guard guard(access_mutex_);
  return store::summarize_placement(dir_, access_);
}

std::optional<store::IndexEntry> Store::find_entry(const ObjectKey& key) const { return key_index_.get(key); }

// The keys are sorted so that the result does not depend on the order in which the index is
// walked.
std::vector<ObjectKey> Store::keys_of_type(uint8_t record_type, bool include_forgotten) const {
  std::vector<ObjectKey> keys;
  for (const auto& [key, entry] : key_index_.entries())
    if (entry.record_type == record_type && (include_forgotten || !entry.deleted)) keys.push_back(key);
  std::sort(keys.begin(), keys.end());
  return keys;
}

StoreProperties Store::properties() const {
  StoreProperties p;
  p.embedding_model_id = writer_.embedding_model_id();
  p.embedding_dim = writer_.embedding_dim();
  p.quantized = codebook_ != nullptr;
  // Reads as 0 when there is no codebook, so quantized is the field that tells whether a codebook
  // is present.
  p.codebook_version = codebook_ ? codebook_->version() : 0;
  p.filter_index_built = derived_.filter_index.has_value();
  p.live_entries = key_index_.live_count();
  p.open_ms = open_ms_;
  p.poison = poison();
  p.reopen_attempts = reopen_attempts_;
  p.degraded_records = degraded_records_;
  p.recovery_losses = recovery_losses_;
  p.unreadable_live_records = unreadable_live_records_;
  p.over_cap_live_chunks = over_cap_live_chunks_;
  p.bytes_since_checkpoint = bytes_since_checkpoint();
  p.checkpoints_held_back = checkpoints_held_back_;
  p.compaction_running = compaction_running_.load();
  p.ranking = recall_.ranking;
  p.rerank = rerank_.figures();
  return p;
}

// Live entries of other types fall in neither count, so the two figures need not add up to the
// size of the index.
StoreEntryCounts Store::entry_counts() const {
  StoreEntryCounts counts;
  for (const auto& [key, entry] : key_index_.entries()) {
    if (entry.deleted) {
      ++counts.tombstoned_entries;
    } else if (entry.record_type == store::record_type::kMemory) {
      ++counts.live_memories;
    }
  }
  return counts;
}

// Adds what was already outstanding at open to what the writer has appended since the last mark:
// 300 before open, 1000 appended and a mark at 800 give 300 + 200 = 500.
uint64_t Store::bytes_since_checkpoint() const {
  return bytes_before_open_ + (writer_.bytes_appended() - appended_at_checkpoint_);
}

// Moves the mark to the writer's present total and clears the part from before open, so
// bytes_since_checkpoint starts again from 0. Call it only once a checkpoint has really been
// written.
void Store::checkpoint_written() {
  bytes_before_open_ = 0;
  appended_at_checkpoint_ = writer_.bytes_appended();
}

// An empty optional is a success that wrote nothing because a compaction step is unresolved; a
// failed flush or write comes back as an error.
EngineResult<std::optional<store::WrittenCheckpoint>> Store::write_checkpoint() {
  // A checkpoint written over an unresolved compaction step could name
  // segment files that step is about to retire.
  if (store::has_compaction_intent(dir_, file_system())) return std::optional<store::WrittenCheckpoint>();
  // The checkpoint names the log's end: never one beyond what is on disk.
  TQ_TRY(flush_deferred_commits());
  TQ_ASSIGN_OR_RETURN(store::WrittenCheckpoint written,
                      store::write_store_checkpoint(dir_, writer_, key_index_, file_system()));
  // Reached only after a successful write, so a failure leaves the byte count standing and the
  // checkpoint still owed.
  checkpoint_written();
  return std::optional<store::WrittenCheckpoint>(std::move(written));
}

// Both parts are looked up in the store's folder on each call; nothing is kept between calls.
StoreFiles Store::files() const {
  return StoreFiles{store::read_file_versions(dir_, file_system()), store::torn_copy_names(dir_, file_system())};
}

}  // namespace tq::engine
