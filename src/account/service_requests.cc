/*
 * Wraps single service endpoints as functions that check their input, build a JSON body where one
 * is needed and hand back the answer. Most go through call, which loads the device keys and then
 * signs and sends. leave_org and invite_to_org load the keys themselves, because they also build a
 * path from an organisation id that has to pass its check first. No state is kept between calls.
 */
#include "account/service_requests.h"

#include <algorithm>

#include "account/device_keys.h"
#include "account/ids.h"
#include "account/service_call.h"
#include "account/wire_fields.h"
#include "base/text.h"

namespace tq::account {

using Json = nlohmann::ordered_json;

namespace {

constexpr uint32_t kMostUsageDays = 90;

// One signed call with this computer's keys.
Result<Json, AccountError> call(Account& account, std::string_view method, std::string_view path,
                                const Json* body = nullptr) {
  // Loading the keys comes first, so a computer without them gets that error and no request is
  // made.
  TQ_ASSIGN_OR_RETURN(const DeviceKeys keys, require_device_keys(account));
  return signed_call(account, keys, method, path, body);
}

// "/v1/orgs/<org>/<what>" for a checked organisation id.
Result<std::string, AccountError> org_path(std::string_view org_id, std::string_view what) {
  // The check runs before the id is put into the path, so a malformed id ends here and never
  // reaches the service.
  if (!is_valid_ulid(org_id)) return make_err(AccountError::message("That isn't an organization id."));
  return "/v1/orgs/" + url_segment(org_id) + "/" + std::string(what);
}

}  // namespace

Result<std::string, AccountError> request_relay_ticket(Account& account) {
  // This request carries an empty JSON object, unlike fetch_live_token, which passes no body at
  // all.
  const Json body = Json::object();
  TQ_ASSIGN_OR_RETURN(const Json answer, call(account, "POST", "/v1/relay/ticket", &body));
  if (auto ticket = text_member(answer, "ticket")) return std::move(*ticket);
  return make_err(AccountError::message("The server sent no relay ticket."));
}

// The token request carries no body; an empty token would sign nobody in.
Result<std::string, AccountError> fetch_live_token(Account& account) {
  TQ_ASSIGN_OR_RETURN(const Json answer, call(account, "POST", "/v1/live/token"));
  std::optional<std::string> token = text_member(answer, "token");
  if (!token || token->empty()) return make_err(AccountError::message("The account service sent no Live token."));
  return std::move(*token);
}

// Clamps to the range 1 to 90: 0 becomes 1, 30 stays 30 and 365 becomes 90.
uint32_t relay_usage_days(uint32_t days) { return std::clamp<uint32_t>(days, 1, kMostUsageDays); }

Result<Json, AccountError> fetch_relay_usage(Account& account, uint32_t days) {
  return call(account, "GET", "/v1/relay/usage?days=" + std::to_string(relay_usage_days(days)));
}

Result<Json, AccountError> fetch_org_list(Account& account) { return call(account, "GET", "/v1/orgs"); }

Status<AccountError> leave_org(Account& account, std::string_view org_id) {
  // Keys are loaded before the id is checked, so a computer that is not enrolled reports that even
  // when the id is malformed too.
  TQ_ASSIGN_OR_RETURN(const DeviceKeys keys, require_device_keys(account));
  TQ_ASSIGN_OR_RETURN(const std::string path, org_path(org_id, "leave"));
  // Only success or failure matters here; the answer's JSON is dropped.
  TQ_TRY(signed_call(account, keys, "POST", path));
  return {};
}

Result<Json, AccountError> invite_to_org(Account& account, std::string_view org_id, std::string_view email,
                                         std::string_view role) {
  TQ_ASSIGN_OR_RETURN(const DeviceKeys keys, require_device_keys(account));
  TQ_ASSIGN_OR_RETURN(const std::string path, org_path(org_id, "invites"));
  // JSON carries text only: bytes that are not UTF-8 could not be sent.
  if (!base::is_valid_utf8(email) || !base::is_valid_utf8(role)) {
    return make_err(AccountError::message("The e-mail address or the role isn't valid text."));
  }
  // ordered_json keeps insertion order, so these assignments fix the order of the members in the
  // body.
  Json body = Json::object();
  body["email"] = email;
  body["role"] = role;
  return signed_call(account, keys, "POST", path, &body);
}

Result<Json, AccountError> create_snapshot(Account& account, const std::optional<std::string>& note) {
  Json body = Json::object();
  // The "note" member is present either way: a missing note is sent as an explicit null, while an
  // empty string stays an empty string.
  body["note"] = note ? Json(*note) : Json(nullptr);
  return call(account, "POST", "/v1/snapshots", &body);
}

Result<Json, AccountError> list_snapshots(Account& account) { return call(account, "GET", "/v1/snapshots"); }

}  // namespace tq::account
