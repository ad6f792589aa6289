/*
 * Carries one request from a maintenance tool to the daemon of one store, in two phases with
 * separate deadlines. The identity phase connects, opens a session and asks for diagnostics, and
 * yields an absent daemon, a confirmed session or a failure message. The request phase takes that
 * outcome and calls the tool's request only for a confirmed session, so nothing but the handshake
 * and the diagnostics call reaches a daemon whose store has not been checked. The request deadline
 * is counted from the end of the identity phase, so a slow handshake does not shorten it.
 */
#include "daemon_client/maintenance_session.h"

#include "daemon_client/daemon_client.h"
#include "daemon_client/other_installation.h"
#include "daemon_client/store_identity.h"
#include "platform/local_endpoint.h"
#include "platform/store_naming.h"

namespace tq::daemon_client {
namespace {

using Clock = std::chrono::steady_clock;

// Fills in each "{deadline}" of a configured text: with 30000 ms, "within {deadline}; no" becomes
// "within 30s; no". A text without the slot comes back unchanged.
std::string with_deadline(std::string text, std::chrono::milliseconds deadline) {
  static constexpr std::string_view kSlot = "{deadline}";
  for (size_t at = text.find(kSlot); at != std::string::npos; at = text.find(kSlot, at)) {
    const std::string value = deadline_text(deadline);
    text.replace(at, kSlot.size(), value);
    // The search resumes behind the inserted value, so replaced text is not scanned again.
    at += value.size();
  }
  return text;
}

// The text of an isError result's first text part.
std::string tool_error_text(const Json& result) {
  auto content = result.find("content");
  if (content != result.end() && content->is_array()) {
    for (const Json& part : *content) {
      if (part.is_object() && part.value("type", "") == "text" && part.contains("text") && part["text"].is_string()) {
        return part["text"].get<std::string>();
      }
    }
  }
  // Reached when the content is missing, is no array or holds no text part.
  return "the tool reported an error";
}

}  // namespace

// The cast truncates: 1500 ms reads "1s", and anything below a second reads "0s".
std::string deadline_text(std::chrono::milliseconds deadline) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(deadline).count()) + "s";
}

Result<std::optional<Json>, SessionError> call_tool_structured(McpSession& session, const std::string& tool,
                                                               const Json& arguments, Deadline deadline) {
  Json params = Json::object();
  params["name"] = tool;
  // Arguments that are no object, null included, are replaced by an empty one, so the request
  // carries an object in any case.
  params["arguments"] = arguments.is_object() ? arguments : Json::object();
  TQ_ASSIGN_OR_RETURN(Json result, session.request("tools/call", params, deadline));
  if (!result.is_object()) return std::optional<Json>();
  if (result.value("isError", false) == true) {
    return make_err(SessionError{SessionError::Kind::kRpcError, tool_error_text(result)});
  }
  // An explicit null counts as a missing member, so a caller that gets a value never has to test
  // it for JSON null.
  auto structured = result.find("structuredContent");
  if (structured == result.end() || structured->is_null()) return std::optional<Json>();
  return std::optional<Json>(*structured);
}

DaemonIdentity daemon_rpc_session(const fs::path& store_dir, const fs::path& canonical_store,
                                  const MaintenanceSessionConfig& config, Deadline deadline) {
  // Names the configured length of the phase, not what was left of `deadline` when the step began.
  const auto late = [&config] { return with_deadline(config.identity_timeout_text, config.identity_deadline); };
  auto connection = connect_daemon_pipe(canonical_store);
  if (!connection.ok()) {
    // Only this error may become NoDaemon, since a tool can take that as leave to open the store
    // itself; other connection failures stay messages.
    if (platform::is_not_running_error(connection.error())) return NoDaemon{};
    return "cannot reach the daemon at " + canonical_store.string() + ": " + connection.error().message;
  }
  // The session takes over the connection here, so the early returns below need no close of their
  // own.
  auto session = McpSession::open(std::move(connection).value(), config.client_name, deadline);
  if (!session.ok()) {
    if (session.error().kind == SessionError::Kind::kTimedOut) return late();
    return "MCP handshake with the resident daemon failed: " + session.error().message;
  }
  auto diagnostics = call_tool_structured(session.value(), "diagnostics", Json::object(), deadline);
  if (!diagnostics.ok()) {
    if (diagnostics.error().kind == SessionError::Kind::kTimedOut) return late();
    return "cannot confirm the resident daemon is actually serving " + store_dir.string() +
           "; its diagnostics call failed (" + diagnostics.error().message + "), and this is an " +
           config.operation_kind + ", so it refuses rather than proceeding unchecked";
  }
  const std::optional<Json>& reported = diagnostics.value();
  // A diagnostics reply without structured content reaches the check as a null pointer; a text
  // that the check returns becomes the outcome in place of the session.
  if (auto refused = check_daemon_store_dir(reported ? &*reported : nullptr, canonical_store, true)) {
    return std::move(*refused);
  }
  return ConfirmedDaemon{std::move(session).value()};
}

DaemonIdentity identity_check_with_deadline(const fs::path& store_dir, const MaintenanceSessionConfig& config) {
  auto canonical = platform::canonical_path(store_dir);
  if (!canonical.ok()) return NoDaemon{};
  return daemon_rpc_session(store_dir, canonical.value(), config, Clock::now() + config.identity_deadline);
}

namespace {

// The alternative is named outright because a Json can be built from a string too.
MaintenanceAnswer failed(std::string message) {
  return {std::variant<NoDaemon, Json, std::string>(std::in_place_type<std::string>, std::move(message))};
}

// The request phase after the identity phase's outcome; the session is
// closed when this returns.
// A daemon of another installation refuses the tool's request as a
// stranger's; that is the failure to report.
MaintenanceAnswer send_when_confirmed(const fs::path& store_dir, DaemonIdentity identity,
                                      const MaintenanceSessionConfig& config, const MaintenanceRequest& request) {
  if (std::holds_alternative<NoDaemon>(identity)) return {NoDaemon{}};
  if (auto* failure = std::get_if<std::string>(&identity)) return failed(std::move(*failure));
  McpSession session = std::move(std::get<ConfirmedDaemon>(identity).session);
  auto answered = request(session, Clock::now() + config.request_deadline);
  if (answered.ok()) {
    return {std::variant<NoDaemon, Json, std::string>(std::in_place_type<Json>, std::move(answered).value())};
  }
  // Tested before the other-installation check, so a time-out is reported in the tool's own words
  // and not as a refusal.
  if (answered.error().kind == SessionError::Kind::kTimedOut) {
    return failed(with_deadline(config.request_timeout_text, config.request_deadline));
  }
  if (auto other = refused_by_other_installation(store_dir, answered.error())) return failed(std::move(*other));
  return failed(std::move(answered).error().message);
}

}  // namespace

MaintenanceAnswer maintenance_request_on(const fs::path& store_dir, const fs::path& canonical_store,
                                         const MaintenanceSessionConfig& config, const MaintenanceRequest& request) {
  // The identity phase runs as an argument and has therefore ended before the request deadline is
  // computed.
  return send_when_confirmed(
      store_dir, daemon_rpc_session(store_dir, canonical_store, config, Clock::now() + config.identity_deadline),
      config, request);
}

MaintenanceAnswer maintenance_request(const fs::path& store_dir, const MaintenanceSessionConfig& config,
                                      const MaintenanceRequest& request) {
  return send_when_confirmed(store_dir, identity_check_with_deadline(store_dir, config), config, request);
}

}  // namespace tq::daemon_client
