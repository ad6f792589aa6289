/*
 * Builds the errors that failed tool calls answer with, and reads a status back from finished
 * calls. An enum value picks a name from a table, the name goes into a data object, and the
 * builders join that object to a JSON-RPC code and a message. ensure_error_code and
 * call_outcome_status both look for the `error_code` field written here, so its spelling must stay
 * the same in all of them. The functions share no mutable state.
 */
#include "mcp/tool_error.h"

#include <array>
#include <cstdio>

namespace tq::mcp {
namespace {

// Indexed by the enum's numeric value, so the order must match ToolErrorCode: 0 gives
// "invalid_params" and 28 gives "internal". One name too many fails to compile, but one too few
// compiles and leaves the last entry empty.
constexpr std::array<std::string_view, kToolErrorCodeCount> kCodeNames = {
    "invalid_params",
    "invalid_key",
    "empty_text",
    "text_too_long",
    "invalid_tag",
    "invalid_scope",
    "invalid_forget_mode",
    "invalid_partition_target",
    "context_window_exceeded",
    "relation_target_not_found",
    "supersedes_conflict",
    "pending_conflict",
    "reserved_partition_name",
    "duplicate_partition_name",
    "partition_not_found",
    "default_partition_immutable",
    "cross_partition_edge",
    "embedding_failed",
    "storage_io",
    "store_corrupt",
    "recovery_required",
    "storage_full",
    "store_locked",
    "usage_log_unavailable",
    "busy",
    "store_busy",
    "relay_scope",
    "rate_limited",
    "internal",
};

// Seconds with one decimal, as the store-busy message shows them.
std::string one_decimal_seconds(double seconds) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", seconds);
  return buf;
}

}  // namespace

// `code` must be one of the declared enumerators, since it is used as the index unchecked. The
// view points at a literal and stays valid for the whole run.
std::string_view tool_error_code_name(ToolErrorCode code) { return kCodeNames[static_cast<size_t>(code)]; }

Json tool_error_data(ToolErrorCode code) {
  Json data = Json::object();
  data["status"] = "error";
  data["error_code"] = std::string(tool_error_code_name(code));
  return data;
}

RpcError tool_error(int rpc_code, ToolErrorCode code, std::string message) {
  return rpc_error(rpc_code, std::move(message), tool_error_data(code));
}

RpcError invalid_params_error(std::string message) {
  return tool_error(kInvalidParams, ToolErrorCode::kInvalidParams, std::move(message));
}

// Takes the name as text, so it need not be in the table. ensure_error_code finds the name and
// adds no "status".
RpcError error_with_code(std::string_view code_name, std::string message) {
  return rpc_error(kInvalidRequest, std::move(message), Json{{"error_code", std::string(code_name)}});
}

RpcError ensure_error_code(RpcError error) {
  const ToolErrorCode fallback =
      error.code == kInvalidParams ? ToolErrorCode::kInvalidParams : ToolErrorCode::kInternal;
  // Data that is not an object, such as a bare string, is replaced whole; an object that merely
  // lacks a text code keeps its other fields below.
  if (!error.data || !error.data->is_object()) {
    error.data = tool_error_data(fallback);
    return error;
  }
  auto it = error.data->find("error_code");
  // Only the type is checked, so a name outside the table passes too.
  if (it != error.data->end() && it->is_string()) return error;
  (*error.data)["status"] = "error";
  (*error.data)["error_code"] = std::string(tool_error_code_name(fallback));
  return error;
}

std::pair<std::string, std::optional<std::string>> call_outcome_status(const ToolOutcome& outcome) {
  if (!outcome.ok()) {
    const RpcError& e = outcome.error();
    if (e.data && e.data->is_object()) {
      auto it = e.data->find("error_code");
      if (it != e.data->end() && it->is_string()) return {"error", it->get<std::string>()};
    }
    // The fallback here is "internal" even for kInvalidParams, unlike in ensure_error_code, so the
    // recorded code depends on whether the error was normalised first.
    return {"error", std::string("internal")};
  }
  const Json& result = outcome.value();
  // Tested before structuredContent, so a status given there is not consulted for a result marked
  // as an error.
  if (result.is_object() && result.value("isError", false) == true) {
    return {"error", std::string("invalid_params")};
  }
  if (result.is_object()) {
    auto sc = result.find("structuredContent");
    if (sc != result.end() && sc->is_object()) {
      auto status = sc->find("status");
      // The tool's own status word is passed on unchanged and without a code.
      if (status != sc->end() && status->is_string()) return {status->get<std::string>(), std::nullopt};
    }
  }
  return {"ok", std::nullopt};
}

uint64_t whole_ms(std::chrono::nanoseconds d) {
  // Returns early because a negative count would turn into a huge number in the unsigned cast. The
  // division drops the remainder: 1,999,999 ns gives 1.
  if (d.count() <= 0) return 0;
  return static_cast<uint64_t>(d.count()) / 1'000'000;
}

RpcError store_busy_error(const std::optional<LockHolder>& holder) {
  Json data = tool_error_data(ToolErrorCode::kStoreBusy);
  std::string message;
  // With no known holder `held_ms` is left out rather than set to 0.
  if (!holder) {
    data["holder"] = "unknown";
    data["retry_after_ms"] = 1500;
    message = "the store is busy; next: retry in about " + one_decimal_seconds(1.5) + " s";
  } else {
    const uint64_t held_ms = whole_ms(holder->held);
    data["holder"] = holder->name;
    data["held_ms"] = held_ms;
    data["retry_after_ms"] = 1500;
    // Taken from the full duration, not from held_ms: 2,345 ms shows as "2.3" in the message and
    // as 2345 in the data.
    const double held_s = std::chrono::duration<double>(holder->held).count();
    message = "the store is busy: held by " + holder->name + " for " + one_decimal_seconds(held_s) +
              " s; next: retry in about " + one_decimal_seconds(1.5) + " s";
  }
  return rpc_error(kInternalError, std::move(message), std::move(data));
}

RpcError rate_limited_error(std::string_view tool, std::string_view shared_by, uint64_t limit, uint64_t count,
                            std::chrono::nanoseconds wait, std::string_view scope_text) {
  // One value serves both message and data, so they agree; a wait under a millisecond reads as 0.
  const uint64_t ms = whole_ms(wait);
  std::string message = std::string(tool) + " is refused: destructive calls (" + std::string(shared_by) +
                        " together) are limited to " + std::to_string(limit) + " a minute " + std::string(scope_text) +
                        "; " + std::to_string(count) + " were made in the last 60 s. next: wait " +
                        std::to_string(ms) + " ms, or review what is being forgotten before continuing.";
  Json data = tool_error_data(ToolErrorCode::kRateLimited);
  data["retry_after_ms"] = ms;
  data["limit_per_minute"] = limit;
  // Shares its JSON-RPC code with bad arguments, so a caller tells the two apart by `error_code`.
  return rpc_error(kInvalidParams, std::move(message), std::move(data));
}

}  // namespace tq::mcp
