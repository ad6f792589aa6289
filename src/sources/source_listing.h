// The container files of a source root: the root walked as a plain folder
// (through the scan's folder walk) and filtered by the kind's predicate.
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

#include "sources/source_records.h"
#include "base/engine_error.h"

namespace tq::sources {

using FilePredicate = std::function<bool(const std::filesystem::path& path)>;

// The walk's plain-file entries whose path passes `keep`, in walk order, with
// the walk's `complete`; the walk's error for an unreadable root. The walk
// runs with the kind cleared, so a root is never read through a kind twice.
EngineResult<SourceListing> list_source_files(std::string_view root, const ScanSettings& settings,
                                              const FilePredicate& keep);

}  // namespace tq::sources
