#include "mcp/session.h"

#include <tuple>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "mcp/dispatch.h"
#include "mcp/json_text.h"
#include "mcp/repeated_key.h"
#include "platform/peer_identity.h"

namespace tq::mcp {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Outbox = asio::experimental::channel<void(boost::system::error_code, std::string, bool)>;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// Requests of one connection that may wait for their answers at once; past
// it the connection is not read until some have answered, so a client that
// never reads its answers cannot make the daemon hold unbounded work.
constexpr size_t kRequestsInFlight = 256;

struct SessionState {
  SessionState(LocalSocket s, std::shared_ptr<TavelQuornServer> srv, asio::any_io_executor ex)
      : socket(std::move(s)),
        server(std::move(srv)),
        outbox(ex, 64),
        settled(ex, asio::steady_timer::time_point::max()),
        closing(ex, asio::steady_timer::time_point::max()),
        revoked(ex, asio::steady_timer::time_point::max()) {}

  LocalSocket socket;
  std::shared_ptr<TavelQuornServer> server;
  Outbox outbox;
  // Woken whenever requests or writes drop to none in flight.
  asio::steady_timer settled;
  // Woken by the writer when the session must end (refusal sent, write failed).
  asio::steady_timer closing;
  asio::steady_timer revoked;
  size_t requests_in_flight = 0;
  size_t writes_pending = 0;
  // Set before the matching timer is woken, since a wake-up that comes
  // before the wait begins is otherwise lost.
  bool writer_ended = false;
  bool revoke_fired = false;
  // The socket refuses to block a synchronous write, so the reader may write.
  bool direct_writes = false;
  SessionEnd writer_end;
};

// Wakes the reader whenever it may be waiting: for the last answers at the
// end, or for room below the in-flight bound.
void wake_if_settled(SessionState& st) { st.settled.cancel(); }

// Hands a line already counted in writes_pending to the writer.
asio::awaitable<void> deliver(std::shared_ptr<SessionState> st, std::string text, bool close_after) {
  std::tuple<boost::system::error_code> sent =
      co_await st->outbox.async_send(boost::system::error_code{}, std::move(text), close_after, kTuple);
  if (std::get<0>(sent)) {
    --st->writes_pending;
    wake_if_settled(*st);
  }
}

asio::awaitable<void> send(std::shared_ptr<SessionState> st, Json message, bool close_after) {
  ++st->writes_pending;
  co_await deliver(st, to_json_text(message) + "\n", close_after);
}

// An answer the reader queues without waiting: counted at once, so that an
// answer written directly later cannot overtake it.
void queue_answer(const std::shared_ptr<SessionState>& st, const asio::any_io_executor& ex, Json message) {
  ++st->writes_pending;
  asio::co_spawn(ex, deliver(st, to_json_text(message) + "\n", false), asio::detached);
}

asio::awaitable<void> writer_loop(std::shared_ptr<SessionState> st) {
  for (;;) {
    std::tuple<boost::system::error_code, std::string, bool> next = co_await st->outbox.async_receive(kTuple);
    if (std::get<0>(next)) co_return;
    std::tuple<boost::system::error_code, size_t> written =
        co_await asio::async_write(st->socket, asio::buffer(std::get<1>(next)), kTuple);
    --st->writes_pending;
    wake_if_settled(*st);
    if (std::get<0>(written)) {
      st->writer_end = SessionEnd{SessionEnd::Kind::kFailed, std::get<0>(written).message()};
      st->writer_ended = true;
      st->closing.cancel();
      co_return;
    }
    if (std::get<2>(next)) {
      st->writer_end = SessionEnd{SessionEnd::Kind::kRefusedAtInitialize, {}};
      st->writer_ended = true;
      st->closing.cancel();
      co_return;
    }
  }
}

asio::awaitable<Json> answer_request(SessionState& st, Json message, bool& close_after) {
  const Json id = message["id"];
  const std::string method = message["method"].get<std::string>();
  std::optional<Json> params;
  if (message.contains("params")) params = std::move(message["params"]);
  RequestContext request;
  request.id = id;
  if (params && params->is_object()) {
    auto meta = params->find("_meta");
    if (meta != params->end()) request.meta = &*meta;
  }
  DispatchOutcome outcome;
  try {
    outcome = co_await handle_mcp_request(*st.server, method, params, request);
  } catch (const std::exception& e) {
    outcome.answer = make_err(rpc_error(kInternalError, std::string("internal error: ") + e.what()));
  }
  close_after = outcome.close_after;
  co_return rpc_response(id, std::move(outcome.answer));
}

// Whether the strand may write to the socket itself: nothing is queued for
// the writer or being written by it, so a line written now cannot overtake
// or interleave with another.
bool socket_is_free(const SessionState& st) {
  return st.direct_writes && st.writes_pending == 0 && !st.writer_ended;
}

// Writes what the socket takes at once and hands the rest, and a close
// after it, to the writer behind anything queued later. Fails only on the
// socket's own error.
asio::awaitable<boost::system::error_code> write_through(std::shared_ptr<SessionState> st, std::string text,
                                                         bool close_after) {
  boost::system::error_code error;
  const size_t written = st->socket.write_some(asio::buffer(text), error);
  if (error == asio::error::would_block || error == asio::error::try_again) error = {};
  if (error) co_return error;
  if (written < text.size() || close_after) {
    ++st->writes_pending;
    co_await deliver(st, text.substr(written), close_after);
  }
  co_return boost::system::error_code{};
}

// A request's answer goes straight to the socket when the writer is idle:
// a hop to the writer's coroutine and the completion of an asynchronous
// write would add nothing but hand-offs between the answer and the client.
asio::awaitable<void> handle_request(std::shared_ptr<SessionState> st, Json message) {
  bool close_after = false;
  Json answer = co_await answer_request(*st, std::move(message), close_after);
  if (socket_is_free(*st)) {
    const boost::system::error_code failed = co_await write_through(st, to_json_text(answer) + "\n", close_after);
    if (failed && !st->writer_ended) {
      st->writer_end = SessionEnd{SessionEnd::Kind::kFailed, failed.message()};
      st->writer_ended = true;
      st->closing.cancel();
    }
  } else {
    co_await send(st, std::move(answer), close_after);
  }
  --st->requests_in_flight;
  wake_if_settled(*st);
}

// A cheap request met with nothing else in flight is answered by the reader
// itself and its line written straight to the socket, so the answer costs no
// task and no writer wake-up; whatever the socket does not take at once goes
// to the writer, still ahead of anything later.
bool answers_directly(const SessionState& st, const Json& message) {
  return socket_is_free(st) && st.requests_in_flight == 0 && answers_in_loop(message["method"].get<std::string>());
}

asio::awaitable<std::optional<SessionEnd>> answer_directly(std::shared_ptr<SessionState> st, Json message) {
  bool close_after = false;
  Json answer = co_await answer_request(*st, std::move(message), close_after);
  std::string text = to_json_text(answer) + "\n";
  // Something may have been queued while the answer was made (a notice of
  // the server's own): then the writer owns the socket and this line queues
  // behind it, so two writes never interleave.
  if (!socket_is_free(*st)) {
    ++st->writes_pending;
    co_await deliver(st, std::move(text), close_after);
    co_return std::nullopt;
  }
  const boost::system::error_code failed = co_await write_through(st, std::move(text), close_after);
  if (failed) co_return SessionEnd{SessionEnd::Kind::kFailed, failed.message()};
  co_return std::nullopt;
}

asio::awaitable<SessionEnd> read_loop(std::shared_ptr<SessionState> st, std::string leftover, size_t limit,
                                      bool input_ended) {
  MessageReader reader(st->socket, limit, std::move(leftover), input_ended);
  const auto ex = co_await asio::this_coro::executor;
  for (;;) {
    MessageReader::Read read = co_await reader.next_line();
    if (read.status == MessageReader::Status::kTooLong) {
      co_return SessionEnd{SessionEnd::Kind::kFailed, MessageReader::too_long_text(limit)};
    }
    if (read.status == MessageReader::Status::kError) {
      co_return SessionEnd{SessionEnd::Kind::kFailed, read.error.message()};
    }
    if (read.status == MessageReader::Status::kEnd) {
      // The client has said all it will; let what it asked for answer. A
      // client that has gone altogether will read no answer: calls still
      // running are told, so that long waits end now.
      if (platform::peer_hung_up(st->socket.native_handle())) st->server->session_end.request_stop();
      while (st->requests_in_flight > 0 || st->writes_pending > 0) {
        st->settled.expires_at(asio::steady_timer::time_point::max());
        co_await st->settled.async_wait(kTuple);
      }
      co_return SessionEnd{SessionEnd::Kind::kClosedByPeer, {}};
    }
    const std::string& line = read.line;
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    auto parsed = parse_json_text(line);
    if (!parsed.ok()) {
      queue_answer(st, ex, answer_unreadable_line(line, parsed.error()));
      continue;
    }
    Json message = std::move(parsed).value();
    if (!message.is_object()) {
      queue_answer(st, ex, rpc_response(nullptr, make_err(rpc_error(kInvalidRequest, "Invalid Request: expected one JSON-RPC object per line"))));
      continue;
    }
    const bool has_method = message.contains("method") && message["method"].is_string();
    const bool has_id = message.contains("id") && !message["id"].is_null();
    if (has_method && has_id) {
      if (!is_request_id(message["id"])) {
        queue_answer(st, ex, rpc_response(nullptr, make_err(rpc_error(kInvalidRequest, "Invalid Request: bad id"))));
        continue;
      }
      if (answers_directly(*st, message)) {
        if (std::optional<SessionEnd> failed = co_await answer_directly(st, std::move(message))) co_return *failed;
        continue;
      }
      ++st->requests_in_flight;
      asio::co_spawn(ex, handle_request(st, std::move(message)), asio::detached);
      while (st->requests_in_flight >= kRequestsInFlight) {
        st->settled.expires_at(asio::steady_timer::time_point::max());
        co_await st->settled.async_wait(kTuple);
      }
      continue;
    }
    if (has_method) continue;  // a notification: nothing to answer
    if (has_id && (message.contains("result") || message.contains("error"))) continue;  // a response to us
    const Json id = has_id && is_request_id(message["id"]) ? message["id"] : Json(nullptr);
    queue_answer(st, ex, rpc_response(id, make_err(rpc_error(kInvalidRequest, "Invalid Request"))));
  }
}

asio::awaitable<SessionEnd> initialize_watch(std::shared_ptr<SessionState> st, std::chrono::milliseconds within) {
  asio::steady_timer timer(co_await asio::this_coro::executor, within);
  co_await timer.async_wait(kTuple);
  if (!st->server->peer.snapshot().handshake_done) co_return SessionEnd{SessionEnd::Kind::kNoInitialize, {}};
  timer.expires_at(asio::steady_timer::time_point::max());
  co_await timer.async_wait(kTuple);
  co_return SessionEnd{SessionEnd::Kind::kFailed, "session cancelled"};
}

asio::awaitable<SessionEnd> closing_watch(std::shared_ptr<SessionState> st) {
  // Woken (flag set) or cancelled because another branch ended the session.
  if (!st->writer_ended) co_await st->closing.async_wait(kTuple);
  co_return st->writer_end;
}

// Also woken when the session is cancelled from outside, which is no
// revocation: only the connection slot's close sets the flag.
asio::awaitable<SessionEnd> revocation_watch(std::shared_ptr<SessionState> st) {
  if (!st->revoke_fired) co_await st->revoked.async_wait(kTuple);
  if (st->revoke_fired) co_return SessionEnd{SessionEnd::Kind::kRevoked, {}};
  co_return SessionEnd{SessionEnd::Kind::kCancelled, {}};
}

}  // namespace

