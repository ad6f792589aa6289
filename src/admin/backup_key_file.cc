#include "admin/backup_key_file.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/log.h"

namespace tq::admin {
namespace {

EngineError refusal(const std::filesystem::path& path, std::string_view why) {
  return EngineError::backup("failed to read key file " + path.string() + ": " + std::string(why));
}

EngineError not_a_key(const std::filesystem::path& path) {
  return EngineError::backup("key file " + path.string() + " is not exactly " +
                             std::to_string(backup::kBackupKeyBytes) +
                             " bytes; this doesn't look like a key `tavelquorn_backup keygen` produced");
}

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

EngineResult<backup::BackupKey> read_admin_key_file(const std::filesystem::path& key_file) {
  // O_NONBLOCK: a FIFO swapped in after any check must not hang the call.
  Descriptor fd(::open(key_file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) {
    if (errno == ELOOP) return make_err(refusal(key_file, "it is a symbolic link; name the key file itself"));
    return make_err(refusal(key_file, std::strerror(errno)));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return make_err(refusal(key_file, std::strerror(errno)));
  if (!S_ISREG(st.st_mode)) return make_err(refusal(key_file, "it is not a regular file"));
  if (st.st_uid != ::geteuid()) return make_err(refusal(key_file, "it does not belong to this user"));
  if ((st.st_mode & 077) != 0) {
    base::log_text_with_tag("tavelquorn", "the backup key file " + key_file.string() +
                                              " can be read by other users; restrict it with chmod 600");
  }
  backup::BackupKey key;
  uint8_t buffer[backup::kBackupKeyBytes + 1];
  size_t got = 0;
  while (got < sizeof buffer) {
    const ssize_t n = ::read(fd.get(), buffer + got, sizeof buffer - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      sodium_memzero(buffer, sizeof buffer);
      return make_err(refusal(key_file, std::strerror(errno)));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  const bool exact = got == backup::kBackupKeyBytes;
  if (exact) std::memcpy(key.data(), buffer, key.size());
  sodium_memzero(buffer, sizeof buffer);
  if (!exact) return make_err(not_a_key(key_file));
  return key;
}

}  // namespace tq::admin
