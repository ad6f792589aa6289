// Which data folder an entry of this system serves. An AI client starts
// the entry's `tavelquorn_stdio` with only the MCP SDK's default variables
// (HOME, LOGNAME, PATH, SHELL, TERM, USER) and the entry's own `env`, so the
// program serves the folder that the entry's TAVELQUORN_DIR names or,
// without one, the folder such an environment gives: `client_default`
// (local_state's `client_data_dir`). Setup, the admin tool's and the
// tray's alike, writes each entry for the store it was run for, naming it
// as TAVELQUORN_DIR exactly when a client would not find it by itself, and
// says so in one sentence. Plain comparisons of paths; reads only the links
// on the way to them and, in `entry_store_for`, Claude Desktop's
// configuration that a client's own start reads.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace tq::client_config {

namespace fs = std::filesystem;

inline constexpr char kStoreVariable[] = "TAVELQUORN_DIR";

struct EntryStore {
  fs::path store;           // absolute
  fs::path client_default;  // what an entry without TAVELQUORN_DIR serves

  // `store` made absolute from the working folder, as the person named it.
  static EntryStore of(const fs::path& store, const fs::path& client_default);

  // Whether an entry whose TAVELQUORN_DIR is `held` (none: it has none)
  // serves `store`. A relative or empty value never does: it names a folder
  // from the client's working folder, which nobody here knows.
  bool served_by(const std::optional<std::string>& held) const;

  // The TAVELQUORN_DIR of an entry written now: none when a client finds
  // `store` without one.
  std::optional<std::string> variable() const;
};

// The entries of a setup run for `store`, against what a client started
// now finds by itself.
EntryStore entry_store_for(const fs::path& store);

// Whether the entries a sentence speaks of are the AI clients' or one
// project's.
enum class ServedEntries { kClients, kProject };

// "The entries serve the data folder <store>." and, when they name it,
// ", which they name as TAVELQUORN_DIR: an AI client started without it
// would reach <client default>." instead of the full stop.
std::string served_store_sentence(const EntryStore& target, ServedEntries entries);

// That sentence for the clients' entries, when they serve another folder
// than the one a client reaches with nothing naming one (a store named in
// the entries, or in Claude Desktop's configuration, which the others then
// find it through); none for that default folder.
std::optional<std::string> served_store_notice(const EntryStore& target);

}  // namespace tq::client_config
