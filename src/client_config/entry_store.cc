/*
 * Decides whether an entry must name its data folder and words that for the person. Every decision
 * rests on one comparison of resolved absolute paths, in which a relative or empty path matches
 * nothing. The sentence takes its ending from the same test that decides the variable, so the two
 * agree.
 */
#include "client_config/entry_store.h"

#include <system_error>

#include "client_config/mcp_entry.h"
#include "local_state/well_known_paths.h"

namespace tq::client_config {
namespace {

// Two absolute paths of one folder, also when either is reached through a
// link or neither exists yet.
bool same_folder(const fs::path& a, const fs::path& b) {
  return a.is_absolute() && b.is_absolute() && daemon::real_path(a) == daemon::real_path(b);
}

}  // namespace

EntryStore EntryStore::of(const fs::path& store, const fs::path& client_default) {
  std::error_code ec;
  fs::path absolute = fs::absolute(store, ec);
  // When no absolute path can be formed, a relative store stays relative, matches no folder and is
  // therefore named in the entry.
  if (ec) absolute = store;
  return EntryStore{absolute.lexically_normal(), client_default};
}

bool EntryStore::served_by(const std::optional<std::string>& held) const {
  return same_folder(held ? fs::path(*held) : client_default, store);
}

std::optional<std::string> EntryStore::variable() const {
  if (same_folder(client_default, store)) return std::nullopt;
  return store.string();
}

EntryStore entry_store_for(const fs::path& store) { return EntryStore::of(store, daemon::client_data_dir()); }

std::string served_store_sentence(const EntryStore& target, ServedEntries entries) {
  const bool project = entries == ServedEntries::kProject;
  std::string line = std::string(project ? "The project's entry serves" : "The entries serve") + " the data folder " +
                     display_path(target.store);
  if (!target.variable()) return line + ".";
  return line + ", which " + (project ? "it names" : "they name") + " as " + kStoreVariable +
         ": an AI client started without it would reach " + display_path(target.client_default) + ".";
}

std::optional<std::string> served_store_notice(const EntryStore& target) {
  const std::optional<fs::path> unnamed = daemon::client_default_data_dir();
  // Needing no variable isn't enough for silence: if store and client_default are both /data/a but
  // the unnamed default is /home/u/b, the sentence is still given, ending after the folder.
  if (!target.variable() && unnamed && same_folder(*unnamed, target.store)) return std::nullopt;
  return served_store_sentence(target, ServedEntries::kClients);
}

}  // namespace tq::client_config
