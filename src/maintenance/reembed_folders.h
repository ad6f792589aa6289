// The folders of one re-embedding run and the moves between them: the source
// path rebuilt from the argument, the migration and aside names beside it,
// every file beside the store carried into the new one, and the swap. The swap never
// leaves the source path empty: the migrated store first takes the aside
// name (refused when it exists), then one exchange puts it at the source
// path and the original at the aside name, so the original is always whole
// at one of those two names; while the migrated store holds the aside name
// it carries a marker file saying so.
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

std::filesystem::path migration_path_of(const std::filesystem::path& source);
std::filesystem::path aside_path_of(const std::filesystem::path& source, uint64_t unix_ms);

// Whether a name in a store folder is the store itself (segments,
// checkpoints, compaction intents and torn files, the store lock and its
// note, the last start failure, the space probe, the saved codes), which
// the migration rebuilds rather than carries.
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

// The file that marks a folder as a migrated copy while it holds the aside
// name, the moment between the swap's two steps: a run stopped there
// leaves the original at the source path and the migrated copy, marked, at
// the name the original is meant to take. Never carried.
inline constexpr const char* kMigratedCopyMarker = "REEMBEDDED-COPY.txt";

// `named_aside` runs after the migrated store took the aside name, before
// the exchange. The marker is written into the migrated store before it
// takes the aside name and removed once it holds the source path.
Status<Error> swap_migrated_store(const std::filesystem::path& source, const std::filesystem::path& migration,
                                  const std::filesystem::path& aside, const std::function<void()>& named_aside);

}  // namespace tq::maintenance
