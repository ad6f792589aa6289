// The engine's side of its neighbours' errors: the full-text index reports a
// missing dictionary in an error type of its own, turned here into the
// EngineError the store's callers see (the vector index's errors are turned
// by store/vector_bridge.h). Also the disk-full tests that diagnostics and
// the tool error mapping use. Pure functions.
#pragma once

#include <string_view>

#include "fts/fts_build.h"
#include "base/engine_error.h"

namespace tq::engine {

EngineError from_fts_error(const fts::DictionaryUnavailable& error);

// Whether an error's text says the disk or the user's quota is full: the
// system's own wordings, and the "(os error N)" forms that this platform's
// ENOSPC and EDQUOT take. ASCII letters compare in any case.
bool is_disk_full_error(std::string_view text);

// The same judgement on an engine error: an I/O error classified as a full
// disk or quota by its error number, else the text test.
bool is_disk_full(const EngineError& error);

}  // namespace tq::engine
