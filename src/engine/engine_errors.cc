#include "engine/engine_errors.h"

#include <cerrno>
#include <string>

#include "base/text.h"

namespace tq::engine {

EngineError from_fts_error(const fts::DictionaryUnavailable& error) {
  return EngineError::dictionary_unavailable(error.dict_id);
}

bool is_disk_full_error(std::string_view text) {
  const std::string lower = base::ascii_lower(text);
  static const std::string kOsForms[] = {
      "(os error " + std::to_string(ENOSPC) + ")",
      "(os error " + std::to_string(EDQUOT) + ")",
  };
  for (std::string_view phrase : {"no space left on device", "disk quota exceeded", "disc quota exceeded",
                                   "no storage space", "not enough space on the disk"}) {
    if (lower.find(phrase) != std::string::npos) return true;
  }
  for (const std::string& form : kOsForms) {
    if (lower.find(form) != std::string::npos) return true;
  }
  return false;
}

bool is_disk_full(const EngineError& error) {
  if (const IoError* io = error.io_error(); io && io->is_disk_full()) return true;
  return is_disk_full_error(error.to_string());
}

}  // namespace tq::engine
