// The settings a snapshot carries beside the memories: the files of the
// store folder that hold the person's choices and this computer's
// identities (kCarriedSettingsFiles), each as the snapshot found it, in one
// document sealed with the snapshot's id (snapshot_bound.h) and written into
// the snapshot's manifest entry as "settings". What the folder holds
// besides is a log, a cache or the state of one run, which no snapshot
// carries; kLeftBehindFiles names it for the texts that tell the person so.
// Reads the carried files of a store folder for the snapshot and writes
// them into a restored one; touches no other file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "backup/backup_key.h"
#include "backup/blob_seal.h"
#include "base/engine_error.h"
#include "records/client_identity.h"
#include "records/daemon_state.h"
#include "records/reasoning_records.h"
#include "records/run_state.h"
#include "state/relay_grants.h"
#include "store/file_system.h"

namespace tq::backup {

// A file of the store folder and what it holds, as the person knows it;
// for a folder, the names of the files in it that are carried.
struct StoreFolderFile {
  std::string_view name;
  std::string_view what;
  bool (*folder_file_name)(std::string_view) = nullptr;
};

inline constexpr std::string_view kRelayIdentityFileName = "relay_identity.json";

inline constexpr StoreFolderFile kCarriedSettingsFiles[] = {
    {records::kReasoningSettingsFile, "the reasoning settings"},
    {records::kClientIdentityFile, "the client approvals and client tokens"},
    {kRelayIdentityFileName, "this computer's relay device"},
    {state::kRelayGrantsFolder, "what each remote assistant may do here", &state::is_relay_grant_file_name},
    {"last_vault_partition", "the partition the tray offers for a new vault"},
    {"first_run_folder_prompt_shown", "that the tray's first-run question was answered"},
};

// Left behind by every snapshot: the usage log first (a record of past
// calls, written on every one), then the records of the old folder's own
// runs and the caches TavelQuorn makes again as it runs on the restored one.
inline constexpr StoreFolderFile kLeftBehindFiles[] = {
    {"usage.sqlite3", "the usage log"},
    {records::kRecentForgetsFile, "the undo list of recent forgets"},
    {"relay_status.json", "the relay client's connection status"},
    {records::kRunStateFile, "the record of how the last daemon runs ended"},
    {"purge_selection.stamp", "the time of the last purge of forgotten memories"},
    {"placement.stats", "how often each memory was read, for hot and cold placement"},
    {"placement.manifest", "where hot and cold memories were placed"},
    {"fulltext.index", "the saved full-text index"},
    {"sidecar.codes", "the saved vector codes"},
    {"link-graph", "the note vaults' link graphs"},
    {"last_start_failure.json", "why the last start failed"},
    {"first_sync_done", "which folder connections finished their first read"},
    {"sync_journal.jsonl", "the list of changes waiting for the account's sync"},
    {"sync_meta.json", "how far sync had got"},
};

// One carried file and its bytes; a file of a carried folder is named
// "<folder>/<file>".
struct SettingsFile {
  std::string name;
  Bytes bytes;
  bool operator==(const SettingsFile&) const = default;
};

// The carried files the folder holds, in the order of kCarriedSettingsFiles
// (a carried folder's files in name order); a file that is not there is
// left out, and so is a link or another name in a carried folder. A file
// that cannot be read, or is no regular file, fails the snapshot (kind Io
// or Backup).
EngineResult<std::vector<SettingsFile>> read_settings_files(const std::filesystem::path& dir,
                                                            store::FileSystem& fsys);

// The files as one document sealed for the snapshot, as Base64.
EngineResult<std::string> seal_settings_files(const BackupCipherKey& key, std::string_view snapshot_id,
                                              std::span<const SettingsFile> files);

// The entry of kCarriedSettingsFiles a carried file belongs to; none for a
// name outside the list.
const StoreFolderFile* carried_entry_of(std::string_view file_name);

// The files a snapshot's "settings" document holds. Refuses what
// open_for_snapshot refuses, and a document that does not read whole.
// A name outside kCarriedSettingsFiles (carried by a later TavelQuorn) is
// skipped, so that nothing outside the list is ever written by a restore.
EngineResult<std::vector<SettingsFile>> open_settings_files(const BackupCipherKey& key, std::string_view snapshot_id,
                                                            std::string_view base64);

// Writes one file into the folder (a carried folder's file into that
// folder, which must exist): to a temporary file beside it, flushed,
// renamed into place, the folder flushed.
IoStatus write_settings_file(const std::filesystem::path& dir, const SettingsFile& file, store::FileSystem& fsys);

}  // namespace tq::backup
