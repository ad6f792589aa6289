/*
 * Builds, stores and queries the graph of links between a connector's notes. A graph is a list of
 * note paths and, at the same position, a sorted list of the numbers of the notes each one links
 * to; backlinks are found by searching those lists. Saving builds the graph from the scanned files
 * and writes it as JSON under a file name derived from the connector id. Loading parses that file,
 * checks its numbers and keeps the result in a process-wide cache under a mutex. A cached graph is
 * reused as long as the file's stamp is unchanged.
 */
#include "ingest/link_graph.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>

#include "base/atomic_file.h"
#include "base/file_names.h"
#include "base/settings.h"
#include "base/text.h"
#include "fts/fts_index.h"
#include "fts/utf8.h"
#include "ingest/connector_file_rules.h"
#include "ingest/root_files.h"
#include "notes/frontmatter.h"
#include "notes/note_index.h"
#include "notes/note_links.h"
#include "records/json/json_read.h"
#include "records/json/json_writer.h"

namespace tq::ingest {

namespace fs = std::filesystem;

namespace {

// The note's text with invalid UTF-8 replaced, or empty when it cannot be
// read or is over the size limit.
std::string read_note_text(const fs::path& root, std::string_view relative) {
  auto file = open_file_below(root, relative);
  // The size is tested before the read and once more after it, as the file may grow in between.
  if (!file.ok() || static_cast<uint64_t>(file->st.st_size) > kNoteTextMaxBytes) return {};
  auto bytes = read_opened_file(*file, kNoteTextMaxBytes);
  if (!bytes.ok() || bytes->size() > kNoteTextMaxBytes) return {};
  return fts::utf8_lossy(*bytes);
}

// The form of the stored file. The vault field accepts any JSON value, so a value of the wrong
// type does not make the whole graph unreadable; parse_link_graph takes it over only if it is a
// string.
struct GraphFile {
  std::vector<std::string> notes;
  std::vector<std::vector<uint32_t>> out;
  nlohmann::ordered_json vault;
};

const records::json::RecordDesc<GraphFile>& graph_file_record() {
  static const auto desc = records::json::record<GraphFile>("LinkGraph", {
      records::json::required<&GraphFile::notes>("notes"),
      records::json::required<&GraphFile::out>("out"),
      records::json::defaulted<&GraphFile::vault>("vault"),
  });
  return desc;
}

// The stamp describes the file from which the graph was parsed. Callers share ownership, so a
// graph in use outlives the replacement of its entry.
struct CachedGraph {
  std::string stamp;
  std::shared_ptr<const LinkGraph> graph;
};

std::mutex& cache_mutex() {
  static std::mutex m;
  return m;
}
std::map<std::string, CachedGraph>& graph_cache() {
  static std::map<std::string, CachedGraph> cache;
  return cache;
}

}  // namespace

}  // namespace tq::ingest

namespace tq::records::json {
// The specialization has to stand in the namespace of its template and before read_json is first
// used with GraphFile, which is why the ingest namespace is closed and opened again around it.
template <>
struct JsonRead<ingest::GraphFile> : RecordRead<ingest::GraphFile, ingest::graph_file_record> {};
}  // namespace tq::records::json

