// The guards that run inside one connection's calls: at most 16 calls in
// flight, the per-minute limit of destructive calls (per connection and per
// client), the room of the undo list, and the check of a call's arguments
// against the tool's input schema. The call wrapper applies the permit, the
// destructive-call count and the argument check to every call as the
// catalogue's call limits say; handlers refund a counted call that did not
// go ahead, and keep the undo list. Each guard answers with a tool error
// and changes nothing else.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/call_info.h"
#include "mcp/rpc.h"
#include "mcp/server.h"
#include "mcp/undo_port.h"

namespace tq::mcp {

// One of the connection's 16 in-flight permits, released when destroyed.
class CallPermit {
 public:
  explicit CallPermit(TavelQuornServer* server) : server_(server) {}
  CallPermit(CallPermit&& other) noexcept : server_(std::exchange(other.server_, nullptr)) {}
  CallPermit& operator=(CallPermit&&) = delete;
  CallPermit(const CallPermit&) = delete;
  ~CallPermit();

 private:
  TavelQuornServer* server_;
};

// A permit without waiting, or -32603 busy.
RpcResult<CallPermit> try_acquire_call_permit(TavelQuornServer& server);

// Counts one destructive call on the connection's window and then on the
// daemon's per-client limiter, at the server's rate clock; the first
// refusal is -32602 rate_limited.
std::optional<RpcError> check_destructive_rate(TavelQuornServer& server, const CallInfo* info, std::string_view tool);
// Gives back the newest counted call (window and limiter).
void refund_destructive_call(TavelQuornServer& server, const CallInfo* info);
// "grant:<id>" for relayed calls; "<client>|<program>" for local ones.
std::string undo_owner_key(const TavelQuornServer& server, const CallInfo* info);

std::optional<RpcError> check_undo_list_room(UndoList& list, std::string_view tool, size_t count);
void record_recent_forgets(TavelQuornServer& server, const std::vector<RecentForgetEntry>& entries);

// The missing-field refusal when the arguments lack a required name of the
// catalogue tool's input schema; unknown tools and unrecognised names pass
// (the latter noted when diagnostics is on).
std::optional<RpcError> check_call_arguments(const TavelQuornServer& server, std::string_view tool,
                                             const std::optional<Json>& arguments);

}  // namespace tq::mcp
