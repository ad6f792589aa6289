// The core of applying synced operations: the dispatch with its key check
// and time cap, partitions, tombstones, the recorded times, and the two
// stream filters. Creates are in apply_create.cc.
#include <limits>
#include <set>
#include <utility>
#include <variant>

#include "base/text.h"
#include "engine/partitions/partition_names.h"
#include "engine/record_sections.h"
#include "engine/sync_store_access.h"
#include "sync/apply_ops.h"
#include "sync/partition_sharing.h"
#include "sync/sync_keys.h"
#include "sync/sync_state.h"
#include "sync/sync_store.h"

namespace tq::sync {
namespace {

using records::SyncOp;

// Sets the store's applying flag for its life and puts back what it found.
class ApplyingScope {
 public:
  explicit ApplyingScope(engine::Store& store) : access_(store), before_(access_.applying()) {
    access_.set_applying(true);
  }
  // Restoring the earlier value instead of clearing it lets scopes nest: an inner one that ends
  // leaves the outer one's flag on.
  ~ApplyingScope() { access_.set_applying(before_); }
  ApplyingScope(const ApplyingScope&) = delete;
  ApplyingScope& operator=(const ApplyingScope&) = delete;

 private:
  // Must stay declared ahead of before_: members are initialised in declaration order, and before_
  // is read through this one.
  engine::SyncStoreAccess access_;
  bool before_;
};

// Parses the text and writes the key back, so a spelling the parser accepts but to_string would
// not produce is refused. Recorded times are looked up by the id text itself, and a second
// spelling of one key would miss them.
EngineResult<ObjectKey> canonical_key(std::string_view text) {
  auto key = parse_sync_key(text);
  if (!key.ok() || key->to_string() != text) return make_err(EngineError::corrupt("sync op has a non-canonical key"));
  return *key;
}

// Byte order, a proper prefix first.
int compare_text(std::string_view a, std::string_view b) { return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1); }

// (display name, archived, repo identity), absent identity first.
bool partition_state_greater(const SyncOp::Partition& in, std::string_view in_name,
                             const engine::PartitionMetaOnDisk& local) {
  // Later fields count only when the earlier ones are equal. At equal times an incoming "Work 2"
  // beats a local "Work", whatever the archived flags say.
  if (int c = compare_text(in_name, local.display_name); c != 0) return c > 0;
  if (in.archived != local.archived) return in.archived;
  if (in.repo_identity.has_value() != local.repo_identity.has_value()) return in.repo_identity.has_value();
  // Both identities are absent here, so the states are equal. Answering false for equal states
  // makes a repeated operation a skip instead of another write.
  if (!in.repo_identity) return false;
  return compare_text(*in.repo_identity, *local.repo_identity) > 0;
}

// The name to store: trimmed, or built from the id when blank or reserved. The subtraction needs
// an id of at least six symbols, which the canonical key check in apply_sync_ops has settled
// before.
std::string effective_partition_name(const SyncOp::Partition& op) {
  const std::string_view trimmed = base::trim_unicode_space(op.display_name);
  if (trimmed.empty() || engine::is_reserved_partition_name(trimmed))
    return "synced " + op.id.substr(op.id.size() - 6);
  return std::string(trimmed);
}

// Compares times first and states only on a tie, then writes the whole meta. The zero key, the
// default partition, is left as it is.
EngineResult<ApplyOutcome> apply_partition(engine::Store& store, const SyncOp::Partition& op, const ObjectKey& key) {
  if (store::is_zero_key(key)) return ApplyOutcome::kSkipped;
  TQ_ASSIGN_OR_RETURN(std::optional<engine::PartitionMetaOnDisk> local, store.partitions().meta(key));
  std::string name = effective_partition_name(op);
  if (local) {
    // Reads as 0 when nothing was recorded, so such a partition yields to any operation with a
    // time above 0.
    const uint64_t recorded = synced_time_of(store, SyncTimeKind::kPartition, op.id);
    if (op.t < recorded) return ApplyOutcome::kSkipped;
    if (op.t == recorded && !partition_state_greater(op, name, *local)) return ApplyOutcome::kSkipped;
  }
  engine::SyncStoreAccess access(store);
  if (!op.archived) {
    TQ_ASSIGN_OR_RETURN(auto taken, store.partitions().find_by_name(name));
    // Finding the name on this same key is no clash; without the check a partition would be
    // renamed against itself.
    if (taken && taken->id != key) {
      TQ_ASSIGN_OR_RETURN(name, access.unique_partition_name(name));
    }
  }
  TQ_TRY(access.write_partition_meta(key, engine::PartitionMetaOnDisk{name, op.archived, op.repo_identity}));
  // Recorded only after the write went through: after a failed write the same operation can come
  // again and still win.
  record_sync_time(store, SyncTimeKind::kPartition, op.id, op.t);
  return local ? ApplyOutcome::kUpdated : ApplyOutcome::kCreated;
}

// A deleted memory record with only its deletion time and the default
// partition: a create for the key arriving later finds it and is refused.
store::DataBody tombstone_placeholder(uint64_t deleted_at) {
  store::DataBody body;
  body.header.deleted = true;
  body.header.deleted_at = deleted_at;
  body.header.block_type = 255;
  body.header.visibility = 0;
  body.header.dict_id = 0;
  body.sections.push_back(
      store::Section{store::kind_byte(store::SectionKind::Partition), std::vector<uint8_t>(16, 0)});
  return body;
}

// No time is compared: a deletion wins over a live memory whatever time is recorded for it.
// Deleted is answered only when a live memory became a tombstone; an unknown key reports Skipped
// although a placeholder is committed for it.
EngineResult<ApplyOutcome> apply_tombstone(engine::Store& store, const SyncOp::Tombstone& op, const ObjectKey& key) {
  engine::SyncStoreAccess access(store);
  const std::optional<store::IndexEntry> entry = engine::SyncStoreAccess::key_index(store).get(key);
  if (!entry) {
    store::GroupBuilder group;
    group.add(store::record_type::kMemory, key, tombstone_placeholder(op.deleted_at));
    TQ_TRY(access.commit(std::move(group)));
    return ApplyOutcome::kSkipped;
  }
  if (entry->deleted || entry->record_type != store::record_type::kMemory) return ApplyOutcome::kSkipped;
  TQ_ASSIGN_OR_RETURN(store::Record record, store.read_record(*entry));
  const store::DataBody* data = store::as_data(record.body);
  if (!data || data->find(store::SectionKind::Provenance)) return ApplyOutcome::kSkipped;
  // The copy keeps the sections, among them the partition, by which local_memory_partition and the
  // stream filters still place the deleted record.
  store::DataBody tombstone = *data;
  tombstone.header.dict_id = 0;
  tombstone.header.deleted = true;
  tombstone.header.deleted_at = op.deleted_at;
  store::GroupBuilder group;
  group.add(store::record_type::kMemory, key, std::move(tombstone));
  TQ_TRY(access.commit(std::move(group)));
  return ApplyOutcome::kDeleted;
}

std::optional<uint64_t> state_now(engine::Store& store) {
  std::optional<uint64_t> now;
  with_journal_state(store, [&](JournalSyncState& s) { now = s.clock(); });
  return now;
}

// The sum is tested before it is made, because now + kMaxClockLeadMs could wrap round to a small
// cap. With now at 1,000,000 the cap is 87,400,000: a time of 90,000,000 is lowered to it and one
// of 500 stays.
uint64_t capped(uint64_t t, uint64_t now) {
  const uint64_t cap = now > std::numeric_limits<uint64_t>::max() - kMaxClockLeadMs
                           ? std::numeric_limits<uint64_t>::max()
                           : now + kMaxClockLeadMs;
  return std::min(t, cap);
}

// Chooses the field at compile time: alternatives with a key member give that, the others their
// id. The reference points into op, which has to outlive it.
const std::string& key_text_of(const SyncOp& op) {
  return std::visit(
      [](const auto& v) -> const std::string& {
        if constexpr (requires { v.key; }) return v.key;
        else return v.id;
      },
      op.value);
}

// The partition id text of the key's memory record, live or deleted; none
// without one.
EngineResult<std::optional<std::string>> local_memory_partition(const engine::Store& store, const ObjectKey& key) {
  const std::optional<store::IndexEntry> entry = engine::SyncStoreAccess::key_index(store).get(key);
  if (!entry || entry->record_type != store::record_type::kMemory) return std::optional<std::string>();
  TQ_ASSIGN_OR_RETURN(store::Record record, store.read_record(*entry));
  const store::DataBody* data = store::as_data(record.body);
  if (!data) return std::optional<std::string>();
  return std::optional<std::string>(engine::decode_partition_section(data->sections).to_string());
}

// Copies the ids so that the sync lock is released before the filters call into the engine. Empty
// with sync off as well as with nothing shared.
std::set<std::string> shared_partitions(engine::Store& store) {
  std::set<std::string> ids;
  with_journal_state(store, [&](JournalSyncState& s) {
    for (const auto& [id, shared] : s.meta.shared) ids.insert(id);
  });
  return ids;
}

}  // namespace

