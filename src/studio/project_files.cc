/*
 * Saves a file inside a project folder by walking down to its parent folder through open
 * descriptors and swapping the new content in under a temporary name. `write_file_atomic` checks
 * the size, lets `prepare_file` clean the path and open the parent, then replaces the file through
 * the folder it got back. Because that folder stays open in `PreparedFile`, the final step does
 * not look the path up again.
 */
#include "studio/project_files.h"

#include <cerrno>

#include "base/random.h"
#include "crypto/bytes.h"
#include "studio/project_paths.h"

namespace tq::studio {
namespace {

std::string failure_text(std::string_view doing, const platform::PlatformError& error) {
  return std::string(doing) + ": " + error.message;
}

}  // namespace

// Six random bytes give the 12 hex digits, so "a.txt" becomes something like
// ".a.txt.0123456789ab.tqtmp", and two writers of one file do not share a temporary name. The
// ending must stay the one that `skipped_name` in project_listing.cc tests.
std::string temp_name_beside(std::string_view file_name) {
  uint8_t random[6];
  base::fill_random(random, sizeof random);
  return "." + std::string(file_name) + "." + crypto::to_hex(crypto::ByteView(random, sizeof random)) + ".tqtmp";
}

Result<PreparedFile, std::string> prepare_file(const std::filesystem::path& project, std::string_view relative) {
  auto cleaned = clean_relative_path(relative);
  if (!cleaned.ok()) return make_err(std::move(cleaned).error());
  const std::vector<std::string>& components = *cleaned;
  const std::string shown = join_components(components);

  auto folder = platform::PinnedFolder::open(project, true);
  if (!folder.ok()) {
    if (folder.error().code == ELOOP) return make_err(std::string("the site folder is a link; not writing into it"));
    return make_err(failure_text("cannot create the site folder", folder.error()));
  }
  platform::PinnedFolder current = std::move(folder).value();
  // Stops before the last component, which is the file: for "a/b/c.txt" it enters "a" and "b", and
  // for "c.txt" it does not run. Folders created on the way stay in place if a later step refuses.
  for (size_t i = 0; i + 1 < components.size(); ++i) {
    auto next = current.child(components[i], true);
    if (!next.ok()) {
      if (next.error().code == ELOOP) return make_err(shown + " passes through a link");
      return make_err(failure_text("cannot create a folder for " + shown, next.error()));
    }
    current = std::move(next).value();
  }
  const std::string& name = components.back();
  const auto kind = current.entry_kind(name);
  if (!kind.ok()) return make_err(failure_text("cannot read " + shown, kind.error()));
  // A missing entry passes, since that is how a new file gets written.
  if (*kind == platform::EntryKind::kLink) return make_err(shown + " is a link; not replacing it");
  return PreparedFile{std::move(current), name, shown};
}

Status<std::string> write_file_atomic(const std::filesystem::path& project, std::string_view relative,
                                      const std::vector<uint8_t>& content, size_t limit) {
  if (content.size() > limit) return make_err(std::string(relative) + " is too big to save here");
  auto prepared = prepare_file(project, relative);
  if (!prepared.ok()) return make_err(std::move(prepared).error());
  const auto written = prepared->folder.replace_file(prepared->name, temp_name_beside(prepared->name), content);
  if (!written.ok()) return make_err(failure_text("cannot save " + prepared->relative, written.error()));
  return {};
}

}  // namespace tq::studio
