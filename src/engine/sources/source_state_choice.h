// The current state of one source file among its source state records: the
// record the key index holds with the highest sequence (the larger key on a
// tie), carrying the user's forget when any of the records has it. Pure.
#pragma once

#include <optional>
#include <vector>

#include "engine/sources/source_types.h"
#include "store/key_index.h"

namespace tq::engine {

// None for an empty list or when no record's key is in the index.
std::optional<SourceState> newest_source_state(const store::KeyIndex& index, const std::vector<SourceState>& records);

}  // namespace tq::engine
