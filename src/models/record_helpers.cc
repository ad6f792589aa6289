/*
 * Rebuilds text from saved pieces, collects a record's edges from its sections and tests file
 * extensions; the functions share no state, and unreadable input is left out or answered with
 * false.
 */
#include "models/record_helpers.h"

#include "base/text.h"
#include "state/record_sections.h"

namespace tq::models {

std::string join_text_parts(const std::vector<std::string>& pieces, const std::vector<bool>& glued) {
  // One extra byte per piece covers the blanks, so the reservation is never short: "ab" and "c"
  // reserve 5 bytes and give the 4 of "ab c".
  size_t total = pieces.size();
  for (const std::string& piece : pieces) total += piece.size();
  std::string out;
  out.reserve(total);
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0 && !(i < glued.size() && glued[i])) out.push_back(' ');
    out += pieces[i];
  }
  return out;
}

std::vector<RecordEdge> record_edges(const std::vector<store::Section>& sections) {
  std::vector<RecordEdge> edges;
  for (uint8_t kind : {uint8_t{2}, uint8_t{3}}) {
    for (const store::Section& section : sections) {
      if (section.kind != kind) continue;
      const std::string_view text(reinterpret_cast<const char*>(section.bytes.data()), section.bytes.size());
      auto read = state::read_edges_json(text);
      if (read.ok()) {
        for (const state::EdgeOnDisk& edge : *read) {
          if (std::optional<ObjectKey> to = ObjectKey::parse(edge.to)) edges.push_back({*to, edge.relation_type});
        }
      }
      // The break stands outside the read check, so a first section that fails to parse is not
      // replaced by a later one of the same kind.
      break;
    }
  }
  return edges;
}

bool has_extension_ignoring_case(const std::filesystem::path& path, std::string_view extension) {
  const std::string name = path.filename().string();
  if (name.empty() || name == "." || name == "..") return false;
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos) return false;
  const std::string_view ext = std::string_view(name).substr(dot + 1);
  if (!base::is_valid_utf8(ext)) return false;
  return ext.size() == extension.size() && base::equals_ignore_ascii_case(ext, extension);
}

}  // namespace tq::models
