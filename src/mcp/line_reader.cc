/*
 * Splits a local socket's byte stream into lines in two stages. read_preamble_line runs first and
 * returns as leftover whatever it read but did not consume; MessageReader takes that leftover as
 * its starting buffer and goes to the socket only when the buffer holds no complete line. Both
 * search just the bytes not searched before, and both treat end of stream as an ordinary outcome,
 * not an error.
 */
#include "mcp/line_reader.h"

#include <cstring>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tq::mcp {
namespace {

constexpr size_t kReadChunk = 64 * 1024;
// A read yields its error code and byte count together instead of throwing, so end of stream can
// be told from a real failure.
constexpr auto kTupleAwaitable = boost::asio::as_tuple(boost::asio::use_awaitable);

}  // namespace

// The limit is tested between reads, so acc can pass it by up to one window: with a limit of
// 10000, full reads of 4096 bytes stop at 12288.
boost::asio::awaitable<Result<PreambleLine, boost::system::error_code>> read_preamble_line(LocalSocket& socket,
                                                                                        size_t limit) {
  std::string acc;
  size_t newline = std::string::npos;
  bool ended = false;
  while (acc.size() <= limit) {
    const size_t old = acc.size();
    acc.resize(old + kPreambleReadWindow);
    std::tuple<boost::system::error_code, size_t> read =
        co_await socket.async_read_some(boost::asio::buffer(acc.data() + old, kPreambleReadWindow), kTupleAwaitable);
    const size_t n = std::get<1>(read);
    // Trim to what arrived before looking at the error, or zero filler would end up in leftover.
    acc.resize(old + n);
    const boost::system::error_code ec = std::get<0>(read);
    if (ec == boost::asio::error::eof) {
      ended = true;
      break;
    }
    if (ec) co_return make_err(ec);
    const void* found = std::memchr(acc.data() + old, '\n', n);
    if (found != nullptr) {
      newline = static_cast<const char*>(found) - acc.data();
      break;
    }
  }
  PreambleLine out;
  out.ended = ended;
  if (newline == std::string::npos) {
    out.leftover = std::move(acc);
    co_return out;
  }
  std::string_view line(acc.data(), newline);
  // Only the view loses the carriage return; a line that stays in the stream keeps it in leftover.
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  FirstLine first = recognize_first_line(line);
  if (first.consumed && first.preamble) {
    out.preamble = std::move(*first.preamble);
    out.leftover = acc.substr(newline + 1);
  } else {
    out.leftover = std::move(acc);
  }
  co_return out;
}

std::string MessageReader::too_long_text(size_t limit) {
  return "a single message exceeded the " + std::to_string(limit) + "-byte line limit; closing the connection";
}

boost::asio::awaitable<MessageReader::Read> MessageReader::next_line() {
  for (;;) {
    // Resuming at scanned_ keeps a long line that arrives in many reads from being searched again
    // from its start each time.
    const size_t from = std::max(start_, scanned_);
    const void* found = from < buffer_.size() ? std::memchr(buffer_.data() + from, '\n', buffer_.size() - from) : nullptr;
    if (found != nullptr) {
      const size_t pos = static_cast<const char*>(found) - buffer_.data();
      Read r;
      // A line of exactly limit_ bytes passes. On refusal start_ stays put, so calling again gives
      // kTooLong again.
      if (pos - start_ > limit_) {
        r.status = Status::kTooLong;
        co_return r;
      }
      r.status = Status::kLine;
      r.line.assign(buffer_, start_, pos - start_);
      start_ = pos + 1;
      scanned_ = start_;
      co_return r;
    }
    scanned_ = buffer_.size();
    // Tested before each read, so the unfinished line held here grows past the limit by at most
    // one kReadChunk.
    if (buffer_.size() - start_ > limit_) {
      co_return Read{Status::kTooLong, {}, {}};
    }
    if (ended_) {
      // The unterminated last line is handed out once; the next call finds nothing left and
      // returns the default kEnd.
      Read r;
      if (start_ < buffer_.size()) {
        r.status = Status::kLine;
        r.line.assign(buffer_, start_, std::string::npos);
        start_ = scanned_ = buffer_.size();
      }
      co_return r;
    }
    // Drop consumed lines before reading more.
    if (start_ > 0) {
      buffer_.erase(0, start_);
      // Both offsets index buffer_, so they must shift together with the erase.
      scanned_ -= start_;
      start_ = 0;
    }
    const size_t old = buffer_.size();
    buffer_.resize(old + kReadChunk);
    std::tuple<boost::system::error_code, size_t> read =
        co_await socket_.async_read_some(boost::asio::buffer(buffer_.data() + old, kReadChunk), kTupleAwaitable);
    buffer_.resize(old + std::get<1>(read));
    const boost::system::error_code ec = std::get<0>(read);
    if (ec == boost::asio::error::eof) {
      // Loop once more instead of returning, so bytes still buffered go out through the ended_
      // branch.
      ended_ = true;
    } else if (ec) {
      Read r;
      r.status = Status::kError;
      r.error = ec;
      co_return r;
    }
  }
}

}  // namespace tq::mcp
