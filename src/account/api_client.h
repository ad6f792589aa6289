// The account-service client: every call the account, key, organisation and
// sync layers make to the account service goes through one ApiClient, bound
// to a checked base (api_base.h) and to the shared HTTP transport
// (http/http_transport.h: https only, plain http only to this computer, no
// redirects, no proxy) with a 30-second limit per request. Clients made
// with the default transport share one agent for the process, so one call
// after another goes out on the connection the last one kept open. With
// the device signing key a request is signed: X-TQ-Device, X-TQ-Timestamp,
// X-TQ-Nonce (18 fresh random bytes) and X-TQ-Signature over
// request_signing_text, so the service can check who sent it, that it is
// fresh and that it is not a replay. Answers are read as one JSON value by
// the strict reader; every failure is one ApiError. Nothing is logged or
// retried here; only a request whose kept connection closed before any
// answer came is sent once more on a fresh one by the transport, with the
// same nonce, so a service that did act on it refuses the second.
//
// Paths are built by the callers from ids the service or a page gave them:
// such ids pass the strict checks of ids.h and are percent-encoded before
// they become URL segments, and send refuses a path that is not a plain
// "/v1/..." request target.
// Touches the network only.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "account/api_error.h"
#include "base/result.h"
#include "crypto/ed25519.h"
#include "http/http_transport.h"

namespace tq::account {

inline constexpr std::chrono::milliseconds kApiTimeLimit{30'000};
// The longest answer read from the service.
inline constexpr uint64_t kApiAnswerLimit = 16u << 20;

struct ApiHeader {
  std::string name;
  std::string value;
};

class ApiClient {
 public:
  // Checks the base (ApiError "bad_api_base" names the broken rule). `now`
  // gives the seconds since 1970 that signed requests carry (the system
  // clock when empty).
  static Result<ApiClient, ApiError> create(std::string_view base, const http::TransportSettings& transport = {},
                                            std::function<int64_t()> now = {});

  // One request and its answer: the answer's JSON value, or the ApiError of
  // a failed connection ("network"), an unreadable answer below 400
  // ("bad_response"), or an error status (the service's "code" and
  // "message", else "http_error" and words of what the status means and
  // what to do, ending in "(HTTP <status>)"); a body with text
  // that is not UTF-8 is "bad_request" and nothing is sent.
  Result<nlohmann::ordered_json, ApiError> send(std::string_view method, std::string_view path, const nlohmann::ordered_json* body,
                              const crypto::Ed25519SigningKey* signer,
                              const std::optional<ApiHeader>& extra_header = std::nullopt) const;
  Result<nlohmann::ordered_json, ApiError> get(std::string_view path, const crypto::Ed25519SigningKey* signer) const {
    return send("GET", path, nullptr, signer);
  }
  Result<nlohmann::ordered_json, ApiError> post(std::string_view path, const nlohmann::ordered_json& body, const crypto::Ed25519SigningKey* signer) const {
    return send("POST", path, &body, signer);
  }

  const std::string& base() const { return base_; }

 private:
  std::string base_;
  http::AddressRules rules_;
  std::shared_ptr<const http::HttpAgent> agent_;
  std::function<int64_t()> now_;
};

// Six lines joined by line feeds, none after the last: the request-signing
// context, the method, the path with its query, the seconds, the nonce and
// the body's SHA-256 in lower-case hex.
std::string request_signing_text(std::string_view method, std::string_view path, int64_t seconds,
                                 std::string_view nonce, std::string_view body_hash);

}  // namespace tq::account