namespace tq::ingest {

// Works in two passes, because a link can point to a note that comes later: the first reads all
// notes and builds the index, the second resolves links against it. A note that cannot be read
// stays in the graph with no outgoing links.
LinkGraph build_link_graph(const fs::path& root, const std::vector<std::string>& relative_paths) {
  std::vector<std::string> texts;
  std::vector<notes::NoteEntry> entries;
  for (const std::string& path : relative_paths) {
    if (!is_markdown_note(path)) continue;
    std::string text = read_note_text(root, path);
    const notes::ParsedNote parsed = notes::parse_frontmatter(text);
    std::vector<std::string> aliases = parsed.frontmatter ? parsed.frontmatter->aliases : std::vector<std::string>{};
    entries.push_back({path, std::move(aliases)});
    // Texts and entries are appended together, so that the same position means the same note. The
    // second pass relies on the index keeping that order.
    texts.push_back(std::move(text));
  }
  const notes::NoteIndex index = notes::build_note_index(std::move(entries));
  LinkGraph graph;
  for (const notes::NoteEntry& note : index.notes()) graph.notes.push_back(note.relative_path);
  graph.out.assign(graph.notes.size(), {});
  for (uint32_t i = 0; i < graph.notes.size(); ++i) {
    const std::optional<uint32_t> own = index.resolve_note_path(graph.notes[i]);
    if (!own) continue;
    // The front matter is parsed again from the stored text, as the first result was made from a
    // string that has since been moved.
    const notes::ParsedNote parsed = notes::parse_frontmatter(texts[i]);
    std::vector<uint32_t> targets;
    for (const notes::NoteLink& link : notes::extract_note_links(parsed.body)) {
      const std::optional<uint32_t> target = index.resolve_link_target(graph.notes[i], link.target, link.markdown);
      // Links that lead nowhere and links of a note to itself are left out, so no note appears
      // among its own backlinks.
      if (!target || *target == *own) continue;
      if (std::find(targets.begin(), targets.end(), *target) == targets.end()) targets.push_back(*target);
    }
    // backlinks_of does a binary search in these lists, so they must be sorted. Links to notes 2,
    // 0 and 2 again are first collected as 2, 0 and stored as 0, 2.
    std::sort(targets.begin(), targets.end());
    graph.out[*own] = std::move(targets);
  }
  return graph;
}

// Looks for the exact path through the whole list before it compares normalized keys. An exact
// match therefore wins even if a note with the same key stands earlier.
std::optional<uint32_t> find_graph_note(const LinkGraph& graph, std::string_view path) {
  for (uint32_t i = 0; i < graph.notes.size(); ++i) {
    if (graph.notes[i] == path) return i;
  }
  const std::string key = notes::note_path_key(path);
  for (uint32_t i = 0; i < graph.notes.size(); ++i) {
    if (notes::note_path_key(graph.notes[i]) == key) return i;
  }
  return std::nullopt;
}

std::vector<std::string> backlinks_of(const LinkGraph& graph, std::string_view path) {
  std::vector<std::string> out;
  const std::optional<uint32_t> number = find_graph_note(graph, path);
  if (!number) return out;
  // Tests each note's target list for this number, so the cost grows with the number of notes. The
  // second bound guards against a graph with fewer target lists than notes.
  for (uint32_t i = 0; i < graph.notes.size() && i < graph.out.size(); ++i) {
    if (std::binary_search(graph.out[i].begin(), graph.out[i].end(), *number)) out.push_back(graph.notes[i]);
  }
  std::stable_sort(out.begin(), out.end());
  return out;
}

// Outgoing links come in the order of note numbers and backlinks in path order. Both are cut to
// the shown limit only after they are complete, so the backlinks kept are the first by path. An
// unknown path gives two empty lists.
NoteLinks links_for_note(const LinkGraph& graph, std::string_view path) {
  NoteLinks links;
  if (const std::optional<uint32_t> number = find_graph_note(graph, path); number && *number < graph.out.size()) {
    for (uint32_t target : graph.out[*number]) {
      if (target < graph.notes.size()) links.outgoing.push_back(graph.notes[target]);
    }
  }
  links.backlinks = backlinks_of(graph, path);
  if (links.outgoing.size() > kNoteLinksShown) links.outgoing.resize(kNoteLinksShown);
  if (links.backlinks.size() > kNoteLinksShown) links.backlinks.resize(kNoteLinksShown);
  return links;
}

// Takes the last part of the path, with either kind of slash, and removes one known ending in any
// case: "a/b/Plan.MD" gives "Plan", and "Board.md.canvas" gives "Board.md".
std::string note_title(std::string_view path) {
  const size_t cut = path.find_last_of("/\\");
  std::string_view name = cut == std::string_view::npos ? path : path.substr(cut + 1);
  if (name.size() >= 3 && base::equals_ignore_ascii_case(name.substr(name.size() - 3), ".md")) {
    name.remove_suffix(3);
  } else if (name.size() >= 7 && base::equals_ignore_ascii_case(name.substr(name.size() - 7), ".canvas")) {
    name.remove_suffix(7);
  }
  return std::string(name);
}

// Turns a connector id into a file name. An id that is already usable is returned unchanged; any
// other gets its unusable characters replaced and a hash of the original id added, so "a/b" and
// "a:b" both start with "a_b" but end differently.
std::string connector_file_stem(std::string_view id) {
  std::string mapped;
  for (size_t pos = 0; pos < id.size();) {
    const char c = id[pos];
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    char32_t cp;
    // A multi-byte character is stepped over as a whole and becomes a single underscore. A byte
    // that does not decode advances by one, so the loop ends.
    const size_t len = static_cast<unsigned char>(c) < 0x80 ? 1 : base::decode_utf8_at(id, pos, cp);
    mapped.push_back(keep ? c : '_');
    pos += len == 0 ? 1 : len;
  }
  // "~" is not among the kept characters, so a name returned here cannot equal one that carries a
  // hash.
  if (mapped == id && !id.empty() && id.size() <= 100 && !base::is_reserved_device_name(id)) return mapped;
  // By now the text is pure ASCII, so cutting at 100 cannot split a character.
  std::string stem = mapped.substr(0, std::min<size_t>(mapped.size(), 100));
  if (base::is_reserved_device_name(stem)) stem.insert(stem.begin(), '_');
  // Room for 16 hex digits and the terminating NUL.
  char hash[17];
  std::snprintf(hash, sizeof hash, "%016llx", static_cast<unsigned long long>(fts::fnv1a64(id)));
  return stem + "~" + hash;
}

fs::path link_graph_file(const fs::path& data_dir, std::string_view connector_id) {
  return data_dir / "link-graph" / (connector_file_stem(connector_id) + ".json");
}

// True if the environment variable is exactly "1", or if a ".obsidian" folder lies in the root or
// up to three steps above it. For /v/a/b/c the folders tried are /v/a/b/c, /v/a/b, /v/a and /v.
bool link_graph_enabled(const fs::path& root) {
  if (base::env_text_now("TAVELQUORN_LINK_GRAPH") == std::optional<std::string>("1")) return true;
  fs::path folder = root;
  for (int level = 0; level < 4; ++level) {
    std::error_code ec;
    // The overload with an error code does not throw, so a folder that cannot be examined counts
    // as having none.
    if (fs::is_directory(folder / ".obsidian", ec)) return true;
    if (!folder.has_relative_path()) break;
    fs::path parent = folder.parent_path();
    if (parent == folder) break;
    folder = std::move(parent);
  }
  return false;
}

// Writes the same three keys that graph_file_record reads; a change in one needs the same change
// in the other.
std::string link_graph_json(const LinkGraph& graph) {
  records::json::JsonWriter w;
  w.begin_object().key("notes").begin_array();
  for (const std::string& note : graph.notes) w.string(note);
  w.end_array().key("out").begin_array();
  for (const std::vector<uint32_t>& targets : graph.out) {
    w.begin_array();
    for (uint32_t t : targets) w.unsigned_integer(t);
    w.end_array();
  }
  w.end_array().key("vault").string(graph.vault).end_object();
  return w.take();
}

std::optional<LinkGraph> parse_link_graph(std::string_view text) {
  auto file = records::json::read_json<GraphFile>(text);
  if (!file.ok()) return std::nullopt;
  // Each note needs its own target list and each target must be a valid position. With 3 notes a
  // target of 3 rejects the whole file, so readers do not index past the end.
  if (file->notes.size() != file->out.size()) return std::nullopt;
  for (const std::vector<uint32_t>& targets : file->out) {
    for (uint32_t t : targets) {
      if (t >= file->notes.size()) return std::nullopt;
    }
  }
  LinkGraph graph{std::move(file->notes), std::move(file->out), {}};
  if (file->vault.is_string()) graph.vault = file->vault.get<std::string>();
  return graph;
}

IoResult<LinkGraph> save_link_graph(const fs::path& data_dir, std::string_view connector_id, const fs::path& root,
                                    const std::vector<sources::SourceEntry>& files) {
  std::vector<std::string> paths;
  for (const sources::SourceEntry& file : files) {
    // Container members are left out, since they have no file of their own below the root to read.
    if (!file.member && is_markdown_note(file.source_uri)) paths.push_back(file.source_uri);
  }
  LinkGraph graph = build_link_graph(root, paths);
  // A root with a trailing slash has an empty file name, so "/v/notes/" is first shortened to
  // "/v/notes" and gives the vault name "notes".
  fs::path trimmed = root;
  while (!trimmed.has_filename() && trimmed.has_relative_path()) trimmed = trimmed.parent_path();
  graph.vault = fts::utf8_lossy(trimmed.filename().native());
  const fs::path target = link_graph_file(data_dir, connector_id);
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (ec) return make_err(IoError::from_os(ec.value(), target.parent_path().string()));
  // The file is written even when the graph is empty. On failure the graph is not returned, so a
  // caller that receives one knows it is on disk.
  if (auto written = base::write_file_atomic(target, link_graph_json(graph)); !written.ok()) {
    return make_err(IoError::from_os(written.error().os_code, target.string()));
  }
  return graph;
}

// Returns null when the file is absent, cannot be read or does not parse. Such failures are not
// cached, so the next call tries again.
std::shared_ptr<const LinkGraph> load_link_graph(const fs::path& data_dir, std::string_view connector_id) {
  const fs::path file = link_graph_file(data_dir, connector_id);
  struct stat st {};
  // The stamp is taken before the file is read. If the file is replaced in between, the newer
  // graph is stored under the older stamp, and the next call sees the difference and reads again.
  if (::stat(file.c_str(), &st) != 0) return nullptr;
  // Any stamp that changes with every rewrite: the rename gives a new inode.
  const std::string stamp = std::to_string(st.st_ino) + ":" + std::to_string(st.st_mtim.tv_sec) + "." +
                            std::to_string(st.st_mtim.tv_nsec) + ":" + std::to_string(st.st_size);
  const std::string key = file.string();
  {
    // The lock covers the lookup alone and is released before the file is read and parsed. Two
    // threads may then parse the same file, and the later one to store replaces the other's entry.
    std::lock_guard lock(cache_mutex());
    const auto it = graph_cache().find(key);
    if (it != graph_cache().end() && it->second.stamp == stamp) return it->second.graph;
  }
  auto text = base::read_file(file);
  if (!text.ok()) return nullptr;
  std::optional<LinkGraph> parsed = parse_link_graph(*text);
  if (!parsed) return nullptr;
  auto graph = std::make_shared<const LinkGraph>(std::move(*parsed));
  std::lock_guard lock(cache_mutex());
  graph_cache()[key] = CachedGraph{stamp, graph};
  return graph;
}

}  // namespace tq::ingest
