// This computer's local paths withheld from what a remote (relayed) caller
// sees. One rule serves every remote-visible text: each known local path
// (the store folder, the model path, the connector roots, the home folder,
// each also in its canonical form) is replaced by "<local path>" wherever
// it occurs. The diagnostics report goes further: its store folder is
// replaced by a fixed text, its model path dropped and its file and folder
// paths cut to their last component. Reads the environment (HOME,
// USERPROFILE) and resolves the known paths on disk; changes nothing but
// the texts it is given.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalogue/ping_diagnostics_records.h"
#include "handlers/call_context.h"
#include "mcp/rpc.h"

namespace tq::handlers {

inline constexpr std::string_view kWithheldStoreDir = "(withheld from remote clients)";
inline constexpr std::string_view kLocalPathMark = "<local path>";

// The known local paths, longest first so that a path inside another is
// never half replaced.
class LocalPaths {
 public:
  // Skips texts of one byte or none; adds the canonical form too when the
  // path resolves on disk.
  void add(std::string_view path);
  // A connector root as given and lexically normalised.
  void add_root(std::string_view root);
  // HOME and USERPROFILE, when set.
  void add_home_folders();

  // Every occurrence of a known path (exact, case-sensitive) replaced by
  // "<local path>".
  void withhold_in(std::string& text) const;
  void withhold_in(std::optional<std::string>& text) const;

 private:
  std::vector<std::string> paths_;  // kept longest first, each once
};

// `registry_roots`: the connector roots of the connector registry, besides
// the connectors the report lists.
void withhold_home_paths(catalogue::DiagnosticsResult& report, const std::vector<std::string>& registry_roots);

// The local paths a call's answer may name: the store folder, the model
// path, the account folder, the connector registry's roots (an unreadable
// registry adds none) and the home folders.
LocalPaths local_paths_of(const CallContext& call);

// For a remote call, the texts any tool's answer carries about how the
// call went: a result record's "message", "note" and "degraded_reason",
// and a tool error's message and every text in its data. A local call's
// answer is left as it is.
void withhold_local_paths(mcp::Json& record, const CallContext& call);
void withhold_local_paths(mcp::RpcError& error, const CallContext& call);

// The last part of a path split at "/" and "\" (empty parts and "." dropped,
// ".." removing the part before it); "(root)" when nothing is left or only
// a drive such as "C:".
std::string last_path_component(std::string_view path);

// The path with "." parts dropped and each ".." removing the part before
// it, its root kept ("/a/./b/../c" is "/a/c"); never touches the disk.
std::string normalize_path_lexically(std::string_view path);

}  // namespace tq::handlers
