// Change notifications for single folders: the Linux stand-in for a
// folder-tree change notification is one inotify watch per folder, which the
// caller adds as folders appear and drops as they go. A folder is named by
// a descriptor the caller opened (so the caller decides, without following
// links, which folder it is); the watch is added through that descriptor's
// /proc/self/fd entry. The add-watch call itself is a seam: tests hand in a
// call that fails as a full system would (ENOSPC when the watch limit is
// reached).
//
// Owns the inotify descriptor and a wake-up descriptor; one thread waits
// for events at a time, any thread may add or drop watches or wake it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "platform/platform_error.h"
#include "platform/unique_fd.h"

namespace tq::platform {

// What one notification says happened.
enum class FolderChange : uint8_t {
  kCreated,          // an entry appeared in the folder
  kModified,         // a file's content was written
  kWritten,          // a file opened for writing was closed
  kAttributes,       // metadata changed (times, permissions, links)
  kDeleted,          // an entry was removed
  kMovedOut,         // an entry was renamed away (cookie pairs it with kMovedIn)
  kMovedIn,          // an entry was renamed into the folder
  kFolderDeleted,    // the watched folder itself was removed
  kFolderMoved,      // the watched folder itself was renamed
  kWatchEnded,       // the watch is gone (folder removed, file system unmounted, or dropped)
  kUnmounted,        // the file system holding the folder was unmounted
  kOverflow,         // the kernel's event queue overflowed: events were lost
};

struct FolderEvent {
  int watch = -1;  // -1 for kOverflow
  FolderChange change = FolderChange::kModified;
  bool is_folder = false;
  uint32_t cookie = 0;
  std::string name;  // the entry's name in the folder; empty for the folder itself
};

class FolderNotifier {
 public:
  // The system call that adds a watch (inotify_add_watch's signature).
  using AddWatchCall = std::function<int(int notify_fd, const char* path, uint32_t mask)>;
  static int system_add_watch(int notify_fd, const char* path, uint32_t mask);

  // An empty call means system_add_watch.
  static Result<FolderNotifier, PlatformError> open(AddWatchCall add_watch = {});

  FolderNotifier(FolderNotifier&&) noexcept = default;
  FolderNotifier& operator=(FolderNotifier&&) noexcept = default;

  // Watches the open folder `dir_fd` for changes of its entries and of
  // itself; answers the watch number (the same number again for a folder
  // already watched). ENOSPC: the user's watch limit is reached.
  Result<int, PlatformError> watch_folder(int dir_fd);
  // Drops a watch; a kWatchEnded event for it follows.
  void unwatch(int watch);

  // Waits until events arrive, wake() is called or the timeout passes (none:
  // no limit), and answers what was read (empty when woken or timed out).
  // An error means the descriptor no longer works: no further event will
  // ever come from it.
  Result<std::vector<FolderEvent>, PlatformError> wait(std::optional<std::chrono::milliseconds> timeout);
  // Makes a concurrent (or the next) wait return at once.
  void wake();

  // Tests: the inotify descriptor now behaves like one that failed.
  void break_for_testing();

 private:
  FolderNotifier(UniqueFd notify, UniqueFd wake, AddWatchCall add_watch)
      : notify_(std::move(notify)), wake_(std::move(wake)), add_watch_(std::move(add_watch)) {}

  UniqueFd notify_;
  UniqueFd wake_;
  AddWatchCall add_watch_;
};

}  // namespace tq::platform
