// The seal of a backup destination's manifest: a keyed hash, under the
// backup key, of the manifest as written without its seal. It proves that
// the holder of the key wrote the manifest as it stands, archive id and
// snapshot list included, so that neither can be edited to pass for
// another archive's. Pure: computes over the manifest value it is given.
#pragma once

#include <filesystem>
#include <string>

#include "backup/backup_key.h"
#include "backup/manifest.h"
#include "base/engine_error.h"

namespace tq::backup {

// 64 lower-case hexadecimal digits over the manifest with its seal and the
// snapshots' carried connector registries left out.
std::string manifest_seal(const BackupCipherKey& key, const Manifest& manifest);

// Refuses (kind Backup) a manifest whose seal does not match it under the
// key. A manifest without a seal passes: it was written before manifests
// were sealed, and its caller warns with unsealed_manifest_warning.
EngineStatus check_manifest_seal(const std::filesystem::path& destination, const Manifest& manifest,
                                 const BackupCipherKey& key);

// What nothing proves of a manifest written before manifests were sealed.
std::string unsealed_manifest_warning(const std::filesystem::path& destination);

// A fresh archive id, 32 lower-case hexadecimal digits.
std::string new_archive_id();

}  // namespace tq::backup