uint64_t synced_time_of(engine::Store& store, SyncTimeKind kind, const std::string& id) {
  uint64_t t = 0;
  with_journal_state(store, [&](JournalSyncState& s) {
    const auto& times = kind == SyncTimeKind::kMemory ? s.meta.key_t : s.meta.partition_t;
    if (auto it = times.find(id); it != times.end()) t = it->second;
  });
  return t;
}

void record_sync_time(engine::Store& store, SyncTimeKind kind, const std::string& id, uint64_t t) {
  with_journal_state(store, [&](JournalSyncState& s) {
    // The floor only rises: an older time leaves it, a newer one lifts it for the stamps that
    // next_stamp computes from it.
    s.meta.hlc_floor = std::max(s.meta.hlc_floor, t);
    record_key_time(s, kind == SyncTimeKind::kMemory ? records::JournalKind::kMemory : records::JournalKind::kPartition,
                    id, t);
  });
}

EngineResult<ObjectKey> ensure_synced_partition(engine::Store& store, std::string_view partition) {
  TQ_ASSIGN_OR_RETURN(ObjectKey key, parse_sync_key(partition));
  if (store::is_zero_key(key)) return key;
  TQ_ASSIGN_OR_RETURN(auto meta, store.partitions().meta(key));
  if (meta) return key;
  engine::SyncStoreAccess access(store);
  const std::string wanted = "synced " + std::string(partition.substr(partition.size() - 6));
  TQ_ASSIGN_OR_RETURN(std::string name, access.unique_partition_name(wanted));
  // No time is recorded with this provisional name. Where none was recorded before, the
  // partition's own operation with any time above 0 still replaces the name.
  TQ_TRY(access.write_partition_meta(key, engine::PartitionMetaOnDisk{name, false, std::nullopt}));
  return key;
}

