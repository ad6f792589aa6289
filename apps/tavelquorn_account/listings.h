// The account tool's short listings: the status report from account.json
// alone, the account's devices, its organisations and invitations, and
// the relay clients. Missing or ill-typed members print as defaults and
// never fail a listing. Writes to standard output only.
#pragma once

#include <vector>

#include <nlohmann/json.hpp>

#include "account/account.h"
#include "account_pages/devices.h"

namespace tq::account_tool {

void print_status(const account::Account& account);
void print_device_list(const std::vector<account_pages::DeviceView>& devices);
void print_org_list(const nlohmann::ordered_json& answer);
void print_relay_clients(const nlohmann::ordered_json& answer);

}  // namespace tq::account_tool
