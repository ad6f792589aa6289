// The organisation steps of the Account page that the account tool shares:
// creating an organisation (its id drawn at random, its log started with a
// genesis entry signed by the newest vault key, this account's share key
// published), accepting an invitation, and the organisation view: the
// service's detail, and for an active membership what the verified log
// says of it (each member's team words and whether the log lists it, the
// removals waiting to be signed, this account's role). Nothing the service
// says about membership is trusted beyond what the log confirms. Touches
// the network, the key store (read) and the teams folder.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "account/account.h"
#include "account/account_error.h"
#include "base/result.h"

namespace tq::account_pages {

using account::Account;
using account::AccountError;

// The fixed start of the account service's invitation tokens.
inline constexpr std::string_view kInviteTokenPrefix = "tqi_";

// The new organisation's id.
Result<std::string, AccountError> create_org(Account& account, std::string_view name);
// The service's answer (it names "org_name"), its "team_words" replaced by
// the ones this computer makes from its own verified roster (none when the
// account has no vault yet or the organisation can't be told apart).
Result<nlohmann::ordered_json, AccountError> accept_org_invite(Account& account, std::string_view invitation);
Result<nlohmann::ordered_json, AccountError> fetch_org_state(Account& account, std::string_view org_id);

}  // namespace tq::account_pages
