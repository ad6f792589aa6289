// A stored memory as list_memories and expand show it: its source fields
// (user or connector), the dates, and the MemoryOut record of a listing.
// Pure conversions of what the store read.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "catalogue/list_records.h"
#include "engine/store.h"
#include "handlers/result_helpers.h"

namespace tq::handlers {

// "connector" with its connector id and source URI for a synced piece,
// "user" for everything else.
MemorySource memory_source_of(const engine::MemoryObject& memory);

// The date of a memory's content, from its tags and the given text (a
// stamp in square brackets at its start), else its indexing time.
SourceDate memory_source_date(const engine::MemoryObject& memory, std::string_view text);

// One listed memory; `piece_day`, when known, is the content day its split
// memory's first piece carries (shown as a stamp).
catalogue::MemoryOut memory_out(const engine::MemoryObject& memory, std::optional<int64_t> piece_day);

}  // namespace tq::handlers
