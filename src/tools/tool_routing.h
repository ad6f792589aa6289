// The tool table of one connection: each of the 29 tool names bound to a
// route that decodes the call's arguments into the tool's parameter record,
// hands the record to the tool's handler, and turns the handler's result
// record into the tool result. Handlers are callbacks, so the table is free
// of any runtime: a handler may finish at once or later on any thread.
#pragma once

#include "base/result.h"
#include "tools/call_result.h"
#include "tools/catalogue.h"
#include "tools/tool_records.h"

#include <functional>

namespace tq::tools {

// How a handler finishes: with its result record or a tool error. It must
// be called exactly once.
template <class R>
using HandlerDone = std::function<void(tq::Result<R, ToolCallError>)>;

// A tool handler gets the decoded parameter record by value and nothing
// else of the call; what it needs of the connection it has captured.
template <class P, class R>
using ToolHandler = std::function<void(P, HandlerDone<R>)>;

// One slot per tool, named after it. An empty slot answers -32603.
struct ToolHandlers {
#define TQ_HANDLER_SLOT(name, P, R) ToolHandler<P, R> name;
  TQ_TOOL_LIST(TQ_HANDLER_SLOT)
#undef TQ_HANDLER_SLOT
};

// How a routed call finishes: the tool result or the error to answer with.
using ToolCompletion = std::function<void(ToolOutcome)>;

class ToolTable {
 public:
  explicit ToolTable(ToolHandlers handlers);

  // Exact, case-sensitive lookup of a catalogue entry; null when unknown.
  const CatalogueEntry* find(std::string_view name) const { return find_tool(name); }

  // Runs one tools/call. Absent arguments decode as an empty object. A
  // decoding failure finishes at once with -32602 "failed to deserialize
  // parameters: ..." and the handler does not run; a handler's error passes
  // unchanged; a result record becomes the tool result. A name the table
  // lacks finishes with -32602 "tool not found". `done` is called exactly
  // once, possibly before call() returns.
  void call(std::string_view name, std::optional<Json> arguments, ToolCompletion done) const;

 private:
  ToolHandlers handlers_;
};

}  // namespace tq::tools
