/*
 * Wraps one inotify descriptor and one eventfd so that a thread can wait for folder changes and
 * still be woken by another. Watches are added through a replaceable call and removed directly,
 * both on the same inotify descriptor. wait polls the two descriptors together, clears a pending
 * wake-up, then reads the queued kernel records and turns each into a FolderEvent. Events carry
 * the watch number rather than a path, so the caller has to keep its own map from number to
 * folder.
 */
#include "platform/folder_notifier.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace tq::platform {
namespace {

// What a folder watch listens for. IN_ONLYDIR refuses anything but a folder;
// IN_EXCL_UNLINK drops events of entries already unlinked but still open.
constexpr uint32_t kFolderMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO |
                                 IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_EXCL_UNLINK;

// The first matching bit decides, with the queue and the watch itself tested before single
// entries. IN_ISDIR is not looked at here; wait reports it separately as is_folder. A mask that
// matches no test comes out as kAttributes.
FolderChange change_of(uint32_t mask) {
  if (mask & IN_Q_OVERFLOW) return FolderChange::kOverflow;
  if (mask & IN_UNMOUNT) return FolderChange::kUnmounted;
  if (mask & IN_IGNORED) return FolderChange::kWatchEnded;
  if (mask & IN_DELETE_SELF) return FolderChange::kFolderDeleted;
  if (mask & IN_MOVE_SELF) return FolderChange::kFolderMoved;
  if (mask & IN_CREATE) return FolderChange::kCreated;
  if (mask & IN_DELETE) return FolderChange::kDeleted;
  if (mask & IN_MOVED_FROM) return FolderChange::kMovedOut;
  if (mask & IN_MOVED_TO) return FolderChange::kMovedIn;
  if (mask & IN_CLOSE_WRITE) return FolderChange::kWritten;
  if (mask & IN_MODIFY) return FolderChange::kModified;
  return FolderChange::kAttributes;
}

}  // namespace

int FolderNotifier::system_add_watch(int notify_fd, const char* path, uint32_t mask) {
  return ::inotify_add_watch(notify_fd, path, mask);
}

Result<FolderNotifier, PlatformError> FolderNotifier::open(AddWatchCall add_watch) {
  const int notify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (notify < 0) return make_err(os_error_with_message(errno, "inotify_init1 failed: " + describe_errno(errno)));
  // Owned from here on, so a failing eventfd call below does not leak the inotify descriptor.
  UniqueFd notify_fd(notify);
  const int wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake < 0) return make_err(os_error_with_message(errno, "eventfd failed: " + describe_errno(errno)));
  // Filling in the default once means watch_folder can call add_watch_ without testing it for
  // empty.
  if (!add_watch) add_watch = &FolderNotifier::system_add_watch;
  return FolderNotifier(std::move(notify_fd), UniqueFd(wake), std::move(add_watch));
}

Result<int, PlatformError> FolderNotifier::watch_folder(int dir_fd) {
  // The descriptor's /proc entry is a link to exactly the folder that was
  // opened, so no path is looked up again by name.
  const std::string path = "/proc/self/fd/" + std::to_string(dir_fd);
  const int watch = add_watch_(notify_.get(), path.c_str(), kFolderMask);
  if (watch < 0) {
    // Saved at once, because building the message below may change errno. A replacement add-watch
    // call has to set errno in the same way when it answers a negative number.
    const int code = errno;
    if (code == ENOSPC) {
      return make_err(os_error_with_message(
          code, "the limit of inotify watches is reached (fs.inotify.max_user_watches): " + describe_errno(code)));
    }
    return make_err(os_error(code));
  }
  return watch;
}

void FolderNotifier::unwatch(int watch) { ::inotify_rm_watch(notify_.get(), watch); }

Result<std::vector<FolderEvent>, PlatformError> FolderNotifier::wait(std::optional<std::chrono::milliseconds> timeout) {
  std::vector<FolderEvent> events;
  pollfd fds[2] = {{notify_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
  // A timeout of none becomes -1, which poll takes as no limit; the cap of 1 << 30 ms keeps a long
  // timeout within an int.
  const int wait_ms = timeout ? static_cast<int>(std::min<int64_t>(timeout->count(), 1 << 30)) : -1;
  const int ready = ::poll(fds, 2, wait_ms);
  if (ready < 0) {
    // An interrupted wait looks like a timeout to the caller: an empty list and no error, possibly
    // before the time is up.
    if (errno == EINTR) return events;
    return make_err(os_error_with_message(errno, "waiting for inotify events failed: " + describe_errno(errno)));
  }
  // One read sets the eventfd's counter back to zero, so three wake() calls before this point end
  // one wait, not three. Events already queued are still read below in the same call.
  if (fds[1].revents & POLLIN) {
    uint64_t count = 0;
    (void)!::read(wake_.get(), &count, sizeof count);
  }
  if (fds[0].revents & (POLLERR | POLLNVAL | POLLHUP))
    return make_err(os_error_with_message(EIO, "the inotify descriptor reported an error"));
  if (!(fds[0].revents & POLLIN)) return events;

  alignas(inotify_event) char buffer[65536];
  // Bounded, so a flood cannot keep one wait reading for ever.
  for (int reads = 0; reads < 16; ++reads) {
    const ssize_t got = ::read(notify_.get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) break;
      return make_err(os_error_with_message(errno, "reading inotify events failed: " + describe_errno(errno)));
    }
    if (got == 0) return make_err(os_error_with_message(EIO, "the inotify descriptor reached its end"));
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= got;) {
      inotify_event header;
      // Copied out rather than read in place, so the header needs no particular alignment within
      // the buffer.
      std::memcpy(&header, buffer + at, sizeof header);
      FolderEvent event;
      event.watch = header.wd;
      event.change = change_of(header.mask);
      event.is_folder = (header.mask & IN_ISDIR) != 0;
      event.cookie = header.cookie;
      // The kernel pads names with NULs and len counts the padding: "a.txt" arrives with len 16,
      // and strnlen cuts it to 5 characters.
      if (header.len > 0) event.name.assign(buffer + at + sizeof header, ::strnlen(buffer + at + sizeof header, header.len));
      events.push_back(std::move(event));
      // The step includes the padding: a 16-byte header with len 16 puts the next record 32 bytes
      // further on.
      at += static_cast<ssize_t>(sizeof header + header.len);
    }
  }
  return events;
}

void FolderNotifier::wake() {
  // An eventfd takes a write of exactly eight bytes and adds the value to its counter. The count
  // stays until it is read, so a wake that comes before the wait is not lost.
  const uint64_t one = 1;
  (void)!::write(wake_.get(), &one, sizeof one);
}

void FolderNotifier::break_for_testing() {
  // /dev/null takes over the inotify descriptor's number: it polls as readable and reads as zero
  // bytes, so the next wait fails with EIO. The notify_ object keeps its number and closes it as
  // usual.
  const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null_fd < 0) return;
  ::dup3(null_fd, notify_.get(), O_CLOEXEC);
  ::close(null_fd);
}

}  // namespace tq::platform
