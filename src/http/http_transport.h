// The HTTPS transport of the service clients (Live, the account service),
// over libcurl: one blocking request with an overall time limit and a
// connection time limit, custom headers, a streamed request body and a
// reply body kept up to a byte limit. What it will do is fixed here rather
// than by each caller: no
// redirect is ever followed; only https is spoken, plain http only for a
// service on this computer; no connection is made to a private network
// address unless the service itself is on this computer (checked on the
// address actually connected to, so a name that resolves inward is caught);
// no proxy, no compressed replies, nothing logged. Failure texts never carry
// the request's query (storage links carry their signatures there).
// Touches the network only.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tq::http {

// What one request may reach.
struct AddressRules {
  // http as well as https, and private and loopback network addresses: for
  // a service base on this computer only.
  bool local_service = false;
};

// A request body handed to the transport piece by piece.
class RequestBody {
 public:
  virtual ~RequestBody() = default;
  virtual uint64_t size() const = 0;
  // Copies the next bytes into `out` (at most `max`); 0 at the end.
  virtual size_t read(char* out, size_t max) = 0;
  // Back to the first byte, for a request sent again on a fresh connection
  // when the kept one it went out on turned out closed; false when the
  // body cannot start again (the request then fails).
  virtual bool rewind() { return false; }
};

// A body held in memory elsewhere.
class ViewBody : public RequestBody {
 public:
  explicit ViewBody(std::string_view bytes) : bytes_(bytes) {}
  uint64_t size() const override { return bytes_.size(); }
  size_t read(char* out, size_t max) override;
  bool rewind() override {
    offset_ = 0;
    return true;
  }

 private:
  std::string_view bytes_;
  size_t offset_ = 0;
};

// Takes the body of a reply below 400 (a redirect is not followed, so it is
// an answer too) as it arrives instead of keeping it, for replies that are
// read as a stream of lines; the content type is the reply's header. False
// stops the transfer.
class ReplyStream {
 public:
  virtual ~ReplyStream() = default;
  virtual bool accept(std::string_view content_type, std::string_view bytes) = 0;
};

struct HttpRequest {
  std::string_view method;           // "GET", "POST", "PUT", "DELETE", ...
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  RequestBody* body = nullptr;       // none: no body at all
  // Reply body bytes kept; a longer reply stops the transfer there.
  uint64_t read_limit = 0;
  // With a stream, the body of a reply below 400 goes to it (an error
  // status's body is still kept up to read_limit), at most stream_buffer
  // bytes at a time (0: the transport's own size). A transfer that hears
  // nothing for idle_limit (0: no such limit) ends, waiting for the reply
  // included.
  ReplyStream* stream = nullptr;
  size_t stream_buffer = 0;
  std::chrono::milliseconds idle_limit{0};
};

struct HttpReply {
  long status = 0;
  std::string body;      // at most read_limit bytes
  bool cut_off = false;  // the reply went on past read_limit
  std::string content_type;  // the reply's Content-Type; empty without one
};

// The transport's own settings, the same for every request of a client.
struct TransportSettings {
  std::chrono::milliseconds connect_time_limit{30'000};
  // Trust these roots instead of the system's (a test's own CA).
  std::optional<std::filesystem::path> ca_file;
  // libcurl "host:port:address" entries that pin a name (tests).
  std::vector<std::string> resolve;
  // The User-Agent of every request; empty: "TavelQuorn/<version>".
  std::string user_agent;

  bool operator==(const TransportSettings&) const = default;
};

// A way of making requests: its time limit per request and, for a shared
// agent, one connection pool for every thread that uses it.
class HttpAgent {
 public:
  HttpAgent(const TransportSettings& settings, std::chrono::milliseconds time_limit, bool shared_pool);
  ~HttpAgent();
  HttpAgent(const HttpAgent&) = delete;
  HttpAgent& operator=(const HttpAgent&) = delete;

  // The reply, or the text of the transport failure (no connection, TLS,
  // time-out, refused address or scheme, a broken reply).
  Result<HttpReply, std::string> perform(const HttpRequest& request, const AddressRules& rules) const;

 private:
  struct Pools;
  TransportSettings settings_;
  std::chrono::milliseconds time_limit_;
  std::unique_ptr<Pools> pools_;
};

// The text with every copy of the URL's query (and of the whole URL)
// taken out.
std::string without_url_query(std::string text, std::string_view url);

}  // namespace tq::http
