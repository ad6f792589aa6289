// The source kinds: the SourceKind interface, the fixed table of the nine
// kinds and the lookup by slug; the names reserved for private importers'
// partitions; chat exports recognised inside ordinary folders; the container
// size cap; the tag rules around imported memories; and the two per-root
// records the diagnostics read (kind read counts and walk notes), each a
// process-wide map behind its own mutex. The kinds themselves hold no state.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/object_key.h"
#include "sources/source_records.h"
#include "base/engine_error.h"
#include "store/file_system.h"

namespace tq::sources {

class SourceKind {
 public:
  virtual ~SourceKind() = default;
  virtual std::string_view slug() const = 0;
  virtual std::string_view parser_id() const = 0;
  virtual std::string_view display_name() const = 0;
  // Reads the whole source under `root`.
  virtual EngineResult<WalkResult> read_members(std::string_view root, const ScanSettings& settings) const = 0;
  // Reads one member again from its entry's path and locator.
  virtual EngineResult<MemberContent> read_member(const SourceEntry& entry) const = 0;
  virtual bool is_public() const { return false; }
  virtual bool is_chat_export() const = 0;
  // Extra tags of one chunk of a member (the chat kinds' role tag).
  virtual std::vector<std::string> chunk_tags(const std::vector<std::string>& heading_path,
                                              std::string_view text) const = 0;
};

// The nine kinds in table order: claude-code, calendar, contacts, bookmarks,
// mail, git-history, chatgpt-export, grok-export, claude-export.
const std::vector<const SourceKind*>& all_source_kinds();
// Exact, case-sensitive lookup.
const SourceKind* source_kind_for_slug(std::string_view slug);
// Whether the slug names one of the chat-export kinds (chatgpt-export,
// grok-export, claude-export), as the table marks them.
bool is_chat_export_slug(std::string_view slug);

// Display names of the private kinds, sorted byte-wise, without repeats.
std::vector<std::string> source_kind_display_names();
// Whether a (trimmed) name, less a " (<digits>)" suffix, is one of them.
bool is_source_kind_partition_name(std::string_view name);

// The chat export kind a file is, by its name and the first 64 KiB of it.
std::optional<std::string> detect_chat_export_kind(const std::filesystem::path& path);

inline constexpr uint64_t kDefaultContainerMaxBytes = 4294967296;
// TAVELQUORN_CONTAINER_MAX_BYTES, read on every call; the default for an
// unset, malformed or zero value.
uint64_t container_max_bytes();

// The text after "objtype:" of the first such tag.
std::optional<std::string> object_type_from_tags(const std::vector<std::string>& tags);
// The number of the first "src_date_ms:" tag; none when that one is malformed.
std::optional<uint64_t> source_date_from_tags(const std::vector<std::string>& tags);
// Without "sourcekind:", "src_date_ms:", "objtype:" and "role:" tags.
std::vector<std::string> strip_reserved_tags(const std::vector<std::string>& tags);
// The "sourcekind:" tags a remote call with this partition scope must not
// see (all of them without a scope); the registry is read through the
// store's file system.
std::vector<std::string> source_kind_tags_outside_scope(const std::filesystem::path& registry_path,
                                                        store::FileSystem& files,
                                                        const std::optional<std::set<ObjectKey>>& scope);

// Kind read counts per root: entries, unread containers, container bytes,
// skipped do-not-remember; zeros for a root without any.
struct KindReadCounts {
  uint64_t entries = 0;
  uint64_t unread_containers = 0;
  uint64_t container_bytes = 0;
  uint64_t skipped_do_not_remember = 0;
  bool operator==(const KindReadCounts&) const = default;
};
void source_kind_cache_put(std::string_view root, const WalkResult& result);
KindReadCounts source_kind_cache_read(std::string_view root);

// Walk notes per root: chat exports a folder walk left to an export
// connector, at most 20 per root.
inline constexpr size_t kMaxWalkNotes = 20;
void record_walk_note(std::string_view root, std::string_view path, std::string_view slug);
std::vector<std::pair<std::string, std::string>> walk_notes_for(std::string_view root);
void clear_walk_notes(std::string_view root);

}  // namespace tq::sources
