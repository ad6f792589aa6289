#include <system_error>

#include "platform/identity.h"
#include "platform/process_handle.h"
#include "platform/process_list.h"
#include "steps.h"
#include "store/store_lock.h"

namespace tq::uninstall {

std::vector<RunningDaemon> daemons_running_from(const fs::path& folder) {
  std::vector<RunningDaemon> daemons;
  const fs::path program = folder / "tavelquorn_daemon";
  std::error_code ec;
  if (!fs::is_regular_file(program, ec)) return daemons;
  const uid_t uid = platform::current_uid();
  for (const pid_t pid : platform::running_process_ids()) {
    auto handle = platform::ProcessHandle::open(pid);
    if (!handle.ok()) continue;
    auto mine = handle.value().runs_as(uid);
    if (!mine.ok() || !mine.value()) continue;
    auto runs = handle.value().runs_program(program);
    if (!runs.ok() || !runs.value()) continue;
    RunningDaemon daemon{pid, std::nullopt};
    // The store is the folder of the lock the daemon holds open for as
    // long as it serves it.
    if (auto open = handle.value().open_file_paths(); open.ok()) {
      for (const fs::path& file : open.value()) {
        if (file.filename() == store::kLockFileName) daemon.store = file.parent_path();
      }
    }
    // What was read above was read of this very process while it runs.
    if (handle.value().running()) daemons.push_back(std::move(daemon));
  }
  return daemons;
}

}  // namespace tq::uninstall
