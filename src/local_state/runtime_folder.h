// The runtime folder of a store, outside the store, where the daemon and the
// programs that start or stop it meet: "tavelquorn/<16 hex digits of the
// canonical store path's XXH64>" in the user's private runtime folder (the
// one the store's daemon recorded beside the store, else this program's own),
// made 0700. In it, spawn.lock serialises starting the daemon and every change of
// the maintenance marker; maintenance.marker ("<ULID>\n<description>")
// announces a maintenance operation such as the daemon's own stop; and
// maintenance-owner.lock is held by that operation's owner for as long as it
// runs. Locks are flock locks tied to open descriptors, so none outlives its
// holder. Touches only that folder.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "base/object_key.h"
#include "base/result.h"
#include "platform/file_lock.h"
#include "platform/platform_error.h"

namespace tq::daemon {

namespace fs = std::filesystem;
using Deadline = std::chrono::steady_clock::time_point;

// Computes the folder; creates nothing (the user's runtime folder itself
// is made private when missing).
Result<fs::path, platform::PlatformError> runtime_dir(const fs::path& canonical_store);
// Creates the folder and its "tavelquorn" parent, each 0700 and ours.
Status<platform::PlatformError> prepare_runtime_dir(const fs::path& runtime_dir);

fs::path spawn_lock_path(const fs::path& runtime_dir);
fs::path maintenance_owner_lock_path(const fs::path& runtime_dir);
fs::path maintenance_marker_path(const fs::path& runtime_dir);

// Attempts until the deadline, 50 ms apart; none when it passed.
std::optional<platform::FileLock> wait_for_lock_file(const fs::path& path, Deadline deadline);

struct MaintenanceMarker {
  ObjectKey operation_id;
  std::string description;
};

bool maintenance_marker_exists(const fs::path& runtime_dir);
// None when there is no marker; an error for a file that cannot be read or
// whose first line is not a ULID.
Result<std::optional<MaintenanceMarker>, platform::PlatformError> read_maintenance_marker(const fs::path& runtime_dir);
Status<platform::PlatformError> write_maintenance_marker(const fs::path& runtime_dir, const ObjectKey& operation_id,
                                                         std::string_view description);
// A missing marker is no error.
Status<platform::PlatformError> remove_maintenance_marker(const fs::path& runtime_dir);

struct MaintenanceError {
  struct SpawnLockTimeout {};
  struct InProgress {
    std::string description;
  };
  struct Orphaned {
    std::string description;
  };
  std::variant<SpawnLockTimeout, InProgress, Orphaned, platform::PlatformError> error;

  std::string message() const;
};

// A begun maintenance operation: its folder, its id and the held owner lock.
struct MaintenanceGuard {
  fs::path runtime_dir;
  ObjectKey operation_id;
  platform::FileLock owner_lock;
};

// Under spawn.lock (waited for until the deadline): takes the owner lock,
// refuses an operation in progress or an orphaned marker (never removing
// it), and writes a fresh marker.
Result<MaintenanceGuard, MaintenanceError> begin_maintenance(const fs::path& runtime_dir, const fs::path& spawn_lock,
                                                             std::string_view description, Deadline deadline);
// Under spawn.lock: removes the marker only when it still carries the
// guard's id; then releases both locks. A timed-out wait releases the owner
// lock and fails with "could not acquire the spawn lock to remove the
// maintenance marker in time".
Status<platform::PlatformError> end_maintenance(MaintenanceGuard guard, const fs::path& spawn_lock, Deadline deadline);

}  // namespace tq::daemon
