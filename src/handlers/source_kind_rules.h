// What the handlers need to know of the source kinds (mail, contacts,
// chat exports, ...): which "sourcekind:<slug>" tags a remote call may not
// see, and which partition names are reserved for the partitions the
// kinds' importers write into. The daemon supplies the rules from the
// source-kind table and the store's connector registry; tests give their
// own. Implementations are safe to call from any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/object_key.h"

namespace tq::handlers {

class SourceKindRules {
 public:
  virtual ~SourceKindRules() = default;

  // The tags of the kinds hidden from a remote call, in table order. With
  // no scope set every kind is hidden; with one, a kind is visible only
  // when at least one connector of the store folder's registry reads it and
  // every such connector feeds a partition inside the set. An unreadable
  // registry hides every kind.
  virtual std::vector<std::string> hidden_tags(const std::filesystem::path& store_dir,
                                               const std::optional<std::set<ObjectKey>>& scope) const = 0;
  // A kind's display name, optionally followed by " (N)".
  virtual bool is_importer_partition_name(std::string_view name) const = 0;
  // The kinds' display names, sorted.
  virtual std::vector<std::string> importer_partition_names() const = 0;
};

}  // namespace tq::handlers
