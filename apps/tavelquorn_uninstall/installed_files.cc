/*
 * Deletes the installed programs with the links that lead to them, and the update staging folder
 * inside a store. Before `remove_all` runs, each step tests that the folder is the kind it expects
 * and otherwise leaves it with a printed reason. The daemons have to be stopped beforehand: a
 * program still running from the folder is the one case in which the programs step returns false,
 * while even a failed deletion returns true.
 */
#include <cstdlib>
#include <string>
#include <system_error>

#include "client_config/entry_removal.h"
#include "client_config/file_facts.h"
#include "platform/user_folders.h"
#include "steps.h"
#include "store/store_lock.h"

namespace tq::uninstall {
namespace {

// The folder of `scripts/install`'s links to the programs.
std::optional<fs::path> per_user_link_folder() {
  const auto home = platform::home_dir();
  if (!home) return std::nullopt;
  return *home / ".local" / "bin";
}

bool holds_stdio_program(const fs::path& folder) { return client_config::is_plain_file(folder / "tavelquorn_stdio"); }

// Removes the links in `links` that point into `folder`; nothing else there.
void remove_links_into(const fs::path& links, const fs::path& folder, std::ostream& out) {
  // A missing or unreadable link folder sets `ec` and yields an empty iteration, so nothing is
  // done or printed.
  std::error_code ec;
  for (const fs::directory_entry& entry : fs::directory_iterator(links, ec)) {
    std::error_code link_ec;
    if (!entry.is_symlink(link_ec)) continue;
    fs::path target = fs::read_symlink(entry.path(), link_ec);
    if (link_ec) continue;
    // A relative target counts from the link's own folder, not from the working directory. From
    // `~/.local/bin`, `../lib/tavelquorn/tavelquorn_stdio` normalizes to
    // `~/.local/lib/tavelquorn/tavelquorn_stdio`, which lies inside the folder.
    if (target.is_relative()) target = links / target;
    // Compares the paths as text, since the programs folder is already deleted by now and the
    // links to it dangle; resolving them on disk would fail.
    if (!client_config::command_lies_inside(target.lexically_normal().string(), folder.lexically_normal())) continue;
    // `remove` takes away the link itself, not its target. False without an error means the link
    // was already gone, which needs no message.
    if (fs::remove(entry.path(), link_ec)) {
      out << "  removed the link " << entry.path().string() << ".\n";
    } else if (link_ec) {
      out << "  couldn't remove " << entry.path().string() << ": " << link_ec.message() << "\n";
    }
  }
}

// The lock file settles it at once; without one, a single segment or checkpoint file is enough. A
// folder that can't be listed counts as no store.
bool is_store_folder(const fs::path& store_dir) {
  if (client_config::is_plain_file(store_dir / store::kLockFileName)) return true;
  std::error_code ec;
  for (const fs::directory_entry& entry : fs::directory_iterator(store_dir, ec)) {
    std::error_code kind_ec;
    // `is_regular_file` follows links, so links are ruled out first: a link to a segment elsewhere
    // does not make this a store.
    if (entry.is_symlink(kind_ec) || !entry.is_regular_file(kind_ec)) continue;
    const std::string name = entry.path().filename().string();
    if (name.ends_with(".tqseg") || name.ends_with(".tqckpt")) return true;
  }
  return false;
}

}  // namespace

bool remove_installed_programs_step(const std::optional<fs::path>& bundle, std::ostream& out) {
  const std::optional<fs::path> folder = program_folder_to_remove(bundle);
  if (!folder || !holds_stdio_program(*folder)) {
    // The message depends on whether a folder was given or the default one was looked for. Either
    // way there is nothing to delete, which counts as success.
    if (bundle) {
      out << "  doesn't look like this is a packaged install (no tavelquorn_stdio in the folder given); skipping "
             "binary deletion; everything else in this uninstall still ran.\n";
    } else {
      out << "  no programs installed for this user"
          << (folder ? " at " + folder->string() : std::string()) << "; nothing to remove.\n";
    }
    return true;
  }
  // A daemon that an AI client started again since the stop would go on
  // serving from programs that are gone, and start no model worker.
  if (const std::vector<RunningProgram> running = programs_running_from(*folder); !running.empty()) {
    out << "  " << described(running) << (running.size() == 1 ? " still runs" : " still run") << " from "
        << folder->string() << "; left the programs in place: " << stop_advice(*folder, running)
        << " and run this uninstaller again.\n";
    return false;
  }
  // The look for running programs takes time, so the marker file is tested again right before the
  // deletion.
  if (!holds_stdio_program(*folder)) {
    out << "  " << folder->string()
        << " no longer looks like a real TavelQuorn install (re-checked immediately before deleting); skipping "
           "binary deletion rather than deleting a path that changed shape out from under this check.\n";
    return true;
  }
  std::error_code ec;
  fs::remove_all(*folder, ec);
  // Returning here leaves the links alone, as part of the folder may still be there; they go only
  // once the whole folder is gone.
  if (ec) {
    out << "  couldn't remove " << folder->string() << ": " << ec.message() << "\n";
    return true;
  }
  out << "  removed " << folder->string() << ".\n";
  if (auto links = per_user_link_folder()) remove_links_into(*links, *folder, out);
  return true;
}

void remove_update_staging_step(const fs::path& store_dir, std::ostream& out) {
  const fs::path staging = store_dir / "update";
  std::error_code ec;
  // The store test applies only when something is there to delete. With no staging folder the code
  // goes on, so the user reads that it doesn't exist rather than that this is no store.
  if (fs::exists(staging, ec)) {
    if (!is_store_folder(store_dir)) {
      out << "  " << store_dir.string()
          << " is not a TavelQuorn store (no segment, checkpoint or lock file); left " << staging.string()
          << " in place.\n";
      return;
    }
  }
  // `exists` follows links and reports a dangling one as absent, so this separate test, which
  // looks at the link itself, catches that case too.
  std::error_code link_ec;
  if (fs::is_symlink(fs::symlink_status(staging, link_ec))) {
    out << "  " << staging.string() << " is a symbolic link; left it in place.\n";
    return;
  }
  const auto removed = fs::remove_all(staging, ec);
  // The error is tested before the count, because `remove_all` returns the largest possible number
  // on failure. Otherwise it returns how many items went: 3 for a folder with two files, 0 when
  // there was none.
  if (ec) {
    out << "  couldn't remove " << staging.string() << ": " << ec.message() << "\n";
  } else if (removed == 0) {
    out << "  " << staging.string() << " doesn't exist (nothing stages updates there yet); nothing to remove.\n";
  } else {
    out << "  removed " << staging.string() << ".\n";
  }
}

}  // namespace tq::uninstall
