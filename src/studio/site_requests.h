// The two ways the studio speaks to the site service: one authorised
// request with a JSON answer, and a build task's POST whose progress comes
// back as JSON lines, each handed on as soon as its line is complete. Both
// build their own client, follow no redirect (a redirect is an answer below
// 400 like any other), send the bearer token in the Authorization header
// only, and fail only with a `LiveError`: the transport's text when there
// is no answer, "unexpected answer: ..." for a body that is not JSON, and
// the service's refusal for a status of 400 or above. The address is the
// base followed directly by the path; nothing is trimmed or inserted.
// Keeps no state; touches the network only.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "http/http_transport.h"
#include "live/live_error.h"

namespace tq::studio {

// How the requests reach the service; the defaults are the real ones.
struct SiteClientSettings {
  http::TransportSettings transport;
  // A request with a JSON answer, in all, and its connection.
  std::chrono::milliseconds request_limit{60'000};
  std::chrono::milliseconds request_connect{30'000};
  // A task stream's connection, and the silence that ends it.
  std::chrono::milliseconds stream_connect{20'000};
  std::chrono::milliseconds stream_silence{300'000};
};

// The task stream is read through a buffer of this size, never held whole.
inline constexpr size_t kStreamBufferBytes = 8192;

Result<nlohmann::ordered_json, live::LiveError> site_request(std::string_view base, std::string_view token,
                                                            std::string_view method, std::string_view path,
                                                            const std::optional<nlohmann::ordered_json>& body,
                                                            const SiteClientSettings& settings = {});

// Lines are trimmed; empty ones and ones that are not JSON are skipped. A
// stream that breaks or falls silent ends as a success. An answer of another
// content type is one JSON value, handed on once.
Status<live::LiveError> stream_site_task(std::string_view base, std::string_view token, std::string_view path,
                                         const nlohmann::ordered_json& body,
                                         const std::function<void(const nlohmann::ordered_json&)>& on_event,
                                         const SiteClientSettings& settings = {});

}  // namespace tq::studio
