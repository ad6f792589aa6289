/*
 * Turns a socket path or a store folder into a listening endpoint, and starts a coroutine for each
 * connection that passes the peer check. Both listen functions report a failure as a value, so an
 * McpEndpoint the caller receives already holds an assigned acceptor and only needs accept_loop()
 * to be run. stop() closes that acceptor, which ends the loop's pending accept and makes the loop
 * return.
 */
#include "mcp/endpoint.h"

#include <cerrno>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/peer_identity.h"
#include "platform/store_naming.h"
#include "platform/unique_fd.h"

namespace tq::mcp {

namespace asio = boost::asio;

McpEndpoint::McpEndpoint(asio::io_context& io, platform::EndpointListener listener,
                         std::shared_ptr<const DaemonServices> services, ConnectionTimeouts timeouts)
    : io_(io), listener_(std::move(listener)), acceptor_(io), services_(std::move(services)), timeouts_(timeouts) {}

// The body runs before the members are destroyed, so the acceptor's copy of the descriptor is
// closed before listener_ goes. A close error has nowhere to be reported from a destructor.
McpEndpoint::~McpEndpoint() {
  boost::system::error_code ignored;
  acceptor_.close(ignored);
}

Result<std::unique_ptr<McpEndpoint>, platform::PlatformError> McpEndpoint::listen(
    asio::io_context& io, const std::filesystem::path& socket_path, std::shared_ptr<const DaemonServices> services,
    ConnectionTimeouts timeouts) {
  auto listener = platform::EndpointListener::listen(socket_path);
  if (!listener.ok()) return make_err(std::move(listener).error());
  // The acceptor gets a copy of the descriptor; the listener keeps its own
  // and removes the socket file when it goes.
  auto copy = platform::duplicate_fd(listener.value().native_handle());
  if (!copy.ok()) return make_err(std::move(copy).error());
  std::unique_ptr<McpEndpoint> endpoint(
      new McpEndpoint(io, std::move(listener).value(), std::move(services), timeouts));
  boost::system::error_code ec;
  endpoint->acceptor_.assign(asio::local::stream_protocol(), copy.value().release(), ec);
  if (ec) return make_err(platform::os_error_with_message(ec.value(), "couldn't watch the endpoint: " + ec.message()));
  return endpoint;
}

Result<std::unique_ptr<McpEndpoint>, platform::PlatformError> McpEndpoint::listen_for_store(
    asio::io_context& io, const std::filesystem::path& canonical_store, std::shared_ptr<const DaemonServices> services,
    ConnectionTimeouts timeouts) {
  auto path = platform::store_endpoint_path(canonical_store);
  if (!path.ok()) return make_err(std::move(path).error());
  return listen(io, path.value(), std::move(services), timeouts);
}

void McpEndpoint::stop() {
  // Posted so that the close runs on the acceptor's executor and not on the calling thread. The
  // handler holds a bare this, so the endpoint must still exist when it runs.
  asio::post(acceptor_.get_executor(), [this] {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
  });
}

asio::awaitable<void> McpEndpoint::accept_loop() {
  const bool diag = services_->diagnostics;
  while (acceptor_.is_open()) {
    // The new strand becomes the accepted socket's executor. as_tuple delivers an error as a value
    // instead of an exception, so one failed accept does not end the loop.
    std::tuple<boost::system::error_code, LocalSocket> accepted =
        co_await acceptor_.async_accept(asio::any_io_executor(asio::make_strand(io_)),
                                        asio::as_tuple(asio::use_awaitable));
    const boost::system::error_code ec = std::get<0>(accepted);
    // The second test covers an accept that completed just as the acceptor was closed: that socket
    // is dropped, not served.
    if (ec == asio::error::operation_aborted || !acceptor_.is_open()) co_return;
    if (ec) {
      daemon_diag_line(diag, "accept/peer-check failed, continuing: " + ec.message());
      continue;
    }
    LocalSocket socket = std::move(std::get<1>(accepted));
    auto peer = platform::require_same_user_peer(socket.native_handle());
    if (!peer.ok()) {
      ++refused_peers_;
      boost::system::error_code ignored;
      socket.close(ignored);
      if (peer.error().code == EPERM) {
        daemon_diag_line(diag, "accept/peer-check failed, continuing: rejected a connection: peer SID did not match "
                               "this daemon's own");
      } else {
        daemon_diag_line(diag, "accept/peer-check failed, continuing: rejected a connection: peer-SID check failed: " +
                                   peer.error().message);
      }
      continue;
    }
    AcceptedPeer accepted_peer;
    // A pid of zero or below is no usable process id, so the field then keeps its default.
    if (peer.value().pid > 0) accepted_peer.pid = static_cast<uint32_t>(peer.value().pid);
    accepted_peer.exe = peer.value().exe_path;
    // Fetched before the socket is moved, because C++ does not fix the order in which a call's
    // arguments are evaluated.
    auto strand = socket.get_executor();
    asio::co_spawn(strand, serve_connection(std::move(socket), std::move(accepted_peer), services_, timeouts_),
                   asio::detached);
  }
}

}  // namespace tq::mcp
