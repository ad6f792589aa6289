// The review state of memories: the inbox of pending (inferred, not yet
// reviewed) memories, their approval, and the authoritative mark. A change
// appends a copy of the record with one header bit changed, never an edit in
// place.
#include <algorithm>

#include "engine/store.h"

namespace tq::engine {

namespace {

// The record's copy with every header field and section as read, except
// the dictionary (the read expanded its sections) and the bit being changed.
store::DataBody state_copy(const store::DataBody& body) {
  store::DataBody copy = body;
  // The sections copied here are already plain, so a kept id would make the next read expand them
  // a second time.
  copy.header.dict_id = 0;
  return copy;
}

// Partition records sit in the same key index, so both setters turn them away here together with
// unknown and forgotten keys.
bool is_live_non_partition(const std::optional<store::IndexEntry>& entry) {
  return entry && !entry->deleted && entry->record_type != store::record_type::kPartition;
}

}  // namespace

// The pending bit is taken from the record's header, so every live memory is read before any is
// chosen; one failed read ends the call with its error.
EngineResult<std::vector<MemoryObject>> Store::inbox_keys(uint32_t limit) const {
  std::vector<ObjectKey> pending;
  for (const auto& [key, entry] : key_index_.entries()) {
    if (entry.deleted || entry.record_type != store::record_type::kMemory) continue;
    TQ_ASSIGN_OR_RETURN(store::Record record, read_record(entry));
    const store::DataBody* body = store::as_data(record.body);
    if (body && body->header.pending) pending.push_back(key);
  }
  // The swapped operands sort from the greatest key down, and sorting before the cut makes the
  // limit keep the greatest: of keys 1, 5 and 3 with a limit of 2, 5 and 3 stay.
  std::sort(pending.begin(), pending.end(), [](const ObjectKey& a, const ObjectKey& b) { return b < a; });
  if (pending.size() > limit) pending.resize(limit);

  std::vector<MemoryObject> objects;
  objects.reserve(pending.size());
  for (const ObjectKey& key : pending) {
    TQ_ASSIGN_OR_RETURN(std::optional<MemoryObject> object, load_object(key));
    // A key that loads as no object is dropped, so the list can be shorter than the limit.
    if (object) objects.push_back(std::move(*object));
  }
  return objects;
}

// Changes this one key's record and no other piece of a split memory. The old mark is not
// compared, so setting the same value again still appends a copy. False means there was no live
// data record to change.
EngineResult<bool> Store::set_authoritative(const ObjectKey& key, bool authoritative) {
  const std::optional<store::IndexEntry> entry = key_index_.get(key);
  if (!is_live_non_partition(entry)) return false;
  TQ_ASSIGN_OR_RETURN(store::Record record, read_record(*entry));
  const store::DataBody* body = store::as_data(record.body);
  if (!body) return false;
  // Checked before anything is built, so a refused partition leaves the log as it was.
  TQ_TRY(ensure_partition_writable(decode_partition_section(body->sections)));

  store::DataBody copy = state_copy(*body);
  copy.header.authoritative = authoritative;
  store::GroupBuilder group;
  group.add(entry->record_type, key, std::move(copy));
  TQ_TRY(commit(std::move(group), Reindex::kLocations));
  // Journalled only once the commit has succeeded, so a failed write leaves no entry.
  journal_op(JournalKind::Memory, key);
  return true;
}

// Approves the whole memory whichever of its pieces the key names. False means no live data
// record; one approved earlier gives true.
EngineResult<bool> Store::set_memory_state(const ObjectKey& key) {
  const std::optional<store::IndexEntry> entry = key_index_.get(key);
  if (!is_live_non_partition(entry)) return false;
  TQ_ASSIGN_OR_RETURN(store::Record record, read_record(*entry));
  const store::DataBody* body = store::as_data(record.body);
  if (!body) return false;
  TQ_ASSIGN_OR_RETURN(std::optional<GroupPieceKeys> group, group_piece_keys(key));
  if (group && group->piece_keys.size() > 1) return approve_pieces(group->piece_keys);
  return approve_single(key, *entry, *body);
}

EngineResult<bool> Store::approve_single(const ObjectKey& key, const store::IndexEntry& entry,
                                         const store::DataBody& body) {
  // Already approved counts as success and appends nothing, so a repeated call is harmless.
  if (!body.header.pending) return true;
  TQ_TRY(ensure_partition_writable(decode_partition_section(body.sections)));
  store::DataBody copy = state_copy(body);
  copy.header.pending = false;
  store::GroupBuilder group;
  group.add(entry.record_type, key, std::move(copy));
  TQ_TRY(commit(std::move(group), Reindex::kLocations));
  journal_op(JournalKind::Memory, key);
  return true;
}

// Gathers the copies of all pending pieces into one group with one commit; an error at any piece
// returns before that commit, so no piece is approved without the others.
EngineResult<bool> Store::approve_pieces(std::span<const ObjectKey> piece_keys) {
  store::GroupBuilder group;
  std::vector<ObjectKey> approved;
  for (const ObjectKey& piece : piece_keys) {
    const std::optional<store::IndexEntry> entry = key_index_.get(piece);
    if (!entry || entry->deleted) continue;
    TQ_ASSIGN_OR_RETURN(store::Record record, read_record(*entry));
    const store::DataBody* body = store::as_data(record.body);
    // Pieces approved earlier are passed over: of three with the second approved, the group holds
    // the first and third.
    if (!body || !body->header.pending) continue;
    TQ_TRY(ensure_partition_writable(decode_partition_section(body->sections)));
    store::DataBody copy = state_copy(*body);
    copy.header.pending = false;
    group.add(entry->record_type, piece, std::move(copy));
    approved.push_back(piece);
  }
  if (approved.empty()) return true;
  TQ_TRY(commit(std::move(group), Reindex::kLocations));
  for (const ObjectKey& piece : approved) journal_op(JournalKind::Memory, piece);
  return true;
}

}  // namespace tq::engine
