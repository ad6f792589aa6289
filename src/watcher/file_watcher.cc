/*
 * Tells handlers what changed below registered folders, either from the platform's folder
 * notifications or, without a notifier, by comparing snapshots at intervals. One worker thread
 * waits for either source, turns what it learns into queued events and errors under one mutex,
 * then releases the mutex to call the handlers. Registrations arrive from other threads under the
 * same mutex and build folder watches or a first snapshot, depending on the mode. When the
 * notifier fails, the worker moves the registered roots over to polling and does not go back. A
 * root that can no longer be watched natively is dropped and kept for the caller to collect and
 * register again.
 */
#include "watcher/file_watcher.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <unordered_map>

#include "ingest/root_files.h"

namespace tq::watcher {
namespace {

using ingest::WatchEvent;

// Deeper trees are not watched below this depth (each level holds one
// descriptor open while its folders are listed).
constexpr int kMaxDepth = 256;

// Closing the stream also closes the descriptor it was built on, which is why list_folder gives it
// a duplicate.
struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

// Size and time stay 0 for folders, and for files too unless the listing was asked for them.
struct Listed {
  std::string name;
  bool folder = false;
  bool regular = false;
  uint64_t size = 0;
  __int128 mtime_ns = 0;
};

// The entries of an open folder; false when it cannot be listed. With
// `want_stat`, files carry their size and time (never following a link).
bool list_folder(int dir_fd, bool want_stat, std::vector<Listed>& out) {
  // closedir closes this duplicate, so the caller's descriptor stays open for opening children.
  // Both share one read position, and nothing rewinds it: a descriptor can be listed once, and
  // each listing here starts from a freshly opened folder.
  const int listing_fd = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 3);
  if (listing_fd < 0) return false;
  std::unique_ptr<DIR, DirCloser> dir(::fdopendir(listing_fd));
  if (!dir) {
    ::close(listing_fd);
    return false;
  }
  for (;;) {
    // readdir returns null both at the end and on an error; only errno, cleared before the call,
    // tells them apart.
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (!entry) return errno == 0;
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    Listed item;
    item.name = std::string(name);
    item.folder = entry->d_type == DT_DIR;
    item.regular = entry->d_type == DT_REG;
    // Some file systems do not report an entry's type, so it is looked up even when no size or
    // time was asked for.
    if (entry->d_type == DT_UNKNOWN || (want_stat && entry->d_type != DT_DIR)) {
      struct stat st {};
      // An entry that vanished since it was read is left out; the rest of the listing still
      // counts.
      if (::fstatat(dir_fd, item.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      item.folder = S_ISDIR(st.st_mode);
      item.regular = S_ISREG(st.st_mode);
      if (want_stat && !item.folder) {
        // For links and special files the mode is mixed into the bits from 40 up, so a file
        // replaced by a link of the same size and time still gets a different stamp.
        item.size = static_cast<uint64_t>(st.st_size);
        item.mtime_ns = ingest::mtime_ns_of(st).value_or(0);
        // A link or special file still counts as an entry that changes.
        if (!item.regular) item.size ^= static_cast<uint64_t>(st.st_mode) << 40;
      }
    }
    out.push_back(std::move(item));
  }
}

// The folder at `relative` below `root`, every component opened without
// following a link.
IoResult<platform::UniqueFd> open_folder_below(const fs::path& root, const fs::path& relative) {
  TQ_ASSIGN_OR_RETURN(platform::UniqueFd fd, ingest::open_root_dir(root));
  fs::path shown = root;
  for (const fs::path& part : relative) {
    if (part.empty() || part == ".") continue;
    shown /= part;
    // Each component is opened relative to its parent's descriptor, so a parent renamed meanwhile
    // cannot lead the walk elsewhere.
    TQ_ASSIGN_OR_RETURN(platform::UniqueFd child, ingest::open_child_dir(fd.get(), part.string(), shown));
    fd = std::move(child);
  }
  return fd;
}

// Compares whole components, not characters: /a/b/c and /a/b itself lie in /a/b, but /a/bc does
// not.
bool lies_in(const fs::path& path, const fs::path& folder) {
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
    if (f->empty()) continue;
    if (p == path.end() || *p != *f) return false;
  }
  return true;
}

constexpr std::string_view kWatchedFolderGone = "a watched folder went away";

// Moves across the watched folder's edge look like creation or removal from inside it. Overflows
// and ended watches are dealt with in handle before this is reached.
WatchEvent::Kind event_kind(platform::FolderChange change) {
  using C = platform::FolderChange;
  switch (change) {
    case C::kCreated:
    case C::kMovedIn: return WatchEvent::Kind::Create;
    case C::kDeleted:
    case C::kMovedOut:
    case C::kFolderDeleted:
    case C::kFolderMoved:
    case C::kUnmounted: return WatchEvent::Kind::Remove;
    case C::kModified:
    case C::kWritten:
    case C::kAttributes: return WatchEvent::Kind::Modify;
    default: return WatchEvent::Kind::Other;
  }
}

// Folders are stamped with size and time 0, so a folder's own time changing is no change; what
// happened inside shows in its entries.
struct EntryStamp {
  bool folder = false;
  uint64_t size = 0;
  __int128 mtime_ns = 0;
  bool operator==(const EntryStamp&) const = default;
};
using Snapshot = std::map<fs::path, EntryStamp>;

// The mutex guards all state shared with the worker thread, and having a notifier is what makes
// the mode native. Registrations are counted per root and form, so a root stays watched until its
// last registration is withdrawn or it breaks.
class TreeWatcher final : public FileWatcher {
 public:
  TreeWatcher(WatchHandlers handlers, FileWatcherOptions options, std::optional<platform::FolderNotifier> notifier)
      : handlers_(std::move(handlers)), options_(std::move(options)), notifier_(std::move(notifier)) {
    thread_ = std::thread([this] { run(); });
  }

