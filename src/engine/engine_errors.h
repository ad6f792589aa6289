// The engine's side of its neighbours' errors: the full-text index reports a
// missing dictionary in an error type of its own, turned here into the
// EngineError the store's callers see (the vector index's errors are turned
// by store/vector_bridge.h). Also the disk-full test on an engine error that
// diagnostics and the tool error mapping use. Pure functions.
#pragma once

#include <string_view>

#include "fts/fts_build.h"
#include "base/engine_error.h"

namespace tq::engine {

EngineError from_fts_error(const fts::DictionaryUnavailable& error);

// The disk-full judgement on an engine error: an I/O error classified as a
// full disk or quota by its error number, else the text test
// (`is_disk_full_error`, base/engine_error.h).
bool is_disk_full(const EngineError& error);

}  // namespace tq::engine
