/*
 * Picks the accounts of active members out of parsed JSON, passing over a malformed member instead
 * of failing the whole list.
 */
#include "engine/sync_helpers.h"

namespace tq::engine {

std::vector<std::string> active_org_accounts(const nlohmann::json* members) {
  std::vector<std::string> accounts;
  if (!members || !members->is_array()) return accounts;
  for (const nlohmann::json& member : *members) {
    if (!member.is_object()) continue;
    auto state = member.find("state");
    auto account = member.find("account");
    if (state == member.end() || account == member.end()) continue;
    // The type test must come first, since get_ref throws on a value that is not a string.
    if (!state->is_string() || state->get_ref<const std::string&>() != "active") continue;
    if (!account->is_string()) continue;
    accounts.push_back(account->get<std::string>());
  }
  return accounts;
}

}  // namespace tq::engine
