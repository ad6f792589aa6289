// Reading the backup key file that an administration call names. The
// caller is a program of this system, but the path is outside input: the
// key file must be a regular file of the daemon's own user reached without
// a link at its last component, is read with a cap, and a refusal never
// tells the file's length (so the daemon cannot be used to size other
// files). A key file others may read is accepted with a warning line.
#pragma once

#include <filesystem>

#include "backup/backup_key.h"
#include "base/engine_error.h"

namespace tq::admin {

EngineResult<backup::BackupCipherKey> read_admin_key_file(const std::filesystem::path& key_file);

}  // namespace tq::admin
