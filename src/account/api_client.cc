#include "account/api_client.h"

#include <chrono>
#include <mutex>

#include "account/api_base.h"
#include "account/labels.h"
#include "account/signed_text.h"
#include "base/version.h"
#include "crypto/base64url.h"
#include "crypto/secret.h"
#include "crypto/sha256.h"
#include "http/service_address.h"
#include "platform/fork_handlers.h"
#include "records/json/json_strict_value.h"

namespace tq::account {

using Json = nlohmann::ordered_json;
namespace {

int64_t system_seconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const int64_t s = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return s < 0 ? 0 : s;
}

// A request target the client builds itself: "/v1/" and then only
// characters that need no escaping, so nothing in it can end the request
// line or a header.
bool is_request_path(std::string_view path) {
  if (path.substr(0, 4) != "/v1/") return false;
  for (char c : path) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7f || c == '#' || c == '\\') return false;
  }
  return true;
}

bool is_header_text(std::string_view text) {
  for (char c : text) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

// 18 bytes from the operating system's random source, base64url.
std::string fresh_nonce() {
  const crypto::Secret32 random = crypto::random_secret32();
  return crypto::encode_base64url(random.view().subspan(0, 18));
}

// The agent of every client made with the default transport, one for the
// process: the account is opened anew for each call, and a fresh connection
// to the service for each took more time than the calls themselves. Made
// on first use and never destroyed, since threads may still call at exit.
struct SharedAgent {
  std::mutex mutex;
  std::shared_ptr<const http::HttpAgent> agent;
};

SharedAgent& shared_agent() {
  static SharedAgent* const shared = new SharedAgent;
  return *shared;
}

void lock_agent_for_fork() { shared_agent().mutex.lock(); }
void unlock_agent_after_fork() { shared_agent().mutex.unlock(); }

// The parent's connections stay the parent's: the child leaves them open,
// untouched (closing one could end the parent's session on it), and makes
// its own.
void forget_agent_in_child() {
  SharedAgent& shared = shared_agent();
  if (shared.agent) new std::shared_ptr<const http::HttpAgent>(std::move(shared.agent));
  shared.mutex.unlock();
}

std::shared_ptr<const http::HttpAgent> default_agent(const http::TransportSettings& settings) {
  static std::once_flag registered;
  std::call_once(registered,
                 [] { platform::on_fork(&lock_agent_for_fork, &unlock_agent_after_fork, &forget_agent_in_child); });
  SharedAgent& shared = shared_agent();
  std::lock_guard lock(shared.mutex);
  if (!shared.agent) shared.agent = std::make_shared<const http::HttpAgent>(settings, kApiTimeLimit, true);
  return shared.agent;
}

// What an error status without the service's own words means to a
// person, and what to do about it; the status stays as the detail.
std::string status_words(uint16_t status) {
  std::string words;
  if (status == 502 || status == 503 || status == 504) {
    words = "The TavelQuorn service is unavailable right now. Try again in a few minutes.";
  } else if (status >= 500) {
    words = "The TavelQuorn service ran into a problem of its own. Try again in a few minutes.";
  } else if (status == 429) {
    words = "The TavelQuorn service is getting too many requests from this computer. Wait a minute, then try again.";
  } else if (status == 401 || status == 403) {
    words = "The TavelQuorn service refused this computer's request. If it keeps happening, sign in again.";
  } else {
    words = "The TavelQuorn service refused the request. If it keeps happening, update TavelQuorn.";
  }
  return words + " (HTTP " + std::to_string(status) + ")";
}

ApiError error_answer(const http::HttpReply& reply) {
  const uint16_t status = static_cast<uint16_t>(reply.status);
  ApiError e{"http_error", status_words(status), status};
  auto body = records::json::read_strict_json_value(reply.body);
  if (body.ok() && body->is_object()) {
    if (auto code = body->find("code"); code != body->end() && code->is_string()) e.code = code->get<std::string>();
    if (auto message = body->find("message"); message != body->end() && message->is_string()) {
      e.message = message->get<std::string>();
    }
  }
  return e;
}

}  // namespace

