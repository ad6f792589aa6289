/*
 * Carries the missing dictionary's id into an engine error, and tests the typed I/O error before
 * the message text.
 */
#include "engine/engine_errors.h"

namespace tq::engine {

EngineError from_fts_error(const fts::DictionaryUnavailable& error) {
  return EngineError::dictionary_unavailable(error.dict_id);
}

bool is_disk_full(const EngineError& error) {
  if (const IoError* io = error.io_error(); io && io->is_disk_full()) return true;
  return is_disk_full_error(error.to_string());
}

}  // namespace tq::engine
