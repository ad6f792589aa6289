// Reading a connection's bytes as lines: the optional preamble line first
// (without losing a byte that came after it), then MCP messages, one per
// line, none longer than the line limit, so a client cannot make the daemon
// buffer an unbounded message.
#pragma once

#include <cstddef>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/system/error_code.hpp>

#include "base/result.h"
#include "mcp/preamble.h"

namespace tq::mcp {

using LocalSocket = boost::asio::local::stream_protocol::socket;

inline constexpr size_t kPreambleReadWindow = 4096;

struct PreambleLine {
  // The connection's preamble; a connection without one is local with no
  // client settings.
  Preamble preamble;
  // Bytes read after the preamble line (or everything read, when the first
  // line was not a preamble): the start of the MCP stream.
  std::string leftover;
  // The client closed its side while the first line was read: the leftover
  // is all the stream holds. (A socket that has reported its end once is not
  // reported ended again, so the message reader must be told.)
  bool ended = false;
};

// Reads up to the first line feed in reads of at most 4096 bytes. End of
// stream before a line feed, or more than `limit` bytes without one, gives
// no preamble. Read errors are returned.
boost::asio::awaitable<Result<PreambleLine, boost::system::error_code>> read_preamble_line(LocalSocket& socket,
                                                                                        size_t limit);

// Lines of the MCP stream: served from the leftover first, then the socket.
class MessageReader {
 public:
  enum class Status { kLine, kEnd, kTooLong, kError };
  struct Read {
    Status status = Status::kEnd;
    // The line without its line feed.
    std::string line;
    boost::system::error_code error;
  };

  // `ended`: the stream already ended after the leftover (PreambleLine::ended).
  MessageReader(LocalSocket& socket, size_t limit, std::string leftover, bool ended = false)
      : socket_(socket), limit_(limit), buffer_(std::move(leftover)), ended_(ended) {}

  // The next line; a line longer than the limit (line feed not counted) is
  // refused as soon as it passes the limit. A last line without a line feed
  // is delivered at end of stream.
  boost::asio::awaitable<Read> next_line();

  // "a single message exceeded the 8388608-byte line limit; closing the connection"
  static std::string too_long_text(size_t limit);

 private:
  LocalSocket& socket_;
  size_t limit_;
  std::string buffer_;
  size_t start_ = 0;    // first byte of the current line
  size_t scanned_ = 0;  // bytes already searched for a line feed
  bool ended_ = false;
};

}  // namespace tq::mcp
