// The account service's base address: the build's default and the rules a
// base must meet before any request goes to it (https, or plain http to this
// computer only; an origin with no user, query, fragment or path). The
// account-service client is built from a base checked here. Pure.
#pragma once

#include <string>
#include <string_view>

#include "account/api_error.h"
#include "base/result.h"

namespace tq::account {

// The account service of the build, used when nothing else names one.
inline constexpr std::string_view kDefaultApiBase = "https://account.tavelquorn.app";

// The base with one trailing "/" dropped, or an ApiError with code
// "bad_api_base" whose message names the broken rule.
Result<std::string, ApiError> check_api_base(std::string_view base);

}  // namespace tq::account
