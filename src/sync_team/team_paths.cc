/*
 * Builds the request path of a shared partition and reads single members out of service answers,
 * treating a member of the wrong type like an absent one.
 */
#include "sync_team/team_paths.h"

#include "account/ids.h"
#include "account/teams_folder.h"

namespace tq::sync_team {

using Json = nlohmann::ordered_json;
using account::AccountError;

Result<std::string, AccountError> partition_path(std::string_view org_id, std::string_view partition_id,
                                                 std::string_view tail) {
  TQ_TRY(account::check_org_id(org_id));
  // Both ids are checked before anything is joined, so a slash or query mark in an id can't change
  // the path. The tail is appended unchecked.
  if (!account::is_valid_ulid(partition_id)) {
    return make_err(AccountError::message("The partition id from the server is malformed."));
  }
  return "/v1/orgs/" + std::string(org_id) + "/partitions/" + std::string(partition_id) + std::string(tail);
}

namespace {

const Json* member(const Json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(std::string(name));
  return it == object.end() ? nullptr : &*it;
}

}  // namespace

std::optional<bool> json_bool(const Json& object, std::string_view name) {
  const Json* value = member(object, name);
  if (!value || !value->is_boolean()) return std::nullopt;
  return value->get<bool>();
}

const Json& json_array(const Json& object, std::string_view name) {
  // One static empty array gives the fallback a lasting address. A found member is returned as a
  // reference into the object, so the caller keeps that object alive.
  static const Json empty = Json::array();
  const Json* value = member(object, name);
  return value && value->is_array() ? *value : empty;
}

bool is_conflict(const AccountError& error) {
  return error.kind == AccountError::Kind::kApi && error.api.status == 409;
}

}  // namespace tq::sync_team
