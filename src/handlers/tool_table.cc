/*
 * Dispatches a tool call through a constexpr array of function pointers indexed by the tool's id.
 * Each entry is an instance of one template, which decodes the arguments, reaches the handler slot
 * through a member pointer, runs it and encodes its record. Both tool errors and result records
 * pass through the path withholding on their way out.
 */
#include "handlers/tool_table.h"

#include <array>

#include "catalogue/call_result.h"
#include "catalogue/record_decode.h"
#include "handlers/withhold_paths.h"

namespace tq::handlers {
namespace {

using Route = mcp::ToolOutcome (*)(const HandlerTable&, const std::optional<mcp::Json>&, CallContext&);

// What every route does whatever its records, apart from route_to so that
// it is compiled once rather than once per tool.
mcp::ToolOutcome refuse_arguments(std::string error) { return make_err(mcp::invalid_params_error(std::move(error))); }

mcp::ToolOutcome not_in_this_build() {
  return make_err(mcp::rpc_error(mcp::kInternalError, "this tool is not available in this build of TavelQuorn"));
}

mcp::ToolOutcome refuse(mcp::RpcError error, CallContext& call) {
  withhold_local_paths(error, call);
  return make_err(std::move(error));
}

mcp::ToolOutcome answer(mcp::Json record, CallContext& call) {
  // The withholding finds texts by field name, so it has to run before the record is moved into
  // its encoded form.
  withhold_local_paths(record, call);
  tq::Result<mcp::Json, std::string> encoded = catalogue::to_call_tool_result(std::move(record));
  if (!encoded.ok()) return make_err(mcp::rpc_error(mcp::kInternalError, std::move(encoded).error()));
  return std::move(encoded).value();
}

template <class P, class R, ToolHandler<P, R> HandlerTable::*kSlot>
mcp::ToolOutcome route_to(const HandlerTable& handlers, const std::optional<mcp::Json>& arguments, CallContext& call) {
  // Decoding comes before the slot check, so bad arguments for an empty slot answer as invalid
  // parameters, not as an unavailable tool.
  tq::Result<P, std::string> params = catalogue::from_arguments<P>(arguments);
  if (!params.ok()) return refuse_arguments(std::move(params).error());
  const ToolHandler<P, R>& handler = handlers.*kSlot;
  if (!handler) return not_in_this_build();
  mcp::RpcResult<R> answered = handler(std::move(params).value(), call);
  if (!answered.ok()) return refuse(std::move(answered).error(), call);
  return answer(catalogue::to_json(answered.value()), call);
}

// The routes in registration order.
constexpr std::array<Route, catalogue::kToolCount> kRoutes = {
#define TQ_ROUTE(name, P, R) &route_to<catalogue::P, catalogue::R, &HandlerTable::name>,
    TQ_TOOL_LIST(TQ_ROUTE)
#undef TQ_ROUTE
};

}  // namespace

mcp::ToolOutcome route(const HandlerTable& handlers, catalogue::ToolId tool, const std::optional<mcp::Json>& arguments,
                       CallContext& call) {
  // The id is an unchecked index: it must be below kToolCount and numbered in the order of
  // TQ_TOOL_LIST.
  return kRoutes[static_cast<size_t>(tool)](handlers, arguments, call);
}

}  // namespace tq::handlers
