/*
 * Carries one accepted socket from its first line to the end of its MCP session. The preamble is
 * read against a timer, the remote claim is checked in two steps around the building of the server
 * object, and the session then takes over the socket. Every early return ends the connection,
 * because the coroutine owns the socket, and leaves at most a diagnostics line.
 */
#include "mcp/connection_task.h"

#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.h"
#include "mcp/admission.h"
#include "mcp/preamble.h"
#include "mcp/session.h"

namespace tq::mcp {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

// 5000 ms reads "5s"; 1500 ms is no whole number of seconds and reads "1500ms".
std::string duration_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  // as_tuple hands back the error code as a value, so a timer cancelled because the preamble came
  // first does not throw.
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace

void daemon_diag_line(bool diagnostics, std::string_view text) {
  if (diagnostics) base::log_text_with_tag("tavelquorn-daemon diag", text);
}

asio::awaitable<void> serve_connection(LocalSocket socket, AcceptedPeer peer,
                                       std::shared_ptr<const DaemonServices> services, ConnectionTimeouts timeouts) {
  const bool diag = services->diagnostics;
  // The first side to finish cancels the other. Index 0 holds the read's result, index 1 means the
  // timer won, so the index must be tested before std::get<0>.
  std::variant<Result<PreambleLine, boost::system::error_code>, std::monostate> first =
      co_await (read_preamble_line(socket, kMessageLineLimit) || sleep_for(timeouts.preamble));
  if (first.index() == 1 || !std::get<0>(first).ok()) {
    daemon_diag_line(diag, "closing connection: nothing readable within the init timeout");
    co_return;
  }
  PreambleLine line = std::move(std::get<0>(first)).value();
  // Checked before the server object is built, so a false remote claim costs no more than the
  // read.
  if (!relay_secret_matches(line.preamble, services->relay_secret)) {
    daemon_diag_line(diag, "closing connection: it claimed the remote role without a valid relay secret");
    co_return;
  }
  // The program check below needs this object, which is why it cannot join the secret check above.
  std::shared_ptr<TavelQuornServer> server = make_connection_server(*services, line.preamble, peer.pid, peer.exe);
  if (line.preamble.remote() && !peer_is_relay_client(*server)) {
    daemon_diag_line(diag, "closing connection: the remote role came from a program other than the relay client");
    co_return;
  }
  SessionOptions options;
  options.initialize_within = timeouts.initialize;
  // The preamble read may already have met the end of the input and taken bytes past its line.
  // Both facts go on to the session, or it would wait for input that cannot come and lose the
  // first messages.
  options.input_ended = line.ended;
  const SessionEnd end = co_await run_mcp_session(std::move(socket), std::move(line.leftover), server, options);
  switch (end.kind) {
    case SessionEnd::Kind::kClosedByPeer:
      break;
    case SessionEnd::Kind::kRefusedAtInitialize:
      daemon_diag_line(diag, "closing connection: its client was refused at initialize");
      break;
    case SessionEnd::Kind::kNoInitialize:
      daemon_diag_line(diag, "closing connection: no MCP initialize received within " + duration_text(timeouts.initialize));
      break;
    case SessionEnd::Kind::kRevoked:
      daemon_diag_line(diag, "closing connection: the token it presented was revoked");
      break;
    case SessionEnd::Kind::kCancelled:
      // The shutdown's drain has named the connections it cut off.
      break;
    case SessionEnd::Kind::kFailed:
      daemon_diag_line(diag, "connection ended with an error: " + end.detail);
      break;
  }
}

}  // namespace tq::mcp
