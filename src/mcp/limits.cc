/*
 * Holds the checks a tool call can be put through and the records it leaves: a cap on calls in
 * flight, rate windows for destructive tools, room in the undo list, and the argument names. A
 * check returns an error to send, or nothing when the call may go on. The counters live in the
 * server object and are shared by concurrent calls, so they are changed atomically or under a
 * Guarded lock.
 */
#include "mcp/limits.h"

#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "catalogue/argument_check.h"
#include "catalogue/catalogue.h"
#include "mcp/client_names.h"
#include "mcp/tool_error.h"

namespace tq::mcp {
namespace {

// The tools that share the destructive-call windows, as a refusal names
// them: "forget and partition_archive".
const std::string& destructive_tools_text() {
  // Built on the first call and kept, so the catalogue is walked once; C++ makes this
  // initialisation thread-safe.
  static const std::string text = [] {
    std::vector<std::string_view> names;
    for (const catalogue::CatalogueEntry* entry : catalogue::tools_by_name())
      if (entry->limits.destructive_rate) names.push_back(entry->name);
    std::string joined;
    // Two names give "a and b", three give "a, b and c".
    for (size_t i = 0; i < names.size(); ++i)
      joined += std::string(i == 0 ? "" : i + 1 == names.size() ? " and " : ", ") + std::string(names[i]);
    return joined;
  }();
  return text;
}

}  // namespace

CallPermit::~CallPermit() {
  // A permit without a server holds no slot and returns none. The server must outlive its permits.
  if (server_) server_->calls_in_flight.fetch_sub(1);
}

RpcResult<CallPermit> try_acquire_call_permit(TavelQuornServer& server) {
  size_t current = server.calls_in_flight.load();
  while (current < kCallPermits) {
    // A failed exchange reloads current, so the limit is tested again with the fresh count. When
    // two calls race for the last slot, one gets it and the other is told the connection is busy;
    // a plain increment could overshoot.
    if (server.calls_in_flight.compare_exchange_weak(current, current + 1)) return CallPermit(&server);
  }
  return make_err(tool_error(kInternalError, ToolErrorCode::kBusy,
                             "this connection already has " + std::to_string(kCallPermits) +
                                 " operation(s) in flight; wait for one to finish before retrying"));
}

// Remote callers are told apart by grant, local ones by client name and program together. Callers
// with nothing known share a key: "grant:unknown" or "unknown|unknown".
std::string undo_owner_key(const TavelQuornServer& server, const CallInfo* info) {
  if (server.remote) return "grant:" + current_grant_id(info).value_or("unknown");
  const auto name = current_client_name(info);
  const std::string client = name ? sanitize_client_name(*name) : std::string("unknown");
  const std::string program = server.peer_exe ? server.peer_exe->string() : std::string("unknown");
  return client + "|" + program;
}

std::optional<RpcError> check_destructive_rate(TavelQuornServer& server, const CallInfo* info, std::string_view tool) {
  const RateInstant now = server.rate_clock();
  std::optional<RateRefusal> refused;
  uint64_t limit = 0;
  // The limit and the refusal are copied out, so the error text is built after the lock is
  // released.
  server.destructive_window.with([&](RateWindow& w) {
    limit = w.limit();
    refused = w.try_push(now);
  });
  if (refused) {
    return rate_limited_error(tool, destructive_tools_text(), limit, refused->count, refused->retry_after,
                              "on one connection");
  }
  if (server.client_limiter) {
    const std::string owner = undo_owner_key(server, info);
    server.client_limiter->with([&](RateLimiter& l) {
      limit = l.limit();
      refused = l.try_acquire(owner, now);
    });
    if (refused) {
      return rate_limited_error(tool, destructive_tools_text(), limit, refused->count, refused->retry_after,
                                "for this client");
    }
  }
  return std::nullopt;
}

// Gives the slot back in both places the check took one. The owner key is worked out again, so
// pass the same call info as for the check, or another client's count is changed.
void refund_destructive_call(TavelQuornServer& server, const CallInfo* info) {
  server.destructive_window.with([](RateWindow& w) { w.release_slot(); });
  if (server.client_limiter) {
    const std::string owner = undo_owner_key(server, info);
    server.client_limiter->with([&](RateLimiter& l) { l.release(owner); });
  }
}

std::optional<RpcError> check_undo_list_room(UndoList& list, std::string_view tool, size_t count) {
  // Asks for room for the whole count at once, so a batch that fits only in part is refused whole.
  if (list.has_room(count, base::now_unix_ms())) return std::nullopt;
  return tool_error(kInvalidParams, ToolErrorCode::kRateLimited,
                    std::string(tool) +
                        " is refused for now because TavelQuorn keeps 1000 recent forgets so they can be undone and "
                        "that list is full. next: wait for the oldest to age out (about 15 minutes), or ask the owner "
                        "to review recent forgets in TavelQuorn.");
}

void record_recent_forgets(TavelQuornServer& server, const std::vector<RecentForgetEntry>& entries) {
  if (!server.recent_forgets) return;
  auto recorded = server.recent_forgets->record(entries, base::now_unix_ms());
  // A failed save is only noted in the diagnostics; the caller is not told.
  if (!recorded.ok()) server.diag_note("recent forgets not saved: " + recorded.error());
}

std::optional<RpcError> check_call_arguments(const TavelQuornServer& server, std::string_view tool,
                                             const std::optional<Json>& arguments) {
  const catalogue::CatalogueEntry* entry = catalogue::find_tool(tool);
  // An unknown tool passes here, so the caller has to deal with it.
  if (entry == nullptr) return std::nullopt;
  const catalogue::ArgumentReport report = catalogue::schema_property_names(*entry->input_schema, arguments);
  // Missing arguments refuse the call, while unrecognised ones are only noted. When both occur,
  // the refusal comes first and the note is not written.
  if (!report.missing.empty()) return invalid_params_error(catalogue::tool_argument_list(report, tool));
  if (!report.unrecognized.empty()) {
    server.diag_note(std::string(tool) +
                     ": ignoring unrecognized argument(s): " + catalogue::joined_names(report.unrecognized));
  }
  return std::nullopt;
}

}  // namespace tq::mcp
