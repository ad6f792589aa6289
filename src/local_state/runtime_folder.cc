/*
 * Lets separate processes agree on who may run maintenance on a store, using two lock files and a
 * marker file. Beginning takes the spawn lock, then the owner lock, then writes the marker, and
 * lets go of the spawn lock while the owner lock travels on in the guard. Ending takes the spawn
 * lock again, removes the marker if it is still the guard's, and releases both. A held owner lock
 * therefore means a running operation, and a marker without one means an operation that ended
 * without clearing up.
 */
#include "local_state/runtime_folder.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/atomic_file.h"
#include "base/text.h"
#include "platform/runtime_record.h"
#include "platform/store_naming.h"
#include "platform/user_folders.h"

namespace tq::daemon {
namespace {

constexpr std::string_view kUnknownDescription = "<unknown>";

// Used for error messages, so a marker that is missing or unreadable gives a placeholder rather
// than a second error.
std::string marker_description(const fs::path& runtime_dir) {
  auto marker = read_maintenance_marker(runtime_dir);
  if (!marker.ok() || !marker.value()) return std::string(kUnknownDescription);
  return marker.value()->description;
}

platform::PlatformError file_error(const base::FileError& error) {
  return platform::os_error_with_message(error.os_code, error.message());
}

}  // namespace

// The folder's name is derived from the path's text, so the caller must pass the canonical path:
// another spelling of the same store would lead to a different folder, where the locks would not
// meet.
Result<fs::path, platform::PlatformError> runtime_dir(const fs::path& canonical_store) {
  auto base = platform::store_runtime_base(canonical_store);
  if (!base.ok()) return make_err(std::move(base).error());
  return platform::store_runtime_dir(base.value(), canonical_store.string());
}

// The parent is dealt with first, since the store's own folder is made inside it.
Status<platform::PlatformError> prepare_runtime_dir(const fs::path& dir) {
  // The user's runtime folder is private already, so folders of ours in it
  // may be tightened rather than refused.
  TQ_TRY(platform::ensure_private_dir(dir.parent_path(), platform::LooseModes::kTighten));
  return platform::ensure_private_dir(dir, platform::LooseModes::kTighten);
}

fs::path spawn_lock_path(const fs::path& dir) { return dir / "spawn.lock"; }
fs::path maintenance_owner_lock_path(const fs::path& dir) { return dir / "maintenance-owner.lock"; }
fs::path maintenance_marker_path(const fs::path& dir) { return dir / "maintenance.marker"; }

std::optional<platform::FileLock> wait_for_lock_file(const fs::path& path, Deadline deadline) {
  // A lock attempt that fails outright and one that runs out of time both give none, so callers
  // cannot tell them apart.
  auto attempt = platform::lock_file_until(path, deadline);
  if (!attempt.ok() || !attempt.value()) return std::nullopt;
  return std::move(*attempt.value());
}

bool maintenance_marker_exists(const fs::path& dir) {
  std::error_code ec;
  return fs::exists(maintenance_marker_path(dir), ec) && !ec;
}

Result<std::optional<MaintenanceMarker>, platform::PlatformError> read_maintenance_marker(const fs::path& dir) {
  auto text = base::read_file(maintenance_marker_path(dir));
  if (!text.ok()) {
    // A file that is not there is the normal idle state and gives an empty optional; other read
    // failures are errors.
    if (text.error().not_found()) return std::optional<MaintenanceMarker>();
    return make_err(file_error(text.error()));
  }
  if (!base::is_valid_utf8(text.value()))
    return make_err(platform::os_error_with_message(EILSEQ, "maintenance marker: stream did not contain valid UTF-8"));
  const std::string_view all = text.value();
  const size_t line_end = all.find('\n');
  // Without a line break, line_end is npos and the substring is the whole text, so a marker
  // holding just an id is valid and has an empty description.
  const std::string_view first = base::trim_unicode_space(all.substr(0, line_end));
  std::optional<ObjectKey> id = ObjectKey::parse(first);
  if (!id)
    return make_err(
        platform::os_error_with_message(EINVAL, "maintenance marker: first line is not a valid ULID operation id"));
  MaintenanceMarker marker{*id, {}};
  if (line_end != std::string_view::npos)
    marker.description = std::string(base::trim_unicode_space(all.substr(line_end + 1)));
  return std::optional<MaintenanceMarker>(std::move(marker));
}

Status<platform::PlatformError> write_maintenance_marker(const fs::path& dir, const ObjectKey& operation_id,
                                                         std::string_view description) {
  const std::string text = operation_id.to_string() + "\n" + std::string(description);
  const fs::path path = maintenance_marker_path(dir);
  // O_TRUNC replaces whatever marker is there, so begin_maintenance looks for one first.
  // O_NOFOLLOW makes the open fail if the marker's name is a symbolic link, and O_CLOEXEC keeps
  // the descriptor out of programs started later.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return make_err(platform::last_os_error());
  size_t written = 0;
  // One write may take fewer bytes than asked, so the loop goes on from where the last one
  // stopped: if 30 of 50 bytes were taken, the next call offers the remaining 20.
  while (written < text.size()) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved before the close, which may change errno.
      const int code = errno;
      ::close(fd);
      return make_err(platform::os_error(code));
    }
    written += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return make_err(platform::last_os_error());
  return {};
}