EngineResult<ApplyOutcome> apply_sync_ops(engine::Store& store, const SyncOp& op) {
  const std::optional<uint64_t> now = state_now(store);
  if (!now) return make_err(sync_not_enabled());
  TQ_ASSIGN_OR_RETURN(ObjectKey key, canonical_key(key_text_of(op)));
  // Lives until the function returns, so the flag is on for every engine write below and is
  // restored on error returns too.
  ApplyingScope applying(store);
  if (const auto* partition = std::get_if<SyncOp::Partition>(&op.value)) {
    SyncOp::Partition capped_op = *partition;
    capped_op.t = capped(capped_op.t, *now);
    return apply_partition(store, capped_op, key);
  }
  if (const auto* tombstone = std::get_if<SyncOp::Tombstone>(&op.value)) return apply_tombstone(store, *tombstone, key);

  // A copy only when the time is capped: a create carries its text and
  // vector, and nearly every one comes in under the cap.
  const SyncOp::Create& incoming = std::get<SyncOp::Create>(op.value);
  std::optional<SyncOp::Create> capped_create;
  if (const uint64_t t = capped(incoming.t, *now); t != incoming.t) {
    capped_create = incoming;
    capped_create->t = t;
  }
  const SyncOp::Create& create = capped_create ? *capped_create : incoming;
  // A key never seen goes to apply_create and a live memory to apply_state. A deleted entry,
  // including a tombstone placeholder, or a record of another type falls through to Skipped, which
  // is what keeps a deletion final.
  const std::optional<store::IndexEntry> entry = engine::SyncStoreAccess::key_index(store).get(key);
  if (!entry) return apply_create(store, create, key);
  if (!entry->deleted && entry->record_type == store::record_type::kMemory) return apply_state(store, create, key);
  return ApplyOutcome::kSkipped;
}

