// The settings of the daemon's compaction passes: the CompactionSettings it
// passes (with the relocation cap the program read from
// TAVELQUORN_COMPACTION_MAX_RELOCATED_MB and the purge-selection stamp that
// turns the selective mode off for a day after a purge ran on request), and
// the rules of the relocation cap and of the connector retention
// (TAVELQUORN_CONNECTOR_RETENTION_HOURS). The stamp file is read at every
// call; reads no environment and writes nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "store/compaction_inputs.h"
#include "store/file_system.h"

namespace tq::store {

inline constexpr const char* kPurgeSelectionStampName = "purge_selection.stamp";
inline constexpr uint64_t kPurgeSelectionQuietMs = 86400000;

// The CompactionSettings of a daemon pass at `now_ms`, relocating at most
// `max_relocated_bytes`.
CompactionSettings compaction_settings(const fs::path& dir, uint64_t now_ms, uint64_t max_relocated_bytes,
                                       FileSystem& fsys);

// The relocation cap for a value of TAVELQUORN_COMPACTION_MAX_RELOCATED_MB:
// a whole number of mebibytes (trimmed, optional "+"), saturating at the
// largest u64; 256 MiB when unset or invalid.
uint64_t max_relocated_bytes_from(const std::optional<std::string>& value);

// The connector retention in milliseconds for a value of
// TAVELQUORN_CONNECTOR_RETENTION_HOURS: 1 to 720 hours; 24 hours otherwise.
uint64_t connector_retention_hours_from(const std::optional<std::string>& value);

// The Unix milliseconds in `purge_selection.stamp`: decimal digits, trimmed,
// an optional "+"; none for a missing, unreadable or malformed file.
std::optional<uint64_t> read_purge_selection_stamp(const fs::path& dir, FileSystem& fsys);

// The selective flag: 0 while the stamp is not in the future and less than
// a day old, else 1.
uint8_t selective_flag(const std::optional<uint64_t>& stamp, uint64_t now_ms);

}  // namespace tq::store
