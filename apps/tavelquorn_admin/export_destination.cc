/*
 * Resolves the destination once, then tests it against the data folder and after that against the
 * root of each registered connector; the first match ends the search. A refusal is a successful
 * result holding a sentence for the user, while an error means that the check itself could not be
 * done.
 */
#include "export_destination.h"

#include "local_state/connector_registry.h"
#include "local_state/well_known_paths.h"

namespace tq::admin {

Result<std::optional<std::string>, std::string> refused_export_destination(const fs::path& out,
                                                                           const fs::path& canonical_store) {
  // Only `out` and the connector roots are resolved here, so the caller must pass the store path
  // already canonical.
  const fs::path destination = daemon::real_path(out);
  if (daemon::path_within(destination, canonical_store)) {
    return std::optional<std::string>(out.string() + " lies in TavelQuorn's data folder (" + canonical_store.string() +
                                      "); choose a folder outside it");
  }
  // An unreadable registry must not count as "no objection".
  auto registry = daemon::load_connector_registry(canonical_store, store::FileSystem::real());
  if (!registry.ok()) {
    return make_err("couldn't read the connected folders in " + (canonical_store / "connectors.json").string() +
                    " to check that " + out.string() + " is not one of them: " + registry.error().to_string());
  }
  for (const daemon::ConnectorEntry& entry : registry.value()) {
    if (!daemon::path_within(destination, daemon::real_path(entry.root))) continue;
    return std::optional<std::string>(
        out.string() + " lies in the folder " + entry.root + " that TavelQuorn remembers as the connector \"" +
        entry.connector_id + "\", so the export would come back as new memories; choose a folder outside every "
        "connected folder");
  }
  return std::optional<std::string>();
}

}  // namespace tq::admin
