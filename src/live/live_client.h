// The client of TavelQuorn Live, the hosted service that publishes folders
// as sites and keeps stored files: signs in with the settings' bearer token
// or a short-lived token the signed-in account fetches at each call,
// launches a site (POST /v1/launch), makes the service's other JSON
// requests, and moves stored files to and from the addresses the service
// hands out. It uploads only what its outgoing check cleared
// (outgoing_files.h). Every failure is one LiveError; nothing is retried. Every call
// blocks its thread: callers on the asynchronous runtime run them on a
// blocking worker. Holds no state but the storage transfers' connection
// pool, made at first use and shared by every thread. The bearer token is
// sent in the Authorization header only and never logged or shown; see
// http_transport.h for what the transport refuses.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "http/http_transport.h"
#include "live/launch_files.h"
#include "live/live_error.h"
#include "live/live_settings.h"
#include "live/outgoing_files.h"
#include "records/live_records.h"

namespace tq::live {

using Json = nlohmann::ordered_json;

// Download caps of the storage tools.
inline constexpr uint64_t kStorageFileCap = 100ull * 1024 * 1024;
inline constexpr uint64_t kInlineFetchCap = 256ull * 1024;

// Why the account could not give a Live token.
struct AccountTokenError {
  enum class Stage { kOpen, kNotSignedIn, kFetch };
  Stage stage = Stage::kOpen;
  std::string text;
};

// The account layer's part in a Live sign-in: opens the account of a
// folder and asks the account service for a fresh Live token.
using AccountTokenSource =
    std::function<Result<std::string, AccountTokenError>(const std::filesystem::path& account_folder)>;

struct LiveClientOptions {
  std::filesystem::path account_folder;
  // None: this build has no account client; a signed-in account can then
  // not hand out Live tokens.
  AccountTokenSource account_tokens;
  std::chrono::milliseconds launch_time_limit{180'000};
  std::chrono::milliseconds api_time_limit{60'000};
  std::chrono::milliseconds storage_time_limit{600'000};
  http::TransportSettings transport;
  // What every upload is judged by; none: nothing is uploaded.
  OutgoingCheck outgoing_check;
};

class LiveClient {
 public:
  explicit LiveClient(LiveClientOptions options);
  ~LiveClient();

  // The bearer token for one operation (not kept). Failures are kApi with
  // the code "live_sign_in".
  Result<std::string, LiveError> sign_in(const LiveConfig& config) const;

  // The files of a launch, each judged by the outgoing check under its
  // path in the site and by its bytes (base64 decoded); the first refused
  // one, or all of them cleared for launch. Base64 other than padded
  // base64, which other decoders could read as other bytes, and another
  // encoding are refused unjudged.
  Result<ClearedFiles, RefusedFile> clear_files(std::vector<UploadFile> files) const;
  // The bytes of a stored file judged under the name they are saved as.
  Result<ClearedBytes, RefusedFile> clear_bytes(std::string name, std::string bytes) const;

  // POST /v1/launch with {"name", "source", "files", "publish"} in that
  // order; the files are streamed into the request, never copied whole.
  Result<records::LaunchOutcome, LiveError> launch(const LiveConfig& config, std::string_view name,
                                                   std::string_view source, const ClearedFiles& files,
                                                   bool publish) const;

  // Signs in, then api_request.
  Result<Json, LiveError> call(const LiveConfig& config, std::string_view method, std::string_view path,
                               const std::optional<Json>& body) const;

  // One JSON request to the base address followed by `path` (which begins
  // with "/"), with the bearer token; without a body none is sent.
  Result<Json, LiveError> api_request(const LiveConfig& config, std::string_view token, std::string_view method,
                                      std::string_view path, const std::optional<Json>& body) const;

  // GET of a download address the service gave, with no credentials; at
  // most `cap` bytes (a longer file is refused carrying the bytes read).
  Result<std::string, LiveError> http_get(const LiveConfig& config, std::string_view url, uint64_t cap) const;

  // PUT of the bytes to an upload address the service gave, with the
  // content type and no credentials.
  Status<LiveError> http_put(const LiveConfig& config, std::string_view url, const ClearedBytes& file,
                             std::string_view content_type) const;

 private:
  const http::HttpAgent& storage_agent() const;

  LiveClientOptions options_;
  mutable std::once_flag storage_once_;
  mutable std::unique_ptr<http::HttpAgent> storage_agent_;
};

// One request to `base` followed directly by `path` with the bearer token
// and, when given, a JSON body; the reply as it came (whatever its status),
// or no answer as kUnreachable with the transport's text. Plain http only to
// a base on this computer.
Result<http::HttpReply, LiveError> send_json_request(const http::HttpAgent& agent, std::string_view base,
                                                     std::string_view path, std::string_view token,
                                                     std::string_view method, const std::optional<Json>& body,
                                                     uint64_t read_limit);

// The refusal that an HTTP error status and its body become: the service's
// own code behind "live_" and its message, or "live_error" with "TavelQuorn
// Live answered with HTTP <status>".
LiveError live_http_error(long status, std::string_view body);

}  // namespace tq::live
