/*
 * Talks to the running daemon as an MCP client: connect, handshake, a diagnostics call, then a
 * check that the daemon serves the store asked for. fetch_diagnostics does this under one deadline
 * and returns the outcome as a variant, while connect_admin_session leaves a session open for
 * further calls. Both go through call_tool, which marks a timeout or a missing structured result
 * in a separate kind string so that its callers can word them. The functions at the end read text
 * out of an answer and give "?" when it isn't there in the expected type.
 */
#include "admin_session.h"

#include "daemon_client/admin_request.h"
#include "daemon_client/daemon_client.h"
#include "daemon_client/store_identity.h"
#include "platform/local_endpoint.h"

namespace tq::admin {
namespace {

using daemon_client::McpSession;
using daemon_client::SessionError;
using Clock = std::chrono::steady_clock;

// The tools/call request and its structured content, with the messages the
// probe and the command sessions share.
Result<Json, std::string> call_tool(McpSession& session, const std::string& tool, const Json& arguments,
                                    daemon_client::Deadline deadline, std::string* timed_out_kind) {
  // On a timeout or a missing structured result the error is empty and timed_out_kind says which
  // it was. On other errors the kind is left untouched, so callers must pass in an empty string
  // and test the kind before using the error text.
  Json params = Json::object();
  params["name"] = tool;
  params["arguments"] = arguments.is_object() ? arguments : Json::object();
  auto answer = session.request("tools/call", params, deadline);
  if (!answer.ok()) {
    if (answer.error().kind == SessionError::Kind::kTimedOut) {
      *timed_out_kind = "timed out";
      return make_err(std::string());
    }
    return make_err(answer.error().message);
  }
  const Json& result = answer.value();
  auto structured = result.is_object() ? result.find("structuredContent") : result.end();
  // The object test comes first, so the iterator is read only when it came from find. A null
  // structuredContent counts as missing.
  if (!result.is_object() || structured == result.end() || structured->is_null()) {
    *timed_out_kind = "no structured result";
    return make_err(std::string());
  }
  return *structured;
}

}  // namespace

std::string recall_not_running_message() {
  // Yields "so there is nothing to search." The phrase must stay word for word in
  // kNotRunningMessage: without it find returns npos and replace throws.
  std::string message = kNotRunningMessage;
  const std::string phrase = "read the memories from";
  message.replace(message.find(phrase), phrase.size(), "search");
  return message;
}

DaemonProbe fetch_diagnostics(const fs::path& canonical_store) {
  // Set before connecting and shared by the handshake and the call: if connecting and the
  // handshake take 4 seconds, the diagnostics call has 6 left.
  const daemon_client::Deadline deadline = Clock::now() + kProbeLimit;
  const auto late = [] {
    return ProbeUnreachable{"the daemon's diagnostics call didn't complete within " +
                            std::to_string(kProbeLimit.count()) + "s"};
  };
  auto connection = daemon_client::connect_daemon_pipe(canonical_store);
  if (!connection.ok()) {
    // Only the error for nobody listening means not running; other connection errors are reported
    // as unreachable with their message.
    if (platform::is_not_running_error(connection.error())) return ProbeNotRunning{};
    return ProbeUnreachable{"cannot reach the daemon: " + connection.error().message};
  }
  auto session = McpSession::open(std::move(connection).value(), daemon_client::kInternalClientName, deadline);
  if (!session.ok()) {
    if (session.error().kind == SessionError::Kind::kTimedOut) return late();
    return ProbeUnreachable{"MCP handshake with the daemon failed: " + session.error().message};
  }
  std::string kind;
  auto diagnostics = call_tool(session.value(), "diagnostics", Json::object(), deadline, &kind);
  if (!diagnostics.ok()) {
    if (kind == "timed out") return late();
    if (kind == "no structured result") return ProbeUnreachable{"diagnostics returned no structured result"};
    return ProbeUnreachable{"diagnostics call failed: " + diagnostics.error()};
  }
  // An answer from a daemon that serves another store is reported as unreachable, so ProbeRunning
  // is returned only for the store asked for.
  if (auto mismatch = daemon_client::check_daemon_store_dir(&diagnostics.value(), canonical_store, true)) {
    return ProbeUnreachable{*mismatch};
  }
  return ProbeRunning{std::move(diagnostics).value()};
}

Result<AdminSession, std::string> connect_admin_session(const fs::path& canonical_store,
                                                        const std::string& client_name,
                                                        const std::string& not_running_message) {
  auto connection = daemon_client::connect_daemon_pipe(canonical_store);
  if (!connection.ok()) {
    if (platform::is_not_running_error(connection.error())) {
      // A store that something holds is not one where TavelQuorn isn't running.
      if (auto held = daemon_client::held_store_unanswered(canonical_store)) return make_err(std::move(*held));
      return make_err(not_running_message);
    }
    return make_err("cannot reach the daemon: " + connection.error().message);
  }
  // Connecting and the handshake get the tool-call limit too: a daemon that
  // accepts and then never answers must not hang the command for good.
  auto session = McpSession::open(std::move(connection).value(), client_name, Clock::now() + kToolCallLimit);
  if (!session.ok()) return make_err("MCP handshake with the daemon failed: " + session.error().message);
  // Wrapped before the store check because call_daemon_tool takes an AdminSession. That call
  // starts its own 60 seconds, so the handshake and the check can each use the full limit.
  AdminSession admin(std::move(session).value());
  auto diagnostics = call_daemon_tool(admin, "diagnostics", Json::object());
  if (!diagnostics.ok()) return make_err(std::move(diagnostics).error());
  // On a mismatch the session is dropped here, before the caller can send a tool call to a daemon
  // with a different store.
  if (auto mismatch = daemon_client::check_daemon_store_dir(&diagnostics.value(), canonical_store, true)) {
    return make_err(std::move(*mismatch));
  }
  return admin;
}

Result<Json, std::string> call_daemon_tool(AdminSession& session, const std::string& tool, const Json& arguments,
                                           std::chrono::milliseconds limit) {
  // Must start empty, since call_tool sets it only for the two cases told apart below.
  std::string kind;
  auto result = call_tool(session.mcp(), tool, arguments, Clock::now() + limit, &kind);
  if (result.ok()) return result;
  if (kind == "timed out") {
    return make_err(tool + " didn't answer within " +
                    std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) + "s");
  }
  if (kind == "no structured result") return make_err(tool + " returned no structured result");
  return make_err(tool + " failed: " + result.error());
}

