// What a connector holds. A folder connector's root is walked recursively
// through directory descriptors (each folder opened with openat and
// O_NOFOLLOW from its parent's descriptor, so the walk can neither loop nor
// leave the root), by a few threads sharing the folders still to list
// (ingest/walk_pool.h); the outcome does not depend on which thread listed
// what. The walk applies the fixed skip rules, the connector's included and
// excluded folders, the vault's ignore filters, other connectors' nested
// roots, links (a link to a file inside the root counts; links to folders
// are never followed) and cloud placeholders; chat exports found there are
// noted for their own connector instead. A file named like a secret's
// ("*secret*", "*.key", walk_rules.h) is judged by the private check the
// settings hand in, on its bytes: what the check calls private is left out
// and told with its reason, anything else is listed as any file is. A
// connector of a source kind asks the kind's reader for its members. One
// changed path can be judged alone with the same rules.
//
// Touches the files it lists only by name and type (the per-file step reads
// them), and reads those named like secrets, within the per-file step's
// cap, for the private check; writes the walk notes and kind read counts of
// sources/source_kind.h and its messages on standard error.
#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ingest/source_failures.h"
#include "sources/source_kind.h"
#include "state/connector_registry_json.h"
#include "sources/source_records.h"
#include "base/engine_error.h"

namespace tq::ingest {

using sources::kNamedLikePrivate;
using sources::PrivateFile;
using sources::ScanSettings;
using sources::SourceEntry;

struct ScanOutcome {
  std::vector<SourceEntry> entries;  // sorted by source URI (byte order)
  // Paths of files present but not readable now (cloud placeholders), and
  // "<container>#" prefixes of containers a kind reader could not read: the
  // watcher keeps their stored sources.
  std::set<std::string> keep_paths;
  bool complete = true;
  // A folder walk's look at each listed file, in the order of `entries`
  // (a link's target, as stat sees it; none where the look failed or found
  // something else than a file); empty when the walk looked at none.
  std::vector<std::optional<FileSignature>> signatures;
  // What a folder walk left out as private, sorted by source URI.
  std::vector<PrivateFile> private_files;
};

EngineResult<ScanOutcome> scan_connector_root(const std::filesystem::path& root, const ScanSettings& settings);

// The entry of one changed path when a full walk would list it; none
// otherwise, and then, when the walk would leave it out as private, the
// check's reason in `*private_reason` (when given). Writes no messages and
// notes nothing.
std::optional<SourceEntry> scan_connector_path(const std::filesystem::path& root, const std::filesystem::path& path,
                                               const ScanSettings& settings,
                                               std::optional<std::string>* private_reason = nullptr);

// The entries of a folder walked without any connector settings.
EngineResult<std::vector<SourceEntry>> scan_folder_entries(const std::filesystem::path& folder);

// How the watcher walks a registered connector: its folders and kind as
// stored, and, for a folder connector, the roots of the other registered
// connectors that lie strictly inside its root.
ScanSettings scan_settings_for(const state::ConnectorEntry& entry, const state::ConnectorRegistry& registry);

// The include names of a connector: its included folders reduced to single
// lowercase names.
std::set<std::string> include_names_of(const ScanSettings& settings);

}  // namespace tq::ingest
