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
  // Only a full disk is named: any other reason (a damaged store, no model
  // to load, ...) is the daemon's to word, quoted whole after the advice.
  const std::string what =
      is_disk_full_error(reason)
          ? "The disk that holds TavelQuorn's data folder (" + data_dir.string() +
                ") is full, so TavelQuorn couldn't start. Free some space on it, then choose Restart TavelQuorn "
                "from the TavelQuorn tray icon."
          : "TavelQuorn couldn't start, so your assistants have no memory until it does. Mend what the memory "
            "server says below, then choose Restart TavelQuorn from the TavelQuorn tray icon; tavelquorn_admin "
            "status --store-dir " + data_dir.string() + " tells more.";
  return what + " The memory server said: " + reason;
}

std::string start_failure_line(const std::string& reason) {
  if (is_disk_full_error(reason)) return "TavelQuorn: Couldn't start: the disk is full";
  // The reason's first clause, short enough for a menu line.
  constexpr size_t kShown = 60;
  std::string shown = reason.substr(0, reason.find_first_of(";\n"));
  if (shown.size() > kShown) {
    size_t cut = kShown;
    while (cut > 0 && (static_cast<unsigned char>(shown[cut]) & 0xC0) == 0x80) --cut;
    shown = shown.substr(0, cut) + "…";
  }
  return shown.empty() ? "TavelQuorn: Couldn't start" : "TavelQuorn: Couldn't start: " + shown;
}

}  // namespace tq::tray
