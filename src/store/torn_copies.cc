/*
 * Filters a folder listing by a substring test on each name and sorts the matches.
 */
#include "store/torn_copies.h"

#include <algorithm>

namespace tq::store {

bool is_torn_copy_name(std::string_view name) { return name.find(".tqseg.torn") != std::string_view::npos; }

std::vector<std::string> torn_copy_names(const std::filesystem::path& dir, FileSystem& fsys) {
  auto listed = fsys.list_dir(dir);
  if (!listed.ok()) return {};
  std::vector<std::string> names;
  for (std::string& name : listed.value()) {
    if (is_torn_copy_name(name)) names.push_back(std::move(name));
  }
  // Sorted here so that the result does not depend on the listing's order.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace tq::store
