// tavelquorn/inbox_list, inbox_approve, set_authoritative and partition_list.
#include <algorithm>
#include <limits>

#include "admin/admin_verbs.h"
#include "base/time.h"
#include "catalogue/admin_records.h"
#include "catalogue/record_json.h"
#include "mcp/limits.h"

namespace tq::admin {

// Reads the pending memories under a read guard, then formats them with the lock released. Params
// may be absent, in which case the record's own default values, the limit among them, apply.
RpcResult<Json> inbox_list(AdminCall& call, const Params& params) {
  TQ_ASSIGN_OR_RETURN(mcp::CallPermit permit, mcp::try_acquire_call_permit(call.server));
  catalogue::InboxListAdminParams p;
  if (params) {
    TQ_ASSIGN_OR_RETURN(p, read_params<catalogue::InboxListAdminParams>("inbox_list", *params));
  }
  TQ_TRY(call.require_store());
  call.diag("admin inbox_list: limit=" + std::to_string(p.limit));
  // Clamped before narrowing, because a bare cast would wrap: 4294967296 would become 0, whereas
  // here it becomes 4294967295.
  const auto limit = static_cast<uint32_t>(std::min<uint64_t>(p.limit, std::numeric_limits<uint32_t>::max()));
  // The guard lives only inside this lambda. The result owns its vector, so the loop below can
  // read it after the guard has gone.
  EngineResult<std::vector<engine::MemoryObject>> pending = [&] {
    engine::StoreReadGuard guard = call.lock_gated();
    return guard->inbox_keys(limit);
  }();
  if (!pending.ok()) {
    RpcError error = store_error(pending.error());
    call.diag("admin inbox_list -> error: " + debug_text(error));
    return make_err(std::move(error));
  }
  call.diag("admin inbox_list -> ok: " + std::to_string(pending->size()) + " item(s)");
  catalogue::InboxListAdminResult result;
  for (const engine::MemoryObject& m : *pending) {
    result.items.push_back(
        catalogue::PendingItemOut{m.key.to_string(), m.text, m.tags, base::format_rfc3339_ms(m.created_unix_ms)});
  }
  return catalogue::to_json(result);
}

namespace {

// inbox_approve and set_authoritative: one key, one exclusive section.
template <typename Record, typename Run>
RpcResult<Json> change_one_memory(AdminCall& call, const std::optional<Json>& params, std::string_view verb,
                                  std::string_view missing, Run run) {
  // Everything that can refuse the call comes before run: permit, params, record, key, store. The
  // caller's run therefore gets a parsed key and takes the store lock itself, which keeps parsing
  // outside the exclusive section.
  TQ_ASSIGN_OR_RETURN(mcp::CallPermit permit, mcp::try_acquire_call_permit(call.server));
  if (!params) return make_err(invalid_params(std::string(missing)));
  TQ_ASSIGN_OR_RETURN(Record p, read_params<Record>(verb, *params));
  TQ_ASSIGN_OR_RETURN(ObjectKey key, parse_canonical_key(p.key));
  TQ_TRY(call.require_store());
  // There are two separate outcomes here. An error means the store operation failed and becomes an
  // RPC error, while a false value is an ordinary reply of found: false.
  EngineResult<bool> found = run(call, p, key);
  if (!found.ok()) {
    RpcError error = store_error(found.error());
    call.diag("admin " + std::string(verb) + " -> error: " + debug_text(error));
    return make_err(std::move(error));
  }
  call.diag("admin " + std::string(verb) + " -> found: " + bool_text(*found));
  return Json{{"found", *found}};
}

}  // namespace

// Supplies only the store step; change_one_memory does the checks, the closing diagnostic and the
// reply. The record parameter is unnamed because the key, already parsed, is all this verb needs
// from it.
RpcResult<Json> inbox_approve(AdminCall& call, const Params& params) {
  return change_one_memory<catalogue::InboxApproveAdminParams>(
      call, params, "inbox_approve", "inbox_approve requires a key",
      [](AdminCall& c, const catalogue::InboxApproveAdminParams&, const ObjectKey& key) {
        c.diag("admin inbox_approve: " + key.to_string());
        engine::HeldStoreGuard guard = c.lock_store(engine::HolderKind::admin());
        return guard->set_memory_state(key);
      });
}

// Follows the same path as inbox_approve, but also reads the authoritative flag from the record,
// so the same verb both sets and clears it.
RpcResult<Json> set_authoritative(AdminCall& call, const Params& params) {
  return change_one_memory<catalogue::SetAuthoritativeAdminParams>(
      call, params, "set_authoritative", "set_authoritative requires a key and authoritative",
      [](AdminCall& c, const catalogue::SetAuthoritativeAdminParams& p, const ObjectKey& key) {
        c.diag("admin set_authoritative: " + key.to_string() + " -> " + bool_text(p.authoritative));
        // The guard is taken after the diagnostic is written and ends with the lambda, so
        // change_one_memory logs the result without holding the store.
        engine::HeldStoreGuard guard = c.lock_store(engine::HolderKind::admin());
        return guard->set_authoritative(key, p.authoritative);
      });
}

// Takes no params and, unlike inbox_list, no call permit. The entries are gathered under the read
// guard and turned into JSON after it is released.
RpcResult<Json> partition_list(AdminCall& call, const Params&) {
  TQ_TRY(call.require_store());
  EngineResult<std::vector<engine::PartitionEntry>> listed = [&] {
    engine::StoreReadGuard guard = call.lock_gated();
    return guard->partitions().list(false);
  }();
  if (!listed.ok()) return make_err(store_error(listed.error()));
  Json partitions = Json::array();
  for (const engine::PartitionEntry& p : *listed) {
    partitions.push_back(Json{{"id", p.id.to_string()}, {"name", p.display_name}});
  }
  return Json{{"partitions", std::move(partitions)}};
}

}  // namespace tq::admin