  // Must not run inside a handler: handlers run on the worker thread, and a thread cannot join
  // itself. Events still queued at this point are not delivered.
  ~TreeWatcher() override {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      // The worker waits on the notifier without a timeout, so only a wake makes it look at the
      // stop flag.
      if (notifier_) notifier_->wake();
    }
    poll_wake_.notify_all();
    thread_.join();
  }

  Mode mode() const override {
    std::lock_guard lock(mutex_);
    return notifier_ ? Mode::kNative : Mode::kPolling;
  }

  // Only the first registration, or a tree asked for where only the folder was watched, builds
  // anything; the others just raise a count. For example, flat then recursive rebuilds as a tree,
  // while recursive then flat changes nothing on the system.
  Status<std::string> watch(const fs::path& path, bool recursive) override {
    std::lock_guard lock(mutex_);
    Root& root = roots_[path];
    const bool was_tree = root.trees > 0;
    const bool was_watched = root.trees + root.flats > 0;
    ++(recursive ? root.trees : root.flats);
    if (was_watched && (was_tree || !recursive)) return {};
    if (auto built = build(path, recursive); !built.ok()) {
      // A failed build has already dropped the earlier watches, so after taking the count back,
      // the remaining registrations need theirs rebuilt in the old form.
      Root& after = roots_[path];
      --(recursive ? after.trees : after.flats);
      if (after.trees + after.flats == 0) {
        unwatch_locked(path);
      } else {
        (void)build(path, after.trees > 0);
      }
      return built;
    }
    return {};
  }

  // Withdraws one registration of the given form. Fails when there is none, which is also the case
  // after the root broke, since its counts went with it.
  Status<std::string> unwatch(const fs::path& path, bool recursive) override {
    std::lock_guard lock(mutex_);
    auto it = roots_.find(path);
    if (it == roots_.end() || (recursive ? it->second.trees : it->second.flats) == 0)
      return make_err(path.string() + " is not watched");
    Root& root = it->second;
    --(recursive ? root.trees : root.flats);
    if (root.trees + root.flats == 0) {
      // When the last tree registration goes but a flat one remains, the root is rebuilt to shed
      // the watches below it.
      unwatch_locked(path);
    } else if (recursive && root.trees == 0) {
      (void)build(path, false);
    }
    return {};
  }

  // Each broken root is handed out once. It has lost its registrations, so it stays unwatched
  // until watch is called again.
  std::vector<fs::path> take_broken_roots() override {
    std::lock_guard lock(mutex_);
    std::vector<fs::path> broken(broken_.begin(), broken_.end());
    broken_.clear();
    return broken;
  }

  // Polling needs nothing here, because each snapshot asks the skip rule anew.
  void rescan_folders() override {
    std::lock_guard lock(mutex_);
    if (notifier_) refresh_trees();
  }