Status<platform::PlatformError> remove_maintenance_marker(const fs::path& dir) {
  // ENOENT counts as success, so removing a marker twice is harmless.
  if (::unlink(maintenance_marker_path(dir).c_str()) != 0 && errno != ENOENT) return make_err(platform::last_os_error());
  return {};
}

std::string MaintenanceError::message() const {
  struct Describe {
    std::string operator()(const SpawnLockTimeout&) const { return "timed out waiting for the spawn lock"; }
    std::string operator()(const InProgress& e) const {
      return "a maintenance operation (" + e.description + ") is already in progress";
    }
    std::string operator()(const Orphaned& e) const {
      return "an orphaned maintenance marker (" + e.description + ") needs recovery before a new operation can begin";
    }
    std::string operator()(const platform::PlatformError& e) const { return e.message; }
  };
  // Describe needs an overload for each alternative of the variant; adding an alternative without
  // one does not compile.
  return std::visit(Describe{}, error);
}

Result<MaintenanceGuard, MaintenanceError> begin_maintenance(const fs::path& dir, const fs::path& spawn_lock,
                                                             std::string_view description, Deadline deadline) {
  std::optional<platform::FileLock> spawn = wait_for_lock_file(spawn_lock, deadline);
  if (!spawn) return make_err(MaintenanceError{MaintenanceError::SpawnLockTimeout{}});

  // Tried once rather than waited for: the owner holds this lock for its whole operation, and
  // waiting here would keep the spawn lock from everyone else.
  auto owner = platform::try_lock_file(maintenance_owner_lock_path(dir));
  if (!owner.ok()) return make_err(MaintenanceError{std::move(owner).error()});
  if (!owner.value()) {
    std::string current = marker_description(dir);
    return make_err(MaintenanceError{MaintenanceError::InProgress{std::move(current)}});
  }
  platform::FileLock owner_lock = std::move(*owner.value());
  // The owner lock was free, so no live operation stands behind this marker. It is reported and
  // left in place, since its operation may need recovery.
  if (maintenance_marker_exists(dir)) {
    owner_lock.release();
    spawn->release();
    return make_err(MaintenanceError{MaintenanceError::Orphaned{marker_description(dir)}});
  }
  const ObjectKey id = ObjectKey::generate();
  // Written while both locks are held, so another begin_maintenance cannot slip in between the
  // check for a marker and this write.
  auto written = write_maintenance_marker(dir, id, description);
  // Released before the result is looked at, so success and failure both let go of it.
  spawn->release();
  if (!written.ok()) return make_err(MaintenanceError{std::move(written).error()});
  return MaintenanceGuard{dir, id, std::move(owner_lock)};
}

Status<platform::PlatformError> end_maintenance(MaintenanceGuard guard, const fs::path& spawn_lock,
                                                Deadline deadline) {
  // On a timeout the marker stays while the owner lock goes with the guard, so the next
  // begin_maintenance reports an orphaned marker.
  std::optional<platform::FileLock> spawn = wait_for_lock_file(spawn_lock, deadline);
  if (!spawn)
    return make_err(platform::os_error_with_message(
        ETIMEDOUT, "could not acquire the spawn lock to remove the maintenance marker in time"));
  // Starts as success and stays so when the marker is gone or carries another operation's id; that
  // other marker is left alone. A read error is kept and returned after the locks are released.
  Status<platform::PlatformError> outcome;
  auto marker = read_maintenance_marker(guard.runtime_dir);
  if (!marker.ok()) {
    outcome = make_err(std::move(marker).error());
  } else if (marker.value() && marker.value()->operation_id == guard.operation_id) {
    outcome = remove_maintenance_marker(guard.runtime_dir);
  }
  spawn->release();
  // Released last: a begin_maintenance that gets the spawn lock just before this still finds the
  // owner lock held and reports an operation in progress, described as "<unknown>" if the marker
  // is already gone.
  guard.owner_lock.release();
  return outcome;
}

}  // namespace tq::daemon
