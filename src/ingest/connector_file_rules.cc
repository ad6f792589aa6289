/*
 * Compares a path's last three bytes, lowered as ASCII, with ".md"; shorter paths never match.
 */
#include "ingest/connector_file_rules.h"

#include "base/text.h"

namespace tq::ingest {

bool is_markdown_note(std::string_view relative_path) {
  if (relative_path.size() < 3) return false;
  return base::ascii_lower(relative_path.substr(relative_path.size() - 3)) == ".md";
}

}  // namespace tq::ingest
