// The first bytes of an MCP connection: the preamble line reader (in reads
// of at most 4096 bytes, with the client's bytes arriving in pieces of any
// size), the recognition and decoding of the preamble, and the bounded
// line reader that then serves the MCP stream.
//
// Input: a byte choosing the line limit (64, 4096 or 8 MiB), a byte seeding
// the piece sizes, then what the client sends.
//
// What must hold: no byte is lost or reordered (the preamble line, if one
// was taken, then every line served, add up to what was sent); a line is
// refused only when it is longer than the limit; a line starting with the
// remote prefix is always a remote claim; a local preamble the client
// writes reads back as it was written.
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "base/text.h"
#include "fuzz/common/byte_reader.h"
#include "fuzz/common/fuzz_check.h"
#include "fuzz/common/socket_pair.h"
#include "mcp/line_reader.h"
#include "mcp/preamble.h"

namespace {

namespace asio = boost::asio;
using tq::mcp::MessageReader;

struct Served {
  bool read = false;
  tq::mcp::Preamble preamble;
  std::string leftover;
  std::string stream;  // the lines served, each with its line feed
  bool too_long = false;
};

asio::awaitable<void> serve(tq::fuzz::LocalSocket& socket, size_t limit, Served* out) {
  auto first = co_await tq::mcp::read_preamble_line(socket, limit);
  if (!first.ok()) {
    socket.close();
    co_return;
  }
  out->read = true;
  out->preamble = first->preamble;
  out->leftover = first->leftover;
  MessageReader reader(socket, limit, std::move(first).value().leftover, first->ended);
  for (;;) {
    MessageReader::Read line = co_await reader.next_line();
    if (line.status == MessageReader::Status::kLine) {
      TQ_FUZZ_CHECK(line.line.size() <= limit, "a line longer than the limit was served");
      out->stream += line.line;
      out->stream += '\n';
      continue;
    }
    out->too_long = line.status == MessageReader::Status::kTooLong;
    // As the session does: a refused stream is closed, so the client's
    // writes end too.
    socket.close();
    co_return;
  }
}

// The first line of the bytes (without its line feed and one carriage return).
std::optional<std::string_view> first_line(std::string_view sent) {
  const size_t newline = sent.find('\n');
  if (newline == std::string_view::npos) return std::nullopt;
  std::string_view line = sent.substr(0, newline);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// Whether what was served adds up to `stream`: the leftover is its start,
// the lines served are its start (a last line without a line feed is
// served with one), and a refusal stops at a line longer than the limit.
bool served_exactly(std::string_view stream, size_t limit, const Served& served) {
  if (stream.substr(0, served.leftover.size()) != served.leftover) return false;
  std::string_view served_text = served.stream;
  if (!served_text.empty() && stream.size() + 1 == served_text.size() && served_text.back() == '\n') {
    served_text.remove_suffix(1);
  }
  if (stream.substr(0, served_text.size()) != served_text) return false;
  const std::string_view rest = stream.substr(served_text.size());
  if (!served.too_long) return rest.empty();
  const size_t next = rest.find('\n');
  return (next == std::string_view::npos ? rest.size() : next) > limit;
}

void check_stream(std::string_view sent, size_t limit, const Served& served) {
  const auto line = first_line(sent);
  const bool preamble = line && tq::mcp::recognize_first_line(*line).preamble.has_value();
  const tq::mcp::Preamble& p = served.preamble;
  const bool settings = p.remote() || p.partition || p.client_token || p.host_exe || p.relay_secret;
  TQ_FUZZ_CHECK(preamble || !settings, "a connection got settings from no preamble line");
  const bool as_sent = !settings && served_exactly(sent, limit, served);
  const bool after_line = preamble && served_exactly(sent.substr(sent.find('\n') + 1), limit, served);
  TQ_FUZZ_CHECK(as_sent || after_line, "bytes were lost, added or reordered between the client and the MCP stream");
}

void check_decoding(std::string_view sent) {
  const auto line = first_line(sent);
  if (!line) return;
  const tq::mcp::FirstLine first = tq::mcp::recognize_first_line(*line);
  if (line->starts_with(tq::mcp::kRemotePreamblePrefix)) {
    TQ_FUZZ_CHECK(first.consumed && first.preamble && first.preamble->remote(),
                  "a remote-prefixed line was not a remote claim");
  } else if (first.preamble) {
    TQ_FUZZ_CHECK(line->starts_with(tq::mcp::kLocalPreamblePrefix) && !first.preamble->remote(),
                  "a line without the local prefix was taken as a local preamble");
    const auto& p = *first.preamble;
    const bool printable = [&] {
      for (const auto& field : {p.partition, p.client_token, p.host_exe})
        if (field && !tq::base::is_valid_utf8(*field)) return false;
      return true;
    }();
    if (printable) {
      auto again = tq::mcp::read_preamble(tq::mcp::local_preamble_line(p.partition, p.client_token, p.host_exe));
      TQ_FUZZ_CHECK(again && !again->remote() && again->partition == p.partition &&
                        again->client_token == p.client_token && again->host_exe == p.host_exe,
                    "a local preamble changed through the client's writer");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tq::fuzz::ByteReader in(data, size);
  constexpr std::array<size_t, 3> kLimits = {64, 4096, 8 * 1024 * 1024};
  const size_t limit = kLimits[in.byte() % kLimits.size()];
  const uint8_t seed = in.byte();
  const std::string sent(in.rest());

  check_decoding(sent);

  asio::io_context io;
  tq::fuzz::LocalSocket client(io), server(io);
  asio::local::connect_pair(client, server);
  Served served;
  asio::co_spawn(io, serve(server, limit, &served), asio::detached);
  asio::co_spawn(io, tq::fuzz::send_in_pieces(client, sent, seed), asio::detached);
  io.run();
  TQ_FUZZ_CHECK(served.read, "reading the preamble line failed on a healthy connection");
  check_stream(sent, limit, served);
  return 0;
}
