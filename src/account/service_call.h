// Signed calls to the account service on behalf of an opened Account: the
// client is built from the account's checked base and every call is signed
// with this computer's device keys. Service failures become
// AccountError::Api with the service's code kept. Touches the network only.
#pragma once

#include <nlohmann/json.hpp>

#include <string_view>

#include "account/account.h"
#include "account/account_error.h"
#include "account/api_client.h"
#include "account/device_keys.h"
#include "base/result.h"

namespace tq::account {

// The account's client; a base that fails its rules gives the ApiError.
Result<ApiClient, AccountError> account_client(const Account& account);

// One signed call with the device keys; body may be null.
Result<nlohmann::ordered_json, AccountError> signed_call(const Account& account, const DeviceKeys& keys, std::string_view method,
                                       std::string_view path, const nlohmann::ordered_json* body = nullptr);

}  // namespace tq::account