EngineResult<ApplyOutcome> apply_personal_op(engine::Store& store, const SyncOp& op) {
  const std::set<std::string> shared = shared_partitions(store);
  if (shared.empty()) return apply_sync_ops(store, op);
  if (const auto* partition = std::get_if<SyncOp::Partition>(&op.value)) {
    if (shared.contains(partition->id)) return ApplyOutcome::kSkipped;
    return apply_sync_ops(store, op);
  }
  if (const auto* create = std::get_if<SyncOp::Create>(&op.value))
    if (create->partition && shared.contains(*create->partition)) return ApplyOutcome::kSkipped;
  TQ_ASSIGN_OR_RETURN(ObjectKey key, parse_sync_key(key_text_of(op)));
  // Where the memory lives here counts as well as where the operation wants it: a create naming
  // private partition Q for a memory now in shared P is Skipped, and a tombstone can be judged
  // only this way.
  TQ_ASSIGN_OR_RETURN(std::optional<std::string> local, local_memory_partition(store, key));
  if (local && shared.contains(*local)) return ApplyOutcome::kSkipped;
  return apply_sync_ops(store, op);
}

EngineResult<ApplyOutcome> apply_org_op(engine::Store& store, std::string_view partition, const SyncOp& op,
                                        const std::optional<EntryAuthor>& author) {
  if (const auto* part = std::get_if<SyncOp::Partition>(&op.value)) {
    if (part->id != partition) return ApplyOutcome::kSkipped;
    return apply_sync_ops(store, op);
  }
  const auto* create = std::get_if<SyncOp::Create>(&op.value);
  // create_from leaves the partition unset for the default one, so an unset partition does not
  // match either.
  if (create && (!create->partition || *create->partition != partition)) return ApplyOutcome::kSkipped;

  TQ_ASSIGN_OR_RETURN(ObjectKey key, parse_sync_key(key_text_of(op)));
  // The key's present record must already lie in this partition, even when deleted; otherwise the
  // stream could pull a memory out of another partition by naming its key.
  if (const std::optional<store::IndexEntry> entry = engine::SyncStoreAccess::key_index(store).get(key)) {
    if (entry->record_type != store::record_type::kMemory) return ApplyOutcome::kSkipped;
    TQ_ASSIGN_OR_RETURN(store::Record record, store.read_record(*entry));
    const store::DataBody* data = store::as_data(record.body);
    if (!data || data->find(store::SectionKind::Provenance)) return ApplyOutcome::kSkipped;
    if (engine::decode_partition_section(data->sections).to_string() != partition) return ApplyOutcome::kSkipped;
  } else if (!create) {
    // A placeholder would refuse the key's create in every stream, so one
    // member who may write one shared partition could block any key for
    // good: a tombstone for a key never seen here is passed over.
    return ApplyOutcome::kSkipped;
  }
  if (!create || !author) return apply_sync_ops(store, op);

  SyncOp authored = op;
  auto& written = std::get<SyncOp::Create>(authored.value);
  if (!written.author) written.author.emplace();
  written.author->account = author->account;
  written.author->device = author->device;
  return apply_sync_ops(store, authored);
}

}  // namespace tq::sync
