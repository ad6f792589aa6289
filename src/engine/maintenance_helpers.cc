/*
 * Builds the error for a file that changed mid-read and compares path extensions, ignoring ASCII
 * case.
 */
#include "engine/maintenance_helpers.h"

#include "base/text.h"

namespace tq::engine {

namespace {

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

EngineError file_changed_while_reading_error(const IoError&) {
  return EngineError(EngineError::Kind::DocumentExtraction, "the file changed while it was being read");
}

// The extension comes without its dot: "PDF" matches a.pdf, but "tar.gz" does not match a.tar.gz,
// whose extension is gz.
bool path_has_extension(std::string_view extension, const std::filesystem::path& path) {
  if (!path.has_extension()) return false;
  const std::string dotted = path.extension().string();
  // The check above rules out an empty string, on which substr(1) would throw.
  const std::string_view own = std::string_view(dotted).substr(1);
  if (!base::is_valid_utf8(own) || own.size() != extension.size()) return false;
  for (size_t i = 0; i < own.size(); ++i)
    if (ascii_lower(own[i]) != ascii_lower(extension[i])) return false;
  return true;
}

}  // namespace tq::engine
