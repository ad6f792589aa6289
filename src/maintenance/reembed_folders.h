// The folders of one re-embedding run and the moves between them: the source
// path rebuilt from the argument, the migration and aside names beside it,
// the side files carried into the new store, and the swap. The swap never
// leaves the source path empty: the migrated store first takes the aside
// name (refused when it exists), then one exchange puts it at the source
// path and the original at the aside name, so the original is always whole
// at one of those two names.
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

// The files of a store folder that are not rebuilt from its segments and
// must follow the store: the connector registry, and the sync journal and
// sync state, which name memories by key and count in their own sequences,
// never in log positions, so they hold for the new store as they stand.
inline constexpr const char* kCarriedFiles[] = {"connectors.json", "sync_journal.jsonl", "sync_meta.json",
                                                "sync_scope.json", "sync_seen.json",     "synced-keys.json"};

// Copies each carried file the source holds, with its permission bits;
// `carried` hears each name copied.
Status<Error> carry_side_files(const std::filesystem::path& source, const std::filesystem::path& migration,
                               const std::function<void(std::string_view name)>& carried);

// `named_aside` runs after the migrated store took the aside name, before
// the exchange.
Status<Error> swap_migrated_store(const std::filesystem::path& source, const std::filesystem::path& migration,
                                  const std::filesystem::path& aside, const std::function<void()>& named_aside);

}  // namespace tq::maintenance
