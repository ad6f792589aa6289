// Small helpers for the account and sync side: the active members of an
// organisation's detail, and the fold of the key project's stream into what
// each project currently holds. Pure functions over their inputs.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tq::engine {

// The "account" texts of the members whose "state" is exactly "active", in
// order, repeats kept; none when `members` is missing (nullptr) or no array.
std::vector<std::string> active_org_accounts(const nlohmann::json* members);

// What one project of the key stream holds after its last "delete".
template <typename Entry>
struct KeyProjectOps {
  std::vector<Entry> manifests;  // "manifest" entries in stream order
  std::optional<Entry> index;    // the last "index" entry
};

// Folds the entries (rows with the texts `kind`, `project_id` and `op`,
// copied whole) of kind "ops" with a project id by their op: "index" keeps
// the latest, "manifest" appends, "delete" empties the project; other ops
// are skipped. Projects left empty are removed.
template <typename Entry>
std::map<std::string, KeyProjectOps<Entry>> fold_key_sync_ops(const std::vector<Entry>& entries) {
  std::map<std::string, KeyProjectOps<Entry>> projects;
  for (const Entry& e : entries) {
    if (e.kind != "ops" || e.project_id.empty()) continue;
    if (e.op == "index") {
      projects[e.project_id].index = e;
    } else if (e.op == "delete") {
      KeyProjectOps<Entry>& p = projects[e.project_id];
      p.manifests.clear();
      p.index.reset();
    } else if (e.op == "manifest") {
      projects[e.project_id].manifests.push_back(e);
    }
  }
  std::erase_if(projects, [](const auto& item) { return item.second.manifests.empty() && !item.second.index; });
  return projects;
}

}  // namespace tq::engine
