#include "relay/relay_channel.h"

#include <openssl/ssl.h>

#include <optional>
#include <type_traits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "relay/relay_message.h"

namespace tq::relay {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

// A completion token whose operation no cancellation reaches: a websocket
// write cut off half-way would leave the stream unusable.
auto uncancellable() { return asio::bind_cancellation_slot(asio::cancellation_slot(), asio::as_tuple(asio::use_awaitable)); }

bool is_end_of_stream(const boost::system::error_code& ec) {
  return ec == asio::error::eof || ec == beast::http::error::end_of_stream || ec == ssl::error::stream_truncated;
}

template <typename NextLayer>
class WsChannel final : public RelayChannel {
 public:
  // `tls` is the context of a TLS stream, kept as long as the stream.
  WsChannel(RelayClock& clock, const asio::any_io_executor& executor, std::unique_ptr<ssl::context> tls)
      : clock_(clock), tls_(std::move(tls)) {
    if constexpr (std::is_same_v<NextLayer, beast::tcp_stream>) {
      ws_.emplace(executor);
    } else {
      ws_.emplace(executor, *tls_);
    }
    last_heard_ = clock_.now();
  }

  websocket::stream<NextLayer>& ws() { return *ws_; }

  void start_listening() {
    ws().control_callback([this](websocket::frame_type, beast::string_view) { last_heard_ = clock_.now(); });
    last_heard_ = clock_.now();
  }

  asio::awaitable<RelayFrame> receive() override {
    beast::flat_buffer buffer;
    auto [ec, size] = co_await ws().async_read(buffer, asio::as_tuple(asio::use_awaitable));
    if (!ec) {
      last_heard_ = clock_.now();
      if (!ws().got_text()) co_return RelayFrame{RelayFrame::Kind::kIgnored, {}};
      co_return RelayFrame{RelayFrame::Kind::kText, beast::buffers_to_string(buffer.data())};
    }
    if (ec == websocket::error::closed) co_return RelayFrame{RelayFrame::Kind::kClosed, {}};
    if (is_end_of_stream(ec)) co_return RelayFrame{RelayFrame::Kind::kEnded, {}};
    co_return RelayFrame{RelayFrame::Kind::kFailed, ec.message()};
  }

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

  void drop() override {
    boost::system::error_code ignored;
    beast::get_lowest_layer(ws()).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws()).close();
  }

 private:
  RelayClock& clock_;
  std::unique_ptr<ssl::context> tls_;
  std::optional<websocket::stream<NextLayer>> ws_;
  RelayClock::time_point last_heard_;
};

std::string refused_text(const websocket::response_type& response, const boost::system::error_code& ec) {
  const unsigned status = response.result_int();
  if (status != 0 && status != 101) {
    return "HTTP error: " + std::to_string(status) + " " + std::string(response.reason());
  }
  return ec.message();
}

template <typename Channel>
asio::awaitable<std::optional<std::string>> upgrade(Channel& channel, const RelayAddress& address,
                                                    const UpgradeHeaders& headers) {
  auto& ws = channel.ws();
  ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& request) {
    request.erase(beast::http::field::user_agent);
    for (const auto& [name, value] : headers) request.set(name, value);
  }));
  ws.read_message_max(kRelayMessageLimit);
  websocket::response_type response;
  auto [ec] = co_await ws.async_handshake(response, address.host_header, address.target,
                                          asio::as_tuple(asio::use_awaitable));
  if (ec) co_return refused_text(response, ec);
  channel.start_listening();
  co_return std::nullopt;
}

// The system's certificate store (OpenSSL's default paths, which honour
// SSL_CERT_FILE and SSL_CERT_DIR), read afresh for each connection, TLS 1.2
// or newer.
std::unique_ptr<ssl::context> tls_context() {
  auto c = std::make_unique<ssl::context>(ssl::context::tls_client);
  c->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                 ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  boost::system::error_code ignored;
  c->set_default_verify_paths(ignored);
  c->set_verify_mode(ssl::verify_peer);
  return c;
}

bool is_ip_literal(const std::string& host) {
  boost::system::error_code ec;
  (void)asio::ip::make_address(host, ec);
  return !ec;
}

}  // namespace

std::optional<std::string> header_value_problem(std::string_view value) {
  for (unsigned char c : value) {
    if ((c < 32 && c != '\t') || c == 127) return std::string("the value holds a control character");
  }
  return std::nullopt;
}

asio::awaitable<Result<std::unique_ptr<RelayChannel>, std::string>> open_relay_channel(
    const RelayAddress& address, const UpgradeHeaders& headers, RelayClock& clock) {
  auto executor = co_await asio::this_coro::executor;
  tcp::resolver resolver(executor);
  auto [resolve_ec, endpoints] =
      co_await resolver.async_resolve(address.host, address.port, asio::as_tuple(asio::use_awaitable));
  if (resolve_ec) co_return make_err(resolve_ec.message());

  if (!address.tls) {
    auto channel = std::make_unique<WsChannel<beast::tcp_stream>>(clock, executor, nullptr);
    auto [ec, endpoint] = co_await beast::get_lowest_layer(channel->ws())
                              .async_connect(endpoints, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return make_err(ec.message());
    // The host's name promised this computer; the address must keep it.
    if (!endpoint.address().is_loopback()) {
      co_return make_err("ws:// reached " + endpoint.address().to_string() + ", which is not this computer");
    }
    if (auto refused = co_await upgrade(*channel, address, headers)) co_return make_err(std::move(*refused));
    co_return std::unique_ptr<RelayChannel>(std::move(channel));
  }

  auto channel = std::make_unique<WsChannel<beast::ssl_stream<beast::tcp_stream>>>(clock, executor, tls_context());
  auto& tls = channel->ws().next_layer();
  if (!is_ip_literal(address.host) && !SSL_set_tlsext_host_name(tls.native_handle(), address.host.c_str())) {
    co_return make_err(std::string("couldn't set the TLS server name"));
  }
  tls.set_verify_mode(ssl::verify_peer);
  tls.set_verify_callback(ssl::host_name_verification(address.host));
  auto [connect_ec, endpoint] =
      co_await beast::get_lowest_layer(channel->ws()).async_connect(endpoints, asio::as_tuple(asio::use_awaitable));
  if (connect_ec) co_return make_err(connect_ec.message());
  auto [tls_ec] = co_await tls.async_handshake(ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
  if (tls_ec) co_return make_err(tls_ec.message());
  if (auto refused = co_await upgrade(*channel, address, headers)) co_return make_err(std::move(*refused));
  co_return std::unique_ptr<RelayChannel>(std::move(channel));
}

}  // namespace tq::relay
