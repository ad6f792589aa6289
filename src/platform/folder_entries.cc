/*
 * Hands out folder entries one at a time from the caller's buffer, where at_ marks the next record
 * and filled_ the end of the batch; once they meet, the next system call overwrites the buffer and
 * with it the names given out before.
 */
#include "platform/folder_entries.h"

#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace tq::platform {

namespace {

// The kernel's record, as getdents64 lays it out.
struct KernelEntry {
  uint64_t d_ino;
  int64_t d_off;
  unsigned short d_reclen;
  unsigned char d_type;
  char d_name[];
};

}  // namespace

Result<std::optional<FolderEntry>, PlatformError> FolderEntries::next() {
  for (;;) {
    if (ended_) return std::optional<FolderEntry>();
    if (at_ >= filled_) {
      long n;
      do {
        n = ::syscall(SYS_getdents64, fd_, buffer_.data(), buffer_.size());
      } while (n < 0 && errno == EINTR);
      if (n < 0) {
        // Later calls then report the end instead of asking the kernel again.
        ended_ = true;
        return make_err(last_os_error());
      }
      if (n == 0) {
        ended_ = true;
        continue;
      }
      filled_ = static_cast<size_t>(n);
      at_ = 0;
    }
    const auto* entry = reinterpret_cast<const KernelEntry*>(buffer_.data() + at_);
    at_ += entry->d_reclen;
    // Records are padded: for "abc" the name starts at byte 19 of a 24-byte record, so strnlen
    // looks at no more than 5 bytes and answers 3.
    const std::string_view name(entry->d_name, ::strnlen(entry->d_name, entry->d_reclen - offsetof(KernelEntry, d_name)));
    if (name == "." || name == "..") continue;
    return std::optional<FolderEntry>(FolderEntry{name, entry->d_type});
  }
}

}  // namespace tq::platform
