// Where the daemon of a store keeps its runtime folder, recorded beside the
// store in ".tavelquorn.runtime". An AI client starts its server with only
// a few of the person's variables (never XDG_RUNTIME_DIR), a desktop session
// with all of them; the record lets every program of the person find the one
// daemon of a store, its spawn.lock and its relay secret, whichever of the
// two started it. The daemon writes the record once it holds the store, and
// keeps the recorded folder while it still passes, so a daemon started by
// either side lands where the other looks. A recorded folder counts only
// while it is a real folder of this user closed to everyone else, the checks
// the user's runtime folder always gets. Touches that one file.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

#include "base/result.h"
#include "platform/platform_error.h"

namespace tq::platform {

inline constexpr char kRuntimeRecordName[] = ".tavelquorn.runtime";

struct RuntimeRecord {
  std::filesystem::path base;  // the user's runtime folder the daemon uses
  pid_t pid = 0;               // the daemon that wrote it
};

// The record's text: the folder on the first line, "pid <digits>" on the
// second.
std::string runtime_record_text(const RuntimeRecord& record);

// The record of `canonical_store`: none when there is none; an error when it
// cannot be read, does not read as a record, or names a folder that fails
// the checks (the error says which).
Result<std::optional<RuntimeRecord>, PlatformError> read_runtime_record(
    const std::filesystem::path& canonical_store);

// Records `base` (in its canonical form) and this process as the store's
// daemon; the file is replaced whole and readable by its owner only.
Status<PlatformError> write_runtime_record(const std::filesystem::path& canonical_store,
                                           const std::filesystem::path& base);

// The runtime folder of the store's programs: the recorded one while it
// passes, else user_runtime_dir().
Result<std::filesystem::path, PlatformError> store_runtime_base(
    const std::filesystem::path& canonical_store);

}  // namespace tq::platform
