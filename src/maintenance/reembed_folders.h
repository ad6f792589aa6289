// The folders of one re-embedding run: the source path rebuilt from the
// argument and every file beside the store carried into the new one (the
// migration and aside names beside it are store_copies'). The swap between them is
// reembed_swap's.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tq::maintenance {

// The argument without trailing separators and "." components; an error
// when it has no last component to name siblings after ("/", ".", "..").
Result<std::filesystem::path, Error> reembed_source_path(std::string_view argument);

// Whether a name in a store folder is the store itself (segments,
// checkpoints, compaction intents and torn files, the store lock and its
// note, the last start failure, the space probe, the saved codes, the runtime
// folder record, the note of the model file last used), which the migration
// rebuilds rather than carries.
bool is_store_own_file(std::string_view name);

// Copies everything else the source folder holds into the migration folder
// (files with their permission bits, folders whole: the connector registry,
// the sync journal and state, the client identity, relay grants and
// identity, usage counts, recent forgets and whatever the daemon keeps
// beside the store): each names memories by key or not at all, so it holds
// for the new store as it stands. A name the migration already made is the
// new store's own and stays; so do links and anything that is neither a
// file nor a folder, which `left` hears with the reason. `carried` hears
// each name copied.
Status<Error> carry_side_files(const std::filesystem::path& source, const std::filesystem::path& migration,
                               const std::function<void(std::string_view name)>& carried,
                               const std::function<void(std::string_view name, std::string_view why)>& left = {});

}  // namespace tq::maintenance
