#include "daemon_client/admin_request.h"

#include "daemon_client/daemon_client.h"
#include "platform/store_naming.h"

namespace tq::daemon_client {

Result<Json, std::string> send_admin_request(const fs::path& canonical_store, const std::string& method,
                                             const std::optional<Json>& params, std::optional<Deadline> deadline) {
  const auto late = [&method] { return "the daemon didn't answer " + method + " in time"; };
  auto connection = deadline ? connect_daemon_pipe(canonical_store, left_of(*deadline))
                             : connect_daemon_pipe(canonical_store);
  if (!connection.ok()) {
    return make_err("TavelQuorn isn't running (can't reach its daemon: " + connection.error().message +
                    "). Start it, then try again.");
  }
  auto session = McpSession::open(std::move(connection).value(), kInternalClientName, deadline);
  if (!session.ok()) {
    if (session.error().kind == SessionError::Kind::kTimedOut) return make_err(late());
    return make_err("couldn't talk to the daemon: " + session.error().message);
  }
  auto answer = session.value().request(method, params, deadline);
  if (!answer.ok()) {
    if (answer.error().kind == SessionError::Kind::kTimedOut) return make_err(late());
    return make_err(method + " failed: " + answer.error().message);
  }
  return std::move(answer).value();
}

Result<Json, std::string> admin_request_with_timeout(const fs::path& canonical_store, const std::string& method,
                                                     const std::optional<Json>& params,
                                                     std::chrono::milliseconds limit) {
  return send_admin_request(canonical_store, method, params, std::chrono::steady_clock::now() + limit);
}

Result<Json, std::string> admin_call_with_timeout(const fs::path& store, const std::string& method,
                                                  const std::optional<Json>& params,
                                                  std::chrono::milliseconds limit) {
  auto canonical = platform::canonical_path(store);
  if (!canonical.ok()) return make_err("store folder " + store.string() + ": " + canonical.error().message);
  return admin_request_with_timeout(canonical.value(), method, params, limit);
}

Result<Json, std::string> admin_call(const fs::path& store, const std::string& method,
                                     const std::optional<Json>& params) {
  return admin_call_with_timeout(store, method, params, kAdminCallTimeout);
}

TrayDaemonStatus read_status_json(std::string_view text) {
  const Json status = Json::parse(text, nullptr, false);
  if (status.is_discarded() || !status.is_object()) return TrayDaemonStatus::kUnknown;
  auto failure = status.find("last_start_failure");
  const bool start_failed = failure != status.end() && !failure->is_null();
  auto word = status.find("status");
  if (word == status.end() || !word->is_string()) return TrayDaemonStatus::kUnknown;
  if (*word == "running") return TrayDaemonStatus::kRunning;
  if (*word == "degraded") return TrayDaemonStatus::kDegraded;
  if (*word == "unreachable") return TrayDaemonStatus::kUnreachable;
  if (*word == "not_running") return start_failed ? TrayDaemonStatus::kStartFailed : TrayDaemonStatus::kNotRunning;
  return TrayDaemonStatus::kUnknown;
}

}  // namespace tq::daemon_client
