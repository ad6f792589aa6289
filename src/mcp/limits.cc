#include "mcp/limits.h"

#include "base/time.h"
#include "mcp/client_names.h"
#include "mcp/tool_error.h"

namespace tq::mcp {
namespace {

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) {
    if (!out.empty()) out += ", ";
    out += n;
  }
  return out;
}

}  // namespace

CallPermit::~CallPermit() {
  if (server_) server_->calls_in_flight.fetch_sub(1);
}

RpcResult<CallPermit> try_acquire_call_permit(TavelQuornServer& server) {
  size_t current = server.calls_in_flight.load();
  while (current < kCallPermits) {
    if (server.calls_in_flight.compare_exchange_weak(current, current + 1)) return CallPermit(&server);
  }
  return make_err(tool_error(kInternalError, ToolErrorCode::kBusy,
                             "this connection already has " + std::to_string(kCallPermits) +
                                 " operation(s) in flight; wait for one to finish before retrying"));
}

std::string undo_owner_key(const TavelQuornServer& server, const CallInfo* info) {
  if (server.remote) return "grant:" + current_grant_id(info).value_or("unknown");
  const auto name = current_client_name(info);
  const std::string client = name ? sanitize_client_name(*name) : std::string("unknown");
  const std::string program = server.peer_exe ? server.peer_exe->string() : std::string("unknown");
  return client + "|" + program;
}

std::optional<RpcError> check_destructive_rate(TavelQuornServer& server, const CallInfo* info, std::string_view tool) {
  const RateInstant now = RateClock::now();
  std::optional<RateRefusal> refused;
  uint64_t limit = 0;
  server.destructive_window.with([&](RateWindow& w) {
    limit = w.limit();
    refused = w.try_push(now);
  });
  if (refused) return rate_limited_error(tool, limit, refused->count, refused->retry_after, "on one connection");
  if (server.client_limiter) {
    const std::string owner = undo_owner_key(server, info);
    server.client_limiter->with([&](RateLimiter& l) {
      limit = l.limit();
      refused = l.try_acquire(owner, now);
    });
    if (refused) return rate_limited_error(tool, limit, refused->count, refused->retry_after, "for this client");
  }
  return std::nullopt;
}

void refund_destructive_call(TavelQuornServer& server, const CallInfo* info) {
  server.destructive_window.with([](RateWindow& w) { w.release_slot(); });
  if (server.client_limiter) {
    const std::string owner = undo_owner_key(server, info);
    server.client_limiter->with([&](RateLimiter& l) { l.release(owner); });
  }
}

std::optional<RpcError> check_undo_list_room(UndoList& list, std::string_view tool, size_t count) {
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
  if (!recorded.ok()) server.diag_note("recent forgets not saved: " + recorded.error());
}

ArgumentReport schema_property_names(const Json& schema, const std::optional<Json>& arguments) {
  ArgumentReport report;
  Json properties = Json::object();
  if (schema.is_object()) {
    auto props = schema.find("properties");
    if (props != schema.end() && props->is_object()) properties = *props;
    auto req = schema.find("required");
    if (req != schema.end() && req->is_array()) {
      for (const Json& r : *req) {
        if (r.is_string()) report.required.push_back(r.get<std::string>());
      }
    }
  }
  for (auto it = properties.begin(); it != properties.end(); ++it) {
    bool is_required = false;
    for (const std::string& r : report.required) is_required = is_required || r == it.key();
    if (!is_required) report.optional.push_back(it.key());
  }
  const bool has_args = arguments && arguments->is_object();
  for (const std::string& r : report.required) {
    if (!has_args || !arguments->contains(r)) report.missing.push_back(r);
  }
  if (has_args) {
    for (auto it = arguments->begin(); it != arguments->end(); ++it) {
      if (!properties.contains(it.key())) report.unrecognized.push_back(it.key());
    }
  }
  return report;
}

std::string tool_argument_list(const ArgumentReport& report, std::string_view tool) {
  std::vector<std::string> accepted = report.required;
  accepted.insert(accepted.end(), report.optional.begin(), report.optional.end());
  std::string accepted_text = joined(accepted);
  if (!report.optional.empty()) accepted_text += " (optional)";
  std::string text = std::string(tool) + " is missing required field(s): " + joined(report.missing) +
                     ". Accepted fields: " + accepted_text + "; next: resend with the required field(s) filled in.";
  if (!report.unrecognized.empty()) {
    text += " Not recognized: " + joined(report.unrecognized) + " (ignored on a valid call).";
  }
  return text;
}

std::optional<RpcError> check_call_arguments(const TavelQuornServer& server, std::string_view tool,
                                             const std::optional<Json>& arguments) {
  if (!server.tool_router) return std::nullopt;
  const Json* descriptor = server.tool_router->find_tool(tool);
  if (descriptor == nullptr) return std::nullopt;
  Json schema = Json::object();
  if (descriptor->is_object()) {
    auto it = descriptor->find("inputSchema");
    if (it != descriptor->end()) schema = *it;
  }
  const ArgumentReport report = schema_property_names(schema, arguments);
  if (!report.missing.empty()) return invalid_params_error(tool_argument_list(report, tool));
  if (!report.unrecognized.empty()) {
    server.diag_note(std::string(tool) + ": ignoring unrecognized argument(s): " + joined(report.unrecognized));
  }
  return std::nullopt;
}

}  // namespace tq::mcp
