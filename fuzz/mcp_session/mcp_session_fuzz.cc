// A whole MCP connection as the daemon serves it: the client's bytes (a
// preamble line or none, then JSON-RPC message lines) go through the
// preamble reader and the role rules, then one MCP session with the real
// dispatch, the call wrapper and the tool catalogue (argument decoding
// through the field tables; `ping` has a handler, the other tools answer
// from their empty slots), on a store stand-in with one partition.
//
// Input: a byte choosing the line limit (64, 4096 or 8 MiB), a byte seeding
// the piece sizes of the client's writes, then what the client sends.
//
// What must hold: every line the daemon writes is one JSON-RPC 2.0 response
// object with a result or an error, its id is one the client sent (or
// null; a request refused for a repeated key counts as sent with its id),
// and no line the client sent gets two answers.
#include <array>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/thread_pool.hpp>

#include "fuzz/common/byte_reader.h"
#include "fuzz/common/fuzz_check.h"
#include "fuzz/common/socket_pair.h"
#include "handlers/router.h"
#include "mcp/admission.h"
#include "mcp/json_text.h"
#include "mcp/line_reader.h"
#include "mcp/repeated_key.h"
#include "mcp/session.h"
#include "tests/mcp/fakes.h"

namespace {

namespace asio = boost::asio;
using namespace tq::mcp;

const std::shared_ptr<DaemonServices>& services() {
  static const std::shared_ptr<DaemonServices> s = [] {
    auto d = std::make_shared<DaemonServices>();
    tq::handlers::HandlerTable handlers;
    handlers.ping = [](tq::catalogue::PingParams, tq::handlers::CallContext&) -> RpcResult<tq::catalogue::PingResult> {
      return tq::catalogue::PingResult{};
    };
    d->tool_router = std::make_shared<tq::handlers::Router>(std::move(handlers), tq::handlers::HandlerServices{});
    d->store = std::make_shared<tq::mcp::testing::FakeStore>();
    d->connection_registry = std::make_shared<ConnectionRegistry>();
    d->blocking_pool = std::make_shared<asio::thread_pool>(1);
    d->relay_secret = "fuzz-relay-secret";
    return d;
  }();
  return s;
}

asio::awaitable<void> serve(tq::fuzz::LocalSocket socket, size_t limit) {
  auto first = co_await read_preamble_line(socket, limit);
  if (!first.ok()) co_return;
  if (!relay_secret_matches(first->preamble, services()->relay_secret)) co_return;
  auto server = make_connection_server(*services(), first->preamble, std::nullopt, std::nullopt);
  if (first->preamble.remote() && !peer_is_relay_client(*server)) co_return;
  SessionOptions options;
  options.line_limit = limit;
  options.initialize_within = std::chrono::seconds(30);
  options.input_ended = first->ended;
  co_await run_mcp_session(std::move(socket), std::move(first).value().leftover, server, options);
}

// How many lines of the input carry each id (as compact JSON text): a line
// that reads strictly, and one refused for a repeated key whose request is
// still answered by its own id.
std::map<std::string, int> ids_sent(std::string_view sent) {
  std::map<std::string, int> ids;
  size_t start = 0;
  while (start < sent.size()) {
    size_t end = sent.find('\n', start);
    if (end == std::string_view::npos) end = sent.size();
    const std::string_view line = sent.substr(start, end - start);
    auto parsed = parse_json_text(line);
    if (parsed.ok() && parsed->is_object() && parsed->contains("id")) ++ids[to_json_text((*parsed)["id"])];
    if (!parsed.ok()) {
      if (std::optional<RepeatedKeyRefusal> refused = refuse_repeated_key(line)) ++ids[to_json_text(refused->id)];
    }
    start = end + 1;
  }
  return ids;
}

void check_answers(std::string_view sent, std::string_view answers) {
  std::map<std::string, int> ids = ids_sent(sent);
  size_t start = 0;
  while (start < answers.size()) {
    const size_t end = answers.find('\n', start);
    TQ_FUZZ_CHECK(end != std::string_view::npos, "an answer line has no line feed");
    auto parsed = parse_json_text(answers.substr(start, end - start));
    TQ_FUZZ_CHECK(parsed.ok() && parsed->is_object(), "an answer is not a JSON object");
    const Json& answer = *parsed;
    TQ_FUZZ_CHECK(answer.value("jsonrpc", "") == "2.0", "an answer is not JSON-RPC 2.0");
    TQ_FUZZ_CHECK(answer.contains("result") != answer.contains("error"), "an answer has no single outcome");
    TQ_FUZZ_CHECK(answer.contains("id"), "an answer has no id");
    if (!answer["id"].is_null()) {
      const std::string id = to_json_text(answer["id"]);
      TQ_FUZZ_CHECK(ids[id] > 0, "an answer names an id no line carried, or more answers than lines");
      --ids[id];
    }
    start = end + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tq::fuzz::ByteReader in(data, size);
  constexpr std::array<size_t, 3> kLimits = {64, 4096, kMessageLineLimit};
  const size_t limit = kLimits[in.byte() % kLimits.size()];
  const uint8_t seed = in.byte();
  const std::string sent(in.rest());

  asio::io_context io;
  tq::fuzz::LocalSocket client(io), server(io);
  asio::local::connect_pair(client, server);
  std::string answers;
  asio::co_spawn(io, serve(std::move(server), limit), asio::detached);
  asio::co_spawn(io, tq::fuzz::send_in_pieces(client, sent, seed), asio::detached);
  asio::co_spawn(io, tq::fuzz::receive_all(client, &answers), asio::detached);
  io.run();
  check_answers(sent, answers);
  return 0;
}
