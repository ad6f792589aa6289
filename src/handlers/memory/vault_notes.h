// Where a memory synced from a note vault lives, as recall and expand show
// it: the note's title, its vault and the vault application's open link
// (VaultNoteOut), and the note's outgoing links and backlinks
// (VaultLinksOut). The link graphs themselves belong to the ingest side,
// which the daemon hands in as a VaultGraphs port; without one nothing is
// shown. Reads only through the port.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "catalogue/shared_records.h"

namespace tq::handlers {

// One connector's note-vault link graph.
class VaultLinkGraph {
 public:
  virtual ~VaultLinkGraph() = default;
  // The vault's name (its folder name).
  virtual std::string vault_name() const = 0;
  virtual bool holds_notes() const = 0;
  // The note's outgoing links and backlinks as the graph lists them.
  virtual catalogue::VaultLinksOut note_links(std::string_view note_path) const = 0;
};

class VaultGraphs {
 public:
  virtual ~VaultGraphs() = default;
  // The connector's graph from the process-wide cache (read from its file
  // when not cached), or null when it has none.
  virtual std::shared_ptr<const VaultLinkGraph> load_link_graph(const std::filesystem::path& data_dir,
                                                                std::string_view connector_id) = 0;
  // The vault application's link that opens the note.
  virtual std::string vault_open_url(std::string_view vault, std::string_view note_path) const = 0;
};

// The last segment of the source URI (after the last "/" or "\") without a
// final ".md" or ".canvas" (the extension in any letter case).
std::string vault_note_title(std::string_view source_uri);

// Both need the connector id and the source URI of a note (not the
// connector's structure memory), a port, and a graph that holds notes;
// otherwise none.
std::optional<catalogue::VaultNoteOut> vault_note_for(VaultGraphs* graphs, const std::filesystem::path& data_dir,
                                                  const std::optional<std::string>& connector_id,
                                                  const std::optional<std::string>& source_uri);
std::optional<catalogue::VaultLinksOut> vault_links_for(VaultGraphs* graphs, const std::filesystem::path& data_dir,
                                                    const std::optional<std::string>& connector_id,
                                                    const std::optional<std::string>& source_uri);

}  // namespace tq::handlers
