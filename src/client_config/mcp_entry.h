// This system's entry in an AI client's JSON configuration: "tavelquorn"
// under the top-level `mcpServers` object, holding the `command` that runs
// the installed `tavelquorn_stdio` and, optionally, an `env` with only
// TAVELQUORN_DIR (the data folder it serves, when a client would not find
// it by itself) and TAVELQUORN_CLIENT_TOKEN. Here: the shape test that
// tells an entry of this system's own making from one the user wrote, the
// entry pointed at a data folder, the insert-or-repair of the entry in one
// file with its outcomes, and their sentences.
//
// Never deletes an entry, never rewrites one of another shape, and never
// writes a file it could not read as a JSON object. Files are replaced only
// through `write_config_file`.
#pragma once

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "base/atomic_file.h"
#include "base/result.h"
#include "client_config/entry_store.h"

namespace tq::client_config {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// The result of writing the entry into one configuration; the codes are
// shared with the Codex writer.
enum class UpsertOutcome {
  kAlreadyConfigured = 0,          // an entry was there and was left as it was
  kRegistered = 1,                 // the entry was added
  kRepaired = 2,                   // an own entry pointed at a program that is gone; now at this one
  kUnreadableExistingConfig = 3,   // not a JSON object, or `mcpServers` not an object
  kTavelquornStdioBinaryMissing = 4,
  kUnstableLaunchLocation = 5,
};

using UpsertResult = Result<UpsertOutcome, base::FileError>;

inline constexpr char kEntryName[] = "tavelquorn";
inline constexpr char kClientTokenVariable[] = "TAVELQUORN_CLIENT_TOKEN";
// The partition a client's entry binds tavelquorn_stdio to.
inline constexpr char kPartitionVariable[] = "TAVELQUORN_PARTITION";

// An object with exactly "command", or exactly "command" and an "env" object
// whose members, one or two, are TAVELQUORN_DIR and TAVELQUORN_CLIENT_TOKEN
// with text values; the command a text naming one of this system's
// `tavelquorn_stdio` installations.
bool is_recognizable_tavelquorn_entry(const Json& entry);

// Makes an entry of this system's (of a client's shape or a project's)
// serve `target.store`: left as it is when it does (false); else its
// TAVELQUORN_DIR becomes the target's, or goes when a client finds the
// store without it, and its client token goes too, since another store's
// daemon minted it (true). An `env` that is not an object is left alone.
bool point_entry_at_store(Json& entry, const EntryStore& target);

// Adds the entry, or repoints an own entry whose program is gone, in the
// configuration at `config` (created with its folders when missing); with
// a `target`, a new entry serves that store and an own entry that serves
// another is pointed at it (Repaired). The entry keeps its place among the
// servers and every other member of the file keeps its value and order;
// the file is pretty-printed with two spaces and no final line break.
UpsertResult upsert_client_server_entry(const fs::path& config, const fs::path& stdio_program,
                                        const std::optional<EntryStore>& target = std::nullopt);

// The text at /mcpServers/tavelquorn/env/<name>; none for anything else,
// an unreadable file included.
std::optional<std::string> read_entry_env(const fs::path& config, const std::string& name);

// Whether the file reads as JSON whose `mcpServers` object has a
// "tavelquorn" member of any value.
bool config_has_tavelquorn_entry(const fs::path& config);

// Reads a configuration as a JSON value; none for a missing file, an
// unreadable one or text that is not JSON.
std::optional<Json> read_json_config(const fs::path& config);

// The pretty form every JSON configuration is written in.
std::string pretty_json(const Json& value);

// The text of `path` as sentences show it.
std::string display_path(const fs::path& path);

struct OutcomeSentence {
  bool is_error = false;
  std::string text;
};
OutcomeSentence describe_upsert_outcome(const UpsertResult& result, const fs::path& path);

}  // namespace tq::client_config
