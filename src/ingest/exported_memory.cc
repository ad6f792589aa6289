#include "ingest/exported_memory.h"

namespace tq::ingest {
namespace {

// The line at `pos` without its line end; `pos` moves past it.
std::string_view next_line(std::string_view text, size_t& pos) {
  const size_t end = text.find('\n', pos);
  std::string_view line = text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
  pos = end == std::string_view::npos ? text.size() : end + 1;
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

}  // namespace

bool is_exported_pending_memory(std::string_view text) {
  size_t pos = 0;
  if (next_line(text, pos) != "---") return false;
  // The export's first field is always the key, as a JSON string.
  if (!next_line(text, pos).starts_with("key: \"")) return false;
  while (pos < text.size()) {
    const std::string_view line = next_line(text, pos);
    if (line == "---") return false;
    if (line == "pending: true") return true;
  }
  return false;
}

}  // namespace tq::ingest
