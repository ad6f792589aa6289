// What the daemon says to the system's own programs, as the admin tool and
// the tray read it: a whole short MCP session (the initialize handshake and
// one request) over a connection on which the daemon sends the input, each
// line as the session reads it, and the admin tool's `status --json`
// answer as the tray reads it.
//
// What must hold: the session ends as its rules say it must for those lines
// (a line that is not a JSON-RPC message ends it; the daemon's requests and
// notifications and answers to other ids are passed over; the first answer
// to each request gives its result or its error; a closed connection is a
// transport failure), never waiting past the end of what was sent; a line
// the reader accepts keeps its members when written back and read again; a
// status the tray tells apart from unknown is JSON text.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "daemon_client/admin_request.h"
#include "daemon_client/mcp_session.h"
#include "daemon_client/rpc_message.h"
#include "fuzz/common/fuzz_check.h"
#include "fuzz/common/json_syntax.h"
#include "platform/unique_fd.h"

namespace {

using namespace tq::daemon_client;

// How the session should end: a transport failure, an error answer (its
// text) or a result.
struct Ending {
  std::optional<SessionError::Kind> failure;
  std::string error_text;
  Json result;
};

std::string error_text(const RpcErrorBody& error) {
  return error.message + " (error " + std::to_string(error.code) + ")";
}

// The session's rules applied to the lines sent: request 1 is initialize,
// request 2 the one asked.
Ending expected_ending(std::string_view sent) {
  int waiting_for = 1;
  for (size_t start = 0;;) {
    const size_t end = sent.find('\n', start);
    if (end == std::string_view::npos) break;  // a last line without its end is never read
    const std::string_view line = sent.substr(start, end - start);
    start = end + 1;
    if (line.find_first_not_of(" \t\r") == std::string_view::npos) continue;
    auto message = read_rpc_message(line, kMaxMessageBytes);
    if (!message.ok()) return {SessionError::Kind::kTransport, {}, {}};
    if (message->method) continue;
    if (!message->has_id() || message->id != Json(waiting_for)) continue;
    if (message->error) return {SessionError::Kind::kRpcError, error_text(*message->error), {}};
    if (!message->has_result()) return {SessionError::Kind::kTransport, {}, {}};
    if (waiting_for == 2) return {std::nullopt, {}, message->result};
    const Json& answer = message->result;
    if (!answer.is_object() || !answer.contains("protocolVersion") || !answer["protocolVersion"].is_string()) {
      return {SessionError::Kind::kTransport, {}, {}};
    }
    waiting_for = 2;
  }
  return {SessionError::Kind::kTransport, {}, {}};
}

// The daemon's side, in two threads so that neither direction can fill
// while the other waits: one sends the input and ends its writing, one
// reads what the session sends until the session closes.
void daemon_sends(int fd, std::string_view sent) {
  size_t at = 0;
  while (at < sent.size()) {
    const ssize_t n = ::send(fd, sent.data() + at, sent.size() - at, MSG_NOSIGNAL);
    if (n <= 0) break;
    at += static_cast<size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
}

void daemon_reads(int fd) {
  char drain[4096];
  while (::recv(fd, drain, sizeof drain, 0) > 0) {
  }
}

void session(std::string_view sent) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return;
  std::thread sends([&] { daemon_sends(fds[1], sent); });
  std::thread reads([&] { daemon_reads(fds[1]); });
  // Far past what reading the input takes: reaching it means the session
  // waited for bytes that never came.
  const Deadline deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  Ending got;
  {
    auto opened = McpSession::open(tq::platform::UniqueFd(fds[0]), kInternalClientName, deadline);
    if (!opened.ok()) {
      got.failure = opened.error().kind;
      got.error_text = opened.error().message;
    } else {
      auto answer = opened->request("tavelquorn/status", std::nullopt, deadline);
      if (answer.ok()) {
        got.result = std::move(answer).value();
      } else {
        got.failure = answer.error().kind;
        got.error_text = answer.error().message;
      }
    }
  }
  sends.join();
  reads.join();
  ::close(fds[1]);
  const Ending want = expected_ending(sent);
  TQ_FUZZ_CHECK(got.failure != SessionError::Kind::kTimedOut, "the session waited past the end of what was sent");
  TQ_FUZZ_CHECK(got.failure == want.failure, "the session ended otherwise than its rules say");
  if (want.failure == SessionError::Kind::kRpcError) {
    TQ_FUZZ_CHECK(got.error_text == want.error_text, "an error answer's text changed");
  }
  if (!want.failure) TQ_FUZZ_CHECK(got.result == want.result, "the result is not the answer's");
}

void lines(std::string_view sent) {
  for (size_t start = 0; start < sent.size();) {
    size_t end = sent.find('\n', start);
    if (end == std::string_view::npos) end = sent.size();
    const std::string_view line = sent.substr(start, end - start);
    start = end + 1;
    auto message = read_rpc_message(line, kMaxMessageBytes);
    if (!message.ok()) continue;
    TQ_FUZZ_CHECK(tq::fuzz::JsonSyntax::accepts(line), "a line that is not JSON was read");
    Json written = Json::object();
    written["jsonrpc"] = message->jsonrpc;
    if (message->has_id()) written["id"] = message->id;
    if (message->method) written["method"] = *message->method;
    if (message->has_result()) written["result"] = message->result;
    if (message->error) written["error"] = Json{{"code", message->error->code}, {"message", message->error->message}};
    auto again = read_rpc_message(written.dump(), kMaxMessageBytes);
    TQ_FUZZ_CHECK(again.ok(), "a message written back does not read");
    // An absent id or result is a discarded value, which equals nothing.
    TQ_FUZZ_CHECK(again->has_id() == message->has_id() && (!message->has_id() || again->id == message->id),
                  "an id changed on its way back");
    TQ_FUZZ_CHECK(again->has_result() == message->has_result() &&
                      (!message->has_result() || again->result == message->result),
                  "a result changed on its way back");
    TQ_FUZZ_CHECK(again->method == message->method, "a method changed on its way back");
    TQ_FUZZ_CHECK(again->error.has_value() == message->error.has_value() &&
                      (!again->error || (again->error->code == message->error->code &&
                                         again->error->message == message->error->message)),
                  "an error body changed on its way back");
  }
}

void status(std::string_view text) {
  if (read_status_json(text) == TrayDaemonStatus::kUnknown) return;
  TQ_FUZZ_CHECK(tq::fuzz::JsonSyntax::accepts(text), "a status that is not JSON was told apart");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view sent(reinterpret_cast<const char*>(data), size);
  session(sent);
  lines(sent);
  status(sent);
  return 0;
}
