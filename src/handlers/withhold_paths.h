// The diagnostics report as a remote (relayed) caller sees it: this
// computer's local paths withheld. The store folder is replaced by a fixed
// text, the model path dropped, file and folder paths cut to their last
// component, and every known local path inside the report's free texts
// (failures, walk notes, worker errors, relay detail, reasons, reasoning
// texts, message and note) replaced by "<local path>". Reads the environment (HOME, USERPROFILE) and
// resolves the known paths on disk; changes nothing but the report.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "catalogue/ping_diagnostics_records.h"

namespace tq::handlers {

inline constexpr std::string_view kWithheldStoreDir = "(withheld from remote clients)";
inline constexpr std::string_view kLocalPathMark = "<local path>";

// `registry_roots`: the connector roots of the connector registry, besides
// the connectors the report lists.
void withhold_home_paths(catalogue::DiagnosticsResult& report, const std::vector<std::string>& registry_roots);

// The last part of a path split at "/" and "\" (empty parts and "." dropped,
// ".." removing the part before it); "(root)" when nothing is left or only
// a drive such as "C:".
std::string last_path_component(std::string_view path);

// The path with "." parts dropped and each ".." removing the part before
// it, its root kept ("/a/./b/../c" is "/a/c"); never touches the disk.
std::string normalize_path_lexically(std::string_view path);

}  // namespace tq::handlers