asio::awaitable<SessionEnd> run_mcp_session(LocalSocket socket, std::string leftover,
                                            std::shared_ptr<TavelQuornServer> server, SessionOptions options) {
  const auto ex = co_await asio::this_coro::executor;
  auto st = std::make_shared<SessionState>(std::move(socket), server, ex);

  std::weak_ptr<SessionState> weak = st;
  server->connection_slot->on_close([weak, ex] {
    asio::post(ex, [weak] {
      if (auto s = weak.lock()) {
        s->revoke_fired = true;
        s->revoked.cancel();
      }
    });
  });

  // The reader's direct writes must never block the strand; the writer's
  // asynchronous writes are unaffected.
  boost::system::error_code mode_error;
  st->socket.non_blocking(true, mode_error);
  st->direct_writes = !mode_error;
  asio::co_spawn(ex, writer_loop(st), asio::detached);
  std::variant<SessionEnd, SessionEnd, SessionEnd, SessionEnd> ended =
      co_await (read_loop(st, std::move(leftover), options.line_limit, options.input_ended) ||
                initialize_watch(st, options.initialize_within) || closing_watch(st) || revocation_watch(st));
  SessionEnd end = std::visit([](SessionEnd& e) { return std::move(e); }, ended);
  // A cancellation from outside wakes every branch at once, and whichever
  // answers first would name an end that did not happen.
  const asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
  if (cancellation.cancelled() != asio::cancellation_type::none && end.kind != SessionEnd::Kind::kRevoked) {
    end = SessionEnd{SessionEnd::Kind::kCancelled, {}};
  }

  server->connection_slot->on_close(nullptr);
  server->session_end.request_stop();
  st->outbox.close();
  boost::system::error_code ignored;
  st->socket.shutdown(LocalSocket::shutdown_both, ignored);
  st->socket.close(ignored);
  co_return end;
}

}  // namespace tq::mcp
