#include "studio/site_requests.h"

#include "base/text.h"
#include "http/service_address.h"
#include "live/live_client.h"
#include "records/json/json_read.h"
#include "records/json/json_writer.h"

namespace tq::studio {
namespace {

using Json = nlohmann::ordered_json;

// Far more than any answer of the service's JSON API or any one line of a
// task stream; a longer answer is not one the studio can use, and a longer
// line is dropped like a line that is not JSON.
constexpr uint64_t kAnswerLimit = 64ull << 20;
constexpr size_t kLineLimit = 64u << 20;

http::AddressRules rules_for(std::string_view base) { return http::AddressRules{http::is_loopback_base(base)}; }

std::string json_text(const Json& value) {
  records::json::JsonWriter writer;
  writer.json(value);
  return writer.take();
}

bool is_answer(long status) { return status < 400; }

live::LiveError refusal_of(const http::HttpReply& reply) {
  return live::live_http_error(reply.status, reply.cut_off ? std::string_view() : std::string_view(reply.body));
}

live::LiveError unexpected(std::string why) { return live::LiveError::unreachable("unexpected answer: " + why); }

Result<Json, live::LiveError> parse_answer(std::string_view body) {
  auto value = records::json::read_json_value(body);
  if (!value.ok()) return make_err(unexpected("Failed to read JSON: " + value.error().to_string()));
  return std::move(value).value();
}

bool names_ndjson(std::string_view content_type) {
  return base::ascii_lower(content_type).find("ndjson") != std::string::npos;
}

// A task answer as it arrives: JSON lines handed on one by one, or, for any
// other content type, one JSON value gathered whole.
class TaskAnswer final : public http::ReplyStream {
 public:
  explicit TaskAnswer(const std::function<void(const Json&)>& on_event) : on_event_(on_event) {}

  bool accept(std::string_view content_type, std::string_view bytes) override {
    if (!decided_) decide(content_type);
    if (!lines_) {
      if (whole_.size() + bytes.size() > kAnswerLimit) {
        too_long_ = true;
        return false;
      }
      whole_.append(bytes);
      return true;
    }
    while (!bytes.empty()) {
      const size_t end = bytes.find('\n');
      const std::string_view piece = bytes.substr(0, end);
      if (!skipping_) {
        if (pending_.size() + piece.size() > kLineLimit) {
          pending_.clear();
          skipping_ = true;
        } else {
          pending_.append(piece);
        }
      }
      if (end == std::string_view::npos) break;
      if (!skipping_) hand_on(pending_);
      pending_.clear();
      skipping_ = false;
      bytes.remove_prefix(end + 1);
    }
    return true;
  }

  // The answer ended with the whole body read.
  Status<live::LiveError> finish(std::string_view content_type) {
    if (!decided_) decide(content_type);
    if (lines_) {
      if (!skipping_) hand_on(pending_);
      return {};
    }
    TQ_ASSIGN_OR_RETURN(const Json value, parse_answer(whole_));
    on_event_(value);
    return {};
  }

  // The transfer failed after the answer began.
  Status<live::LiveError> broken(std::string transport_text) const {
    if (lines_) return {};  // a stream that breaks simply ends; its cut line is not handed on
    if (too_long_) return make_err(unexpected("it is too long"));
    return make_err(live::LiveError::unreachable(std::move(transport_text)));
  }

  bool started() const { return decided_; }

 private:
  void decide(std::string_view content_type) {
    decided_ = true;
    lines_ = names_ndjson(content_type);
  }

  void hand_on(std::string_view line) {
    line = base::trim_unicode_space(line);
    if (line.empty()) return;
    auto value = records::json::read_json_value(line);
    if (value.ok()) on_event_(*value);
  }

  const std::function<void(const Json&)>& on_event_;
  bool decided_ = false;
  bool lines_ = false;
  bool skipping_ = false;
  bool too_long_ = false;
  std::string pending_;
  std::string whole_;
};

}  // namespace

Result<Json, live::LiveError> site_request(std::string_view base, std::string_view token, std::string_view method,
                                           std::string_view path, const std::optional<Json>& body,
                                           const SiteClientSettings& settings) {
  http::TransportSettings transport = settings.transport;
  transport.connect_time_limit = settings.request_connect;
  const http::HttpAgent agent(transport, settings.request_limit, false);
  TQ_ASSIGN_OR_RETURN(const http::HttpReply reply,
                      live::send_json_request(agent, base, path, token, method, body, kAnswerLimit));
  if (!is_answer(reply.status)) return make_err(refusal_of(reply));
  if (reply.cut_off) return make_err(unexpected("it is too long"));
  return parse_answer(reply.body);
}

Status<live::LiveError> stream_site_task(std::string_view base, std::string_view token, std::string_view path,
                                         const Json& body, const std::function<void(const Json&)>& on_event,
                                         const SiteClientSettings& settings) {
  http::TransportSettings transport = settings.transport;
  transport.connect_time_limit = settings.stream_connect;
  // No limit in all: a task may run long while it keeps talking.
  const http::HttpAgent agent(transport, std::chrono::milliseconds(0), false);
  const std::string body_text = json_text(body);
  http::ViewBody request_body(body_text);
  TaskAnswer answer(on_event);
  http::HttpRequest request;
  request.method = "POST";
  request.url = std::string(base) + std::string(path);
  request.headers = {"Authorization: Bearer " + std::string(token), "Accept: application/x-ndjson",
                     "Content-Type: application/json"};
  request.body = &request_body;
  request.read_limit = kAnswerLimit;  // a refusal's body
  request.stream = &answer;
  request.stream_buffer = kStreamBufferBytes;
  request.idle_limit = settings.stream_silence;
  auto reply = agent.perform(request, rules_for(base));
  if (!reply.ok()) {
    if (answer.started()) return answer.broken(std::move(reply).error());
    return make_err(live::LiveError::unreachable(std::move(reply).error()));
  }
  if (!is_answer(reply->status)) return make_err(refusal_of(*reply));
  return answer.finish(reply->content_type);
}

}  // namespace tq::studio
