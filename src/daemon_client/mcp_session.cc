/*
 * Speaks JSON-RPC over a connected socket, one message per line and one request at a time. Opening
 * a session makes the socket non-blocking, sends `initialize`, checks the answer and sends the
 * initialized notification; only then is the session handed out. Each request is written whole,
 * then lines are read until the answer with its id arrives, while requests from the daemon are
 * answered in between. Bytes received beyond that line stay in the session's buffer for the next
 * request. Waiting happens only in the poll, which is where deadlines take effect.
 */
#include "daemon_client/mcp_session.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/atomic_file.h"
#include "base/version.h"
#include "daemon_client/rpc_message.h"

namespace tq::daemon_client {
namespace {

// Callers tell a passed deadline by the kind, not by this text, and put their own wording in its
// place.
SessionError timed_out() { return {SessionError::Kind::kTimedOut, "timed out"}; }
SessionError transport(std::string message) { return {SessionError::Kind::kTransport, std::move(message)}; }

// Waits until `fd` is ready for `events`; false with the error on time-out
// or failure.
Status<SessionError> wait_ready(int fd, short events, std::optional<Deadline> deadline) {
  for (;;) {
    // Without a deadline poll waits with no limit.
    int timeout_ms = -1;
    if (deadline) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
      // The time left is cut to whole milliseconds, so 0.6 ms counts as passed, even if the socket
      // is ready.
      if (left.count() <= 0) return make_err(timed_out());
      // The added millisecond makes up for the truncation: with 250.7 ms left poll gets 251, not
      // 250, and does not wake just short of the deadline. The cap keeps the value within an int;
      // a wait cut short by it goes round the loop again.
      timeout_ms = static_cast<int>(std::min<long long>(left.count() + 1, 1 << 30));
    }
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, timeout_ms);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return make_err(transport(base::os_error_text(errno)));
    if (n == 0) continue;  // re-check the deadline
    // Poll also returns for a hang-up or an error on the socket; the send or recv that follows
    // reports it.
    return {};
  }
}

// One send may take only part of the line, so `sent` marks where the next one goes on, and the
// deadline is checked before each part.
Status<SessionError> send_line(int fd, const std::string& line, std::optional<Deadline> deadline) {
  size_t sent = 0;
  while (sent < line.size()) {
    TQ_TRY(wait_ready(fd, POLLOUT, deadline));
    // MSG_NOSIGNAL turns a write to a closed connection into an error; without it SIGPIPE could
    // end the whole program.
    const ssize_t n = ::send(fd, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n < 0) return make_err(transport("the connection failed: " + base::os_error_text(errno)));
    sent += static_cast<size_t>(n);
  }
  return {};
}

std::string rpc_error_text(const RpcErrorBody& error) {
  return error.message + " (error " + std::to_string(error.code) + ")";
}

Json request_message(int id, const std::string& method, const std::optional<Json>& params) {
  Json message = Json::object();
  message["jsonrpc"] = "2.0";
  message["id"] = id;
  message["method"] = method;
  // Without parameters the member is left out, not sent as null.
  if (params) message["params"] = *params;
  return message;
}

}  // namespace

Result<McpSession, SessionError> McpSession::open(platform::UniqueFd connection, const std::string& client_name,
                                                  std::optional<Deadline> deadline) {
  const int flags = ::fcntl(connection.get(), F_GETFL);
  // The other flags are kept. On a blocking socket a send larger than the free buffer space could
  // wait past the deadline.
  if (flags < 0 || ::fcntl(connection.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    return make_err(transport(base::os_error_text(errno)));
  }
  McpSession session(std::move(connection));
  Json info = Json::object();
  info["name"] = client_name;
  info["version"] = kProductVersion;
  Json params = Json::object();
  params["protocolVersion"] = kOfferedProtocolVersion;
  params["capabilities"] = Json::object();
  params["clientInfo"] = std::move(info);
  auto initialized = session.request("initialize", params, deadline);
  if (!initialized.ok()) return make_err(std::move(initialized).error());
  const Json& answer = initialized.value();
  if (!answer.is_object() || !answer.contains("protocolVersion") || !answer["protocolVersion"].is_string()) {
    return make_err(transport("the daemon's initialize answer names no protocol version"));
  }
  const Json notification = Json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}};
  // Written without `exchange`, because a notification carries no id and gets no answer to wait
  // for.
  TQ_TRY(send_line(session.connection_.get(), notification.dump() + "\n", deadline));
  return session;
}

Result<Json, SessionError> McpSession::request(const std::string& method, const std::optional<Json>& params,
                                               std::optional<Deadline> deadline) {
  // The id is used up even when the request fails, so a late answer to it cannot match a later
  // request.
  return exchange(request_message(next_id_++, method, params), deadline);
}

Result<Json, SessionError> McpSession::exchange(const Json& message, std::optional<Deadline> deadline) {
  const int fd = connection_.get();
  // Invalid UTF-8 is replaced, where a plain dump would throw. Line breaks inside strings are
  // escaped, so the appended one is the only one in the message.
  TQ_TRY(send_line(fd, message.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n", deadline));
  const Json& id = message["id"];
  for (;;) {
    size_t end = buffer_.find('\n');
    while (end == std::string::npos) {
      // Checked before each read, so an unfinished line exceeds the limit by at most one chunk.
      if (buffer_.size() > kMaxMessageBytes) return make_err(transport("the daemon sent a message that is too long"));
      TQ_TRY(wait_ready(fd, POLLIN, deadline));
      char chunk[64 * 1024];
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      if (n < 0) return make_err(transport("the connection failed: " + base::os_error_text(errno)));
      if (n == 0) return make_err(transport("the daemon closed the connection"));
      const size_t searched = buffer_.size();
      buffer_.append(chunk, static_cast<size_t>(n));
      // The older bytes held no line end, so only the new ones are searched.
      end = buffer_.find('\n', searched);
    }
    std::string line = buffer_.substr(0, end);
    buffer_.erase(0, end + 1);
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;

    auto answer = read_rpc_message(line, kMaxMessageBytes);
    if (!answer.ok()) {
      return make_err(transport("the daemon sent a line that is not a JSON-RPC message: " + answer.error().to_string()));
    }
    // Looked at before the id: the daemon numbers its own requests, and one of those ids may equal
    // ours.
    if (answer->method) {
      // A request of the daemon's: answer it so it never waits on us; a
      // notification: nothing to do.
      if (answer->has_id()) {
        Json reply = Json{{"jsonrpc", "2.0"}, {"id", answer->id}};
        if (*answer->method == "ping") {
          reply["result"] = Json::object();
        } else {
          reply["error"] = Json{{"code", -32601}, {"message", "method not found"}};
        }
        TQ_TRY(send_line(fd, reply.dump() + "\n", deadline));
      }
      continue;
    }
    // An answer to another id, such as one to a request that timed out earlier, is dropped, and
    // reading goes on under the same deadline.
    if (!answer->has_id() || answer->id != id) continue;
    if (answer->error) {
      // The code is kept as a field beside the text, so callers need not parse the message for it.
      return make_err(
          SessionError{SessionError::Kind::kRpcError, rpc_error_text(*answer->error), answer->error->code});
    }
    if (!answer->has_result()) return make_err(transport("the daemon's answer has neither a result nor an error"));
    return std::move(answer->result);
  }
}

}  // namespace tq::daemon_client
