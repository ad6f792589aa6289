// A POST whose answer is a stream of JSON values, one a line
// (application/x-ndjson), each handed on as soon as its line is complete;
// used by the build tasks. Lines are trimmed, empty and unparseable ones
// skipped, and a stream that breaks or stays silent for the read limit
// simply ends. An answer of another content type is one JSON value. The
// bearer token goes in the Authorization header only. Touches the network.
#pragma once

#include <chrono>
#include <functional>
#include <string_view>

#include "http/http_transport.h"
#include "live/live_error.h"
#include "live/live_settings.h"
#include "studio_app/studio.h"

namespace tq::studio_app {

struct StreamLimits {
  std::chrono::milliseconds connect{20'000};
  std::chrono::milliseconds silence{300'000};
};

Status<live::LiveError> post_ndjson_stream(const live::LiveConfig& config, const http::TransportSettings& transport,
                                           std::string_view token, std::string_view path, const Json& body,
                                           const std::function<void(const Json&)>& on_event,
                                           const StreamLimits& limits = {});

}  // namespace tq::studio_app
