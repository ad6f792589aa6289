/*
 * Builds what is shown of a vault note from a connector id, a source URI and the vault's link
 * graph. Both public lookups go through graph_with_notes first; a non-null graph from it also
 * proves that the port and the source URI are present, which the lookups then dereference
 * unchecked. The title comes from the URI text alone.
 */
#include "handlers/memory/vault_notes.h"

#include <array>

#include "engine/sources/source_types.h"

namespace tq::handlers {
namespace {

// `suffix` must be given in lower case: only the letters of `text` are folded, so a suffix of
// ".MD" would match nothing.
bool ends_with_ignoring_ascii_case(std::string_view text, std::string_view suffix) {
  if (text.size() < suffix.size()) return false;
  const std::string_view tail = text.substr(text.size() - suffix.size());
  for (size_t i = 0; i < suffix.size(); ++i) {
    char c = tail[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != suffix[i]) return false;
  }
  return true;
}

std::shared_ptr<const VaultLinkGraph> graph_with_notes(VaultGraphs* graphs, const std::filesystem::path& data_dir,
                                                       const std::optional<std::string>& connector_id,
                                                       const std::optional<std::string>& source_uri) {
  if (graphs == nullptr || !connector_id || !source_uri) return nullptr;
  // A vault's structure memory is one of its sources but describes the
  // folder: there is no note to open or to link from.
  if (*source_uri == engine::kConnectorStructureUri) return nullptr;
  auto graph = graphs->load_link_graph(data_dir, *connector_id);
  // A graph without notes is treated like no graph at all, so callers need to test only for null.
  if (!graph || !graph->holds_notes()) return nullptr;
  return graph;
}

}  // namespace

std::string vault_note_title(std::string_view source_uri) {
  const size_t slash = source_uri.find_last_of("/\\");
  // Without a separator the whole URI is the title; a URI that ends in one gives an empty title.
  std::string_view title = slash == std::string_view::npos ? source_uri : source_uri.substr(slash + 1);
  for (std::string_view extension : std::array<std::string_view, 2>{".md", ".canvas"}) {
    if (ends_with_ignoring_ascii_case(title, extension)) {
      title.remove_suffix(extension.size());
      // Only one extension is removed: "plan.canvas.md" becomes "plan.canvas", where going on
      // would leave "plan".
      break;
    }
  }
  return std::string(title);
}

std::optional<catalogue::VaultNoteOut> vault_note_for(VaultGraphs* graphs, const std::filesystem::path& data_dir,
                                                  const std::optional<std::string>& connector_id,
                                                  const std::optional<std::string>& source_uri) {
  auto graph = graph_with_notes(graphs, data_dir, connector_id, source_uri);
  if (!graph) return std::nullopt;
  catalogue::VaultNoteOut note;
  note.title = vault_note_title(*source_uri);
  note.vault = graph->vault_name();
  note.open_url = graphs->vault_open_url(note.vault, *source_uri);
  return note;
}

std::optional<catalogue::VaultLinksOut> vault_links_for(VaultGraphs* graphs, const std::filesystem::path& data_dir,
                                                    const std::optional<std::string>& connector_id,
                                                    const std::optional<std::string>& source_uri) {
  auto graph = graph_with_notes(graphs, data_dir, connector_id, source_uri);
  if (!graph) return std::nullopt;
  return graph->note_links(*source_uri);
}

}  // namespace tq::handlers
