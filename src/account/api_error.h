// The failure of one account-service call, and of building the service's
// client: the service's own error code (or the client's: "bad_api_base",
// "http_error", ...), a message and the HTTP status (0 when there was none).
// Pure.
#pragma once

#include <cstdint>
#include <string>

namespace tq::account {

struct ApiError {
  std::string code;
  std::string message;
  uint16_t status = 0;

  // The message, a blank and the code in parentheses; a transport failure's
  // words already end with its HTTP status, which a code of "http_error"
  // would only repeat.
  std::string display() const { return code == "http_error" ? message : message + " (" + code + ")"; }
  bool operator==(const ApiError&) const = default;
};

}  // namespace tq::account
