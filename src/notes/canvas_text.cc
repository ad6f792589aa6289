/*
 * Parses a canvas as JSON, walks its nodes in file order and collects their cleaned strings as
 * pieces, which are joined only at the end so that the separator goes between pieces.
 */
#include "notes/canvas_text.h"

#include <nlohmann/json.hpp>

#include <vector>

#include "base/text.h"
#include "notes/note_text.h"

namespace tq::notes {

std::optional<std::string> canvas_text(std::string_view file_text) {
  constexpr std::string_view kBom = "\xEF\xBB\xBF";
  while (file_text.starts_with(kBom)) file_text.remove_prefix(kBom.size());
  // With exceptions off, broken JSON comes back as a discarded value, which the next check turns
  // into none.
  const nlohmann::json doc = nlohmann::json::parse(file_text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  const auto nodes = doc.find("nodes");
  if (nodes == doc.end() || !nodes->is_array()) return std::nullopt;
  std::vector<std::string> pieces;
  for (const nlohmann::json& node : *nodes) {
    if (!node.is_object()) continue;
    // A node with both strings gives two pieces, text before label; a missing, non-string or blank
    // field gives none.
    for (const char* field : {"text", "label"}) {
      const auto it = node.find(field);
      if (it == node.end() || !it->is_string()) continue;
      const std::string_view trimmed = base::trim_unicode_space(it->get_ref<const std::string&>());
      if (trimmed.empty()) continue;
      pieces.push_back(strip_dataview_blocks(trimmed));
    }
  }
  if (pieces.empty()) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (i) out.append("\n\n");
    out.append(pieces[i]);
  }
  return out;
}

}  // namespace tq::notes
