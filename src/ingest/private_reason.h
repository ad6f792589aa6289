// Why a connector keeps a file named like a secret's ("*secret*", "*.key",
// walk_rules.h) out of the store: the private check the daemon hands in,
// asked of the file's path first and then of its bytes, which are read
// below the root as the per-file step reads them. The folder walk asks it
// directly; the repository walk, which cannot read through ingest, is
// handed it bound to its root. Reads only the file it is asked about.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "sources/repo_walk.h"
#include "sources/source_records.h"

namespace tq::ingest {

// The check's reason for the file at `relative` (source URI form) below
// `root`, `path` being its full path; kNamedLikePrivate when no check is
// handed in. A file that cannot be read here, or is over the per-file cap,
// has none: it is listed all the same, the per-file step then says why it
// takes nothing of it, and whatever it does read passes the secret scan.
std::optional<std::string> private_reason_of(const std::filesystem::path& root, std::string_view relative,
                                             const std::filesystem::path& path, const sources::PrivateFileCheck& check);

// private_reason_of for one root and check, as the repository walk takes it.
sources::PrivateFileJudge private_file_judge(std::filesystem::path root, sources::PrivateFileCheck check);

}  // namespace tq::ingest
