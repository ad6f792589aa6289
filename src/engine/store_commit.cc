// The Store's one write path: every change commits through Store::commit,
// which enters each written location in the key index and brings the vector
// sidecar, the full-text index and the derived indexes in line with what
// was written; inside a CommitRun the flush waits for the run's end, and
// under a hold that left the flush to its release it waits for the holder,
// outside the hold. The fields the derived indexes keep are read from a
// record only by indexed_fields_of, as at open.
#include <algorithm>
#include <mutex>
#include <utility>

#include "base/log.h"
#include "base/text.h"
#include "engine/index_writes.h"
#include "engine/store.h"
#include "vector/fp16_section.h"

namespace tq::engine {

namespace {

EngineError poisoned_error(const fs::path& dir, const std::string& poison) {
  return EngineError::recovery_required(
      "this store (" + base::displayable_text(dir.string()) + ") is poisoned by a previous write failure and refuses further mutations: " +
      poison +
      ". Reopen it (a fresh `Store::open`) to recover; that re-derives everything from a real scan of the log "
      "instead of trusting this process's possibly-stale in-memory state.");
}

}  // namespace

EngineResult<store::CommitOutcome> Store::commit(store::GroupBuilder group, Reindex reindex) {
  // A flush that failed while its writer waited outside the hold poisoned
  // the write log only.
  if (!poison_ && writer_.poisoned()) poison_ = writer_.poison();
  if (poison_) return make_err(poisoned_error(dir_, *poison_));
  std::vector<store::GroupMember> members = group.take_members();
  const store::Durability durability =
      open_commit_runs_ > 0 || flush_left_to_holder_ ? store::Durability::kDeferred : store::Durability::kFlushed;
  auto committed = writer_.commit_group(members, durability);
  if (!committed.ok()) {
    // Every failure poisons, also those that leave the write log healthy (a
    // failed roll-over, an empty group): the store stops trusting itself.
    if (!poison_) poison_ = committed.error().to_string();
    return committed;
  }
  const store::CommitOutcome& outcome = *committed;
  for (const store::MemberLocation& location : outcome.locations) index_insert(outcome.lsn, location);

  for (size_t i = 0; i < members.size(); ++i) {
    const store::GroupMember& member = members[i];
    const store::DataBody* body = store::as_data(member.body);
    if (!body || outcome.locations[i].deleted) {
      // An evict, or a tombstone of a memory: gone from every index.
      if (!body || member.record_type == store::record_type::kMemory) drop_from_indexes(member.key);
      continue;
    }
    if (member.record_type == store::record_type::kMemory) index_memory(member.key, *body, reindex);
  }
  return committed;
}

EngineStatus Store::flush_deferred_commits() {
  if (!writer_.has_unflushed()) return {};
  if (auto flushed = writer_.sync_appended(); !flushed.ok()) {
    if (!poison_) poison_ = flushed.error().to_string();
    return flushed;
  }
  return {};
}

std::pair<std::shared_ptr<store::DurableMark>, uint64_t> Store::end_flush_left_to_holder() {
  flush_left_to_holder_ = false;
  const std::shared_ptr<store::DurableMark>& mark = writer_.durable_mark();
  const uint64_t lsn = writer_.last_appended_lsn();
  if (!journal_at_hold_end_.empty()) {
    std::vector<std::pair<JournalKind, ObjectKey>> lines = std::exchange(journal_at_hold_end_, {});
    // A journal line is never written for a group that is not on disk, nor
    // is the disk waited for under the hold: the lines wait for the hold's
    // newest group, which covers every earlier one, since a hold's earlier
    // groups are acknowledged even when a later commit failed. A flush
    // that fails never lets them through.
    if (sync_) {
      std::lock_guard guard(sync_mutex_);
      write_journal_lines_on_disk();
      for (auto& [kind, id] : lines) journal_after_flush_.push_back({mark, lsn, kind, std::move(id)});
    }
  }
  return {mark, lsn};
}

void Store::write_journal_lines_on_disk() const {
  size_t written = 0;
  for (const JournalAfterFlush& line : journal_after_flush_) {
    if (line.mark->durable_lsn() < line.lsn) break;
    sync_->append_journal(line.kind, line.id);
    ++written;
  }
  journal_after_flush_.erase(journal_after_flush_.begin(), journal_after_flush_.begin() + static_cast<std::ptrdiff_t>(written));
}

void Store::journal_lines_now_on_disk() const {
  if (!sync_) return;
  std::lock_guard guard(sync_mutex_);
  write_journal_lines_on_disk();
}

void Store::index_memory(const ObjectKey& key, const store::DataBody& body, Reindex reindex) {
  if (reindex == Reindex::kAll) {
    const store::Section* embedding = first_section(body.sections, SectionKind::Embedding);
    const std::vector<uint8_t>* fp16 = body.header.vector_eligible && embedding ? &embedding->bytes : nullptr;
    std::optional<std::string> text = decode_text_section(body.sections);
    if (queued_index_writes_) {
      queued_index_writes_->vectors.push_back({key, fp16 ? std::optional(*fp16) : std::nullopt});
      queued_index_writes_->texts.push_back({key, std::move(text)});
    } else {
      write_vector_index(key, fp16);
      write_text_index(key, text);
    }
  }
  const IndexedFields fields = indexed_fields_of(key, body);
  index_object(key, fields);
  if (fields.injection_flagged)
    derived_.injection_flagged_keys.insert(key);
  else
    derived_.injection_flagged_keys.erase(key);
}

void Store::write_vector_index(const ObjectKey& key, const std::vector<uint8_t>* fp16) {
  if (!fp16) {
    sidecar_.remove(key);
    return;
  }
  auto decoded = vector::fp16_section_to_f32(*fp16);
  if (!decoded.ok()) {
    log_sidecar_refusal(key, decoded.error().message);
  } else if (auto inserted = sidecar_.insert(key, *decoded); !inserted.ok()) {
    log_sidecar_refusal(key, inserted.error().message);
  }
}

void Store::write_text_index(const ObjectKey& key, const std::optional<std::string>& text) {
  if (text)
    fts_.replace(key, *text);
  else
    fts_.remove(key);
}

void Store::drop_from_indexes(const ObjectKey& key) {
  if (queued_index_writes_) {
    queued_index_writes_->vectors.push_back({key, std::nullopt});
    queued_index_writes_->texts.push_back({key, std::nullopt});
  } else {
    write_vector_index(key, nullptr);
    write_text_index(key, std::nullopt);
  }
  unindex_key(key);
}

void Store::log_sidecar_refusal(const ObjectKey& key, const std::string& why) const {
  base::log_with_tag("tavelquorn",
                     "memory {} was saved, but its vector could not be indexed ({}); recall finds it by its words "
                     "until the store is opened again",
                     key.to_string(), why);
}

void Store::index_insert(uint64_t lsn, const store::MemberLocation& location) {
  key_index_.insert(location.key,
                    store::IndexEntry{lsn, location.segment_id, location.offset, location.record_type, location.deleted});
  if (location.deleted) {
    std::lock_guard guard(access_mutex_);
    access_.remove(location.key);
    return;
  }
  sources_.note_written(location.record_type, location.key);
}

void Store::index_object(const ObjectKey& key, const IndexedFields& fields) {
  derived_.ordered_keys.insert(key);
  if (fields.role_user)
    derived_.role_user_keys.insert(key);
  else
    derived_.role_user_keys.erase(key);
  if (fields.filter.has_provenance())
    derived_.provenance_keys.insert(key);
  else
    derived_.provenance_keys.erase(key);
  if (!derived_.filter_index) return;

  FilterIndex& filters = *derived_.filter_index;
  std::optional<ObjectKey> old_group;
  if (auto it = filters.find(key); it != filters.end()) {
    if (it->second.memory_group) old_group = it->second.memory_group->group_id;
    derived_.listing.remove(key, it->second);
  }
  const std::optional<MemoryGroupRef> new_group = fields.filter.memory_group;
  FilterEntry entry = fields.filter;
  entry.created_ms = key_created_ms(key);
  derived_.listing.add(key, entry);
  filters.insert_or_assign(key, std::move(entry));

  // A piece that stays in its group keeps its place in the group's list.
  if (old_group && new_group && *old_group == new_group->group_id) return;
  if (old_group) derived_.group_index.remove_piece(*old_group, key);
  if (new_group) derived_.group_index.groups()[new_group->group_id].push_back(key);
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
  derived_.listing.remove(key, it->second);
  derived_.filter_index->erase(it);
  if (group) derived_.group_index.remove_piece(group->group_id, key);
}

}  // namespace tq::engine
