/*
 * Resolves the store folder, makes sure a daemon answers for it, then sends the request and checks
 * the reply. Each step needs the one before it, and a failure at any of them ends the run with a
 * readable message.
 */
#include "forget_run.h"

#include "daemon_client/admin_request.h"
#include "daemon_client/daemon_client.h"
#include "platform/store_naming.h"

namespace tq::folders {
namespace {

// The detail lines first and the summary last, since callers read the
// last line only.
std::string unreachable(const fs::path& store, const std::string& why) {
  // With `why` as "no model\ntail", the result is "no model", "tail" and then the summary ending
  // in "no model". A single-line reason gives the summary alone.
  const size_t line_end = why.find('\n');
  if (line_end == std::string::npos) return "cannot reach or start the daemon for " + store.string() + ": " + why;
  return why + "\ncannot reach or start the daemon for " + store.string() + ": " + why.substr(0, line_end);
}

}  // namespace

Result<ForgetDone, std::string> forget_connector(const fs::path& store_dir, const std::string& connector_id) {
  // A store folder that does not exist holds nothing to forget; starting a
  // daemon on it would create an empty store.
  auto canonical = platform::canonical_path(store_dir);
  if (!canonical.ok()) {
    return make_err("store folder " + store_dir.string() + " cannot be used: " + canonical.error().message);
  }
  const fs::path& store = canonical.value();
  auto connection = daemon_client::ensure_store_daemon(store, kStartLimit);
  if (!connection.ok()) return make_err(unreachable(store, connection.error()));
  // This connection only shows that a daemon is up; the request below is addressed by store folder
  // and does not use it.
  connection.value().reset();

  daemon_client::Json params = {{"connector_id", connector_id}};
  auto answer = daemon_client::admin_request_with_timeout(store, "tavelquorn/forget_connector", params, kForgetLimit);
  if (!answer.ok()) return make_err("forgetting connector \"" + connector_id + "\" failed: " + answer.error());

  ForgetDone done;
  const daemon_client::Json& result = answer.value();
  // The types are checked before the reads below, so a count such as -1 or 2.5 is reported and not
  // converted.
  if (!result.is_object() || !result.contains("was_registered") || !result["was_registered"].is_boolean() ||
      !result.contains("records_tombstoned") || !result["records_tombstoned"].is_number_unsigned()) {
    return make_err("forgetting connector \"" + connector_id + "\" failed: the daemon's answer was not understood: " +
                    result.dump());
  }
  done.was_registered = result["was_registered"].get<bool>();
  done.records_tombstoned = result["records_tombstoned"].get<uint64_t>();
  // Leftover pieces of an unregistered connector still count as a success: false with 5 passes,
  // false with 0 is the error, and true with 0 passes.
  if (!done.was_registered && done.records_tombstoned == 0) {
    return make_err("no connector \"" + connector_id + "\" is registered in " + store.string() +
                    ", and nothing read from one is stored");
  }
  return done;
}

}  // namespace tq::folders
