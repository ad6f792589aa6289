// The records of the hosted-site service client: the error body of a
// refused request, the launch reply, and the user's settings file live.json.
// Pure readers; the client's requests and settings logic live with it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "records/json/json_read.h"

namespace tq::records {

struct ErrorDetail {
  std::string code;
  std::string message;
  bool operator==(const ErrorDetail&) const = default;
};

// The body of a refused request.
struct ErrorBody {
  ErrorDetail error;
  bool operator==(const ErrorBody&) const = default;
};

json::JsonResult<ErrorBody> read_error_body(std::string_view text);

// The service error that a refused answer becomes: the service's code
// behind "live_" and its message exactly as sent, or, when the body does
// not read as an ErrorBody for any reason, "live_error" with
// "TavelQuorn Live answered with HTTP <status>". A body that is not UTF-8
// text counts as the empty text.
struct LiveServiceError {
  std::string code;
  std::string message;
  bool operator==(const LiveServiceError&) const = default;
};
LiveServiceError live_http_error(uint16_t status, std::string_view body);

// The service's answer to a launch.
struct LaunchOutcome {
  std::string project_id;
  std::string name;
  std::string slug;
  std::string url;
  uint64_t version = 0;
  uint64_t files = 0;  // how many files the launch carried
  uint64_t total_bytes = 0;
  std::string status;
  bool first_launch = false;
  std::string summary;
  bool operator==(const LaunchOutcome&) const = default;
};

// The launch result shown to the user: "TavelQuorn Live project: <name>\n
// url: ...\nproject_id: ...\nslug: ...\nversion: ...\nstatus: ...\n
// source: <source>\nfiles: <files> (<kb> KB)\nTo update it, launch again
// with the same name.", kb being total_bytes / 1024 rounded up.
std::string launch_summary_text(const LaunchOutcome& outcome, std::string_view source);

// The field position (0..9) of a key, or none for a key of no field.
std::optional<size_t> launch_outcome_match_field(std::string_view key);
// Reads a launch answer's body as the stream reader of the HTTP client
// would: positions in faults count the bytes it had pulled.
json::JsonResult<LaunchOutcome> read_launch_outcome(std::string_view body);

// live.json in the account folder.
struct LiveFile {
  bool enabled = true;
  std::optional<std::string> endpoint;
  std::string token;  // the user's access token: a secret, never logged or shown
  bool use_account = false;
  bool operator==(const LiveFile&) const = default;
};

json::JsonResult<LiveFile> read_live_file(std::string_view bytes);

}  // namespace tq::records

namespace tq::records::json {
TQ_JSON_READ_DECLARE(ErrorDetail);
TQ_JSON_READ_DECLARE(ErrorBody);
TQ_JSON_READ_DECLARE(LaunchOutcome);
TQ_JSON_READ_DECLARE(LiveFile);
}  // namespace tq::records::json
