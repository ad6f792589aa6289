/*
 * Holds the steps that verbs are built from. A verb such as compact reads its parameters, calls
 * require_store, takes a lock and turns an engine failure into an RpcError with store_error. Both
 * lock methods dereference the store pointer unchecked, so require_store has to succeed first.
 */
#include "admin/admin_call.h"

#include "handlers/arg_checks.h"
#include "handlers/engine_error_map.h"
#include "handlers/store_access.h"

namespace tq::admin {

Status<RpcError> AdminCall::require_store() const {
  if (!services.store) return make_err(internal_error("this daemon has no open store"));
  return {};
}

engine::HeldStoreGuard AdminCall::lock_store(engine::HolderKind holder) const {
  return handlers::lock_store(*services.store, std::move(holder), nullptr);
}

engine::StoreReadGuard AdminCall::lock_gated() const { return handlers::lock_gated(*services.store, nullptr); }

RpcError invalid_params(std::string message) { return mcp::rpc_error(mcp::kInvalidParams, std::move(message)); }
RpcError internal_error(std::string message) { return mcp::rpc_error(mcp::kInternalError, std::move(message)); }

// Absent params, params that are no object, a missing key and a value of another type all give
// nullopt; the caller cannot tell them apart.
std::optional<std::string> text_member(const std::optional<Json>& params, std::string_view key) {
  if (!params || !params->is_object()) return std::nullopt;
  auto found = params->find(std::string(key));
  if (found == params->end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

RpcResult<ObjectKey> parse_canonical_key(std::string_view text) {
  auto parsed = handlers::parse_object_key(text);
  if (!parsed.ok()) return parsed;
  // Formatting the parsed bytes again and comparing leaves each key one accepted spelling.
  if (handlers::format_object_key(*parsed) != text) return make_err(invalid_params("not a valid key: not canonical"));
  return parsed;
}

RpcError store_error(const EngineError& error) { return handlers::engine_error_to_mcp_error(error); }

std::string debug_text(const RpcError& error) {
  std::string text = "RpcError { code: " + std::to_string(error.code) + ", message: " + Json(error.message).dump() +
                     ", data: ";
  text += error.data ? mcp::to_json_text(*error.data) : "None";
  return text + " }";
}

std::string bool_text(bool value) { return value ? "true" : "false"; }

}  // namespace tq::admin
