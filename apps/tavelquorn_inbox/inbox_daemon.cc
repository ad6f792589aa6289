/*
 * Lists pending memories and carries out review decisions by asking the resident daemon, with one
 * maintenance request per call. The session layer receives a configuration and a callback that
 * makes the actual requests, and hands back no daemon, a failure text or a JSON result. Approve
 * and reject first ask whether the id is still pending and send the decision only if it is. JSON
 * is checked or decoded before its values reach the caller.
 */
#include "inbox_daemon.h"

#include "catalogue/record_decode.h"

namespace tq::inbox {
namespace {

using daemon_client::Json;
using daemon_client::McpSession;
using daemon_client::SessionError;

constexpr char kIdentityTimeout[] =
    "the resident daemon's store-identity check did not complete within {deadline}; nothing was sent, so nothing "
    "was touched; the daemon may simply be busy (a large sync, a compaction) rather than unresponsive";
constexpr char kListTimeout[] = "the inbox_list request did not complete within {deadline}";
// By this point the decision may already have been sent, so the text leaves the outcome open,
// where the identity text can say that nothing was touched.
constexpr char kDecideTimeout[] =
    "the request did not complete within {deadline} after store identity was already confirmed; the daemon may or "
    "may not have acted on it before this gave up";
constexpr char kForgetShape[] = "the daemon's forget response didn't include a `forgotten` field";

// A failed request under its own prefix; a passed deadline stays one.
SessionError prefixed(SessionError error, const std::string& prefix) {
  // The kind is left alone in both cases, so a timeout can still be told from other failures
  // further up.
  if (error.kind != SessionError::Kind::kTimedOut) error.message = prefix + error.message;
  return error;
}

// A malformed answer is filed as a transport error, so it is never mistaken for a timeout.
SessionError shape_error(std::string message) { return {SessionError::Kind::kTransport, std::move(message)}; }

template <typename Record>
Result<Record, std::string> decode_custom_result(const Json& result, const std::string& verb) {
  // Testing for an object first separates an answer of the wrong shape from one whose fields fail
  // to decode. `verb` serves only the messages.
  if (!result.is_object()) return make_err("the daemon returned an unexpected response shape for " + verb);
  auto decoded = catalogue::decode_record<Record>(result);
  if (!decoded.ok()) return make_err("couldn't parse the daemon's " + verb + " result: " + decoded.error().text);
  return std::move(decoded).value();
}

// Whether the daemon holds the memory as a live pending one. Read through
// `expand`, which reports the flags of exactly that record.
Result<bool, SessionError> still_pending(McpSession& session, const std::string& id, daemon_client::Deadline deadline) {
  auto expanded = daemon_client::call_tool_structured(session, "expand", Json{{"key", id}}, deadline);
  if (!expanded.ok()) return make_err(prefixed(std::move(expanded).error(), "expand RPC failed: "));
  const std::optional<Json>& record = expanded.value();
  // A call can succeed and still carry no structured result, so the empty optional is handled
  // apart from the error above.
  if (!record || !record->is_object()) return make_err(shape_error("the daemon's expand response had no result"));
  // A missing or non-boolean flag reads as false. A record without `deleted` can therefore still
  // be pending, while one without `found` or `pending` cannot.
  const auto flag = [&](const char* name) {
    auto found = record->find(name);
    return found != record->end() && found->is_boolean() && found->get<bool>();
  };
  // A tombstoned memory may still be marked pending: found, pending and deleted all true gives
  // false here.
  return flag("found") && flag("pending") && !flag("deleted");
}

Result<Json, SessionError> reject_request(McpSession& session, const std::string& id, daemon_client::Deadline deadline) {
  TQ_ASSIGN_OR_RETURN(bool pending, still_pending(session, id, deadline));
  // Without a forget request, a memory that the check finds already approved is not deleted by a
  // late reject. The answer has the same form as the daemon's, so the caller handles both alike.
  if (!pending) return Json{{"forgotten", false}};
  auto forgotten =
      daemon_client::call_tool_structured(session, "forget", Json{{"key", id}, {"mode", "object"}}, deadline);
  if (!forgotten.ok()) return make_err(prefixed(std::move(forgotten).error(), "forget RPC failed: "));
  const std::optional<Json>& result = forgotten.value();
  // The field is checked for presence and type here because rpc_with_deadline reads it without
  // looking again.
  if (!result || !result->is_object() || !result->contains("forgotten") || !(*result)["forgotten"].is_boolean()) {
    return make_err(shape_error(kForgetShape));
  }
  return Json{{"forgotten", (*result)["forgotten"]}};
}

Result<Json, SessionError> approve_request(McpSession& session, const std::string& id, daemon_client::Deadline deadline) {
  // The daemon answers found for any live memory, pending or not: one that
  // is not waiting for review is not told as approved now.
  TQ_ASSIGN_OR_RETURN(bool pending, still_pending(session, id, deadline));
  if (!pending) return Json{{"found", false}};
  // The answer is passed on as received; rpc_with_deadline decodes it, and the {"found": false}
  // built above goes through the same decoding.
  auto answer = session.request("tavelquorn/inbox_approve", Json{{"key", id}}, deadline);
  if (!answer.ok()) return make_err(prefixed(std::move(answer).error(), "inbox_approve RPC failed: "));
  return std::move(answer).value();
}

}  // namespace

// `listing` changes only the timeout text: a list that times out has changed nothing, while a
// decision may have taken effect. The time limits are the same for both.
daemon_client::MaintenanceSessionConfig review_session_config(bool listing) {
  daemon_client::MaintenanceSessionConfig config;
  config.client_name = "tavelquorn-internal";
  config.identity_deadline = std::chrono::seconds(30);
  config.request_deadline = std::chrono::seconds(10);
  config.operation_kind = "administrative operation";
  config.identity_timeout_text = kIdentityTimeout;
  config.request_timeout_text = listing ? kListTimeout : kDecideTimeout;
  return config;
}

// An empty optional means that no daemon serves the store, which lets the caller fall back to
// another way. An error inside it means that a daemon was involved and the request failed, and an
// empty list is an ordinary answer.
std::optional<Result<PendingItems, std::string>> inbox_list_with_deadline(
    const fs::path& store_dir, uint64_t limit, const daemon_client::MaintenanceSessionConfig& config) {
  const daemon_client::MaintenanceAnswer answer =
      daemon_client::maintenance_request(store_dir, config, [limit](McpSession& session, daemon_client::Deadline deadline) {
        auto listed = session.request("tavelquorn/inbox_list", Json{{"limit", limit}}, deadline);
        // Both returns spell out the Result type because a lambda with no declared return type
        // needs all its returns to agree.
        if (!listed.ok()) return Result<Json, SessionError>(make_err(prefixed(std::move(listed).error(), "inbox_list RPC failed: ")));
        return Result<Json, SessionError>(std::move(listed).value());
      });
  // The no-daemon and failure cases must be ruled out before result() is dereferenced below.
  if (answer.no_daemon()) return std::nullopt;
  if (const std::string* failure = answer.failure()) return Result<PendingItems, std::string>(make_err(*failure));
  auto decoded = decode_custom_result<catalogue::InboxListAdminResult>(*answer.result(), "inbox_list");
  if (!decoded.ok()) return Result<PendingItems, std::string>(make_err(std::move(decoded).error()));
  return Result<PendingItems, std::string>(std::move(decoded).value().items);
}

// True means the decision was carried out, and false that no pending memory had this id or the
// daemon did not find it. The empty optional again stands for no daemon.
std::optional<Result<bool, std::string>> rpc_with_deadline(const fs::path& store_dir, const std::string& id,
                                                           bool reject,
                                                           const daemon_client::MaintenanceSessionConfig& config) {
  const daemon_client::MaintenanceAnswer answer =
      daemon_client::maintenance_request(store_dir, config, [&](McpSession& session, daemon_client::Deadline deadline) {
        return reject ? reject_request(session, id, deadline) : approve_request(session, id, deadline);
      });
  if (answer.no_daemon()) return std::nullopt;
  if (const std::string* failure = answer.failure()) return Result<bool, std::string>(make_err(*failure));
  // The two results differ in form: reject_request has already reduced its answer to one checked
  // boolean, while an approval still holds the daemon's own JSON and has to be decoded.
  if (reject) return Result<bool, std::string>((*answer.result())["forgotten"].get<bool>());
  auto decoded = decode_custom_result<catalogue::InboxApproveAdminResult>(*answer.result(), "inbox_approve");
  if (!decoded.ok()) return Result<bool, std::string>(make_err(std::move(decoded).error()));
  return Result<bool, std::string>(decoded.value().found);
}

}  // namespace tq::inbox
