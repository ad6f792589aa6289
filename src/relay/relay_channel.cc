/*
 * Wraps a Beast websocket over a RelayTransport as a RelayChannel. open_relay_channel connects the
 * transport, builds the channel and performs the upgrade; only then does the caller get it, so a
 * failure on the way destroys the half-open connection. Afterwards receive turns each outcome of a
 * read into a RelayFrame, the two send methods report failure as text, and incoming traffic
 * refreshes a shared timestamp.
 */
#include "relay/relay_channel.h"

#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "relay/relay_message.h"
#include "relay/relay_transport.h"

namespace tq::relay {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;

// A completion token whose operation no cancellation reaches: a websocket
// write cut off half-way would leave the stream unusable.
auto uncancellable() { return asio::bind_cancellation_slot(asio::cancellation_slot(), asio::as_tuple(asio::use_awaitable)); }

// Three layers name the end differently: eof from the socket, end_of_stream from HTTP parsing, and
// stream_truncated from TLS when the peer goes away without its closing alert. All of them become
// kEnded, apart from a proper websocket close.
bool is_end_of_stream(const boost::system::error_code& ec) {
  return ec == asio::error::eof || ec == beast::http::error::end_of_stream || ec == ssl::error::stream_truncated;
}

// Holds the clock by reference, so the clock must outlive the channel.
class WsChannel final : public RelayChannel {
 public:
  WsChannel(RelayClock& clock, RelayTransport transport) : clock_(clock), ws_(std::move(transport)) {
    last_heard_ = clock_.now();
  }

  websocket::stream<RelayTransport>& ws() { return ws_; }

  // Called once the upgrade has succeeded, so the idle time counts from the relay's answer. The
  // callback keeps this, so the channel must stay at one address, as it does behind its
  // unique_ptr.
  void start_listening() {
    // Beast runs this callback from within a read, so pings and pongs refresh the timestamp only
    // while a receive is pending.
    ws().control_callback([this](websocket::frame_type, beast::string_view) { last_heard_ = clock_.now(); });
    last_heard_ = clock_.now();
  }

  // Completes on a whole message or an error, with a fresh buffer each time so that nothing
  // carries over. Control frames met on the way are handled inside the read.
  asio::awaitable<RelayFrame> receive() override {
    beast::flat_buffer buffer;
    auto [ec, size] = co_await ws().async_read(buffer, asio::as_tuple(asio::use_awaitable));
    if (!ec) {
      last_heard_ = clock_.now();
      if (!ws().got_text()) co_return RelayFrame{RelayFrame::Kind::kIgnored, {}};
      co_return RelayFrame{RelayFrame::Kind::kText, beast::buffers_to_string(buffer.data())};
    }
    // Tested before the other endings: closed means that the websocket closing handshake took
    // place, which is neither a lost stream nor a failure.
    if (ec == websocket::error::closed) co_return RelayFrame{RelayFrame::Kind::kClosed, {}};
    if (is_end_of_stream(ec)) co_return RelayFrame{RelayFrame::Kind::kEnded, {}};
    co_return RelayFrame{RelayFrame::Kind::kFailed, ec.message()};
  }

  // The text is not copied here, so its bytes must stay valid until the coroutine finishes. Beast
  // allows one outstanding write per stream, so the caller waits for one send before it starts the
  // next.
  asio::awaitable<std::optional<std::string>> send_text(std::string_view text) override {
    ws().text(true);
    auto [ec, size] = co_await ws().async_write(asio::buffer(text.data(), text.size()), uncancellable());
    if (ec) co_return ec.message();
    co_return std::nullopt;
  }

  asio::awaitable<std::optional<std::string>> send_ping() override {
    auto [ec] = co_await ws().async_ping({}, uncancellable());
    if (ec) co_return ec.message();
    co_return std::nullopt;
  }

  RelayClock::time_point last_heard() const override { return last_heard_; }

  // Goes straight to the transport below the websocket, so no close frame is sent and no answer
  // awaited.
  void drop() override { ws_.next_layer().drop(); }

 private:
  RelayClock& clock_;
  websocket::stream<RelayTransport> ws_;
  RelayClock::time_point last_heard_;
};

// An HTTP status says more than the handshake error, so 403 gives "HTTP error: 403 Forbidden". A
// 101 is no refusal by itself, and then the error's own message is used.
std::string refused_text(const websocket::response_type& response, const boost::system::error_code& ec) {
  const unsigned status = response.result_int();
  if (status != 0 && status != 101) {
    return "HTTP error: " + std::to_string(status) + " " + std::string(response.reason());
  }
  return ec.message();
}

asio::awaitable<std::optional<std::string>> upgrade(WsChannel& channel, const RelayAddress& address,
                                                    const UpgradeHeaders& headers) {
  auto& ws = channel.ws();
  // The options must be set before the handshake, which runs the decorator on the outgoing
  // request. The headers are captured by value because the stream keeps the decorator.
  ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& request) {
    // The erase comes first so that a User-Agent among the given headers still goes out. set
    // replaces a field of the same name, so of two equal names the later one wins.
    request.erase(beast::http::field::user_agent);
    for (const auto& [name, value] : headers) request.set(name, value);
  }));
  // Caps incoming messages before any can arrive; a larger one makes the read fail, and receive
  // reports it as kFailed.
  ws.read_message_max(kRelayMessageLimit);
  websocket::response_type response;
  auto [ec] = co_await ws.async_handshake(response, address.host_header, address.target,
                                          asio::as_tuple(asio::use_awaitable));
  if (ec) co_return refused_text(response, ec);
  channel.start_listening();
  co_return std::nullopt;
}

}  // namespace

// Carriage return and line feed fall under the refusal, as they would end the header line. Bytes
// are compared as unsigned, so those from 128 up pass.
std::optional<std::string> header_value_problem(std::string_view value) {
  for (unsigned char c : value) {
    if ((c < 32 && c != '\t') || c == 127) return std::string("the value holds a control character");
  }
  return std::nullopt;
}

asio::awaitable<Result<std::unique_ptr<RelayChannel>, std::string>> open_relay_channel(
    const RelayAddress& address, const UpgradeHeaders& headers, RelayClock& clock) {
  auto transport = co_await connect_relay_transport(address);
  if (!transport.ok()) co_return make_err(std::move(transport).error());
  auto channel = std::make_unique<WsChannel>(clock, std::move(transport).value());
  if (auto refused = co_await upgrade(*channel, address, headers)) co_return make_err(std::move(*refused));
  co_return std::unique_ptr<RelayChannel>(std::move(channel));
}

}  // namespace tq::relay