  void break_native_for_testing() override {
    std::lock_guard lock(mutex_);
    if (notifier_) {
      notifier_->break_for_testing();
      notifier_->wake();
    }
  }

  void poll_now_for_testing() override {
    {
      std::lock_guard lock(mutex_);
      // Kept as a flag, so a request made while the worker is busy is still seen at its next wait.
      poll_requested_ = true;
    }
    poll_wake_.notify_all();
  }

 private:
  // With both kinds registered the tree form wins, as it covers the folder too. The watch ids stay
  // empty when polling.
  struct Root {
    uint32_t trees = 0;  // registrations asking for the whole tree
    uint32_t flats = 0;  // registrations asking for the folder alone
    std::set<int> watches;
    bool recursive() const { return trees > 0; }
  };
  // One folder watch may serve several watched trees (nested roots).
  using FolderOfRoot = std::map<fs::path, fs::path>;  // root -> the folder's path under it

  // Folders starting with a dot are refused before the configured rule is asked. Registered roots
  // are not put to this test, only folders below them.
  bool enter(std::string_view name) const {
    if (!name.empty() && name.front() == '.') return false;
    return !options_.enter_folder || options_.enter_folder(name);
  }

  // Watches the open folder `fd` (at `folder`) and, when recursive, every
  // folder below it. False with `failure` set when a watch could not be
  // added; folders that cannot be opened or listed are passed over.
  bool add_tree(const fs::path& root, const fs::path& folder, int fd, bool recursive, int depth, std::string& failure) {
    // Watched before it is listed: a subfolder created in between then shows up in the listing or
    // as an event, whereas the other order could miss it.
    auto watch = notifier_->watch_folder(fd);
    if (!watch.ok()) {
      failure = "couldn't watch " + folder.string() + ": " + watch.error().message;
      return false;
    }
    // With roots /a and /a/b, the watch on /a/b maps both roots to /a/b, and an event there is
    // handled once for each.
    watches_[*watch][root] = folder;
    roots_[root].watches.insert(*watch);
    if (!recursive || depth >= kMaxDepth) return true;
    std::vector<Listed> entries;
    if (!list_folder(fd, false, entries)) return true;
    for (const Listed& entry : entries) {
      if (!entry.folder || !enter(entry.name)) continue;
      const fs::path child_path = folder / entry.name;
      auto child = ingest::open_child_dir(fd, entry.name, child_path);
      if (!child.ok()) continue;
      // One failure ends the whole walk and leaves the watches added so far; the caller removes
      // them, by cleaning up in build or by marking the root broken.
      if (!add_tree(root, child_path, child->get(), true, depth + 1, failure)) return false;
    }
    return true;
  }

  // (Re)builds the watches of a registered folder in the given form.
  Status<std::string> build(const fs::path& path, bool recursive) {
    Root& root = roots_[path];
    // drop_watch leaves the root's own id set alone, so looping over it is fine; it is cleared
    // afterwards. Watches shared with other roots live on.
    for (int watch : root.watches) drop_watch(watch, path);
    root.watches.clear();
    snapshots_.erase(path);
    if (notifier_) {
      auto fd = ingest::open_root_dir(path);
      if (!fd.ok()) return make_err(fd.error().text());
      std::string failure;
      if (!add_tree(path, path, fd->get(), recursive, 0, failure)) {
        for (int watch : roots_[path].watches) drop_watch(watch, path);
        roots_[path].watches.clear();
        return make_err(std::move(failure));
      }
      return {};
    }
    std::error_code ec;
    if (!fs::is_directory(path, ec)) return make_err(path.string() + " is not a folder that can be watched");
    // The first snapshot is the baseline: files already there are not reported as changes by the
    // next poll.
    snapshots_[path] = snapshot_of(path, recursive);
    return {};
  }

  // Takes away one root's share of a watch. The system's watch ends only when no other root uses
  // it; removing the id from the root's set is the caller's part.
  void drop_watch(int watch, const fs::path& root) {
    auto it = watches_.find(watch);
    if (it == watches_.end()) return;
    it->second.erase(root);
    if (it->second.empty()) {
      if (notifier_) notifier_->unwatch(watch);
      watches_.erase(it);
    }
  }

  void unwatch_locked(const fs::path& path) {
    auto it = roots_.find(path);
    if (it == roots_.end()) return;
    for (int watch : it->second.watches) drop_watch(watch, path);
    // The path is used again after this erase, so callers must not pass a reference to the map's
    // own key.
    roots_.erase(it);
    snapshots_.erase(path);
  }

