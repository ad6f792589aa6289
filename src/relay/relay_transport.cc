/*
 * Opens the connection to the relay and hands it back as one stream type, whether plain TCP or
 * TLS. The steps run in order as one coroutine: resolve, connect, then for TLS the handshake, and
 * the first that fails ends it with its error text. No step has a time limit here, so a caller
 * that needs one must set it around the whole call.
 */
#include "relay/relay_transport.h"

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/teardown.hpp>

namespace tq::relay {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

// Errors are ignored because the peer may already have ended the connection, which makes the
// shutdown fail; the close must still run.
void drop_tcp(tcp::socket& socket) {
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

void close_tcp(tcp::socket& socket) {
  boost::system::error_code ignored;
  socket.close(ignored);
}

// The connected stream: a TCP socket, or TLS over one.
template <typename Next>
class HeldStream final : public RelayTransport::Stream {
 public:
  // `context` is a TLS stream's, kept as long as the stream; none for TCP.
  template <typename... Args>
  explicit HeldStream(std::unique_ptr<ssl::context> context, Args&&... args)
      : context_(std::move(context)), next_(std::forward<Args>(args)...) {}

  Next& next() { return next_; }

  RelayTransport::executor_type executor() override { return next_.get_executor(); }
  void read_some(const ReadBuffers& buffers, TransferHandler handler) override {
    next_.async_read_some(buffers, std::move(handler));
  }
  void write_some(const WriteBuffers& buffers, TransferHandler handler) override {
    next_.async_write_some(buffers, std::move(handler));
  }
  // Beast's teardown for a bare TCP socket lives in its websocket namespace, where
  // argument-dependent lookup on the socket would not find it, hence the using line. The
  // unqualified call still lets a TLS stream find its own overload.
  void teardown(beast::role_type role, TeardownHandler handler) override {
    using beast::websocket::async_teardown;
    async_teardown(role, next_, std::move(handler));
  }
  // The lowest layer is the TCP socket in both cases, so closing a TLS stream this way sends no
  // TLS shutdown first.
  void close() override { close_tcp(beast::get_lowest_layer(next_)); }
  void drop() override { drop_tcp(beast::get_lowest_layer(next_)); }

 private:
  // Declared before the stream so that it is built first and destroyed last.
  std::unique_ptr<ssl::context> context_;
  Next next_;
};

using PlainStream = HeldStream<tcp::socket>;
using TlsStream = HeldStream<beast::ssl_stream<tcp::socket>>;

// The system's certificate store (OpenSSL's default paths, which honour
// SSL_CERT_FILE and SSL_CERT_DIR), read afresh for each connection, TLS 1.2
// or newer.
std::unique_ptr<ssl::context> tls_context() {
  auto c = std::make_unique<ssl::context>(ssl::context::tls_client);
  c->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                 ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  // A failure to load the store is not reported here. With no trusted certificates the peer check
  // fails, so it surfaces as a handshake error.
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

// The address is held by reference and read again after several suspensions, so it must live until
// the coroutine has finished.
asio::awaitable<Result<RelayTransport, std::string>> connect_relay_transport(const RelayAddress& address) {
  auto executor = co_await asio::this_coro::executor;
  tcp::resolver resolver(executor);
  // The tuple form returns the error as a value; without it a failure would be thrown out of the
  // coroutine.
  auto [resolve_ec, endpoints] =
      co_await resolver.async_resolve(address.host, address.port, asio::as_tuple(asio::use_awaitable));
  if (resolve_ec) co_return make_err(resolve_ec.message());

  if (!address.tls) {
    auto plain = std::make_unique<PlainStream>(nullptr, executor);
    // Tries the resolved endpoints in turn and gives back the one that accepted, which is the
    // address the loopback check below needs.
    auto [ec, endpoint] = co_await asio::async_connect(plain->next(), endpoints, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return make_err(ec.message());
    // The host's name promised this computer; the address must keep it.
    if (!endpoint.address().is_loopback()) {
      co_return make_err("ws:// reached " + endpoint.address().to_string() + ", which is not this computer");
    }
    co_return RelayTransport(std::move(plain));
  }

  auto context = tls_context();
  // Taken before the pointer is moved away. The context itself stays where it is on the heap, so
  // the reference remains good for building the stream.
  ssl::context& shared_context = *context;
  auto secure = std::make_unique<TlsStream>(std::move(context), executor, shared_context);
  auto& tls = secure->next();
  // The server name travels in the client's first handshake message, so it must be set before the
  // handshake. TLS allows only DNS names there, so an IP literal is left out.
  if (!is_ip_literal(address.host) && !SSL_set_tlsext_host_name(tls.native_handle(), address.host.c_str())) {
    co_return make_err(std::string("couldn't set the TLS server name"));
  }
  tls.set_verify_mode(ssl::verify_peer);
  // A valid chain alone would accept a certificate issued for some other host; this ties it to the
  // host that was asked for.
  tls.set_verify_callback(ssl::host_name_verification(address.host));
  auto [connect_ec, endpoint] =
      co_await asio::async_connect(beast::get_lowest_layer(tls), endpoints, asio::as_tuple(asio::use_awaitable));
  if (connect_ec) co_return make_err(connect_ec.message());
  // Certificate and host name failures come out here. Returning early destroys the stream, which
  // closes its socket.
  auto [tls_ec] = co_await tls.async_handshake(ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
  if (tls_ec) co_return make_err(tls_ec.message());
  co_return RelayTransport(std::move(secure));
}

}  // namespace tq::relay
