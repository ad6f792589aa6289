/*
 * Posts a JSON body and hands the JSON values of the reply to a callback. LineStream splits an
 * ndjson reply at newlines as the bytes arrive and holds back an unfinished line; a reply of
 * another type is gathered whole. finish has to follow the transfer, because a last line without a
 * newline and a plain reply are parsed only there.
 */
#include "studio_app/ndjson_stream.h"

#include "base/text.h"
#include "http/service_address.h"
#include "live/live_client.h"

namespace tq::studio_app {
namespace {

constexpr uint64_t kErrorBodyLimit = 1 << 20;
// 64 MiB. It bounds the unfinished line of an ndjson reply, not its total length, but the whole of
// a plain reply.
constexpr size_t kLineLimit = 64u << 20;

class LineStream final : public http::ReplyStream {
 public:
  explicit LineStream(const std::function<void(const Json&)>& on_event) : on_event_(on_event) {}

  // The first call settles the mode from the content type, and later calls keep it.
  bool accept(std::string_view content_type, std::string_view bytes) override {
    if (!decided_) {
      decided_ = true;
      lines_ = base::ascii_lower(content_type).find("ndjson") != std::string::npos;
    }
    pending_.append(bytes);
    if (!lines_) return pending_.size() <= kLineLimit;
    size_t start = 0;
    for (size_t end; (end = pending_.find('\n', start)) != std::string::npos; start = end + 1) {
      hand_on(std::string_view(pending_).substr(start, end - start));
    }
    // Drops the lines handed on and keeps the rest: after "A\nBC", start is 2 and "BC" waits for
    // more bytes.
    pending_.erase(0, start);
    return pending_.size() <= kLineLimit;
  }

  // What is left when the reply ends.
  Status<live::LiveError> finish() {
    if (lines_) {
      hand_on(pending_);
      return {};
    }
    if (!decided_) return {};
    Json value = Json::parse(pending_, nullptr, false);
    if (value.is_discarded()) return make_err(live::LiveError::unreachable("unexpected answer: it is not JSON"));
    on_event_(value);
    return {};
  }

  bool started() const { return decided_; }

 private:
  void hand_on(std::string_view line) {
    line = base::trim_unicode_space(line);
    if (line.empty()) return;
    Json value = Json::parse(line, nullptr, false);
    // A line that isn't JSON is skipped and the stream goes on.
    if (!value.is_discarded()) on_event_(value);
  }

  // Held by reference, so the callback must outlive the stream.
  const std::function<void(const Json&)>& on_event_;
  bool decided_ = false;
  bool lines_ = false;
  std::string pending_;
};

}  // namespace

Status<live::LiveError> post_ndjson_stream(const live::LiveConfig& config, const http::TransportSettings& transport,
                                           std::string_view token, std::string_view path, const Json& body,
                                           const std::function<void(const Json&)>& on_event,
                                           const StreamLimits& limits) {
  http::TransportSettings settings = transport;
  settings.connect_time_limit = limits.connect;
  const http::HttpAgent agent(settings, std::chrono::milliseconds(0), false);
  const std::string body_text = body.dump();
  http::ViewBody request_body(body_text);
  LineStream stream(on_event);
  http::HttpRequest request;
  request.method = "POST";
  request.url = config.base_url + std::string(path);
  request.headers = {"Authorization: Bearer " + std::string(token), "Accept: application/x-ndjson",
                     "Content-Type: application/json"};
  // The request keeps pointers to the body and the stream, so both must live until perform
  // returns.
  request.body = &request_body;
  request.read_limit = kErrorBodyLimit;
  request.stream = &stream;
  request.idle_limit = limits.silence;
  auto reply = agent.perform(request, http::AddressRules{http::is_loopback_base(config.base_url)});
  if (!reply.ok()) {
    // A stream that broke after it began simply ends.
    if (stream.started()) return stream.finish();
    return make_err(live::LiveError::unreachable(std::move(reply).error()));
  }
  if (reply->status < 200 || reply->status >= 300) return make_err(live::live_http_error(reply->status, reply->body));
  return stream.finish();
}

}  // namespace tq::studio_app