  // Stops watching `folder` and everything below it in the root's tree.
  void drop_subtree(const fs::path& root, const fs::path& folder) {
    auto root_it = roots_.find(root);
    if (root_it == roots_.end()) return;
    // Collected first, because erasing from the set while looping over it would invalidate the
    // iterator.
    std::vector<int> gone;
    for (int watch : root_it->second.watches) {
      auto it = watches_.find(watch);
      if (it == watches_.end()) continue;
      auto path = it->second.find(root);
      if (path != it->second.end() && lies_in(path->second, folder)) gone.push_back(watch);
    }
    for (int watch : gone) {
      root_it->second.watches.erase(watch);
      drop_watch(watch, root);
    }
  }

  // Forgets the root with its registrations, not just its watches. Like the other private methods
  // that change state, it expects the mutex to be held.
  void mark_broken(const fs::path& root) {
    unwatch_locked(root);
    broken_.insert(root);
  }

  // Adds the watches that are missing below every watched tree (after lost
  // events, or when the skip rule admits more folders).
  void refresh_trees() {
    // Marking a root broken erases it from the map being looped over, so failed roots wait until
    // the loop is done.
    std::vector<fs::path> failed;
    for (auto& [path, root] : roots_) {
      if (!root.recursive()) continue;
      auto fd = ingest::open_root_dir(path);
      std::string failure;
      if (!fd.ok() || !add_tree(path, path, fd->get(), true, 0, failure)) {
        failed.push_back(path);
        // There is no text when the root itself could not be opened; it is then only marked
        // broken.
        if (!failure.empty()) errors_.push_back(failure);
      }
    }
    for (const fs::path& path : failed) mark_broken(path);
  }

  // Joins neighbours of the same kind but keeps the order between kinds: create a, create b,
  // modify a becomes one Create with a and b, then one Modify with a. A rescan is not extended.
  void queue_event(WatchEvent::Kind kind, fs::path path) {
    if (!pending_.empty() && pending_.back().kind == kind && !pending_.back().need_rescan) {
      pending_.back().paths.push_back(std::move(path));
      return;
    }
    WatchEvent event;
    event.kind = kind;
    event.paths.push_back(std::move(path));
    pending_.push_back(std::move(event));
  }

  // Events were lost, or a watched folder went away: what changed is known
  // only to a walk of everything.
  void queue_rescan(WatchEvent::Kind kind, std::vector<fs::path> paths, std::string_view info) {
    WatchEvent rescan;
    rescan.kind = kind;
    rescan.paths = std::move(paths);
    rescan.need_rescan = true;
    rescan.info = std::string(info);
    pending_.push_back(std::move(rescan));
  }

