/*
 * Sends a tool call by name to its route, which decodes the arguments, runs the handler and
 * encodes its result. Each path hands the completion one outcome, provided the handler finishes
 * once.
 */
#include "tools/tool_routing.h"

#include "tools/record_decode.h"

#include <array>

namespace tq::tools {
namespace {

using Route = void (*)(const ToolHandlers&, std::optional<Json>, ToolCompletion);

// Taking the slot as a template argument gives every tool a function of the same plain signature,
// so all fit in one array.
template <class P, class R, ToolHandler<P, R> ToolHandlers::*kSlot>
void route(const ToolHandlers& handlers, std::optional<Json> arguments, ToolCompletion done) {
  auto params = from_arguments<P>(arguments);
  arguments.reset();
  if (!params.ok()) {
    done(make_err(std::move(params).error()));
    return;
  }
  const auto& handler = handlers.*kSlot;
  if (!handler) {
    done(make_err(ToolCallError{kInternalErrorCode, "this tool is not available in this build of TavelQuorn",
                                std::nullopt}));
    return;
  }
  // The callback owns the completion and refers to nothing on this stack, so a handler may keep it
  // after the call returns.
  handler(std::move(params).value(), [done = std::move(done)](tq::Result<R, ToolCallError> outcome) {
    if (!outcome.ok()) {
      done(make_err(std::move(outcome).error()));
      return;
    }
    done(encode_result(outcome.value()));
  });
}

// The routes in registration order, shared by every table.
constexpr std::array<Route, kToolCount> kRoutes = {
#define TQ_ROUTE(name, P, R) &route<P, R, &ToolHandlers::name>,
    TQ_TOOL_LIST(TQ_ROUTE)
#undef TQ_ROUTE
};

}  // namespace

ToolTable::ToolTable(ToolHandlers handlers) : handlers_(std::move(handlers)) {}

void ToolTable::call(std::string_view name, std::optional<Json> arguments, ToolCompletion done) const {
  const CatalogueEntry* entry = find_tool(name);
  if (!entry) {
    done(make_err(ToolCallError{kInvalidParamsCode, "tool not found", std::nullopt}));
    return;
  }
  // The id is the index, so catalogue ids must follow the tool list's order from 0.
  kRoutes[static_cast<size_t>(entry->id)](handlers_, std::move(arguments), std::move(done));
}

}  // namespace tq::tools
