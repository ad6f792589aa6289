// The binding of each of the 29 catalogue tools to its handler: one slot
// per tool holding a plain function (parameter record, CallContext&) ->
// result record or tool error. A route decodes the call's arguments into
// the tool's parameter record, runs the slot's handler with it, and turns
// the result record into the tool result; the records, their decoders and
// encoders are the catalogue's. Routes keep no state and run on the
// caller's thread.
#pragma once

#include <functional>
#include <optional>

#include "catalogue/tool_records.h"
#include "handlers/call_context.h"
#include "mcp/rpc.h"
#include "mcp/tool_error.h"

namespace tq::handlers {

template <class P, class R>
using ToolHandler = std::function<mcp::RpcResult<R>(P params, CallContext& call)>;

// One slot per tool, named after it. An empty slot answers -32603.
struct HandlerTable {
#define TQ_HANDLER_SLOT(name, P, R) ToolHandler<catalogue::P, catalogue::R> name;
  TQ_TOOL_LIST(TQ_HANDLER_SLOT)
#undef TQ_HANDLER_SLOT
};

// Runs one call of `tool`. Absent or null arguments decode as an empty
// object. A decoding failure answers -32602 "failed to deserialize
// parameters: ..." and the handler does not run; a handler's tool error
// passes unchanged; a result record becomes the tool result, or -32603 when
// it cannot be written as JSON. A remote caller's answer has this
// computer's local paths withheld from its texts (withhold_paths.h).
mcp::ToolOutcome route(const HandlerTable& handlers, catalogue::ToolId tool, const std::optional<mcp::Json>& arguments,
                       CallContext& call);

}  // namespace tq::handlers
