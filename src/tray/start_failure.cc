#include "tray/start_failure.h"

#include "base/engine_error.h"
#include "local_state/housekeeping_files.h"
#include "store/file_system.h"
#include "store/store_lock.h"

namespace tq::tray {

std::optional<records::StartFailure> pending_start_failure(const fs::path& data_dir) {
  if (store::is_store_locked(data_dir, store::FileSystem::real())) return std::nullopt;
  return daemon::read_start_failure(data_dir);
}

std::string start_failure_text(const std::string& reason, const fs::path& data_dir) {
  const std::string what =
      is_disk_full_error(reason)
          ? "The disk that holds TavelQuorn's data folder (" + data_dir.string() +
                ") is full, so TavelQuorn couldn't start. Free some space on it, then choose Restart TavelQuorn "
                "from the TavelQuorn tray icon."
          : "TavelQuorn couldn't start: its data folder (" + data_dir.string() +
                ") did not open. Choose Restart TavelQuorn from the TavelQuorn tray icon to try again; "
                "tavelquorn_admin status tells more.";
  return what + " The memory server said: " + reason;
}

std::string start_failure_line(const std::string& reason) {
  return std::string("TavelQuorn: Couldn't start: ") +
         (is_disk_full_error(reason) ? "the disk is full" : "its data folder did not open");
}

}  // namespace tq::tray
