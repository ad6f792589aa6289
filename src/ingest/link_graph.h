// The link graph of a note vault: for every note, the notes it links to.
// The watcher builds it after a pass and saves it as one JSON file per
// connector in the data directory's "link-graph" folder (written to a
// temporary file and renamed, so readers see the old file or the new one);
// recall and the vault tools load it through a process-wide cache that
// notices a rewritten file. Also decides which folders get a graph at all.
//
// A built graph is immutable and shared read-only. Owns the cache (one
// mutex, held only for a lookup or an insert, never while reading a file)
// and the files of the "link-graph" folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sources/source_records.h"
#include "base/engine_error.h"

namespace tq::ingest {

inline constexpr uint64_t kNoteTextMaxBytes = 2000000;
inline constexpr size_t kNoteLinksShown = 20;

struct LinkGraph {
  std::vector<std::string> notes;          // relative note paths, "/" between folders
  std::vector<std::vector<uint32_t>> out;  // per note: ascending, distinct, never itself
  std::string vault;                       // the vault's display name; empty until saved
  bool operator==(const LinkGraph&) const = default;
};

// The graph of the ".md" files among the relative paths (in their order).
// Unreadable notes stay in it without links.
LinkGraph build_link_graph(const std::filesystem::path& root, const std::vector<std::string>& relative_paths);

// The note's number: the byte-equal path first, else the first note with the
// same path key.
std::optional<uint32_t> find_graph_note(const LinkGraph& graph, std::string_view path);
struct NoteLinks {
  std::vector<std::string> outgoing;
  std::vector<std::string> backlinks;
};
// At most 20 of each.
NoteLinks links_for_note(const LinkGraph& graph, std::string_view path);
// Every note that links to it, sorted by byte order.
std::vector<std::string> backlinks_of(const LinkGraph& graph, std::string_view path);
// The last path segment without ".md" or ".canvas" (any ASCII case).
std::string note_title(std::string_view path);

// data_dir/link-graph/<stem>.json: the id itself when it is 1 to 100 bytes
// of ASCII letters, digits, "-" and "." and not a device name; otherwise the
// mapped id (other characters "_"), cut to 100, "~" and its FNV-1a 64 hash.
std::filesystem::path link_graph_file(const std::filesystem::path& data_dir, std::string_view connector_id);
// The stem of that file name.
std::string connector_file_stem(std::string_view connector_id);

// TAVELQUORN_LINK_GRAPH exactly "1", or a ".obsidian" folder in the root or
// one of its three nearest ancestors.
bool link_graph_enabled(const std::filesystem::path& root);

IoResult<LinkGraph> save_link_graph(const std::filesystem::path& data_dir, std::string_view connector_id,
                                    const std::filesystem::path& root, const std::vector<sources::SourceEntry>& files);

std::string link_graph_json(const LinkGraph& graph);
std::optional<LinkGraph> parse_link_graph(std::string_view text);
// The connector's graph, from the cache when its file did not change; null
// when there is no usable file.
std::shared_ptr<const LinkGraph> load_link_graph(const std::filesystem::path& data_dir, std::string_view connector_id);

}  // namespace tq::ingest
