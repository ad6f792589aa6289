// The account-service paths of one shared partition, built only from ids
// that are ULIDs (an id from the service or a page never shapes a URL
// otherwise), and the small readers of the service's answers that the
// organisation passes share. Pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "account/account_error.h"
#include "base/result.h"

namespace tq::sync_team {

// "/v1/orgs/<org>/partitions/<partition><tail>"; "The organization id from
// the server is malformed." or "The partition id from the server is
// malformed." for an id that is not a ULID.
Result<std::string, account::AccountError> partition_path(std::string_view org_id, std::string_view partition_id,
                                                          std::string_view tail);

// The member as a boolean; none when absent or not one. (Integers and
// texts: account/wire_fields.h.)
std::optional<bool> json_bool(const nlohmann::ordered_json& object, std::string_view name);
// The member when it is an array, else an empty array.
const nlohmann::ordered_json& json_array(const nlohmann::ordered_json& object, std::string_view name);

// Whether a service failure is the HTTP 409 of another writer coming first.
bool is_conflict(const account::AccountError& error);

}  // namespace tq::sync_team
