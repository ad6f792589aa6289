// The backup key: 32 raw bytes that seal every blob of a backup destination.
// Owns the key file (made once, never replaced, readable only by its owner)
// and the key's public identifier, which a destination records so that a
// snapshot under another key is refused instead of mixing keys. Touches only
// the key file it is given and the folders above it.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>

#include "base/engine_error.h"
#include "store/file_system.h"
#include "store/segment_file.h"

namespace tq::backup {

inline constexpr size_t kBackupKeyBytes = 32;
using BackupCipherKey = std::array<uint8_t, kBackupKeyBytes>;

// Creates a key file with 32 bytes from the operating system's random source.
// Refuses when anything exists at the path; the file is created exclusively
// (never following a link) and readable only by its owner.
EngineStatus backup_keygen(const std::filesystem::path& key_file,
                           store::FileSystem& fsys);

// The key held in a key file, which must be exactly 32 bytes long.
EngineResult<BackupCipherKey> read_backup_key(const std::filesystem::path& key_file);

// 32 lower-case hexadecimal digits that name the key without revealing
// anything about it: a keyed BLAKE2b hash of a fixed label under the key.
std::string backup_key_id(const BackupCipherKey& key);

}  // namespace tq::backup
