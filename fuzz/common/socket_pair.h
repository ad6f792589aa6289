// A connection for the MCP readers, fed from fuzz input: a connected pair
// of local stream sockets on one io_context, and a writer coroutine that
// sends the client's bytes in pieces of varying size (each piece gets its
// own read on the other side) and then closes the sending direction.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace tq::fuzz {

namespace asio = boost::asio;
using LocalSocket = asio::local::stream_protocol::socket;

// Piece sizes from a seed: 1 to 4096 bytes, so lines and preambles are
// split at every kind of place.
inline asio::awaitable<void> send_in_pieces(LocalSocket& socket, std::string bytes, uint8_t seed) {
  constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
  uint32_t state = seed * 2654435761u + 1;
  size_t done = 0;
  while (done < bytes.size()) {
    state = state * 1103515245u + 12345u;
    const size_t piece = std::min<size_t>(bytes.size() - done, 1 + (state >> 8) % (seed % 2 ? 17 : 4096));
    auto [error, n] = co_await asio::async_write(socket, asio::buffer(bytes.data() + done, piece), kTuple);
    if (error) break;
    done += n;
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  }
  boost::system::error_code ignored;
  socket.shutdown(LocalSocket::shutdown_send, ignored);
}

// Everything the other side sends until it closes.
inline asio::awaitable<void> receive_all(LocalSocket& socket, std::string* out) {
  constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
  char buffer[65536];
  for (;;) {
    auto [error, n] = co_await socket.async_read_some(asio::buffer(buffer), kTuple);
    out->append(buffer, n);
    if (error) co_return;
  }
}

}  // namespace tq::fuzz
