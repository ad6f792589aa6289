/*
 * Sends one request to the local daemon under a time limit chosen by method name, and turns a
 * failure at or past that limit into advice the person can follow.
 */
#include "account_pages/local_daemon_call.h"

#include "daemon_client/admin_request.h"
#include "local_state/well_known_paths.h"

namespace tq::account_pages {

std::chrono::milliseconds daemon_call_limit(std::string_view method) {
  if (method == "tavelquorn/restore_snapshot" || method == "tavelquorn/export_encrypted") {
    return std::chrono::seconds(1860);
  }
  return daemon_client::kAdminCallTimeout;
}

Result<Json, std::string> local_daemon_call(const std::string& method, const std::optional<Json>& params) {
  return local_daemon_call_within(daemon::shell_data_dir(), method, params, daemon_call_limit(method));
}

Result<Json, std::string> local_daemon_call_within(const std::filesystem::path& store, const std::string& method,
                                                   const std::optional<Json>& params,
                                                   std::chrono::milliseconds limit) {
  // Taken before the call starts, so a call that uses up its whole limit has passed it. With a 20
  // s limit, a failure after 3 s keeps its own text, one at 20 s gets the restart text, and a good
  // answer is passed on even if late.
  const daemon_client::Deadline deadline = std::chrono::steady_clock::now() + limit;
  auto answer = daemon_client::admin_call_with_timeout(store, method, params, limit);
  if (!answer.ok() && std::chrono::steady_clock::now() >= deadline) {
    return make_err("TavelQuorn's background service didn't answer " + method +
                    " in time. Quit TavelQuorn from the tray and start it again.");
  }
  return answer;
}

}  // namespace tq::account_pages
