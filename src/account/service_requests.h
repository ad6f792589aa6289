// The single account-service requests made outside the sync and
// organisation-log flows: a relay ticket, the relay usage report, the
// account's organisations and invitations, leaving an organisation,
// inviting a person, asking for a snapshot and listing snapshots. Each loads
// this computer's device keys ("This computer is not enrolled. Sign in
// first." without them, and nothing is sent), makes exactly one signed call
// with no retry, and passes the service's failure on unchanged. Nothing of
// account.json is read or written: device keys are the one precondition.
// An organisation id names a path segment only once it passed the ULID
// check. The ticket is opaque and never stored. Touches the network only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "account/account.h"
#include "account/account_error.h"
#include "base/result.h"

namespace tq::account {

// The answer's "ticket" text (an empty one included); "The server sent no
// relay ticket." when it is missing or not a text.
Result<std::string, AccountError> request_relay_ticket(Account& account);
// A bearer token for TavelQuorn Live (the hosted-site service) on behalf of
// this device: POST /v1/live/token without a body; "The account service
// sent no Live token." for an answer without a non-empty "token"; never
// stored.
Result<std::string, AccountError> fetch_live_token(Account& account);

// The day count asked for: 1 for 0, at most 90.
uint32_t relay_usage_days(uint32_t days);
Result<nlohmann::ordered_json, AccountError> fetch_relay_usage(Account& account, uint32_t days);

Result<nlohmann::ordered_json, AccountError> fetch_org_list(Account& account);

// "That isn't an organization id." for an id that is not a ULID, before
// anything is sent.
Status<AccountError> leave_org(Account& account, std::string_view org_id);
// The e-mail address and role go as given, "email" before "role"; "The
// e-mail address or the role isn't valid text." when either is not UTF-8.
Result<nlohmann::ordered_json, AccountError> invite_to_org(Account& account, std::string_view org_id,
                                                           std::string_view email, std::string_view role);

// {"note": the note, or null without one}.
Result<nlohmann::ordered_json, AccountError> create_snapshot(Account& account, const std::optional<std::string>& note);
Result<nlohmann::ordered_json, AccountError> list_snapshots(Account& account);

}  // namespace tq::account
