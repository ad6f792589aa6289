/*
 * Decides whether the store folder a daemon reports is the client's own. Without a string under
 * store_dir, `strict` alone chooses between acceptance and refusal. A reported path is resolved
 * where possible and compared by components. An empty result means the client may go on; a string
 * is the refusal to show.
 */
#include "daemon_client/store_identity.h"

#include <vector>

#include "platform/store_naming.h"

namespace tq::daemon_client {
namespace {

namespace fs = std::filesystem;

// Path components as compared for store identity: "." and empty ones (from
// repeated or trailing separators) do not count.
std::vector<std::string> identity_components(const fs::path& path) {
  // "/srv//a/./b/" gives "/", "srv", "a", "b". A ".." is kept as it stands, since dropping it as
  // text could be wrong across a link.
  std::vector<std::string> parts;
  for (const fs::path& part : path) {
    const std::string text = part.string();
    if (text.empty() || text == ".") continue;
    parts.push_back(text);
  }
  return parts;
}

}  // namespace

std::optional<std::string> check_daemon_store_dir(const Json* diagnostics, const fs::path& canonical_store,
                                                  bool strict) {
  // Borrowed from `diagnostics`; stays null also when store_dir is there but is not a string.
  const Json* reported = nullptr;
  if (diagnostics && diagnostics->is_object()) {
    auto found = diagnostics->find("store_dir");
    if (found != diagnostics->end() && found->is_string()) reported = &*found;
  }
  if (!reported) {
    if (!strict) return std::nullopt;
    return "cannot confirm the daemon listening on this socket is actually serving " + canonical_store.string() +
           "; it didn't report a store directory in its diagnostics (an older daemon build, or a failed/incomplete "
           "response), and this is a destructive operation, so store identity is not treated as optional here: stop "
           "whichever daemon is listening (`tavelquorn/stop`, or kill its process) and retry once nothing is "
           "listening on this socket, or once a daemon that reports its store directory is";
  }
  fs::path daemon_path(reported->get<std::string>());
  // A path that cannot be resolved, such as a folder that is gone, is still compared as reported.
  if (auto canonical = platform::canonical_path(daemon_path); canonical.ok()) daemon_path = canonical.value();
  // `canonical_store` is compared as given, so the caller must have resolved it: a link left in it
  // would read as a mismatch.
  if (identity_components(daemon_path) == identity_components(canonical_store) &&
      daemon_path.is_absolute() == canonical_store.is_absolute()) {
    return std::nullopt;
  }
  return "configuration mismatch: this client resolves its store directory to " + canonical_store.string() +
         ", but the daemon already listening on this socket reports " + daemon_path.string() +
         "; this is a runtime-directory hash collision (the socket's name is a 64-bit "
         "hash of the store path, not a guarantee of uniqueness), not a benign version skew; stop the other daemon "
         "(`tavelquorn/stop`, or kill its process) before retrying, or report this as a real collision if it recurs";
}

}  // namespace tq::daemon_client
