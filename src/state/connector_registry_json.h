// The text form of "connectors.json", the list of folders and source files
// connected to a store. Reading follows the common rules, with "project_id"
// taken as an older name of "partition_id"; writing gives the exact
// pretty-printed layout that every save of the registry produces. Roots
// are read in one normal form. The file operations and the lock are the
// registry's own. Pure; owns nothing.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "records/json/json_read.h"

namespace tq::state {

struct ConnectorEntry {
  std::string connector_id;
  std::string root;
  std::optional<std::string> partition_id;  // 32 hexadecimal digits
  bool gitignore_aware = false;
  bool paused = false;
  std::vector<std::string> exclude_folders;
  std::vector<std::string> include_folders;
  std::optional<std::string> pending_partition;
  std::optional<std::string> kind;
  std::vector<std::string> kind_options;

  bool operator==(const ConnectorEntry&) const = default;
};

struct ConnectorRegistry {
  std::vector<ConnectorEntry> connectors;

  bool operator==(const ConnectorRegistry&) const = default;
};

// Every root comes back in its normal form (normal_connector_root), so that
// each reader of the registry, and the source kinds' caches keyed by root,
// see one spelling of each folder. Ids stay exactly as written.
records::json::JsonResult<ConnectorRegistry> read_connector_registry_json(std::string_view text);

// An absolute root without repeated separators, "." parts or a trailing
// separator ("/" stays "/"); ".." parts are kept, since a link may stand
// before them. A root that is not absolute is returned as written.
std::string normal_connector_root(std::string_view root);

// Two-space indentation, one member or element per line, no line break at
// the end; optional texts left out when absent and lists when empty.
// Fails with "path contains invalid UTF-8 characters" for a root that is
// not UTF-8 (and for any other text that is not, rather than writing a file
// that could not be read back).
Result<std::string, Error> write_connector_registry_json(const std::vector<ConnectorEntry>& connectors);

const records::json::RecordDesc<ConnectorEntry>& connector_entry_record();
const records::json::RecordDesc<ConnectorRegistry>& connector_registry_record();

}  // namespace tq::state

namespace tq::records::json {
template <>
struct JsonRead<state::ConnectorEntry> {
  using value_type = state::ConnectorEntry;
  static JsonResult<state::ConnectorEntry> read(TextDeserializer& de);
  static JsonResult<state::ConnectorEntry> read(ContentDeserializer& de);
};
TQ_JSON_READ_DECLARE(state::ConnectorRegistry);
}  // namespace tq::records::json
