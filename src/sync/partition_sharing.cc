/*
 * Edits the sharing part of the sync state in short steps inside with_journal_state, marks it
 * dirty when something changed, and saves it after the step has returned. A false result from
 * with_journal_state is taken as sync off: the editing calls turn it into an error, while the
 * queries and the read-only flag read it as nothing to report. A partition that returns to the
 * personal stream is first changed in the state, then journaled with its memories, then saved.
 */
#include "sync/partition_sharing.h"

#include <algorithm>

#include "engine/record_sections.h"
#include "engine/sync_store_access.h"
#include "sync/sync_keys.h"
#include "sync/sync_state.h"
#include "sync/sync_store.h"

namespace tq::sync {
namespace {

EngineStatus save(engine::Store& store) { return save_sync_meta_locked(store); }

// The live memories of the partition that sync may carry, in key order.
EngineResult<std::vector<ObjectKey>> memories_in(const engine::Store& store, const ObjectKey& partition) {
  std::vector<ObjectKey> keys;
  for (const auto& [key, entry] : engine::SyncStoreAccess::key_index(store).entries()) {
    // The index entry alone rules out deleted keys and other record types, so a record is read
    // from the store only for a live memory.
    if (entry.deleted || entry.record_type != store::record_type::kMemory) continue;
    TQ_ASSIGN_OR_RETURN(store::Record record, store.read_record(entry));
    const store::DataBody* data = store::as_data(record.body);
    if (!data || data->find(store::SectionKind::Provenance)) continue;
    if (engine::decode_partition_section(data->sections) == partition) keys.push_back(key);
  }
  // Sorted because the journal lines are written in this order, whatever order the index was
  // walked in.
  std::sort(keys.begin(), keys.end());
  return keys;
}

// Runs fn on the shared partition's record; Config when sync is off or the
// partition is not shared.
EngineStatus change_shared(engine::Store& store, std::string_view partition,
                           const std::function<void(state::SharedMeta&)>& fn) {
  // Tells the two failures apart: a step that never ran means sync is off, one that ran without
  // finding the partition leaves this false. fn runs inside the state step, so it should do no
  // more than edit the record.
  bool found = false;
  if (!with_journal_state(store, [&](JournalSyncState& s) {
        auto it = s.meta.shared.find(std::string(partition));
        if (it == s.meta.shared.end()) return;
        found = true;
        fn(it->second);
        s.dirty = true;
      }))
    return make_err(sync_not_enabled());
  if (!found) return make_err(EngineError::config("that partition isn't shared"));
  return save(store);
}

}  // namespace

EngineStatus journal_partition_contents(engine::Store& store, const ObjectKey& partition) {
  // All memories are gathered before the first line is journaled, so a record that can't be read
  // returns its error with nothing journaled.
  TQ_ASSIGN_OR_RETURN(std::vector<ObjectKey> memories, memories_in(store, partition));
  engine::SyncStoreAccess access(store);
  // The partition's line goes ahead of its memories, and a batch keeps that order. With memories A
  // and B the lines are partition, A, B; for the default partition, whose key is zero, just A, B.
  if (!store::is_zero_key(partition)) access.journal_op(engine::JournalKind::Partition, partition);
  for (const ObjectKey& key : memories) access.journal_op(engine::JournalKind::Memory, key);
  return {};
}

EngineStatus set_partition_local_only(engine::Store& store, const ObjectKey& partition, bool local) {
  const std::string id = partition.to_string();
  bool was_local = false;
  if (!with_journal_state(store, [&](JournalSyncState& s) {
        if (local) {
          if (s.meta.local_only.insert(id).second) s.dirty = true;
        } else if (s.meta.local_only.erase(id) > 0) {
          was_local = true;
          s.dirty = true;
        }
      }))
    return make_err(sync_not_enabled());
  // Only a partition that really left local-only is journaled; repeating the call with local false
  // queues nothing again. It runs after the step above, once the id is out of local_only.
  if (was_local) TQ_TRY(journal_partition_contents(store, partition));
  return save(store);
}

std::vector<ObjectKey> local_only_partitions(engine::Store& store) {
  std::set<std::string> texts;
  // The texts are copied out and parsed after the step; with sync off the step doesn't run and the
  // set stays empty.
  with_journal_state(store, [&](JournalSyncState& s) { texts = s.meta.local_only; });
  return parse_key_set(texts);
}

std::vector<ObjectKey> parse_key_set(const std::set<std::string>& texts) {
  std::vector<ObjectKey> keys;
  for (const std::string& text : texts)
    if (auto key = parse_sync_key(text); key.ok()) keys.push_back(*key);
  return keys;
}

EngineStatus share_partition(engine::Store& store, std::string_view partition,
                             const std::optional<std::string>& org_id) {
  TQ_ASSIGN_OR_RETURN(ObjectKey key, parse_sync_key(partition));
  if (store::is_zero_key(key)) return make_err(EngineError::config("the default partition can't be shared"));
  const std::string id(partition);
  // The step can't return an error itself, so a refusal is left here and returned after it, with
  // the state unchanged.
  std::optional<EngineError> refused;
  bool unshared_now = false;
  if (!with_journal_state(store, [&](JournalSyncState& s) {
        // Checked before the two directions part, so it refuses unsharing as well as sharing.
        if (s.meta.local_only.contains(id)) {
          refused = EngineError::config("a local-only partition can't be shared");
          return;
        }
        auto shared = s.meta.shared.find(id);
        if (org_id) {
          if (shared != s.meta.shared.end() && shared->second.org_id != *org_id) {
            refused = EngineError::config("that partition is already shared with another organization");
            return;
          }
          if (shared == s.meta.shared.end()) {
            state::SharedMeta fresh;
            fresh.org_id = *org_id;
            fresh.acked = s.next_seq - 1;
            s.meta.shared.emplace(id, std::move(fresh));
          }
          s.meta.unshared.erase(id);
          s.dirty = true;
          return;
        }
        // Unsharing a partition that isn't shared leaves no unshared mark and journals nothing.
        if (shared == s.meta.shared.end()) return;
        s.meta.shared.erase(shared);
        s.meta.unshared.insert(id);
        s.dirty = true;
        unshared_now = true;
      }))
    return make_err(sync_not_enabled());
  if (refused) return make_err(std::move(*refused));
  if (unshared_now) TQ_TRY(journal_partition_contents(store, key));
  return save(store);
}

bool is_partition_unshared(engine::Store& store, std::string_view partition) {
  bool unshared = false;
  with_journal_state(store, [&](JournalSyncState& s) { unshared = s.meta.unshared.contains(std::string(partition)); });
  return unshared;
}

EngineStatus set_shared_cursor(engine::Store& store, std::string_view partition, state::SyncCursorMeta cursor,
                               bool seeded) {
  return change_shared(store, partition, [&](state::SharedMeta& shared) {
    shared.cursor = std::move(cursor);
    // Once true it stays true: a later call with seeded false moves the cursor and keeps the flag.
    // Only reset_shared_cursor clears it.
    shared.seeded = shared.seeded || seeded;
  });
}

EngineStatus reset_shared_cursor(engine::Store& store, std::string_view partition, state::SyncCursorMeta cursor) {
  return change_shared(store, partition, [&](state::SharedMeta& shared) {
    shared.cursor = std::move(cursor);
    shared.seeded = false;
  });
}

EngineStatus set_shared_read_only(engine::Store& store, std::string_view partition, bool read_only) {
  bool changed = false;
  with_journal_state(store, [&](JournalSyncState& s) {
    auto it = s.meta.shared.find(std::string(partition));
    if (it == s.meta.shared.end() || it->second.read_only == read_only) return;
    it->second.read_only = read_only;
    s.dirty = true;
    changed = true;
  });
  // An unchanged flag returns before the save, since each save writes the whole sync state.
  if (!changed) return {};
  return save(store);
}

}  // namespace tq::sync
