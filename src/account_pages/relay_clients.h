// The remote AI applications that reach this account through the relay, as
// the account service lists them: the list itself (handed on unchanged),
// allowing a waiting client on its computer with a scope (read only or
// not, and optionally a set of partitions), disconnecting a client, and
// stopping this computer's relay sharing altogether. Client ids are checked
// before they name a path. The daemon serves every relay grant read-only
// whatever the relay claims, so the person's choice made here is also
// recorded where the daemon reads it (state/relay_grants.h in the store
// folder): an allowed client that may write, with its partitions, and that
// permission taken back first when it is disconnected, approved read only
// again or sharing stops. Touches the network and the store folder's
// relay_grants.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "account/account.h"
#include "account/account_error.h"
#include "base/result.h"

namespace tq::account_pages {

using account::Account;
using account::AccountError;

// 26 ASCII letters or digits.
bool is_relay_client_id(std::string_view id);

Result<nlohmann::ordered_json, AccountError> list_relay_clients(Account& account);
// Empty partitions: every partition. `store_folder` is the store the
// daemon serves relayed requests from.
Status<AccountError> approve_relay_client(Account& account, const std::filesystem::path& store_folder,
                                          std::string_view client_id, bool read_only,
                                          const std::vector<std::string>& partitions);
Status<AccountError> post_relay_approval(Account& account, std::string_view client_id,
                                         const nlohmann::ordered_json& scope);
Status<AccountError> disconnect_relay_client(Account& account, const std::filesystem::path& store_folder,
                                             std::string_view client_id);
// The number of clients the service revoked (0 unless it says so).
Result<int64_t, AccountError> stop_relay_sharing(Account& account, const std::filesystem::path& store_folder);

}  // namespace tq::account_pages
