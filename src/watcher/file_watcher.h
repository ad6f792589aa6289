// The file-watching facility of the connector watcher. A watched folder is
// either watched alone or as a tree: in the native form every folder of the
// tree has a change notification of its own (the platform's folder
// notifier), added as folders appear and dropped as they go, so a folder
// moved out of the tree is forgotten at once; in the polling form a thread
// compares the metadata of every file of the watched trees every poll
// interval. Folders are opened from the watched folder down with openat and
// O_NOFOLLOW, so a link never leads the watch anywhere; hidden folders and
// the build and cache folders that the connector walk skips are not
// watched.
//
// Lost events (the notification queue overflowed) and a watched folder
// that went away (deleted or moved out, the tree's own folder included)
// are reported as events that need a rescan: only a walk knows what went
// with the folder. Files that come and go are reported by their paths.
//
// When the native form cannot go on (its descriptor failed) it reports an
// error and turns into the polling form. A tree that could not be watched
// whole (the user's watch limit reached while a folder appeared, or the
// tree's own folder removed) is marked broken: the caller learns of it
// through take_broken_roots and registers it again.
//
// Owns its notification or polling thread and its descriptors. The handlers
// run on that thread, never while the watcher's lock is held.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "ingest/watch_bookkeeping.h"
#include "platform/folder_notifier.h"

namespace tq::watcher {

namespace fs = std::filesystem;

struct WatchHandlers {
  std::function<void(const ingest::WatchEvent&)> on_event;
  std::function<void(const std::string&)> on_error;
};

struct FileWatcherOptions {
  std::chrono::milliseconds poll_interval{30000};
  // Whether a folder of that name is watched (the walk's skip rule); none:
  // every folder.
  std::function<bool(std::string_view folder_name)> enter_folder;
  // The platform's add-watch call (tests hand in one that fails).
  platform::FolderNotifier::AddWatchCall add_watch;
};

class FileWatcher {
 public:
  enum class Mode : uint8_t { kNative, kPolling };
  virtual ~FileWatcher() = default;

  virtual Mode mode() const = 0;
  // Watches a folder, and with `recursive` every folder below it. Each call
  // is one registration, ended by one unwatch with the same arguments; a
  // folder is watched as a tree while any registration asks for that. A
  // failure adds no registration.
  virtual Status<std::string> watch(const fs::path& path, bool recursive) = 0;
  virtual Status<std::string> unwatch(const fs::path& path, bool recursive) = 0;
  // Watched folders that broke since the last call; every registration of
  // each is gone, and each must be watched again.
  virtual std::vector<fs::path> take_broken_roots() = 0;
  // Watches the folders that the skip rule newly admits.
  virtual void rescan_folders() = 0;

  // Tests: the native descriptor fails as a broken one would; the polling
  // form compares at once.
  virtual void break_native_for_testing() = 0;
  virtual void poll_now_for_testing() = 0;
};

// The native form; an error when the system offers no notifications.
Result<std::unique_ptr<FileWatcher>, std::string> make_native_watcher(WatchHandlers handlers,
                                                                      FileWatcherOptions options);
// The polling form.
Result<std::unique_ptr<FileWatcher>, std::string> make_polling_watcher(WatchHandlers handlers,
                                                                       FileWatcherOptions options);

}  // namespace tq::watcher
