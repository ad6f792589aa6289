// The byte stream the relay's websocket runs over: the TCP connection, with
// TLS over it for "wss" (the system's certificate store, peer and host name
// verified), connected and its TLS handshake done. Plain and TLS hide behind
// one type so that the websocket code is compiled once, not once per
// stream; its reads, writes and closing handshake reach the held stream
// through type-erased handlers. Touches the network only.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/system/error_code.hpp>

#include "base/result.h"
#include "relay/relay_address.h"

namespace tq::relay {

// A few buffers of a buffer sequence, copied so that one non-template call
// takes any sequence. Empty buffers are left out; past `kMost` the rest
// wait for the next call, as a partial read or write allows.
template <typename Buffer>
class BufferRun {
 public:
  static constexpr std::size_t kMost = 16;

  template <typename Buffers>
  explicit BufferRun(const Buffers& buffers) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers) && count_ < kMost; ++it) {
      Buffer buffer(*it);
      if (buffer.size() != 0) items_[count_++] = buffer;
    }
  }

  const Buffer* begin() const { return items_.data(); }
  const Buffer* end() const { return items_.data() + count_; }

 private:
  std::array<Buffer, kMost> items_{};
  std::size_t count_ = 0;
};

using ReadBuffers = BufferRun<boost::asio::mutable_buffer>;
using WriteBuffers = BufferRun<boost::asio::const_buffer>;
// A completion handler behind one type, bound to the executor it had. The
// binding stands in for the erased handler's own executor type, which this
// Asio cannot post to.
template <typename Signature>
using ErasedHandler =
    boost::asio::executor_binder<boost::asio::any_completion_handler<Signature>, boost::asio::any_io_executor>;
using TransferSignature = void(boost::system::error_code, std::size_t);
using TeardownSignature = void(boost::system::error_code);
using TransferHandler = ErasedHandler<TransferSignature>;
using TeardownHandler = ErasedHandler<TeardownSignature>;

class RelayTransport {
 public:
  using executor_type = boost::asio::any_io_executor;

  // The connected stream: plain TCP or TLS over it.
  class Stream {
   public:
    virtual ~Stream() = default;
    virtual executor_type executor() = 0;
    virtual void read_some(const ReadBuffers& buffers, TransferHandler handler) = 0;
    virtual void write_some(const WriteBuffers& buffers, TransferHandler handler) = 0;
    // The websocket's closing handshake below it: the TLS shutdown, then the
    // TCP one.
    virtual void teardown(boost::beast::role_type role, TeardownHandler handler) = 0;
    // Closes the socket at once; pending operations end with an error.
    virtual void close() = 0;
    // Shuts both directions of the TCP connection down, then closes it.
    virtual void drop() = 0;
  };

  explicit RelayTransport(std::unique_ptr<Stream> stream) : stream_(std::move(stream)) {}

  executor_type get_executor() { return stream_->executor(); }

  template <typename MutableBuffers, typename Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, TransferSignature>(
        [this](auto handler, const ReadBuffers& run) { stream_->read_some(run, erase<TransferSignature>(std::move(handler))); },
        token, ReadBuffers(buffers));
  }

  template <typename ConstBuffers, typename Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, TransferSignature>(
        [this](auto handler, const WriteBuffers& run) { stream_->write_some(run, erase<TransferSignature>(std::move(handler))); },
        token, WriteBuffers(buffers));
  }

  void drop() { stream_->drop(); }

  // Found by the websocket stream through argument-dependent lookup.
  template <typename Handler>
  friend void async_teardown(boost::beast::role_type role, RelayTransport& transport, Handler&& handler) {
    transport.stream_->teardown(role, transport.erase<TeardownSignature>(std::forward<Handler>(handler)));
  }
  friend void beast_close_socket(RelayTransport& transport) { transport.stream_->close(); }

 private:
  template <typename Signature, typename Handler>
  ErasedHandler<Signature> erase(Handler&& handler) {
    boost::asio::any_io_executor executor = boost::asio::get_associated_executor(handler, get_executor());
    return ErasedHandler<Signature>(boost::asio::executor_arg, executor, boost::asio::any_completion_handler<Signature>(std::forward<Handler>(handler)));
  }

  std::unique_ptr<Stream> stream_;
};

// Resolves and connects; a "ws" address must reach a loopback address, a
// "wss" one is wrapped in TLS with the server name sent and verified. The
// failure is the text of the step that failed.
boost::asio::awaitable<Result<RelayTransport, std::string>> connect_relay_transport(const RelayAddress& address);

}  // namespace tq::relay
