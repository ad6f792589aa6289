/*
 * Opens the key file once and makes every check on that open descriptor, so the file that was
 * checked is the file that is read. The key is copied out only when the size is exact, and the
 * read buffer is wiped in either case.
 */
#include "admin/backup_key_file.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/log.h"
#include "platform/read_capped.h"
#include "platform/unique_fd.h"

namespace tq::admin {
namespace {

EngineError refusal(const std::filesystem::path& path, std::string_view why) {
  return EngineError::backup("failed to read key file " + path.string() + ": " + std::string(why));
}

// Names the expected length and leaves out the actual one.
EngineError not_a_key(const std::filesystem::path& path) {
  return EngineError::backup("key file " + path.string() + " is not exactly " +
                             std::to_string(backup::kBackupKeyBytes) +
                             " bytes; this doesn't look like a key `tavelquorn_backup keygen` produced");
}

}  // namespace

EngineResult<backup::BackupCipherKey> read_admin_key_file(const std::filesystem::path& key_file) {
  // O_NONBLOCK: a FIFO swapped in after any check must not hang the call.
  const platform::UniqueFd fd(::open(key_file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) {
    if (errno == ELOOP) return make_err(refusal(key_file, "it is a symbolic link; name the key file itself"));
    return make_err(refusal(key_file, std::strerror(errno)));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return make_err(refusal(key_file, std::strerror(errno)));
  if (!S_ISREG(st.st_mode)) return make_err(refusal(key_file, "it is not a regular file"));
  if (st.st_uid != ::geteuid()) return make_err(refusal(key_file, "it does not belong to this user"));
  // Tests all group and other bits: mode 0640 leaves 040 and warns, 0600 leaves 0. Reading goes on
  // after the warning.
  if ((st.st_mode & 077) != 0) {
    base::log_text_with_tag("tavelquorn", "the backup key file " + key_file.string() +
                                              " can be read by other users; restrict it with chmod 600");
  }
  auto read = platform::read_capped(fd, backup::kBackupKeyBytes);
  if (!read.ok()) return make_err(refusal(key_file, read.error().message));
  std::string& bytes = read->data;
  // The byte count alone cannot tell an exact file from a longer one cut at the cap, hence the
  // truncated flag.
  const bool exact = !read->truncated && bytes.size() == backup::kBackupKeyBytes;
  backup::BackupCipherKey key;
  if (exact) std::memcpy(key.data(), bytes.data(), key.size());
  // Wiped before the size refusal returns, so a wrong-sized file's contents do not stay in the
  // buffer either.
  sodium_memzero(bytes.data(), bytes.size());
  if (!exact) return make_err(not_a_key(key_file));
  return key;
}

}  // namespace tq::admin
