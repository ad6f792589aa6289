// Tool argument decoding through the catalogue: the input is an arguments
// value as a client writes it in tools/call, read with the server's strict
// JSON reader, then decoded as the parameter record of each of the 29
// tools, and routed through the handler table for one tool (chosen by the
// input's first byte) the way a call is.
//
// What must hold: a record that decodes encodes to arguments that decode to
// the same record (compared by their encodings); a refused call answers
// -32602 with the decoding prefix, an accepted one reaches the handler slot.
#include <chrono>
#include <string>
#include <string_view>

#include "catalogue/record_decode.h"
#include "catalogue/record_json.h"
#include "fuzz/common/fuzz_check.h"
#include "handlers/tool_table.h"
#include "mcp/json_text.h"
#include "mcp/server.h"

namespace {

using namespace tq::catalogue;
using tq::mcp::Json;

template <class P>
void decode_round_trip(const Json& arguments) {
  auto params = from_arguments<P>(arguments);
  if (!params.ok()) {
    TQ_FUZZ_CHECK(params.error().starts_with(kDeserializePrefix), "a decoding failure lacks its prefix");
    return;
  }
  const Json encoded = to_json(*params);
  auto again = from_arguments<P>(encoded);
  TQ_FUZZ_CHECK(again.ok(), "a decoded record's own encoding does not decode");
  TQ_FUZZ_CHECK(to_json(*again) == encoded, "a record changed through its encoding");
}

// Every slot empty: a call either fails to decode or reaches its slot,
// which answers -32603, and the context is never touched.
void route_one(uint8_t choice, const Json& arguments) {
  static tq::mcp::TavelQuornServer server(nullptr, nullptr, false, std::chrono::steady_clock::now());
  static tq::mcp::CallInfo info;
  static const tq::handlers::HandlerServices services;
  static const tq::handlers::HandlerTable table;
  tq::handlers::CallContext call(server, info, services);
  const auto tool = static_cast<ToolId>(choice % kToolCount);
  const tq::mcp::ToolOutcome outcome = tq::handlers::route(table, tool, arguments, call);
  TQ_FUZZ_CHECK(!outcome.ok(), "a call without a handler answered a result");
  const tq::mcp::RpcError& error = outcome.error();
  const bool refused = error.code == tq::mcp::kInvalidParams && error.message.starts_with(kDeserializePrefix);
  const bool reached = error.code == tq::mcp::kInternalError;
  TQ_FUZZ_CHECK(refused || reached, "a call ended in neither a decoding refusal nor its handler slot");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto parsed = tq::mcp::parse_json_text(text);
  if (!parsed.ok()) return 0;
  const Json& arguments = parsed.value();
#define TQ_DECODE(name, P, R) decode_round_trip<P>(arguments);
  TQ_TOOL_LIST(TQ_DECODE)
#undef TQ_DECODE
  route_one(data[0], arguments);
  return 0;
}
