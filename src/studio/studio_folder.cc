/*
 * Opens the state folder in two steps, project first and then its child, so a link at either level
 * is caught separately. One function only looks and passes platform errors through; the other
 * creates and turns errors into messages.
 */
#include "studio/studio_folder.h"

#include <cerrno>

namespace tq::studio {

Result<platform::PinnedFolder, platform::PlatformError> open_studio_folder(const std::filesystem::path& project) {
  auto folder = platform::PinnedFolder::open(project, false);
  if (!folder.ok()) return make_err(std::move(folder).error());
  return folder->child(kStudioFolderName, false);
}

Result<platform::PinnedFolder, std::string> make_studio_folder(const std::filesystem::path& project,
                                                               std::string_view link_refusal) {
  auto folder = platform::PinnedFolder::open(project, true);
  if (!folder.ok()) {
    // ELOOP here means the project folder itself is the link, so the caller's link_refusal, which
    // concerns the inner folder, is not used.
    if (folder.error().code == ELOOP) return make_err(std::string("the site folder is a link; not writing into it"));
    return make_err("cannot create the site folder: " + folder.error().message);
  }
  auto studio = folder->child(kStudioFolderName, true);
  if (!studio.ok()) {
    if (studio.error().code == ELOOP) return make_err(std::string(link_refusal));
    return make_err("cannot create the .tavelquorn folder: " + studio.error().message);
  }
  return std::move(studio).value();
}

}  // namespace tq::studio
