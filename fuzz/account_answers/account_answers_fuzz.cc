// The account service's answers as the account client reads them: one
// request to a stand-in service on this computer that answers with a status
// of the input's choosing and the input's body, read through the client's
// own transport; then, on an answer, what the batch uploads take from one
// (the upload headers and the transfer address). Rosters and organisation
// logs are the account_records target's.
//
// Input: a byte choosing the status, then the body.
//
// What must hold: an answer below 400 gives exactly the strict JSON value of
// its body, or "bad_response" when the body is not strict JSON; an error
// status gives its status and the service's own "code" and "message" when
// the body is an object with those texts, else "http_error" and "HTTP
// <status>"; upload headers taken are "Name: value" lines that no byte can
// end early, without the headers the transport sets itself; a transfer
// address is taken only for https, or plain http to this computer.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "account/api_client.h"
#include "account/transfer.h"
#include "base/text.h"
#include "fuzz/common/byte_reader.h"
#include "fuzz/common/fuzz_check.h"
#include "http/service_address.h"
#include "records/json/json_strict_value.h"

namespace {

using namespace tq;
using Json = nlohmann::ordered_json;

constexpr std::array<int, 14> kStatuses = {200, 201, 202, 206, 302, 400, 401, 403, 404, 409, 413, 429, 500, 503};

// The stand-in service: one listening socket on 127.0.0.1 for the whole run,
// answering every connection with the answer of the input being run.
class StandIn {
 public:
  StandIn() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 16) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      std::abort();
    }
    port_ = ntohs(address.sin_port);
    std::thread([this] { serve(); }).detach();
  }

  uint16_t port() const { return port_; }

  void set_answer(std::string answer) {
    std::lock_guard lock(mutex_);
    answer_ = std::move(answer);
  }

 private:
  void serve() {
    for (;;) {
      const int connection = ::accept(listener_, nullptr, nullptr);
      if (connection < 0) continue;
      // The request's head; the client's requests here carry no body.
      std::string request;
      char chunk[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(connection, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        request.append(chunk, static_cast<size_t>(n));
      }
      std::string answer;
      {
        std::lock_guard lock(mutex_);
        answer = answer_;
      }
      for (size_t at = 0; at < answer.size();) {
        const ssize_t n = ::send(connection, answer.data() + at, answer.size() - at, MSG_NOSIGNAL);
        if (n <= 0) break;
        at += static_cast<size_t>(n);
      }
      ::shutdown(connection, SHUT_WR);
      while (::recv(connection, chunk, sizeof chunk, 0) > 0) {
      }
      ::close(connection);
    }
  }

  int listener_ = -1;
  uint16_t port_ = 0;
  std::mutex mutex_;
  std::string answer_;
};

std::string http_answer(int status, std::string_view body) {
  return "HTTP/1.1 " + std::to_string(status) + " Answer\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + std::string(body);
}

void check_error(const account::ApiError& error, int status, std::string_view body) {
  TQ_FUZZ_CHECK(error.status == status, "an error answer lost its status");
  std::string code = "http_error";
  std::optional<std::string> message;
  if (auto value = records::json::read_strict_json_value(body); value.ok() && value->is_object()) {
    if (auto it = value->find("code"); it != value->end() && it->is_string()) code = it->get<std::string>();
    if (auto it = value->find("message"); it != value->end() && it->is_string()) message = it->get<std::string>();
  }
  TQ_FUZZ_CHECK(error.code == code, "an error answer's code is not the service's");
  // Without the service's own words the client's end with the status.
  TQ_FUZZ_CHECK(message ? error.message == *message : error.message.ends_with("(HTTP " + std::to_string(status) + ")"),
                "an error answer's message is not the service's");
}

void check_upload_headers(const Json& headers) {
  auto lines = account::upload_header_lines(headers);
  if (!lines.ok()) return;
  for (const std::string& line : *lines) {
    TQ_FUZZ_CHECK(line.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos,
                  "an upload header could end its line");
    const size_t colon = line.find(": ");
    TQ_FUZZ_CHECK(colon != std::string::npos && colon > 0, "an upload header is not a name and a value");
    const std::string name = base::ascii_lower(line.substr(0, colon));
    TQ_FUZZ_CHECK(name.find_first_of(" \t:") == std::string::npos, "an upload header's name is not a token");
    TQ_FUZZ_CHECK(name != "host" && name != "content-length" && name != "transfer-encoding" && name != "connection",
                  "an upload header the transport sets itself was taken");
  }
}

void check_transfer_url(std::string_view url) {
  auto rules = account::check_transfer_url(url);
  if (!rules.ok()) return;
  // Read as the transport reads it (curl's own parser, which takes
  // "https:/host" too).
  const auto address = http::parse_service_address(url);
  TQ_FUZZ_CHECK(address && !address->host.empty() && !address->has_user_info, "a transfer address that is not plain");
  TQ_FUZZ_CHECK(rules->local_service == http::is_loopback_host(address->host), "a transfer address's reach is wrong");
  TQ_FUZZ_CHECK(address->scheme == "https" || (address->scheme == "http" && rules->local_service),
                "a transfer address that is not https was taken");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static StandIn* service = new StandIn();
  static const account::ApiClient client = [] {
    auto made = account::ApiClient::create("http://127.0.0.1:" + std::to_string(service->port()));
    if (!made.ok()) std::abort();
    return std::move(made).value();
  }();
  tq::fuzz::ByteReader input(data, size);
  const int status = kStatuses[input.byte() % kStatuses.size()];
  const std::string_view body = input.rest();
  service->set_answer(http_answer(status, body));

  auto answer = client.get("/v1/account", nullptr);
  if (status >= 400) {
    TQ_FUZZ_CHECK(!answer.ok(), "an error status was taken as an answer");
    check_error(answer.error(), status, body);
    return 0;
  }
  const auto strict = records::json::read_strict_json_value(body);
  if (!strict.ok()) {
    TQ_FUZZ_CHECK(!answer.ok() && answer.error().code == "bad_response", "a body that is not strict JSON was taken");
    return 0;
  }
  TQ_FUZZ_CHECK(answer.ok(), "an answer of strict JSON was refused");
  TQ_FUZZ_CHECK(*answer == *strict, "an answer's value changed on its way");
  if (answer->is_object()) {
    if (auto it = answer->find("headers"); it != answer->end()) check_upload_headers(*it);
    if (auto it = answer->find("url"); it != answer->end() && it->is_string()) check_transfer_url(it->get<std::string>());
  }
  check_upload_headers(*answer);
  return 0;
}
