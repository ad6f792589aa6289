/*
 * Turns the branch_scope text into an engine filter, testing the two reserved words first so that
 * other text falls through as a branch name. Only "current" touches the disk: the registry gives
 * the connectors, and each one's git head gives its label.
 */
#include "handlers/recall/branch_filter.h"

#include "base/log.h"
#include "ingest/watch_bookkeeping.h"
#include "sources/repo_head.h"

namespace tq::handlers {

namespace {

constexpr std::string_view kRegistryWarning =
    "connectors.json couldn't be read, so branch_scope \"current\" couldn't exclude other branches' repo content; "
    "results may include it";

}  // namespace

BranchFilterChoice current_branch_filter(const std::filesystem::path& store_dir, store::FileSystem& files,
                                         std::string_view branch_scope) {
  if (branch_scope == "all") return {engine::BranchAll{}, std::nullopt};
  if (branch_scope != "current") return {engine::BranchNamed{std::string(branch_scope)}, std::nullopt};

  engine::BranchCurrent current;
  std::optional<std::string> warning;
  // On failure the map stays empty and the caller still gets a usable filter, so the recall goes
  // on with a warning instead of an error.
  auto registry = ingest::load_connector_registry(store_dir, files);
  if (!registry.ok()) {
    base::log_text_with_tag("tavelquorn_stdio",
                            "couldn't read the connector registry: " + registry.error().to_string());
    warning = std::string(kRegistryWarning);
  } else {
    for (const state::ConnectorEntry& entry : registry.value().connectors) {
      const std::optional<sources::GitHead> head = sources::read_git_head(entry.root);
      if (!head) continue;
      // Assignment, not insertion, is what lets a later entry with the same id win.
      current.branches[entry.connector_id] = sources::git_head_label(*head);
    }
  }
  return {std::move(current), std::move(warning)};
}

}  // namespace tq::handlers
