/*
 * Turns a scan's file list into a deterministic listing of folders and names, and from that into
 * either a hash or storable chunks. Both the manifest text and the chunks group entries through
 * the same sorted map, so the order in which a scan returns entries does not affect them. The hash
 * is computed over the manifest text, while the chunks carry their own wording and are built
 * folder by folder.
 */
#include "ingest/structure_memory.h"

#include <map>

#include "base/crc32c.h"
#include "base/text.h"
#include "ingest/file_ingest.h"
#include "models/text_pieces.h"

namespace tq::ingest {

namespace {

// 38 bytes whose CRC stands for a connector without files.
constexpr std::string_view kEmptyStructureLabel = "tavelquorn connector structure: empty.";
static_assert(kEmptyStructureLabel.size() == 38);

// Folder ("" for the root) -> file names, both in byte order; views into
// the entries' URIs.
std::map<std::string_view, std::vector<std::string_view>> folders_of(const std::vector<sources::SourceEntry>& entries) {
  // The keys and names point into the strings of `entries`, so the map must not outlive that
  // vector. "a/b/c.md" lands under "a/b" as "c.md", and "c.md" alone under "".
  std::map<std::string_view, std::vector<std::string_view>> folders;
  for (const sources::SourceEntry& entry : entries) {
    const std::string_view path = entry.source_uri;
    const size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) {
      folders[""].push_back(path);
    } else {
      folders[path.substr(0, slash)].push_back(path.substr(slash + 1));
    }
  }
  // The map orders the folders but not the names pushed into them; without this sort a different
  // scan order would change the manifest hash.
  for (auto& [folder, names] : folders) std::sort(names.begin(), names.end());
  return folders;
}

// A folder's lines: its label, then each name indented.
void append_folder(std::string& text, std::string_view label, const std::vector<std::string_view>& names) {
  text.append(label).append("\n");
  for (const std::string_view name : names) text.append("  ").append(name).append("\n");
}

std::string folder_label(std::string_view folder) { return folder.empty() ? "(root)" : std::string(folder) + "/"; }

}  // namespace

std::string structure_manifest_text(std::string_view connector_id, const std::vector<sources::SourceEntry>& entries) {
  std::string text = "Folder and file structure for connector \"" + std::string(connector_id) + "\", " +
                     std::to_string(entries.size()) + " file(s):\n";
  for (const auto& [folder, names] : folders_of(entries)) append_folder(text, folder_label(folder), names);
  return text;
}

std::string structure_manifest_hash(std::string_view connector_id, const std::vector<sources::SourceEntry>& entries) {
  // The label does not include the connector id, so empty connectors all share one hash. This
  // matches structure_chunks, which yields nothing for them.
  if (entries.empty()) return content_stamp(kEmptyStructureLabel, std::nullopt);
  const std::string text = structure_manifest_text(connector_id, entries);
  return content_stamp(text, std::nullopt);
}

std::vector<engine::SourceChunk> structure_chunks(std::string_view connector_id,
                                                  const std::vector<sources::SourceEntry>& entries) {
  std::vector<engine::SourceChunk> chunks;
  if (entries.empty()) return chunks;
  const std::string title = "Connector \"" + std::string(connector_id) + "\" folder/file structure";
  const std::vector<std::string> tags = {"connector:" + std::string(connector_id), std::string(kStructureTag)};
  const uint8_t text_kind = static_cast<uint8_t>(models::PieceKind::Text);
  chunks.push_back({title + ", " + std::to_string(entries.size()) + " file(s) total.", tags, {title}, text_kind});
  for (const auto& [folder, names] : folders_of(entries)) {
    const std::string label = folder_label(folder);
    std::string text;
    append_folder(text, label, names);
    // Trimming drops the final newline before the split. A long folder becomes several pieces, and
    // each keeps the folder label as its second heading, since later pieces no longer contain the
    // label line.
    for (std::string& piece : models::split_text_pieces(base::trim_trailing_unicode_space(text))) {
      chunks.push_back({std::move(piece), tags, {title, label}, text_kind});
    }
  }
  return chunks;
}

}  // namespace tq::ingest
