/*
 * Answers the partition calls by working on the store's partitions under a lock and turning the
 * resulting entries into catalogue views. Calls that take a partition id check the relay scope
 * before locking the store, but test whether the partition is hidden under the lock, since that
 * depends on what the store holds. A hidden partition is answered as an unknown one.
 * partition_archive additionally holds the undo list inside the store lock, and partition_use
 * changes the connection's binding, not the store's current partition.
 */
#include "handlers/partitions/partition_tools.h"

#include <memory>

#include "base/time.h"
#include "engine/partitions/partition_scope.h"
#include "handlers/access_rules.h"
#include "handlers/arg_checks.h"
#include "handlers/engine_error_map.h"
#include "handlers/memory/forget_tool.h"
#include "handlers/partitions/partition_views.h"
#include "handlers/visibility.h"
#include "mcp/limits.h"
#include "mcp/tool_error.h"
#include "sources/source_kind.h"

namespace tq::handlers {
namespace {

using mcp::ToolErrorCode;

catalogue::PartitionOut view_of(const engine::PartitionEntry& entry) {
  return partition_view(entry.id, entry.display_name, entry.archived);
}

// Leaves the status and message at their defaults; partition_archive replaces both when recording
// the undo entry returns a note.
catalogue::PartitionResult result_of(const engine::PartitionEntry& entry) {
  catalogue::PartitionResult out;
  out.partition = view_of(entry);
  return out;
}

// The names of the partitions private importers write into; a remote call
// may not take them.
bool importer_name(std::string_view name) { return sources::is_source_kind_partition_name(name); }

mcp::RpcError importer_name_error(std::string_view name) {
  return check_importer_partition_name(name, sources::source_kind_display_names());
}

// A partition a remote call must not know of.
bool hidden_partition(const CallContext& call, const engine::Store& store, const ObjectKey& partition) {
  // A local call stops at the first test, so it sees every partition and never pays for the tag
  // lookup.
  return call.remote() && partition_only_hidden_sources(store, partition, relay_hidden_source_tags(call, store));
}

// Needs no store, so a malformed or out-of-scope id is refused before any lock is taken.
mcp::RpcResult<ObjectKey> scoped_id(const CallContext& call, std::string_view tool, std::string_view id_text) {
  auto key = parse_object_key(id_text);
  if (!key.ok()) return make_err(std::move(key).error());
  auto scoped = check_relay_scope_partition(&call.info(), tool, id_text, key.value(), false);
  if (!scoped.ok()) return make_err(std::move(scoped).error());
  return key.value();
}

// Must be tested before a handler asks the call for a store lock.
bool no_store(const CallContext& call) { return !call.services().store; }
mcp::RpcError no_store_error() { return mcp::rpc_error(mcp::kInternalError, "the store is not open"); }

}  // namespace

mcp::RpcResult<catalogue::PartitionListResult> partition_list(catalogue::PartitionListParams params,
                                                              CallContext& call) {
  if (no_store(call)) return make_err(no_store_error());
  // Declared outside the locked block so that the answer can be built after the guard is released;
  // the empty list is only a placeholder.
  EngineResult<std::vector<engine::PartitionEntry>> listed = std::vector<engine::PartitionEntry>();
  std::optional<catalogue::PartitionOut> current;
  std::set<ObjectKey> hidden;
  bool current_hidden = false;
  {
    engine::StoreReadGuard guard = call.lock_gated();
    const engine::Store& store = *guard;
    listed = store.partitions().list(params.include_archived);
    current = current_partition_view(call, store);
    if (call.remote() && listed.ok()) {
      // Looked up once under the guard and used for both the listed partitions and the current
      // one, so both are judged by the same tags.
      const std::vector<std::string> tags = relay_hidden_source_tags(call, store);
      for (const engine::PartitionEntry& entry : listed.value()) {
        if (partition_only_hidden_sources(store, entry.id, tags)) hidden.insert(entry.id);
      }
      // The current partition need not be among those listed, so it gets its own test instead of a
      // lookup in `hidden`.
      if (current) {
        // Taken without an error check because partition_view wrote this id from a key.
        const ObjectKey key = parse_object_key(current->id).value();
        current_hidden = partition_only_hidden_sources(store, key, tags);
      }
    }
  }
  if (!listed.ok()) return make_err(engine_error_to_mcp_error(listed.error()));
  // Unset means no restriction, which is not the same as an empty set: a missing scope, or one
  // that names no partitions, leaves everything allowed.
  std::optional<std::set<ObjectKey>> allowed;
  if (const auto& scope = call.relay_scope(); scope && !scope->partitions.empty()) {
    allowed = partition_id_set(scope->partitions);
  }
  catalogue::PartitionListResult out;
  for (const engine::PartitionEntry& entry : listed.value()) {
    // With A, B and C listed, A and B allowed and B hidden, only A is returned.
    if ((allowed && !allowed->contains(entry.id)) || hidden.contains(entry.id)) continue;
    out.partitions.push_back(view_of(entry));
  }
  // The current partition passes the same two filters; if it fails either, the answer simply has
  // no current one instead of failing.
  if (current && !current_hidden &&
      (!allowed || allowed->contains(parse_object_key(current->id).value()))) {
    out.current = std::move(current);
  }
  return out;
}

mcp::RpcResult<catalogue::PartitionResult> partition_create(catalogue::PartitionCreateParams params,
                                                            CallContext& call) {
  // A scope that names its partitions cannot name one that does not exist yet, so creation is
  // refused before the name or the store is looked at.
  if (const auto& scope = call.relay_scope(); scope && !scope->partitions.empty()) {
    return make_err(read_only_action_error(*scope, "partition_create", "a new partition"));
  }
  if (call.remote() && importer_name(params.display_name)) {
    return make_err(importer_name_error(params.display_name));
  }
  if (no_store(call)) return make_err(no_store_error());
  // The error is a placeholder that create() overwrites; it lets the result outlive the guard.
  EngineResult<engine::PartitionEntry> made = make_err(EngineError{});
  {
    engine::HeldStoreGuard guard = call.lock_store("partition_create");
    made = guard->partitions().create(params.display_name);
  }
  if (!made.ok()) return make_err(engine_error_to_mcp_error(made.error()));
  return result_of(made.value());
}

mcp::RpcResult<catalogue::PartitionResult> partition_rename(catalogue::PartitionRenameParams params,
                                                            CallContext& call) {
  auto key = scoped_id(call, "partition_rename", params.id);
  if (!key.ok()) return make_err(std::move(key).error());
  if (no_store(call)) return make_err(no_store_error());
  EngineResult<engine::PartitionEntry> renamed = make_err(EngineError{});
  {
    engine::HeldStoreGuard guard = call.lock_store("partition_rename");
    // Comes before the name check, so a remote caller who gives a reserved name for a hidden
    // partition still learns only that the id is unknown.
    if (hidden_partition(call, *guard, key.value())) return make_err(unknown_partition_id_error(params.id));
    if (call.remote() && importer_name(params.display_name)) {
      return make_err(importer_name_error(params.display_name));
    }
    renamed = guard->partitions().rename(key.value(), params.display_name);
  }
  if (!renamed.ok()) return make_err(engine_error_to_mcp_error(renamed.error()));
  return result_of(renamed.value());
}

mcp::RpcResult<catalogue::PartitionResult> partition_archive(catalogue::PartitionArchiveParams params,
                                                             CallContext& call) {
  // Parsed here instead of through scoped_id because the first undo check has to fall between
  // parsing and the scope check.
  auto parsed = parse_object_key(params.id);
  if (!parsed.ok()) return make_err(std::move(parsed).error());
  const ObjectKey key = parsed.value();
  const std::shared_ptr<SharedUndoList>& undo = call.services().undo_list;
  // A first look at the undo list, so that a full list refuses before the
  // relay scope or the store are looked at; the list is checked again below,
  // held together with the archive.
  if (undo) {
    // This hold ends with the block, before the store is locked. The undo list is thus never held
    // while waiting for the store; keep the order store first, undo list second.
    std::unique_ptr<mcp::UndoList> held = undo->hold();
    if (auto full = mcp::check_undo_list_room(*held, "partition_archive", 1)) return make_err(std::move(*full));
  }
  auto scoped = check_relay_scope_partition(&call.info(), "partition_archive", params.id, key, false);
  if (!scoped.ok()) return make_err(std::move(scoped).error());
  if (no_store(call)) return make_err(no_store_error());

  EngineResult<engine::PartitionEntry> archived = make_err(EngineError{});
  std::optional<std::string> undo_note;
  {
    engine::HeldStoreGuard guard = call.lock_store("partition_archive");
    if (hidden_partition(call, *guard, key)) return make_err(unknown_partition_id_error(params.id));
    // Without an undo list the archive still goes ahead, and record_undo_entries is given a null
    // list.
    std::unique_ptr<mcp::UndoList> held = undo ? undo->hold() : nullptr;
    if (held) {
      // Repeated because the earlier hold was released: another call may have taken the last free
      // place since. It must precede archive(), as refusing afterwards would leave a partition
      // archived with no undo entry.
      if (auto full = mcp::check_undo_list_room(*held, "partition_archive", 1)) return make_err(std::move(*full));
    }
    archived = guard->partitions().archive(key);
    // A failed archive records nothing, so the undo list holds no entry for a change that did not
    // happen.
    if (archived.ok()) {
      mcp::RecentForgetEntry entry;
      entry.key = format_object_key(key);
      entry.deleted_at_unix_ms = base::now_unix_ms();
      entry.kind = mcp::RecentForgetEntry::Kind::kPartitionArchive;
      // Both fields carry the partition's own id; the kind tells this entry apart from that of a
      // forgotten memory.
      entry.partition_id = entry.key;
      entry.client = call.client_name();
      // Recorded while the store and the undo list are both still held, so no other holder of
      // either sees the archive without its entry.
      undo_note = record_undo_entries(call, held.get(), {entry});
    }
  }
  if (!archived.ok()) return make_err(engine_error_to_mcp_error(archived.error()));
  catalogue::PartitionResult out = result_of(archived.value());
  // The archive is not rolled back when recording returns a note: the caller gets the archived
  // partition with a degraded status and the note as its message.
  if (undo_note) {
    out.status = catalogue::ToolStatus::kDegraded;
    out.message = std::move(undo_note);
  }
  return out;
}

mcp::RpcResult<catalogue::PartitionResult> partition_restore(catalogue::PartitionRestoreParams params,
                                                             CallContext& call) {
  auto key = scoped_id(call, "partition_restore", params.id);
  if (!key.ok()) return make_err(std::move(key).error());
  if (no_store(call)) return make_err(no_store_error());
  EngineResult<engine::PartitionEntry> restored = make_err(EngineError{});
  {
    engine::HeldStoreGuard guard = call.lock_store("partition_restore");
    if (call.remote()) {
      if (hidden_partition(call, *guard, key.value())) return make_err(unknown_partition_id_error(params.id));
      // The nil key stands for the default partition, for which no record is looked up.
      if (!key.value().is_nil()) {
        auto meta = guard->partitions().meta(key.value());
        // Only an archived partition with an importer's name is refused. An active one, a failed
        // read or a missing record falls through, and restore() gives the answer.
        if (meta.ok() && meta.value() && meta.value()->archived &&
            importer_name(meta.value()->display_name)) {
          return make_err(importer_name_error(meta.value()->display_name));
        }
      }
    }
    restored = guard->partitions().restore(key.value());
  }
  if (!restored.ok()) return make_err(engine_error_to_mcp_error(restored.error()));
  return result_of(restored.value());
}

mcp::RpcResult<catalogue::PartitionUseResult> partition_use(catalogue::PartitionUseParams params, CallContext& call) {
  // A connection limited to named partitions cannot rebind, not even to one of them; a scope that
  // names none does not stop the call.
  if (const auto& scope = call.relay_scope(); scope && !scope->partitions.empty()) {
    return make_err(partition_use_unavailable_error(*scope));
  }
  if (no_store(call)) return make_err(no_store_error());
  ObjectKey key;
  catalogue::PartitionOut view;
  {
    engine::HeldStoreGuard guard = call.lock_store("partition_use");
    const engine::Store& store = *guard;
    if (params.partition == "current") {
      // The connection's binding wins over the store's current partition, and with neither the nil
      // key is used. Since the result is bound below, "current" pins the connection: a later
      // change of the store's current partition no longer moves it.
      key = call.bound_partition().value_or(store.partitions().current().value_or(ObjectKey{}));
    } else {
      // "all_active" names every active partition, no single one: refused as "all" is.
      auto resolved = engine::resolve_partition_scope(store.partitions(), params.partition == "all_active" ? "all" : params.partition);
      if (!resolved.ok()) return make_err(engine_error_to_mcp_error(resolved.error()));
      // Has to return before the dereference below, which relies on the scope naming a single
      // partition.
      if (resolved.value().is_all()) {
        return make_err(mcp::tool_error(mcp::kInvalidParams, ToolErrorCode::kInvalidPartitionTarget,
                                        "\"all\" isn't a valid target for partition_use; a memory belongs to "
                                        "exactly one partition"));
      }
      key = *resolved.value().partition;
    }
    // Checked only now because the argument may be "current" or another text that has to be
    // resolved to a key first.
    auto scoped = check_relay_scope_partition(&call.info(), "partition_use", params.partition, key, false);
    if (!scoped.ok()) return make_err(std::move(scoped).error());
    if (hidden_partition(call, store, key)) {
      return make_err(unknown_partition_target_error(params.partition, format_object_key(key)));
    }
    // The default partition's view is built directly, never as archived, since it has no record to
    // read.
    if (key.is_nil()) {
      view = partition_view(key, std::string(engine::kDefaultPartitionName), false);
    } else {
      auto meta = store.partitions().meta(key);
      if (!meta.ok()) return make_err(engine_error_to_mcp_error(meta.error()));
      // Resolved under this same lock, so the record is there; should it
      // not be, the partition is answered as unknown.
      if (!meta.value()) return make_err(unknown_partition_target_error(params.partition, format_object_key(key)));
      view = partition_view(key, meta.value()->display_name, meta.value()->archived);
    }
  }
  // Reached only when every check has passed, so a refused call leaves the connection's earlier
  // binding in place.
  call.note_call_partition(key);
  call.bind_partition(key);
  catalogue::PartitionUseResult out;
  out.partition = std::move(view);
  return out;
}

}  // namespace tq::handlers
