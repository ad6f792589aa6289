/*
 * Carries a tools/call request through argument parsing, relay checks, routing, timing and usage
 * recording. The wrapper settles on a refusal, a forward target or neither, and route_tool_call
 * turns that into one outcome. A CallInfo in the wrapper's coroutine frame collects what the
 * handler reports, and CallEnd holds the timing and whether the usage row has been dealt with.
 * That row is attempted by the hook given to the router or, when the hook did not run, by the
 * wrapper through the blocking pool.
 */
#include "mcp/call_wrapper.h"

#include <chrono>
#include <exception>

#include "base/log.h"
#include "base/time.h"
#include "catalogue/catalogue.h"
#include "mcp/admission.h"
#include "mcp/blocking.h"
#include "mcp/connection_settings.h"
#include "mcp/limits.h"
#include "mcp/live_port.h"
#include "mcp/partition_binding.h"
#include "mcp/protocol_versions.h"
#include "mcp/relay_grant_cap.h"
#include "mcp/relay_scope.h"

namespace tq::mcp {
namespace {

using Clock = std::chrono::steady_clock;

// Gives nothing for a non-object, a missing key or a value that is not a string, so callers can
// pass JSON of any shape.
std::optional<std::string> string_member(const Json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Why a forwarded `result` is not a tool result, or none when it is one.
std::optional<std::string> tool_result_fault(const Json& result) {
  if (!result.is_object()) return "the result is not an object";
  auto content = result.find("content");
  if (content == result.end()) return "missing field `content`";
  if (!content->is_array()) return "`content` is not a list";
  // The loop looks only at `type`, so an empty list passes, and so does an item of a kind this
  // daemon does not know.
  for (const Json& item : *content) {
    if (!item.is_object() || !item.contains("type") || !(*item.find("type")).is_string()) {
      return "a content item has no type";
    }
  }
  auto sc = result.find("structuredContent");
  // An explicit null counts as absent, here and for `isError` below.
  if (sc != result.end() && !sc->is_null() && !sc->is_object()) return "`structuredContent` is not an object";
  auto is_error = result.find("isError");
  if (is_error != result.end() && !is_error->is_null() && !is_error->is_boolean()) return "`isError` is not a boolean";
  return std::nullopt;
}

// An `error` member decides first, even beside a `result`. The defaults are replaced one by one by
// the service's own strings: an error with a message but no `error_code` shows that message and
// keeps `live_refused`. The numeric code is kInvalidParams whatever the service sent.
ToolOutcome map_forwarded_answer(const Json& answer) {
  if (answer.is_object()) {
    auto error = answer.find("error");
    if (error != answer.end()) {
      std::string message = "TavelQuorn Live couldn't do that.";
      std::string code = "live_refused";
      if (error->is_object()) {
        if (auto m = string_member(*error, "message")) message = *m;
        auto data = error->find("data");
        if (data != error->end()) {
          if (auto c = string_member(*data, "error_code")) code = *c;
        }
      }
      return make_err(rpc_error(kInvalidParams, std::move(message), Json{{"error_code", code}}));
    }
  }
  // The object test is repeated because an answer that is not an object falls through the block
  // above.
  if (!answer.is_object() || !answer.contains("result")) {
    return make_err(rpc_error(kInternalError, "TavelQuorn Live sent an answer with no result.",
                              Json{{"error_code", "live_unreachable"}}));
  }
  const Json& result = answer["result"];
  if (auto fault = tool_result_fault(result)) {
    return make_err(rpc_error(kInternalError, "TavelQuorn Live sent an answer this app can't read: " + *fault,
                              Json{{"error_code", "live_unreachable"}}));
  }
  return result;
}

boost::asio::awaitable<ToolOutcome> forward_to_live(TavelQuornServer& server, const ToolCall& call,
                                                    const ForwardTarget& target) {
  // Both checks come before the body is built, so a refused write or a disabled service sends no
  // request.
  if (auto refused = check_live_write_allowed(call.info, call.name)) co_return make_err(std::move(*refused));
  auto settings = require_live_enabled(server.live.get());
  if (!settings.ok()) co_return make_err(std::move(settings).error());
  Json body = Json::object();
  body["jsonrpc"] = "2.0";
  body["id"] = 1;
  body["method"] = "tools/call";
  Json params = Json::object();
  params["name"] = call.name;
  params["arguments"] = target.arguments.value_or(Json::object());
  body["params"] = std::move(params);
  // The request closure below captures by reference and runs on a blocking thread, so this copy,
  // the settings and the body must stay in the coroutine's frame until the await ends.
  auto live = server.live;
  LiveSettings s = settings.value();
  Result<Json, LiveError> answer = make_err(LiveError{});
  try {
    auto request = [&] { return live->signed_request(s, "POST", "/mcp", body); };
    answer = co_await run_blocking(server.blocking_pool, request);
  } catch (const std::exception& e) {
    co_return make_err(rpc_error(kInternalError, "TavelQuorn Live call failed: " + std::string(e.what())));
  }
  if (!answer.ok()) co_return make_err(live_error_to_mcp_error(answer.error()));
  co_return map_forwarded_answer(answer.value());
}

// A catalogue tool's call: the connection's limits as the catalogue sets
// them for the tool, then its handler through the router; every error
// leaves with an error code.
boost::asio::awaitable<ToolOutcome> call_local_router(TavelQuornServer& server, const ToolCall& call) {
  if (call.tool == nullptr) co_return make_err(ensure_error_code(rpc_error(kInvalidParams, "tool not found")));
  // Declared outside the block that fills it, so the permit is held until the handler has
  // answered. Inside that block it would be gone before the tool runs.
  std::optional<CallPermit> permit;
  if (call.tool->limits.in_flight_permit) {
    RpcResult<CallPermit> taken = try_acquire_call_permit(server);
    if (!taken.ok()) co_return make_err(std::move(taken).error());
    permit.emplace(std::move(taken).value());
  }
  // Comes after the permit, so a call turned away for want of one never reaches the
  // destructive-rate check.
  if (call.tool->limits.destructive_rate) {
    if (auto refused = check_destructive_rate(server, call.info, call.name)) co_return make_err(std::move(*refused));
  }
  if (!server.tool_router) {
    co_return make_err(ensure_error_code(
        rpc_error(kInternalError, "this tool is not available in this build of TavelQuorn")));
  }
  ToolOutcome handled = make_err(RpcError{});
  // A handler that throws becomes an error outcome here, so it still gets its error code below and
  // its usage row in the wrapper.
  try {
    handled = co_await server.tool_router->call_tool(server, call);
  } catch (const std::exception& e) {
    handled = make_err(rpc_error(kInternalError, "the tool failed: " + std::string(e.what())));
  }
  if (!handled.ok()) co_return make_err(ensure_error_code(std::move(handled).error()));
  co_return handled;
}

}  // namespace

std::shared_ptr<UsageLog> usage_log_of(TavelQuornServer& server) {
  // The gate is held through the opening, so two calls racing on first need cannot open two logs;
  // the second waits and gets the first one's result.
  std::lock_guard gate(server.usage_log_gate);
  if (server.usage_log_filled) return server.usage_log;
  // Set before the attempt, so a failure further down is remembered as having no log and is not
  // tried again on this connection.
  server.usage_log_filled = true;
  if (!usage_log_enabled() || !server.open_usage_log) return nullptr;
  std::optional<std::filesystem::path> folder = server.store_dir;
  if (!folder && server.store) folder = server.store->store_folder();
  if (!folder) return nullptr;
  auto opened = server.open_usage_log(*folder);
  if (!opened.ok()) {
    base::log_text_with_tag("tavelquorn_stdio",
                            "usage log unavailable, not recording tool calls this session: " + opened.error());
    return nullptr;
  }
  server.usage_log = opened.value();
  return server.usage_log;
}

namespace {

// Whether usage_log_of is sure to answer none (recording is off, the daemon
// has no log to open, or the connection found none), without opening
// anything: a call that will record nothing is answered without a trip to
// the blocking pool and back.
bool usage_log_surely_absent(TavelQuornServer& server) {
  std::lock_guard gate(server.usage_log_gate);
  // Once filled, the pointer is the answer. Before that, false only means that opening has to be
  // tried; usage_log_of may still give none.
  if (server.usage_log_filled) return server.usage_log == nullptr;
  return !usage_log_enabled() || !server.open_usage_log;
}

// What a finished call's usage row is made of besides its outcome.
struct CallEnd {
  // The references point to objects that call_tool_wrapped was given or keeps in its frame, so a
  // CallEnd must not outlive that call.
  TavelQuornServer& server;
  const std::string& tool;
  const ClientNameVersion& client;
  Clock::time_point started;
  Clock::duration duration{};
  // The row was written (or failed) on the handler's blocking thread.
  bool recorded = false;
};

// Whether the call gets a usage row: the system's own programs' calls do not.
bool records_usage(TavelQuornServer& server, const ClientNameVersion& client, const CallInfo& info) {
  // All the conditions must hold for a call to be exempt. A local client that merely calls itself
  // `tavelquorn_preflight` is not, unless its connection was also admitted as an own program, and
  // a relayed call is not, whatever its name.
  const bool own_internal_call = !server.remote && !info.remote && !info.grant_id &&
                                 is_internal_client_name(client.name) && server.admitted_as_own_program.load();
  return !own_internal_call && !usage_log_surely_absent(server);
}

// Used both for a failed write and for a failed hand-over to the pool, so the slow-call line's
// failure total covers the two.
void note_usage_failure(TavelQuornServer& server, const std::string& failure) {
  usage_write_failures_total().fetch_add(1);
  server.diag_note("usage log: couldn't record a tool call: " + failure);
}

// Writes the call's usage row; a failure is counted and noted, never
// thrown. Blocking: runs on a blocking thread.
void record_usage_row(const CallEnd& end, const CallInfo& info,
                      const std::pair<std::string, std::optional<std::string>>& status) {
  TavelQuornServer& server = end.server;
  // Tested here as well because the hook calls this function without a check of its own.
  if (!records_usage(server, end.client, info)) return;
  std::string failure;
  try {
    std::shared_ptr<UsageLog> log = usage_log_of(server);
    if (!log) return;
    UsageRow row;
    row.tool = end.tool;
    row.latency_ms = whole_ms(end.duration);
    row.client_name = end.client.name;
    row.client_version = end.client.version;
    row.session_id = server.connection_id;
    row.hit_count = info.hit_count;
    // A count of 0 gives true and 3 gives false; without a count the field stays as constructed,
    // so a tool that reports no hits is not taken for an empty search.
    if (info.hit_count) row.empty = *info.hit_count == 0;
    row.status = status.first;
    row.error_code = status.second;
    row.partition_id = info.partition_id;
    row.ts_unix_ms = base::now_unix_ms();
    auto written = log->record(row);
    if (!written.ok()) failure = written.error();
  } catch (const std::exception& e) {
    failure = "writer task failed: " + std::string(e.what());
  }
  if (!failure.empty()) note_usage_failure(server, failure);
}

}  // namespace

ClientNameVersion client_info_of_peer(const TavelQuornServer& server, const RequestContext& request) {
  const PeerRecord::Snapshot peer = server.peer.snapshot();
  // The peer record wins as a whole when either field is set, and the two sources are not mixed: a
  // peer with a name but no version stays without a version even if the request's metadata has
  // one.
  if (peer.client_name || peer.client_version) return {peer.client_name, peer.client_version};
  if (request.meta && request.meta->is_object()) {
    auto it = request.meta->find(std::string(kMetaClientInfo));
    if (it != request.meta->end()) return {string_member(*it, "name"), string_member(*it, "version")};
  }
  return {};
}

boost::asio::awaitable<std::pair<ToolOutcome, CallInfo>> route_tool_call(TavelQuornServer& server,
                                                                         const ToolCall& call,
                                                                         std::optional<RpcError> refusal,
                                                                         std::optional<ForwardTarget> forward) {
  ToolOutcome outcome = make_err(RpcError{});
  // A refusal wins over a forward target. A call with neither goes to the local router, which also
  // answers for a tool name that nobody knows.
  if (refusal) {
    outcome = make_err(std::move(*refusal));
  } else if (forward) {
    outcome = co_await forward_to_live(server, call, *forward);
  } else {
    outcome = co_await call_local_router(server, call);
  }
  // Leaves an empty CallInfo behind, so whatever reads the call's context must run before this
  // point, as the after_handler hook must, or use the returned value.
  CallInfo final_info = std::exchange(*call.info, CallInfo{});
  co_return std::make_pair(std::move(outcome), std::move(final_info));
}

boost::asio::awaitable<ToolOutcome> call_tool_wrapped(TavelQuornServer& server, const Json& params,
                                                      const RequestContext& request) {
  // Params without a usable name or with malformed arguments return before the clock starts, so
  // they leave neither a slow-call line nor a usage row.
  const std::optional<std::string> tool = string_member(params, "name");
  if (!tool) co_return make_err(invalid_params_error("tools/call needs the tool's `name` as a string"));
  std::optional<Json> arguments;
  if (params.contains("arguments") && !params["arguments"].is_null()) {
    if (!params["arguments"].is_object()) {
      co_return make_err(invalid_params_error("tools/call `arguments` must be an object"));
    }
    arguments = params["arguments"];
  }

  // A. the preamble's partition, once per connection (not timed).
  co_await bind_preamble_partition(server);

  // B. who calls.
  const ClientNameVersion client = client_info_of_peer(server, request);
  // The clock starts before the relay lookups and checks, so time spent awaiting them counts
  // towards the call's latency.
  const auto started = Clock::now();
  const std::optional<RelayScope> scope = co_await served_relay_scope(server, request.meta);
  const std::optional<std::string> grant = grant_id_of_request(server.remote, request.meta);

  // C. checks; the first refusal becomes the outcome.
  std::optional<RpcError> refusal;
  // The order matters: each test runs only when the ones before it found nothing, so a request
  // without a grant never reaches admission, and the later branches can rely on `grant` holding a
  // value.
  if (server.remote) {
    if (!grant) {
      refusal = rpc_error(kInvalidRequest,
                          "This request came through the relay without a grant id, so TavelQuorn refused it. next: "
                          "update the relay client, or disconnect the app and connect it again.",
                          Json{{"error_code", "relay_grant_missing"}});
    } else if (relay_scope_unreadable(server.remote, request.meta)) {
      refusal = rpc_error(kInvalidRequest,
                          "This request's relay scope could not be read, so TavelQuorn refused it. next: update the "
                          "relay client, or disconnect the app and connect it again.",
                          Json{{"error_code", "relay_scope_invalid"}});
    } else if (co_await relay_grant_shut_out(server, grant)) {
      refusal = rpc_error(kInvalidRequest,
                          "This app was disconnected from TavelQuorn on this computer, so it can't reach your "
                          "memories here. next: to let it in again, allow it in the Account window's Connected apps, "
                          "or run `tavelquorn_account relay-allow " + *grant + "`.",
                          Json{{"error_code", "relay_disconnected"}});
    } else if (auto admitted = admit_relay_client(server, grant); !admitted.ok()) {
      refusal = std::move(admitted).error();
    }
  }
  // These two checks are not limited to remote connections. The scope comes first, so a tool it
  // forbids is refused before its arguments are looked at.
  if (!refusal && scope && refuses_tool(*scope, *tool)) refusal = read_only_tool_error(*scope, *tool);
  if (!refusal) refusal = check_call_arguments(server, *tool, arguments);

  // D. a tool the daemon lacks may belong to the hosted-site service.
  std::optional<ForwardTarget> forward;
  // The catalogue is asked first, so a hosted tool with the name of a catalogue tool cannot take
  // its calls over. When no listed name matches, `forward` stays empty and the local router
  // answers `tool not found`.
  if (!refusal && catalogue::find_tool(*tool) == nullptr && server.live) {
    if (auto settings = server.live->load_settings()) {
      const std::vector<Json> live_tools = co_await server.live->tools_list(*settings);
      for (const Json& t : live_tools) {
        if (string_member(t, "name") == tool) {
          forward = ForwardTarget{arguments};
          break;
        }
      }
    }
  }

  // E. run, time, record.
  CallInfo info;
  info.client_name = client.name;
  info.relay_scope = scope;
  info.grant_id = grant;
  info.remote = server.remote;
  ToolCall call{*tool, arguments, &request, &info, catalogue::find_tool(*tool), {}};
  CallEnd end{server, *tool, client, started};
  if (!refusal && !forward) {
    // Must run while `info` is still filled, as route_tool_call empties it on its way out.
    // `recorded` is set before the write, so a row that fails or is not wanted is not tried a
    // second time below.
    call.after_handler = [&end, &info](const ToolOutcome& handled) {
      end.duration = Clock::now() - end.started;
      end.recorded = true;
      // The handler's error has not yet been through call_local_router, so its code is completed
      // here too; otherwise the row could lack the code that the client gets.
      record_usage_row(end, info, handled.ok() ? call_outcome_status(handled)
                                                : call_outcome_status(make_err(ensure_error_code(handled.error()))));
    };
  }
  std::pair<ToolOutcome, CallInfo> routed =
      co_await route_tool_call(server, call, std::move(refusal), std::move(forward));
  ToolOutcome outcome = std::move(routed.first);
  const CallInfo final_info = std::move(routed.second);
  // With the hook, the duration stops when the handler finishes and leaves out the writing of the
  // row. Without it, the whole route is measured.
  if (!end.recorded) end.duration = Clock::now() - started;

  // After the hook, a failed write of this call's own row is already in the total. On the other
  // path the row is written further down, so its failure shows only in later lines.
  if (auto line = slow_call_record(*tool, end.duration, final_info.lock_wait, client.name,
                                   usage_write_failures_total().load())) {
    base::log_text_untagged(*line);
  }
  if (end.recorded) co_return outcome;

  // A refusal, a forwarded call, a handler that threw or a router that runs
  // no hook: the row is written from here.
  if (!records_usage(server, client, final_info)) co_return outcome;
  const std::pair<std::string, std::optional<std::string>> status = call_outcome_status(outcome);
  // Takes final_info because `info` is empty by now, and is a named object because run_blocking
  // keeps only a reference to it.
  auto write_row = [&end, &final_info, &status] { record_usage_row(end, final_info, status); };
  // record_usage_row handles exceptions from the write itself; this catch is for the hand-over to
  // the pool, so that a finished outcome is still returned when that fails.
  try {
    co_await run_blocking(server.blocking_pool, write_row);
  } catch (const std::exception& e) {
    note_usage_failure(server, "writer task failed: " + std::string(e.what()));
  }
  co_return outcome;
}

}  // namespace tq::mcp