Result<Json, std::string> run_recall(const fs::path& canonical_store, const std::string& query, uint32_t k,
                                     const std::optional<std::string>& partition_scope) {
  // A fresh session for each recall; it closes when this function returns, after the answer has
  // been taken.
  auto session = connect_admin_session(canonical_store, kRecallClientName, recall_not_running_message());
  if (!session.ok()) return make_err(std::move(session).error());
  Json arguments = Json::object();
  arguments["query"] = query;
  arguments["k"] = k;
  if (partition_scope) arguments["partition_scope"] = *partition_scope;
  return call_daemon_tool(session.value(), "recall", arguments);
}

// Follows one key per level. With {"a":{"b":"x"}}, the keys a, b give "x", while a alone gives "?"
// because it ends on an object. With no keys, the value itself must be a string.
std::string json_text_at(const Json& value, std::initializer_list<std::string_view> keys) {
  const Json* at = &value;
  for (std::string_view key : keys) {
    if (!at->is_object()) return "?";
    auto found = at->find(std::string(key));
    if (found == at->end()) return "?";
    at = &*found;
  }
  return at->is_string() ? at->get<std::string>() : "?";
}

std::string uptime_text(const Json& diagnostics) {
  if (!diagnostics.is_object()) return "?";
  auto uptime = diagnostics.find("uptime_seconds");
  if (uptime == diagnostics.end()) return "?";
  // A JSON library value can hold a non-negative integer as unsigned or signed, so both are
  // accepted. A negative number or a fraction such as 1.5 falls through to "?".
  if (uptime->is_number_unsigned()) return std::to_string(uptime->get<uint64_t>());
  if (uptime->is_number_integer() && uptime->get<int64_t>() >= 0) return std::to_string(uptime->get<int64_t>());
  return "?";
}

}  // namespace tq::admin