  void handle(const platform::FolderEvent& event) {
    using C = platform::FolderChange;
    if (event.change == C::kOverflow) {
      // Folder creations may be among the lost events, so missing watches are added before the
      // walk is asked for; changes during that walk are then reported.
      refresh_trees();
      queue_rescan(WatchEvent::Kind::Other, {}, "event queue overflowed");
      return;
    }
    auto it = watches_.find(event.watch);
    // Events read in the same batch may still name a watch that an earlier one dropped.
    if (it == watches_.end()) return;
    if (event.change == C::kWatchEnded) {
      const FolderOfRoot folders = it->second;
      // Loops over a copy, because marking a root broken changes or erases the very entry being
      // read.
      for (const auto& [root, folder] : folders) {
        if (folder == root) {
          mark_broken(root);
        } else if (auto r = roots_.find(root); r != roots_.end()) {
          // Below a root, the end of one watch costs only that folder's id; the rest of the tree
          // stays watched.
          r->second.watches.erase(event.watch);
        }
      }
      watches_.erase(event.watch);
      return;
    }
    const FolderOfRoot folders = it->second;
    for (const auto& [root, folder] : folders) {
      // An event without a name concerns the watched folder itself, one with a name an entry in
      // it.
      const bool self = event.name.empty();
      const fs::path path = self ? folder : folder / event.name;
      if (self) {
        // A folder below the root is handled through its parent's events;
        // the root itself going away breaks the whole tree.
        if (folder == root && (event.change == C::kFolderDeleted || event.change == C::kFolderMoved ||
                               event.change == C::kUnmounted)) {
          mark_broken(root);
          queue_rescan(WatchEvent::Kind::Remove, {path}, kWatchedFolderGone);
        }
        continue;
      }
      const Root* tree = roots_.contains(root) ? &roots_[root] : nullptr;
      if (!tree) continue;
      if (event.is_folder && tree->recursive()) {
        if (event.change == C::kMovedOut || event.change == C::kDeleted) {
          // Moved out of the tree, or gone: nothing in it is watched any
          // more, and only a walk knows which files went with it.
          drop_subtree(root, path);
          // A folder the skip rule keeps out was not part of the watched tree, so its removal is
          // queued below as a plain event without a rescan.
          if (enter(event.name)) {
            queue_rescan(WatchEvent::Kind::Remove, {path}, kWatchedFolderGone);
            continue;
          }
        } else if ((event.change == C::kCreated || event.change == C::kMovedIn) && enter(event.name)) {
          // For root /a and path /a/b/c this opens b, then c. If the folder is already gone or is
          // not openable, no watch is added, but its event is still queued.
          auto fd = open_folder_below(root, path.lexically_relative(root));
          std::string failure;
          // Files placed in the folder before its watch existed raise no events of their own; the
          // folder's Create event queued below is what tells of them.
          if (fd.ok() && !add_tree(root, path, fd->get(), true, 1, failure)) {
            errors_.push_back(failure + "; " + root.string() + " is walked instead of watched until it can be "
                                                               "watched again");
            mark_broken(root);
          }
        }
      }
      queue_event(event_kind(event.change), path);
    }
  }

  // A root that cannot be opened gives an empty snapshot, so poll_once sees its former entries as
  // removed. The root itself is not an entry.
  Snapshot snapshot_of(const fs::path& root, bool recursive) const {
    Snapshot snapshot;
    auto fd = ingest::open_root_dir(root);
    if (fd.ok()) snapshot_folder(fd->get(), root, recursive, 0, snapshot);
    return snapshot;
  }

  void snapshot_folder(int fd, const fs::path& folder, bool recursive, int depth, Snapshot& snapshot) const {
    std::vector<Listed> entries;
    if (!list_folder(fd, true, entries)) return;
    for (const Listed& entry : entries) {
      const fs::path path = folder / entry.name;
      if (!entry.folder) {
        // The skip rule is for folders only; files starting with a dot are recorded like others.
        snapshot[path] = EntryStamp{false, entry.size, entry.mtime_ns};
        continue;
      }
      if (!enter(entry.name)) continue;
      // Recorded even when it is not entered, so a flat root still notices subfolders coming and
      // going.
      snapshot[path] = EntryStamp{true, 0, 0};
      if (!recursive || depth >= kMaxDepth) continue;
      auto child = ingest::open_child_dir(fd, entry.name, path);
      if (child.ok()) snapshot_folder(child->get(), path, true, depth + 1, snapshot);
    }
  }

  // One comparison of every watched tree with its last snapshot.
  void poll_once() {
    std::vector<fs::path> changed;
    std::vector<fs::path> folders_gone;
    for (const auto& [path, root] : roots_) {
      Snapshot now = snapshot_of(path, root.recursive());
      Snapshot& before = snapshots_[path];
      std::error_code ec;
      // The test for an earlier non-empty snapshot reports a vanished root once, as its snapshot
      // is empty from then on. It stays registered, so its entries are noticed if it returns.
      if (!before.empty() && !fs::is_directory(path, ec)) folders_gone.push_back(path);
      auto a = before.begin();
      auto b = now.begin();
      // Walks both sorted maps side by side. With a and b before, and b and c now, a is reported
      // as gone, c as new, and b only if its stamp differs.
      while (a != before.end() || b != now.end()) {
        if (b == now.end() || (a != before.end() && a->first < b->first)) {
          if (a->second.folder) folders_gone.push_back(a->first);
          changed.push_back(a->first);
          ++a;
        } else if (a == before.end() || b->first < a->first) {
          changed.push_back(b->first);
          ++b;
        } else {
          if (!(a->second == b->second)) changed.push_back(a->first);
          ++a;
          ++b;
        }
      }
      before = std::move(now);
    }
    if (!folders_gone.empty()) {
      // The rescan replaces the single changes found in this round, under other roots too, since a
      // full walk finds them anyway.
      queue_rescan(WatchEvent::Kind::Remove, std::move(folders_gone), kWatchedFolderGone);
      return;
    }
    if (changed.empty()) return;
    WatchEvent event;
    // Polling does not tell the kinds apart: new, changed and vanished files all arrive as Modify.
    event.kind = WatchEvent::Kind::Modify;
    event.paths = std::move(changed);
    pending_.push_back(std::move(event));
  }

