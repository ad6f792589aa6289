/*
 * Builds the refusal in one of three forms, by how much is known of the holder: the daemon with
 * the steps to stop it, another program by name, or an unnamed process. The pid is read first
 * because the name is looked up from it; without a pid both are left out.
 */
#include "store/held_store_text.h"

#include <climits>
#include <cstdint>
#include <optional>

#include "platform/identity.h"
#include "store/file_system.h"
#include "store/store_lock.h"

namespace tq::store {

std::string held_store_text(const std::filesystem::path& dir, std::string_view work) {
  const std::optional<uint32_t> pid = read_lock_holder_pid(dir, FileSystem::real());
  // pid_t is signed, so a larger number would turn negative in the cast; it gets no name lookup,
  // but still appears in the text.
  const std::optional<std::string> name =
      pid && *pid <= static_cast<uint32_t>(INT32_MAX) ? platform::process_program_name(static_cast<pid_t>(*pid))
                                                       : std::nullopt;
  const std::string pid_text = pid ? " (pid " + std::to_string(*pid) + ")" : std::string();
  const std::string held = dir.string() + " is held by ";
  const std::string needs = std::string(work) + " needs the store to itself: ";
  if (name == "tavelquorn_daemon") {
    return held + "the TavelQuorn daemon" + pid_text + "; " + std::string(work) +
           " opens the store itself and needs it to itself. Quit the AI clients that use TavelQuorn (each would "
           "start the daemon again), stop the daemon with `tavelquorn_uninstall --stop-daemon-only`, run this "
           "again, then start TavelQuorn as usual.";
  }
  if (name) return held + *name + pid_text + "; " + needs + "let that program finish or stop it, then try again.";
  return held + "another process" + pid_text + "; " + needs + "stop it, then try again.";
}

}  // namespace tq::store
