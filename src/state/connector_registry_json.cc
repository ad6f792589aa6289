/*
 * Turns the connector registry into JSON text and back. Reading goes through record descriptions
 * that name each key once, with an alias step for entries and a pass over the parsed roots.
 * Writing is spelled out by hand and doesn't use those descriptions, so a new field has to be
 * added to the description, to the writer and, if it holds text, to the UTF-8 check. The only
 * state is the function-local static tables, built on first use and constant afterwards.
 */
#include "state/connector_registry_json.h"

#include <algorithm>

#include "base/text.h"
#include "records/json/json_writer.h"
#include "state/json_values.h"

namespace tq::state {

namespace json = ::tq::records::json;

namespace {

// Each pair is the older key, then the key of the field it fills. The writer emits only
// "partition_id", so an entry read under the older key changes to the newer one at the next save.
const std::vector<std::pair<std::string_view, std::string_view>>& entry_aliases() {
  static const std::vector<std::pair<std::string_view, std::string_view>> aliases = {{"project_id", "partition_id"}};
  return aliases;
}

// Reports the root through root_ok, apart from the overall result, so that the caller can choose
// between its two error messages. Absent optional texts and empty lists pass.
bool entry_is_utf8(const ConnectorEntry& e, bool* root_ok) {
  *root_ok = base::is_valid_utf8(e.root);
  auto ok = [](std::string_view text) { return base::is_valid_utf8(text); };
  auto ok_opt = [&](const std::optional<std::string>& text) { return !text || ok(*text); };
  auto ok_list = [&](const std::vector<std::string>& texts) {
    for (const std::string& t : texts) {
      if (!ok(t)) return false;
    }
    return true;
  };
  return *root_ok && ok(e.connector_id) && ok_opt(e.partition_id) && ok_list(e.exclude_folders) &&
         ok_list(e.include_folders) && ok_opt(e.pending_partition) && ok_opt(e.kind) && ok_list(e.kind_options);
}

// An empty list leaves no key at all; the reader declares these keys as defaulted, so the list
// comes back empty.
void write_list(json::JsonWriter& w, std::string_view key, const std::vector<std::string>& texts) {
  if (texts.empty()) return;
  w.key(key).begin_array();
  for (const std::string& text : texts) w.string(text);
  w.end_array();
}

}  // namespace

// Only the id and the root must be present; a missing defaulted key leaves the member at its
// initial value, so shorter entries still read.
const json::RecordDesc<ConnectorEntry>& connector_entry_record() {
  static const auto desc = json::record<ConnectorEntry>(
      "ConnectorEntry", {
                            json::required<&ConnectorEntry::connector_id>("connector_id"),
                            json::required<&ConnectorEntry::root>("root"),
                            json::defaulted<&ConnectorEntry::partition_id>("partition_id"),
                            json::defaulted<&ConnectorEntry::gitignore_aware>("gitignore_aware"),
                            json::defaulted<&ConnectorEntry::paused>("paused"),
                            json::defaulted<&ConnectorEntry::exclude_folders>("exclude_folders"),
                            json::defaulted<&ConnectorEntry::include_folders>("include_folders"),
                            json::defaulted<&ConnectorEntry::pending_partition>("pending_partition"),
                            json::defaulted<&ConnectorEntry::kind>("kind"),
                            json::defaulted<&ConnectorEntry::kind_options>("kind_options"),
                        });
  return desc;
}

const json::RecordDesc<ConnectorRegistry>& connector_registry_record() {
  static const auto desc = json::record<ConnectorRegistry>(
      "ConnectorRegistry", {json::required<&ConnectorRegistry::connectors>("connectors")});
  return desc;
}

// Rebuilds the path part by part, putting one separator before each part kept: "/a//./b/" gives
// the parts "", "a", "", ".", "b" and becomes "/a/b". When no part is kept, as for "/" or "//.",
// the result is "/".
std::string normal_connector_root(std::string_view root) {
  if (!root.starts_with('/')) return std::string(root);
  std::string normal;
  for (size_t start = 0; start < root.size();) {
    // The last part has no separator after it, so find returns npos; clamping to the size makes
    // start pass the end and stops the loop, where npos + 1 would wrap to 0 and start over.
    const size_t slash = std::min(root.find('/', start), root.size());
    const std::string_view part = root.substr(start, slash - start);
    if (!part.empty() && part != ".") normal.append("/").append(part);
    start = slash + 1;
  }
  return normal.empty() ? std::string("/") : normal;
}

json::JsonResult<ConnectorRegistry> read_connector_registry_json(std::string_view text) {
  auto read = json::read_json<ConnectorRegistry>(text);
  if (read.ok()) {
    for (ConnectorEntry& entry : read->connectors) entry.root = normal_connector_root(entry.root);
  }
  return read;
}

Result<std::string, Error> write_connector_registry_json(const std::vector<ConnectorEntry>& connectors) {
  // All entries are checked before any text is produced, so a bad one fails the whole call and the
  // caller never gets a partial registry.
  for (const ConnectorEntry& entry : connectors) {
    bool root_ok = true;
    if (!entry_is_utf8(entry, &root_ok)) {
      return make_err(Error{root_ok ? "connector entry contains invalid UTF-8 characters"
                                    : "path contains invalid UTF-8 characters"});
    }
  }
  json::JsonWriter w(json::JsonWriter::Style::kPretty);
  w.begin_object();
  w.key("connectors").begin_array();
  for (const ConnectorEntry& e : connectors) {
    w.begin_object();
    w.key("connector_id").string(e.connector_id);
    w.key("root").string(e.root);
    // Optional members are skipped when absent, while the two booleans below are written even when
    // false.
    if (e.partition_id) w.key("partition_id").string(*e.partition_id);
    w.key("gitignore_aware").boolean(e.gitignore_aware);
    w.key("paused").boolean(e.paused);
    write_list(w, "exclude_folders", e.exclude_folders);
    write_list(w, "include_folders", e.include_folders);
    if (e.pending_partition) w.key("pending_partition").string(*e.pending_partition);
    if (e.kind) w.key("kind").string(*e.kind);
    write_list(w, "kind_options", e.kind_options);
    w.end_object();
  }
  w.end_array();
  w.end_object();
  return w.take();
}

}  // namespace tq::state

namespace tq::records::json {
TQ_JSON_READ_RECORD(state::ConnectorRegistry, state::connector_registry_record)


JsonResult<state::ConnectorEntry> JsonRead<state::ConnectorEntry>::read(TextDeserializer& de) {
  // Both overloads pass the same description and aliases, so an entry reads alike from text and
  // from already parsed content.
  return state::read_record_with_aliases(de, state::connector_entry_record(), state::entry_aliases());
}

JsonResult<state::ConnectorEntry> JsonRead<state::ConnectorEntry>::read(ContentDeserializer& de) {
  return state::read_record_with_aliases(de, state::connector_entry_record(), state::entry_aliases());
}

}  // namespace tq::records::json