  void switch_to_polling(const std::string& failure) {
    notifier_.reset();
    // The ids belonged to the notifier just destroyed and mean nothing any more; the roots and
    // their counts are kept.
    watches_.clear();
    for (auto& [path, root] : roots_) {
      root.watches.clear();
      snapshots_[path] = snapshot_of(path, root.recursive());
    }
    // Whole seconds only: a count of 2500 is shown as 2s.
    errors_.push_back("the native file watcher failed (" + failure + "); watching by polling every " +
                      std::to_string(options_.poll_interval.count() / 1000) + "s from now on");
  }

  // Hands the queued events and errors to the handlers, outside the lock.
  void deliver(std::unique_lock<std::mutex>& lock) {
    // Taken out of the members before unlocking, so handlers may call watch or unwatch without
    // deadlock, and what gets queued later waits for the next delivery. Errors go out before
    // events.
    std::vector<WatchEvent> events = std::move(pending_);
    std::vector<std::string> errors = std::move(errors_);
    pending_.clear();
    errors_.clear();
    lock.unlock();
    for (const std::string& error : errors)
      if (handlers_.on_error) handlers_.on_error(error);
    for (const WatchEvent& event : events)
      if (handlers_.on_event) handlers_.on_event(event);
    lock.lock();
  }

  void run() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
      if (notifier_) {
        // Used without the lock while waiting. It stays valid because only this thread resets the
        // notifier; other threads may add or remove watches on it during the wait.
        platform::FolderNotifier* notifier = &*notifier_;
        lock.unlock();
        auto events = notifier->wait(std::nullopt);
        lock.lock();
        if (stopping_) break;
        if (!events.ok()) {
          switch_to_polling(events.error().message);
        } else {
          for (const platform::FolderEvent& event : *events) handle(event);
        }
        deliver(lock);
        continue;
      }
      // Returns at the interval's end, or early for a stop or a requested poll; the condition
      // keeps spurious wake-ups from polling too soon.
      poll_wake_.wait_for(lock, options_.poll_interval, [&] { return stopping_ || poll_requested_; });
      if (stopping_) break;
      poll_requested_ = false;
      poll_once();
      deliver(lock);
    }
  }

  WatchHandlers handlers_;
  FileWatcherOptions options_;
  mutable std::mutex mutex_;
  std::condition_variable poll_wake_;
  std::optional<platform::FolderNotifier> notifier_;
  std::map<fs::path, Root> roots_;
  // Mirrors the id sets in roots_: an id belongs in a root's set just when the root is listed
  // under that id here, so both must be changed together.
  std::unordered_map<int, FolderOfRoot> watches_;
  // Filled only when polling; each poll replaces a root's entry with what it just saw.
  std::map<fs::path, Snapshot> snapshots_;
  std::set<fs::path> broken_;
  std::vector<WatchEvent> pending_;
  std::vector<std::string> errors_;
  bool stopping_ = false;
  bool poll_requested_ = false;
  std::thread thread_;
};

}  // namespace

// Fails when the notifier cannot be opened and does not fall back by itself; choosing the polling
// watcher instead is up to the caller.
Result<std::unique_ptr<FileWatcher>, std::string> make_native_watcher(WatchHandlers handlers,
                                                                      FileWatcherOptions options) {
  auto notifier = platform::FolderNotifier::open(options.add_watch);
  if (!notifier.ok()) return make_err(notifier.error().message);
  return std::unique_ptr<FileWatcher>(
      std::make_unique<TreeWatcher>(std::move(handlers), std::move(options), std::move(notifier).value()));
}

Result<std::unique_ptr<FileWatcher>, std::string> make_polling_watcher(WatchHandlers handlers,
                                                                       FileWatcherOptions options) {
  // Without a notifier the worker polls from the start, and this creation has no error to return.
  return std::unique_ptr<FileWatcher>(std::make_unique<TreeWatcher>(std::move(handlers), std::move(options), std::nullopt));
}

}  // namespace tq::watcher
