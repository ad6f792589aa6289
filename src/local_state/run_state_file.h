// The exit ledger's file run_state.json in the store folder, read and
// replaced through the store's FileSystem: replaced whole (a unique
// temporary beside it, flushed, renamed over it, the folder flushed), so a
// crash leaves the old ledger or the new one. The text form is the records
// module's. Touches only that file and its temporary names.
#pragma once

#include <filesystem>

#include "records/run_state.h"
#include "store/file_system.h"

namespace tq::daemon {

// The ledger of a store folder. Never fails: a missing or unreadable file,
// text that is not UTF-8 and text that does not read all give the default.
records::RunState read_run_state(const std::filesystem::path& store_folder, store::FileSystem& files);

// Replaces the ledger; a failure is dropped, since the ledger only advises
// the next start.
void write_run_state(const std::filesystem::path& store_folder, const records::RunState& state,
                     store::FileSystem& files);

}  // namespace tq::daemon
