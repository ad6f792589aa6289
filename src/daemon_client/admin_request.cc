/*
 * Carries one administration request to the daemon and turns each way it can fail into a single
 * line of text. A store path is made canonical, the time limit becomes an absolute deadline, and
 * send_admin_request then connects, opens a session and sends the request, all against that same
 * deadline. Before settling on a general text it looks for a more exact cause, such as a process
 * that holds the store or a daemon of another installation. Apart from that, read_status_json maps
 * a status answer to the tray's states.
 */
#include "daemon_client/admin_request.h"

#include <cerrno>

#include "daemon_client/daemon_client.h"
#include "daemon_client/other_installation.h"
#include "platform/store_naming.h"
#include "records/json/json_wire.h"

namespace tq::daemon_client {
namespace {

// The status answer is a few hundred bytes; far more is not one.
constexpr size_t kMaxStatusBytes = 1u << 20;

// The part of `status --json` the tray acts on.
struct StatusAnswer {
  // Required, so an answer without it fails to read and the tray shows kUnknown.
  std::string status;
  // Discarded when absent; null when the daemon last started cleanly.
  nlohmann::ordered_json last_start_failure = nlohmann::ordered_json(nlohmann::ordered_json::value_t::discarded);
};

const records::json::RecordDesc<StatusAnswer>& status_answer_record() {
  // Built once, on first use, and returned by reference from then on.
  static const auto desc = records::json::wire_record<StatusAnswer>("StatusAnswer", {
      records::json::required<&StatusAnswer::status>("status"),
      records::json::defaulted<&StatusAnswer::last_start_failure, records::json::StrictValueRead>("last_start_failure"),
  });
  return desc;
}

}  // namespace

Result<Json, std::string> send_admin_request(const fs::path& canonical_store, const std::string& method,
                                             const std::optional<Json>& params, std::optional<Deadline> deadline) {
  // The handshake and the request share this text, so the caller sees the method it asked for
  // whichever of them ran out of time.
  const auto late = [&method] { return "the daemon didn't answer " + method + " in time"; };
  // Only the time still left goes to the connect. Without a deadline the connect uses its own
  // default limit, and the session steps below get no deadline either.
  auto connection = deadline ? connect_daemon_pipe(canonical_store, left_of(*deadline))
                             : connect_daemon_pipe(canonical_store);
  if (!connection.ok()) {
    // Nobody listening can still mean that a process has the store open; its name and pid then
    // help more than advice to start the daemon.
    if (platform::is_not_running_error(connection.error())) {
      if (auto held = held_store_unanswered(canonical_store)) return make_err(std::move(*held));
    }
    // Also reached for connect errors of other kinds, whose cause stands in the parentheses.
    return make_err("TavelQuorn isn't running (can't reach its daemon: " + connection.error().message +
                    "). Start it, then try again.");
  }
  auto session = McpSession::open(std::move(connection).value(), kInternalClientName, deadline);
  if (!session.ok()) {
    // Time-outs are sorted out first, so the check for another installation sees only errors that
    // are not about time.
    if (session.error().kind == SessionError::Kind::kTimedOut) return make_err(late());
    // A daemon of another installation refuses this program as a
    // stranger; that, not its refusal's words, is what to mend.
    if (auto other = refused_by_other_installation(canonical_store, session.error())) return make_err(std::move(*other));
    return make_err("couldn't talk to the daemon: " + session.error().message);
  }
  auto answer = session.value().request(method, params, deadline);
  if (!answer.ok()) {
    if (answer.error().kind == SessionError::Kind::kTimedOut) return make_err(late());
    // Asked again here because a refusal may show up only once the request is sent, after the
    // session has opened.
    if (auto other = refused_by_other_installation(canonical_store, answer.error())) return make_err(std::move(*other));
    return make_err(method + " failed: " + answer.error().message);
  }
  return std::move(answer).value();
}

Result<Json, std::string> admin_request_with_timeout(const fs::path& canonical_store, const std::string& method,
                                                     const std::optional<Json>& params,
                                                     std::chrono::milliseconds limit) {
  // One fixed end time instead of a limit per step: with 20 seconds, a connect that takes 3 leaves
  // 17 for the handshake and the answer together.
  return send_admin_request(canonical_store, method, params, std::chrono::steady_clock::now() + limit);
}

Result<Json, std::string> admin_call_with_timeout(const fs::path& store, const std::string& method,
                                                  const std::optional<Json>& params,
                                                  std::chrono::milliseconds limit) {
  // The daemon's endpoint is looked up from the canonical path, so a link or relative path has to
  // be resolved first. This happens before the limit starts to count.
  auto canonical = platform::canonical_path(store);
  if (!canonical.ok()) {
    // The daemon makes its store folder when it first starts.
    if (canonical.error().code == ENOENT) {
      return make_err("TavelQuorn has not run yet (there is no store folder at " + store.string() +
                      "). Start TavelQuorn first, then try again.");
    }
    return make_err("store folder " + store.string() + ": " + canonical.error().message);
  }
  return admin_request_with_timeout(canonical.value(), method, params, limit);
}

Result<Json, std::string> admin_call(const fs::path& store, const std::string& method,
                                     const std::optional<Json>& params) {
  return admin_call_with_timeout(store, method, params, kAdminCallTimeout);
}

// Any text that cannot be read, is longer than the limit or has an unfamiliar status word gives
// kUnknown, so the caller has no error to handle.
TrayDaemonStatus read_status_json(std::string_view text) {
  auto status = records::json::read_wire<StatusAnswer, records::json::RecordRead<StatusAnswer, status_answer_record>>(
      text, kMaxStatusBytes);
  if (!status.ok()) return TrayDaemonStatus::kUnknown;
  // Absent and null both mean there is no failure to report; any other value counts as one.
  const bool start_failed = !status->last_start_failure.is_discarded() && !status->last_start_failure.is_null();
  const std::string& word = status->status;
  if (word == "running") return TrayDaemonStatus::kRunning;
  if (word == "degraded") return TrayDaemonStatus::kDegraded;
  if (word == "unreachable") return TrayDaemonStatus::kUnreachable;
  // A recorded failure matters only while the daemon is not running: with "running" or "degraded"
  // it is ignored.
  if (word == "not_running") return start_failed ? TrayDaemonStatus::kStartFailed : TrayDaemonStatus::kNotRunning;
  return TrayDaemonStatus::kUnknown;
}

}  // namespace tq::daemon_client
