/*
 * Talks to the Live service over HTTP: launches, JSON API calls, and storage downloads and
 * uploads. Service requests first get a bearer token from sign_in, while storage transfers send
 * none and share one lazily built agent. Outgoing files go through clear_files or clear_bytes
 * first, whose results are what launch and http_put accept. Transport failures and unusable
 * answers come back as unreachable errors, and answers outside 200 to 299 as API errors.
 */
#include "live/live_client.h"

#include "base/base64.h"
#include "base/text.h"
#include "live/launch_body.h"
#include "http/service_address.h"
#include "records/json/json_read.h"
#include "records/json/json_writer.h"
#include "state/account_state.h"

namespace tq::live {
namespace {

// Far more than any answer of the service's JSON API; a longer one is not
// an answer this client can use.
constexpr uint64_t kJsonReplyLimit = 64ull * 1024 * 1024;

// Judged by the configured service address, so a storage URL passed to http_get or http_put is
// held to the rule of the service's own base and not to one drawn from that URL.
http::AddressRules rules_for(const LiveConfig& config) {
  return http::AddressRules{http::is_loopback_base(config.base_url)};
}

bool is_success(long status) { return status >= 200 && status < 300; }

// Without an account client in the build, the account can still tell
// whether this computer is signed in.
Result<std::string, AccountTokenError> no_account_client(const std::filesystem::path& folder) {
  // Every path ends in an error, and the stage picks the message sign_in shows. A missing state, a
  // missing account id and an empty one all count as not signed in.
  auto state = state::load_account_state_file(folder);
  if (!state.ok()) return make_err(AccountTokenError{AccountTokenError::Stage::kOpen, state.error().message});
  const bool signed_in = *state && (*state)->account_id && !(*state)->account_id->empty();
  if (!signed_in) return make_err(AccountTokenError{AccountTokenError::Stage::kNotSignedIn, ""});
  return make_err(AccountTokenError{AccountTokenError::Stage::kFetch,
                                    "this build of TavelQuorn has no account client to ask for one"});
}

std::string json_text(const Json& value) {
  records::json::JsonWriter writer;
  writer.json(value);
  return writer.take();
}

// The check's verdict on one file as sent; without a check, a refusal.
std::optional<RefusedFile> judge_outgoing(const OutgoingCheck& check, std::string_view name, std::string_view bytes) {
  // An unset check refuses the file, so a client set up without one can send no file contents.
  if (!check) return RefusedFile{std::string(name), "can't be checked by this program, which sends nothing unchecked"};
  if (auto why = check(name, bytes)) return RefusedFile{std::string(name), std::move(*why)};
  return std::nullopt;
}

// An answer that is not a success, as the service's refusal.
LiveError refusal_of(const http::HttpReply& reply) {
  // A cut-off body is incomplete, so the error is then built from the status and an empty text.
  return live_http_error(reply.status, reply.cut_off ? std::string_view() : std::string_view(reply.body));
}

}  // namespace

LiveError live_http_error(long status, std::string_view body) {
  // Clamped before narrowing, since a plain cast would wrap: 70000 would turn into 4464, whereas
  // here it becomes 65535, and -1 becomes 0.
  const auto clamped = static_cast<uint16_t>(status < 0 ? 0 : status > 65535 ? 65535 : status);
  records::LiveServiceError e = records::live_http_error(clamped, body);
  return LiveError::api(std::move(e.code), std::move(e.message));
}

LiveClient::LiveClient(LiveClientOptions options) : options_(std::move(options)) {}

LiveClient::~LiveClient() = default;

const http::HttpAgent& LiveClient::storage_agent() const {
  // Built on the first transfer and reused after that. call_once lets const methods on several
  // threads reach this point together and still build a single agent.
  std::call_once(storage_once_, [this] {
    storage_agent_ = std::make_unique<http::HttpAgent>(options_.transport, options_.storage_time_limit, true);
  });
  return *storage_agent_;
}

// With use_account set, the three stages below each return their own message, so a failed account
// sign-in does not fall back to config.token. That token is used only when use_account is off, and
// an empty one counts as not signed in.
Result<std::string, LiveError> LiveClient::sign_in(const LiveConfig& config) const {
  if (config.use_account) {
    auto token = options_.account_tokens ? options_.account_tokens(options_.account_folder)
                                         : no_account_client(options_.account_folder);
    if (token.ok()) return std::move(token).value();
    const AccountTokenError& e = token.error();
    switch (e.stage) {
      case AccountTokenError::Stage::kOpen:
        return make_err(LiveError::api("live_sign_in", "Couldn't open the TavelQuorn account: " + e.text));
      case AccountTokenError::Stage::kNotSignedIn:
        return make_err(LiveError::api("live_sign_in", "Sign in to TavelQuorn to use Live."));
      case AccountTokenError::Stage::kFetch:
        return make_err(LiveError::api("live_sign_in", "Couldn't get a TavelQuorn sign-in for Live: " + e.text));
    }
  }
  if (!config.token.empty()) return config.token;
  return make_err(LiveError::api("live_sign_in", "Sign in to TavelQuorn to use Live."));
}

// All or nothing: the first refused file ends the loop and no ClearedFiles is made, even if
// earlier files passed. The list is taken by value and moved into the result, so what was judged
// is what is later sent.
Result<ClearedFiles, RefusedFile> LiveClient::clear_files(std::vector<UploadFile> files) const {
  // Owns the decoded bytes that the view below points into while the check runs.
  std::optional<std::string> decoded;
  for (const UploadFile& file : files) {
    std::string_view bytes = file.content;
    // The check sees the file's real bytes, not their encoded form: content "aGk=" is judged as
    // "hi", though the base64 text is what goes out. An encoding other than these two leaves
    // nothing decoded and is refused.
    if (file.encoding != "utf8") {
      // Only padded base64 has one reading, so only it is judged and sent
      // (collect_launch_files writes inline base64 so).
      decoded = file.encoding == "base64" ? base::decode_base64(file.content) : std::nullopt;
      if (!decoded) return make_err(RefusedFile{file.path, "isn't in padded base64, the one form this program checks"});
      bytes = *decoded;
    }
    if (auto refused = judge_outgoing(options_.outgoing_check, file.path, bytes)) return make_err(std::move(*refused));
  }
  return ClearedFiles(std::move(files));
}

Result<ClearedBytes, RefusedFile> LiveClient::clear_bytes(std::string name, std::string bytes) const {
  if (auto refused = judge_outgoing(options_.outgoing_check, name, bytes)) return make_err(std::move(*refused));
  return ClearedBytes(std::move(name), std::move(bytes));
}

Result<records::LaunchOutcome, LiveError> LiveClient::launch(const LiveConfig& config, std::string_view name,
                                                             std::string_view source, const ClearedFiles& files,
                                                             bool publish) const {
  const http::HttpAgent agent(options_.transport, options_.launch_time_limit, false);
  // Refers to the list inside `files` without copying it, so both must live until perform returns.
  // Building it renders every file once to learn the size.
  LaunchBody body(name, source, files.files(), publish);
  TQ_ASSIGN_OR_RETURN(const std::string token, sign_in(config));
  http::HttpRequest request;
  request.method = "POST";
  request.url = config.base_url + "/v1/launch";
  request.headers = {"Authorization: Bearer " + token, "Content-Type: application/json"};
  request.body = &body;
  request.read_limit = kJsonReplyLimit;
  auto reply = agent.perform(request, rules_for(config));
  if (!reply.ok()) return make_err(LiveError::unreachable(std::move(reply).error()));
  // The status is tested before cut_off, so a refusal with an overlong body is still reported as a
  // refusal. Only a successful answer has to be complete, because its JSON is parsed next.
  if (!is_success(reply->status)) return make_err(refusal_of(*reply));
  if (reply->cut_off) return make_err(LiveError::unreachable("unexpected answer: it is too long"));
  auto outcome = records::read_launch_outcome(reply->body);
  if (!outcome.ok()) return make_err(LiveError::unreachable("unexpected answer: " + outcome.error().to_string()));
  return std::move(outcome).value();
}

Result<Json, LiveError> LiveClient::call(const LiveConfig& config, std::string_view method, std::string_view path,
                                         const std::optional<Json>& body) const {
  TQ_ASSIGN_OR_RETURN(const std::string token, sign_in(config));
  return api_request(config, token, method, path, body);
}

Result<Json, LiveError> LiveClient::api_request(const LiveConfig& config, std::string_view token,
                                                std::string_view method, std::string_view path,
                                                const std::optional<Json>& body) const {
  const http::HttpAgent agent(options_.transport, options_.api_time_limit, false);
  if (path.empty() || path.front() != '/') {
    return make_err(LiveError::unreachable("the request path must begin with \"/\""));
  }
  TQ_ASSIGN_OR_RETURN(const http::HttpReply reply,
                      send_json_request(agent, config.base_url, path, token, method, body, kJsonReplyLimit));
  if (!is_success(reply.status)) return make_err(refusal_of(reply));
  if (reply.cut_off) return make_err(LiveError::unreachable("unexpected answer: it is too long"));
  auto value = records::json::read_json_value(reply.body);
  if (!value.ok()) return make_err(LiveError::unreachable("unexpected answer: " + value.error().to_string()));
  return std::move(value).value();
}

Result<http::HttpReply, LiveError> send_json_request(const http::HttpAgent& agent, std::string_view base,
                                                     std::string_view path, std::string_view token,
                                                     std::string_view method, const std::optional<Json>& body,
                                                     uint64_t read_limit) {
  http::HttpRequest request;
  request.method = method;
  request.url = std::string(base) + std::string(path);
  request.headers = {"Authorization: Bearer " + std::string(token)};
  // Declared outside the block because the request keeps a pointer to the view, and the view reads
  // this text; both must last until perform is done.
  std::string body_text;
  std::optional<http::ViewBody> body_view;
  // Only an absent body leaves out the Content-Type header; a JSON null is a value and is sent as
  // one.
  if (body) {
    body_text = json_text(*body);
    body_view.emplace(body_text);
    request.headers.push_back("Content-Type: application/json");
    request.body = &*body_view;
  }
  request.read_limit = read_limit;
  auto reply = agent.perform(request, http::AddressRules{http::is_loopback_base(base)});
  if (!reply.ok()) return make_err(LiveError::unreachable(std::move(reply).error()));
  return std::move(reply).value();
}

Result<std::string, LiveError> LiveClient::http_get(const LiveConfig& config, std::string_view url,
                                                    uint64_t cap) const {
  http::HttpRequest request;
  request.method = "GET";
  request.url = std::string(url);
  // One byte more than allowed, to tell a file of exactly the cap from a longer one. With a cap of
  // 10, a 10-byte body is returned and an 11-byte one is refused. The size in that error is what
  // was read, which may be less than the whole file.
  request.read_limit = cap + 1;
  auto reply = storage_agent().perform(request, rules_for(config));
  if (!reply.ok()) return make_err(LiveError::unreachable(std::move(reply).error()));
  if (is_success(reply->status)) {
    if (reply->body.size() > cap) return make_err(LiveError::download_too_large(reply->body.size(), cap));
    return std::move(reply->body);
  }
  // Has its own error code, so a caller can tell a missing file from a refused download.
  if (reply->status == 404) {
    return make_err(LiveError::api("live_storage_not_found", "no file at that path in storage"));
  }
  // A redirect is not followed, and its body is not the file.
  return make_err(LiveError::api("live_storage_download",
                                 "storage refused the download (HTTP " + std::to_string(reply->status) + ")"));
}

Status<LiveError> LiveClient::http_put(const LiveConfig& config, std::string_view url, const ClearedBytes& file,
                                       std::string_view content_type) const {
  // Only views the bytes, so `file` must stay alive until the call returns.
  http::ViewBody body(file.bytes());
  http::HttpRequest request;
  request.method = "PUT";
  request.url = std::string(url);
  request.headers = {"Content-Type: " + std::string(content_type)};
  request.body = &body;
  request.read_limit = kJsonReplyLimit;
  auto reply = storage_agent().perform(request, rules_for(config));
  if (!reply.ok()) return make_err(LiveError::unreachable(std::move(reply).error()));
  // The status alone decides; the answer's body is not read for a result, so a cut-off one still
  // counts as success.
  if (is_success(reply->status)) return {};
  return make_err(LiveError::api("live_storage_upload",
                                 "storage refused the upload (HTTP " + std::to_string(reply->status) + ")"));
}

}  // namespace tq::live
