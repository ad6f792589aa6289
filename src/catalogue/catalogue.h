// The catalogue of the 29 MCP tools: name, title, description, input and
// output schema and the four behaviour hints of each, in registration
// order. Built once per process and read-only afterwards; tools/list shows
// it sorted by name.
#pragma once

#include "catalogue/json_value.h"
#include "catalogue/tool_records.h"

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tq::catalogue {

struct ToolHints {
  bool read_only = false;
  bool destructive = false;
  bool idempotent = false;
  bool open_world = false;
};

// What a connection holds a tool's calls to, besides the hints that clients
// read: whether a call takes one of the connection's in-flight permits, and
// whether it counts against the per-minute limit of destructive calls.
struct CallLimits {
  bool in_flight_permit = true;
  bool destructive_rate = false;
};

struct CatalogueEntry {
  ToolId id;
  std::string_view name;
  std::string_view title;
  std::string description;
  std::shared_ptr<const Json> input_schema;
  std::shared_ptr<const Json> output_schema;
  ToolHints hints;
  CallLimits limits;
};

// The 29 entries in registration order (remember first, ping last).
const std::vector<CatalogueEntry>& tool_catalogue();

const CatalogueEntry& catalogue_entry(ToolId id);

// Exact, case-sensitive lookup; null when the catalogue has no such tool.
const CatalogueEntry* find_tool(std::string_view name);

// The entries sorted by name in ascending byte order (the tools/list order).
const std::vector<const CatalogueEntry*>& tools_by_name();

// The MCP Tool object: name, title, description, inputSchema,
// outputSchema and annotations (title and the four hints).
Json tool_json(const CatalogueEntry& entry);

// The `tools` array of a tools/list answer: every entry the filter keeps
// (all when there is none), in name order.
Json tools_list_json(const std::function<bool(const CatalogueEntry&)>& keep = nullptr);

}  // namespace tq::catalogue
