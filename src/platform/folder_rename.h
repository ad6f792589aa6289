// Renames of whole folders that never leave a name empty or overwrite one:
// a rename that refuses an existing target, and the atomic exchange of two
// names (renameat2 with RENAME_NOREPLACE and RENAME_EXCHANGE). Each also
// flushes the parent folders so the new names survive a power cut. Owns
// nothing else.
#pragma once

#include <filesystem>

#include "base/result.h"
#include "platform/platform_error.h"

namespace tq::platform {

// Moves `from` to `to`; fails with EEXIST when `to` exists, even as an empty
// folder (a plain rename would replace that).
Status<PlatformError> rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// Swaps what the two names hold in one step: at every moment each name holds
// one of the two folders. Both must exist.
Status<PlatformError> exchange_names(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace tq::platform
