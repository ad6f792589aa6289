#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <system_error>
#include <thread>

#include "local_state/housekeeping_files.h"
#include "platform/identity.h"
#include "platform/process_handle.h"
#include "platform/process_list.h"
#include "steps.h"
#include "store/store_lock.h"

namespace tq::uninstall {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kProgramPrefix = "tavelquorn_";
constexpr char kTrayProgram[] = "tavelquorn_tray";
// A tray asked to end goes at once; one that does not is ended by force
// after this, and one still there after as long again is named.
constexpr std::chrono::seconds kTrayEndWait{5};
// What a stopped daemon leaves behind (its model workers) ends with it.
constexpr std::chrono::seconds kSettleWait{5};
constexpr std::chrono::milliseconds kPoll{50};

struct Found {
  platform::ProcessHandle handle;
  RunningProgram program;
};

// Polls until every process found has ended or `limit` has passed.
void wait_for_ends(const std::vector<Found>& found, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    bool any = false;
    for (const Found& f : found) any = any || f.handle.running();
    if (!any || Clock::now() >= deadline) return;
    std::this_thread::sleep_for(kPoll);
  }
}

std::vector<Found> find_running_from(const fs::path& folder) {
  std::vector<Found> found;
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return found;
  const uid_t uid = platform::current_uid();
  const pid_t self = ::getpid();
  for (const pid_t pid : platform::running_process_ids()) {
    if (pid == self) continue;
    auto handle = platform::ProcessHandle::open(pid);
    if (!handle.ok()) continue;
    auto mine = handle.value().runs_as(uid);
    if (!mine.ok() || !mine.value()) continue;
    // By the folder's path, so that a program an install has renamed a new
    // copy over is still found, and by inode for another name of a file
    // that is there now.
    auto name = handle.value().program_name_in(folder);
    if (!name.ok() || !name.value() || !name.value()->starts_with(kProgramPrefix)) continue;
    RunningProgram program{pid, *name.value(), std::nullopt};
    // A daemon holds its store's lock open for as long as it serves it, a
    // tray the single-instance lock of its data folder.
    if (auto open = handle.value().open_file_paths(); open.ok()) {
      for (const fs::path& file : open.value()) {
        if (file.filename() == store::kLockFileName || file.filename() == daemon::kTrayLockFileName)
          program.store = file.parent_path();
      }
    }
    // What was read above was read of this very process while it runs.
    if (handle.value().running()) found.push_back(Found{std::move(handle).value(), std::move(program)});
  }
  return found;
}

std::vector<RunningProgram> still_running(std::vector<Found>& found) {
  std::vector<RunningProgram> left;
  for (Found& f : found)
    if (f.handle.running()) left.push_back(std::move(f.program));
  return left;
}

}  // namespace

std::vector<RunningProgram> programs_running_from(const fs::path& folder) {
  std::vector<Found> found = find_running_from(folder);
  return still_running(found);
}

std::vector<RunningProgram> programs_still_running_from(const fs::path& folder) {
  std::vector<Found> found = find_running_from(folder);
  wait_for_ends(found, kSettleWait);
  return still_running(found);
}

std::string described(const RunningProgram& program) {
  return program.program + " (pid " + std::to_string(program.pid) +
         (program.store ? ", serving " + program.store->string() : std::string()) + ")";
}

std::string described(const std::vector<RunningProgram>& programs) {
  std::string text;
  for (size_t i = 0; i < programs.size(); ++i) {
    if (i > 0) text += i + 1 == programs.size() ? " and " : ", ";
    text += described(programs[i]);
  }
  return text;
}

std::string stop_advice(const fs::path& folder, const std::vector<RunningProgram>& programs) {
  std::string text;
  const auto add = [&](const std::string& step) {
    if (text.find(step) == std::string::npos) text += (text.empty() ? "" : "; ") + step;
  };
  for (const RunningProgram& program : programs) {
    if (program.program == "tavelquorn_daemon" && program.store) {
      add("`" + (folder / "tavelquorn_uninstall").string() + " --stop-daemon-only --store-dir " +
          program.store->string() + "` stops the daemon of " + program.store->string());
    } else if (program.program == kTrayProgram) {
      add("choose Quit Tray Helper in the tray's menu");
    } else {
      add("quit the AI client or the program that started " + program.program + " (pid " +
          std::to_string(program.pid) + "), or end it");
    }
  }
  return "stop " + std::string(programs.size() == 1 ? "it" : "them") + " (" + text + ")";
}

std::vector<RunningProgram> stop_trays_running_from(const fs::path& folder, std::ostream& out) {
  std::vector<Found> trays;
  for (Found& f : find_running_from(folder))
    if (f.program.program == kTrayProgram) trays.push_back(std::move(f));
  if (trays.empty()) return {};
  out << "Stopping the TavelQuorn tray...\n";
  // Through the handle, so a pid taken by a newcomer meanwhile is never hit.
  for (const Found& f : trays) (void)f.handle.send_signal(SIGTERM);
  wait_for_ends(trays, kTrayEndWait);
  for (const Found& f : trays)
    if (f.handle.running()) (void)f.handle.send_signal(SIGKILL);
  wait_for_ends(trays, kTrayEndWait);
  std::vector<RunningProgram> left;
  for (Found& f : trays) {
    if (f.handle.running()) {
      out << "  couldn't end the tray " << described(f.program) << ".\n";
      left.push_back(std::move(f.program));
    } else {
      out << "  ended the tray " << described(f.program) << ".\n";
    }
  }
  return left;
}

}  // namespace tq::uninstall
