// The Store's write protocol, derived-index upkeep and reports.
#include "engine/store.h"

#include <algorithm>

#include "base/log.h"
#include "base/text.h"
#include "store/segment_reader.h"
#include "vector/fp16_section.h"

namespace tq::engine {

using EK = EngineError::Kind;

IndexedFields indexed_fields_of(const store::DataBody& body) {
  const Sections& sections = body.sections;
  IndexedFields f;
  f.tags = decode_tags_section(sections);
  f.provenance = decode_chunk_provenance_section(sections);
  f.branch = decode_branch_scope_section(sections);
  f.object_type = decode_object_type_section(sections);
  f.partition_id = decode_partition_section(sections);
  f.pending = body.header.pending;
  f.supersedes_targets = decode_supersedes_targets(sections);
  f.memory_group = decode_memory_group_section(sections);
  return f;
}

Store::~Store() { store::evict_store_handles(dir_); }

namespace {

EngineError poisoned_error(const fs::path& dir, const std::string& poison) {
  return EngineError::recovery_required(
      "this store (" + base::displayable_text(dir.string()) + ") is poisoned by a previous write failure and refuses further mutations: " +
      poison +
      ". Reopen it (a fresh `Store::open`) to recover; that re-derives everything from a real scan of the log "
      "instead of trusting this process's possibly-stale in-memory state.");
}

}  // namespace

EngineResult<store::CommitOutcome> Store::append_records(store::GroupBuilder group) {
  if (poison_) return make_err(poisoned_error(dir_, *poison_));
  auto committed = writer_.commit(std::move(group));
  if (!committed.ok() && !poison_) poison_ = committed.error().to_string();
  return committed;
}

EngineResult<std::pair<uint64_t, store::MemberLocation>> Store::commit_single(uint8_t record_type,
                                                                              const ObjectKey& key,
                                                                              store::RecordBody body) {
  if (poison_) return make_err(poisoned_error(dir_, *poison_));
  auto committed = writer_.append_one(record_type, key, std::move(body));
  if (!committed.ok() && !poison_) poison_ = committed.error().to_string();
  return committed;
}

void Store::index_insert(uint64_t lsn, const store::MemberLocation& location) {
  key_index_.insert(location.key,
                    store::IndexEntry{lsn, location.segment_id, location.offset, location.record_type, location.deleted});
  if (location.deleted) {
    std::lock_guard guard(access_mutex_);
    access_.remove(location.key);
    return;
  }
  // The write guard keeps every other holder out, so the queues need no lock
  // here; their users take the catalogues' mutexes.
  if (location.record_type == store::record_type::kMemory && chunk_catalogue_.built)
    chunk_catalogue_.written_since_build.push_back(location.key);
  if (location.record_type == store::record_type::kSource && source_catalogue_.built)
    source_catalogue_.written_since_build.push_back(location.key);
}

void Store::index_object(const ObjectKey& key, const IndexedFields& fields) {
  derived_.ordered_keys.insert(key);
  if (std::find(fields.tags.begin(), fields.tags.end(), kRoleUserTag) != fields.tags.end())
    derived_.role_user_keys.insert(key);
  else
    derived_.role_user_keys.erase(key);
  if (fields.provenance)
    derived_.provenance_keys.insert(key);
  else
    derived_.provenance_keys.erase(key);
  if (!derived_.filter_index) return;

  FilterIndex& filters = *derived_.filter_index;
  std::optional<ObjectKey> old_group;
  if (auto it = filters.find(key); it != filters.end() && it->second.memory_group)
    old_group = it->second.memory_group->group_id;

  FilterEntry entry;
  entry.tags = fields.tags;
  entry.supersedes_targets = fields.supersedes_targets;
  if (fields.provenance) {
    entry.connector_id = fields.provenance->connector_id;
    entry.source_uri = fields.provenance->source_uri;
  }
  entry.branch = fields.branch;
  entry.object_type = fields.object_type;
  entry.memory_group = fields.memory_group;
  entry.partition_id = fields.partition_id;
  entry.created_ms = key_created_ms(key);
  entry.pending = fields.pending;
  filters.insert_or_assign(key, std::move(entry));

  if (old_group) derived_.group_index.remove_piece(*old_group, key);
  if (fields.memory_group) derived_.group_index.groups()[fields.memory_group->group_id].push_back(key);
}

void Store::unindex_key(const ObjectKey& key) {
  derived_.ordered_keys.erase(key);
  derived_.role_user_keys.erase(key);
  derived_.provenance_keys.erase(key);
  derived_.injection_flagged_keys.erase(key);
  if (!derived_.filter_index) return;
  auto it = derived_.filter_index->find(key);
  if (it == derived_.filter_index->end()) return;
  std::optional<MemoryGroupRef> group = it->second.memory_group;
  derived_.filter_index->erase(it);
  if (group) derived_.group_index.remove_piece(group->group_id, key);
}

EngineStatus Store::check_embedding(std::span<const float> embedding) const {
  const uint16_t width = embedder_->width();
  if (embedding.size() != width) {
    return make_err(EngineError(EK::Embedding, "the vector has " + std::to_string(embedding.size()) +
                                                   " values, but this store's embedding model gives " +
                                                   std::to_string(width)));
  }
  if (!vector::fits_fp16(embedding)) {
    return make_err(EngineError(EK::Embedding,
                                "the vector holds a value that is not finite or is too large to store in half "
                                "precision"));
  }
  const size_t sidecar_width = sidecar_.approximate() ? sidecar_.codebook()->embedding_dim() : sidecar_.width();
  if (sidecar_width != 0 && sidecar_width != embedding.size()) {
    return make_err(EngineError(EK::Embedding, "embedding width doesn't match this sidecar's other vectors"));
  }
  return {};
}

void Store::log_sidecar_refusal(const ObjectKey& key, const std::string& why) const {
  base::log_with_tag("tavelquorn",
                     "memory {} was saved, but its vector could not be indexed ({}); recall finds it by its words "
                     "until the store is opened again",
                     key.to_string(), why);
}

EngineResult<store::CommitOutcome> Store::commit_and_index(store::GroupBuilder group) {
  const std::vector<store::GroupMember> members = group.members();
  TQ_ASSIGN_OR_RETURN(store::CommitOutcome outcome, append_records(std::move(group)));

  for (const store::MemberLocation& location : outcome.locations) index_insert(outcome.lsn, location);

  std::vector<float> vector_scratch;
  for (size_t i = 0; i < members.size(); ++i) {
    const store::GroupMember& member = members[i];
    const store::DataBody* body = store::as_data(member.body);
    const bool removed = !body || outcome.locations[i].deleted;
    if (removed) {
      if (body && member.record_type != store::record_type::kMemory) continue;
      sidecar_.remove(member.key);
      fts_.remove(member.key);
      unindex_key(member.key);
      continue;
    }
    if (member.record_type != store::record_type::kMemory) continue;

    const store::Section* embedding = first_section(body->sections, SectionKind::Embedding);
    if (body->header.vector_eligible && embedding) {
      auto decoded = vector::fp16_section_to_f32(embedding->bytes);
      if (!decoded.ok()) {
        log_sidecar_refusal(member.key, decoded.error().message);
      } else if (auto inserted = sidecar_.insert(member.key, *decoded); !inserted.ok()) {
        log_sidecar_refusal(member.key, inserted.error().message);
      }
    } else {
      sidecar_.remove(member.key);
    }

    if (auto text = decode_text_section(body->sections))
      fts_.replace(member.key, *text);
    else
      fts_.remove(member.key);

    index_object(member.key, indexed_fields_of(*body));
    if (body->header.injection_flagged)
      derived_.injection_flagged_keys.insert(member.key);
    else
      derived_.injection_flagged_keys.erase(member.key);
  }
  return outcome;
}

void Store::journal_op(JournalKind kind, const ObjectKey& id) {
  if (!sync_ || applying_synced_) return;
  std::lock_guard guard(sync_mutex_);
  sync_->append_journal(kind, id);
}

EngineStatus Store::ensure_partition_writable(const ObjectKey& partition) const {
  if (!sync_ || applying_synced_) return {};
  std::lock_guard guard(sync_mutex_);
  return sync_->ensure_partition_writable(partition);
}

void Store::with_sync_state(const std::function<void(SyncState&)>& fn) const {
  if (!sync_) return;
  std::lock_guard guard(sync_mutex_);
  fn(*sync_);
}

EngineResult<KeySet> Store::filter_index_keys(const std::function<bool(const FilterEntry&)>& accept) const {
  if (!derived_.filter_index) return make_err(EngineError::recovery_required("the filter index was not built at open"));
  KeySet keys;
  for (const auto& [key, entry] : *derived_.filter_index)
    if (accept(entry)) keys.insert(key);
  return keys;
}

EngineResult<store::Record> Store::read_record(const store::IndexEntry& entry) const {
  return store::read_record_at(dir_, entry.segment_id, entry.offset, dictionaries_);
}

void Store::note_access(std::span<const ObjectKey> keys) const {
  if (keys.empty()) return;
  std::lock_guard guard(access_mutex_);
  access_.touch_keys(keys);
}

void Store::with_access_tracker(const std::function<void(store::AccessTracker&)>& fn) const {
  std::lock_guard guard(access_mutex_);
  fn(access_);
}

void Store::with_storage_reports(const std::function<void(StorageReportCache&)>& fn) const {
  std::lock_guard guard(report_mutex_);
  fn(reports_);
}

void Store::with_chunk_catalogue(const std::function<void(SourceCatalogue&)>& fn) const {
  std::lock_guard guard(chunk_catalogue_mutex_);
  fn(chunk_catalogue_);
}

void Store::with_source_catalogue(const std::function<void(SourceCatalogue&)>& fn) const {
  std::lock_guard guard(source_catalogue_mutex_);
  fn(source_catalogue_);
}

std::vector<std::string> Store::degraded_reasons() const {
  std::vector<std::string> reasons;
  if (!degraded_records_.empty()) {
    reasons.push_back("recovery skipped " + std::to_string(degraded_records_.size()) +
                      " corrupted record(s) in sealed segments to open this store; see `degraded_records`");
  }
  for (const store::RecoveryLoss& loss : recovery_losses_) reasons.push_back(store::format_recovery_loss(loss));
  if (!unreadable_live_records_.empty()) {
    const RecordPlace& first = unreadable_live_records_.front();
    reasons.push_back(std::to_string(unreadable_live_records_.size()) +
                      " indexed record(s) failed their CRC, magic byte or length check at open (first at segment " +
                      std::to_string(first.segment_id) + " offset " + std::to_string(first.offset) +
                      "); the index names them (live memories, or forgotten records kept for the retention window) "
                      "but their bytes are damaged, so those memories are not searchable. Restore from a backup or "
                      "save them again.");
  }
  return reasons;
}

uint64_t Store::bytes_since_checkpoint() const {
  return bytes_before_open_ + (writer_.bytes_appended() - appended_at_checkpoint_);
}

void Store::checkpoint_written() {
  bytes_before_open_ = 0;
  appended_at_checkpoint_ = writer_.bytes_appended();
}

}  // namespace tq::engine
