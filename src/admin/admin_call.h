// What every administration method shares: the call (server and services),
// its parameter reading and refusals in the dispatcher's wording, the
// store in the two ways the methods take it, keys in their canonical form
// only, and the debug form diagnostics lines show errors in. Blocking:
// used on the daemon's blocking pool only.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "admin/admin_methods.h"
#include "catalogue/record_decode.h"
#include "engine/shared_store.h"
#include "mcp/rpc.h"
#include "mcp/server.h"

namespace tq::admin {

using mcp::Json;
using mcp::RpcError;
using mcp::RpcResult;

struct AdminCall {
  mcp::TavelQuornServer& server;
  const AdminServices& services;

  // "[tavelquorn diag] <note>" when the daemon runs with diagnostics.
  void diag(std::string_view note) const { server.diag_note(note); }
  // -32603 when this daemon has no store.
  Status<RpcError> require_store() const;
  // The store lock alone, exclusive, registered under the holder.
  engine::HeldStoreGuard lock_store(engine::HolderKind holder) const;
  // The writer gate, then shared access.
  engine::StoreReadGuard lock_gated() const;
};

// -32602 / -32603 without data.
RpcError invalid_params(std::string message);
RpcError internal_error(std::string message);

// "bad <verb> params: <reader error>" when the object does not read.
template <typename P>
RpcResult<P> read_params(std::string_view verb, const Json& params) {
  auto decoded = catalogue::decode_record<P>(params);
  if (!decoded.ok()) {
    return make_err(invalid_params("bad " + std::string(verb) + " params: " + decoded.error().text));
  }
  return std::move(decoded).value();
}

// A text member only when it is a JSON string.
std::optional<std::string> text_member(const std::optional<Json>& params, std::string_view key);

// The 16 bytes of a canonical key text; "not a valid key: <reason>" else
// (lower case and other non-canonical spellings included).
RpcResult<ObjectKey> parse_canonical_key(std::string_view text);

// The engine error as the MCP error tools get.
RpcError store_error(const EngineError& error);

// RpcError { code: <c>, message: "<m>", data: <d> }, for diagnostics lines.
std::string debug_text(const RpcError& error);

std::string bool_text(bool value);

}  // namespace tq::admin