Result<ApiClient, ApiError> ApiClient::create(std::string_view base, const http::TransportSettings& transport,
                                              std::function<int64_t()> now) {
  TQ_ASSIGN_OR_RETURN(std::string checked, check_api_base(base));
  ApiClient client;
  client.rules_ = http::AddressRules{http::is_loopback_base(checked)};
  client.base_ = std::move(checked);
  http::TransportSettings settings = transport;
  if (settings.user_agent.empty()) settings.user_agent = std::string("tavelquorn-engine/") + kProductVersion;
  client.agent_ = transport == http::TransportSettings{}
                      ? default_agent(settings)
                      : std::make_shared<const http::HttpAgent>(settings, kApiTimeLimit, false);
  client.now_ = now ? std::move(now) : std::function<int64_t()>(system_seconds);
  return client;
}

Result<Json, ApiError> ApiClient::send(std::string_view method, std::string_view path, const Json* body,
                                       const crypto::Ed25519SigningKey* signer,
                                       const std::optional<ApiHeader>& extra_header) const {
  if (!is_request_path(path)) return make_err(ApiError{"bad_request", "refused a malformed request path", 0});
  std::string bytes;
  if (body) {
    // JSON carries text only; a caller's bytes that are not UTF-8 (an
    // organisation name, a typed code) end this request, not the program.
    try {
      bytes = body->dump();
    } catch (const nlohmann::json::type_error&) {
      return make_err(ApiError{"bad_request", "The request holds text that isn't valid UTF-8.", 0});
    }
  }

  http::HttpRequest request;
  request.method = method;
  request.url = base_ + std::string(path);
  request.read_limit = kApiAnswerLimit;
  request.headers.push_back("Accept: application/json");
  if (body) request.headers.push_back("Content-Type: application/json");
  if (extra_header) {
    if (extra_header->name.empty() || !is_header_text(extra_header->name) || !is_header_text(extra_header->value) ||
        extra_header->name.find(':') != std::string::npos) {
      return make_err(ApiError{"bad_request", "refused a malformed request header", 0});
    }
    request.headers.push_back(extra_header->name + ": " + extra_header->value);
  }
  if (signer) {
    const int64_t seconds = now_();
    const std::string nonce = fresh_nonce();
    const std::string body_hash = crypto::sha256_hex(crypto::bytes_of(bytes));
    const std::string text = request_signing_text(method, path, seconds, nonce, body_hash);
    const crypto::Signature64 signature = signer->sign(crypto::bytes_of(text));
    request.headers.push_back("X-TQ-Device: " + crypto::sha256_hex(signer->public_key()));
    request.headers.push_back("X-TQ-Timestamp: " + std::to_string(seconds));
    request.headers.push_back("X-TQ-Nonce: " + nonce);
    request.headers.push_back("X-TQ-Signature: " + crypto::encode_base64url(signature));
  }
  std::optional<http::ViewBody> view;
  if (body) {
    view.emplace(bytes);
    request.body = &*view;
  }

  auto reply = agent_->perform(request, rules_);
  if (!reply.ok()) return make_err(ApiError{"network", "couldn't reach " + base_ + ": " + reply.error(), 0});
  if (reply->status >= 400) return make_err(error_answer(*reply));
  if (reply->cut_off) return make_err(ApiError{"bad_response", "unreadable response: the answer is too long", 0});
  auto value = records::json::read_strict_json_value(reply->body);
  if (!value.ok()) return make_err(ApiError{"bad_response", "unreadable response: " + value.error().to_string(), 0});
  return std::move(value).value();
}

std::string request_signing_text(std::string_view method, std::string_view path, int64_t seconds,
                                 std::string_view nonce, std::string_view body_hash) {
  const std::string decimal = std::to_string(seconds);
  return join_lines({kRequestContext, method, path, decimal, nonce, body_hash});
}

}  // namespace tq::account
