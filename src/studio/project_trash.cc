/*
 * Moves a file or folder out of a project into a trash folder named by a stamp, and later removes
 * stamp folders that have aged out. The move walks two pinned folders side by side, so that both
 * end at the parent of the name being moved. Pruning takes the age from the folder's name alone,
 * so the stamp must be in seconds on the same scale as the clocks passed to prune_project_trash.
 */
#include "studio/project_trash.h"

#include <cerrno>
#include <charconv>
#include <optional>
#include <vector>

#include "platform/pinned_folder.h"
#include "studio/project_paths.h"
#include "studio/studio_folder.h"

namespace tq::studio {
namespace {

constexpr std::string_view kTrashFolder = "trash";
constexpr std::string_view kLinkedTrash =
    "the project's .tavelquorn folder or its trash is a link; not moving files into it";
// 30 days of 86,400 seconds.
constexpr int64_t kKeptSeconds = 2592000;

// std::from_chars accepts a '-' but no '+', so one '+' is removed by hand. "+12" gives 12, while
// "+-5" is refused, as it would otherwise be read as -5. Empty names, numbers too big for int64_t
// and names with trailing text, such as "12a", give nothing.
std::optional<int64_t> stamp_of(std::string_view name) {
  if (!name.empty() && name.front() == '+') {
    name.remove_prefix(1);
    if (name.empty() || name.front() == '-') return std::nullopt;
  }
  int64_t value = 0;
  const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), value);
  if (error != std::errc() || end != name.data() + name.size()) return std::nullopt;
  return value;
}

// Whether `clock - stamp` exceeds the kept span, without overflowing.
bool older_than_kept(int64_t clock, int64_t stamp) {
  __int128 age = static_cast<__int128>(clock) - stamp;
  // A stamp of 100 at clock 2592100 is exactly 2592000 old and stays; a stamp of 99 goes. A stamp
  // ahead of the clock has a negative age and stays.
  return age > kKeptSeconds;
}

}  // namespace

Status<std::string> move_to_project_trash(const std::filesystem::path& project, std::string_view relative,
                                          int64_t stamp) {
  auto studio = make_studio_folder(project, kLinkedTrash);
  if (!studio.ok()) return make_err(std::move(studio).error());
  auto trash = studio->child(kTrashFolder, true);
  if (!trash.ok()) {
    // ELOOP means the name is a link, which gets the same message as a linked studio folder.
    if (trash.error().code == ELOOP) return make_err(std::string(kLinkedTrash));
    return make_err("cannot create the project's trash: " + trash.error().message);
  }
  auto cleaned = clean_relative_path(relative);
  if (!cleaned.ok()) return make_err(std::move(cleaned).error());
  const std::vector<std::string>& components = *cleaned;
  const std::string shown = join_components(components);

  auto source = platform::PinnedFolder::open(project, false);
  if (!source.ok()) return make_err("cannot open the site folder: " + source.error().message);
  platform::PinnedFolder from = std::move(source).value();
  auto to = trash->child(std::to_string(stamp), true);
  if (!to.ok()) return make_err("cannot create the project's trash: " + to.error().message);
  platform::PinnedFolder into = std::move(to).value();
  // For "css/img/a.png" the loop enters "css" and "img" on both sides and leaves "a.png" for the
  // move. Source folders must exist already, while those in the trash are created as needed.
  for (size_t i = 0; i + 1 < components.size(); ++i) {
    auto next_from = from.child(components[i], false);
    if (!next_from.ok()) {
      if (next_from.error().code == ELOOP) return make_err(shown + " passes through a link");
      return make_err("cannot move " + shown + " to the trash: " + next_from.error().message);
    }
    from = std::move(next_from).value();
    auto next_into = into.child(components[i], true);
    if (!next_into.ok()) return make_err("cannot create the project's trash: " + next_into.error().message);
    into = std::move(next_into).value();
  }
  const std::string& name = components.back();
  // A second "a.png" under the same stamp becomes "a.png.2", the next "a.png.3". Trying the move,
  // rather than looking for a free name first, leaves no gap in which another program could take
  // the name. ENOTEMPTY counts as taken too, as a folder may stand there; other errors end the
  // loop.
  for (int n = 1;; ++n) {
    const std::string target = n == 1 ? name : name + "." + std::to_string(n);
    const auto moved = from.move_to(name, into, target);
    if (moved.ok()) return {};
    if (moved.error().code != EEXIST && moved.error().code != ENOTEMPTY) {
      return make_err("cannot move " + shown + " to the trash: " + moved.error().message);
    }
  }
}

void prune_project_trash(const std::filesystem::path& project, int64_t clock_a, int64_t clock_b) {
  const auto studio = open_studio_folder(project);
  if (!studio.ok()) return;
  // Opened without creating it, so pruning a project that has no trash adds none.
  const auto trash = studio->child(kTrashFolder, false);
  if (!trash.ok()) return;
  const auto names = trash->names();
  if (!names.ok()) return;
  for (const auto& name : *names) {
    const auto stamp = stamp_of(name);
    // Both clocks must agree that the stamp is old, so one clock running far ahead cannot empty
    // the trash by itself.
    if (!stamp || !older_than_kept(clock_a, *stamp) || !older_than_kept(clock_b, *stamp)) continue;
    const auto kind = trash->entry_kind(name);
    if (!kind.ok()) continue;
    if (*kind == platform::EntryKind::kFolder) {
      (void)trash->remove_tree(name);
    } else {
      (void)trash->remove_file(name);
    }
  }
}

}  // namespace tq::studio
