#include "local_state/store_copies_beside.h"

#include <algorithm>
#include <string>
#include <system_error>

#include "store/store_copies.h"

namespace tq::daemon {

namespace fs = std::filesystem;

namespace {

// The originals beside `store` as it is written, oldest first.
std::vector<fs::path> kept_beside(const fs::path& store) {
  std::vector<fs::path> kept;
  const fs::path beside = store.has_parent_path() ? store.parent_path() : fs::path(".");
  const std::string prefix = store::aside_name_prefix(store);
  std::error_code ec;
  for (fs::directory_iterator it(beside, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code type_ec;
    if (name.size() > prefix.size() && name.starts_with(prefix) && fs::is_directory(it->symlink_status(type_ec)))
      kept.push_back(store.has_parent_path() ? it->path() : fs::path(name));
  }
  // The timestamp in each name orders them as they were made.
  std::sort(kept.begin(), kept.end());
  return kept;
}

}  // namespace

std::vector<fs::path> kept_originals_of(const fs::path& store) {
  std::vector<fs::path> kept = kept_beside(store);
  // A store reached through a symbolic link is re-embedded where the link
  // leads, and its originals are kept beside that folder.
  std::error_code ec;
  if (fs::is_symlink(store, ec)) {
    const fs::path target = fs::canonical(store, ec);
    if (!ec) {
      for (fs::path& original : kept_beside(target)) kept.push_back(std::move(original));
    }
  }
  return kept;
}

}  // namespace tq::daemon
