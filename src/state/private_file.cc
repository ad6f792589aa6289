/*
 * Creates missing folders from the outermost inwards, then hands the bytes to the atomic file
 * writer with owner-only options. A folder failure ends the call before the file is touched.
 */
#include "state/private_file.h"

#include <system_error>
#include <vector>

namespace tq::state {

namespace fs = std::filesystem;

Status<base::FileError> create_private_folders(const fs::path& folder) {
  if (folder.empty()) return {};
  std::vector<fs::path> missing;
  std::error_code ec;
  // Collects missing folders upwards until one exists; a root path is its own parent, which the
  // last check catches to end the walk.
  for (fs::path p = folder; !p.empty(); p = p.parent_path()) {
    if (fs::exists(p, ec)) break;
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    ec.clear();
    bool created = fs::create_directory(*it, ec);
    if (ec) return make_err(base::FileError::from_errno(ec.value(), it->string()));
    if (!created) continue;  // made by someone else meanwhile
    // Sets the mode explicitly, since the one given at creation depends on the process umask.
    fs::permissions(*it, fs::perms::owner_all, fs::perm_options::replace, ec);
    if (ec) return make_err(base::FileError::from_errno(ec.value(), it->string()));
  }
  return {};
}

Status<base::FileError> write_private_file(const fs::path& path, std::string_view bytes) {
  TQ_TRY(create_private_folders(path.parent_path()));
  base::AtomicWriteOptions options;
  options.mode = 0600;
  options.unique_temporary = true;
  return base::write_file_atomic(path, bytes, options);
}

}  // namespace tq::state
