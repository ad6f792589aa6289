// The records that pass between the source kind readers and ingest: one
// entry of a walk (a plain file or a member of a container), what a reader
// knows of a member, the result of reading a whole source, what re-reading
// one member gives, and the settings a connector root is walked with.
// Plain values; each owns its texts and lists.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/engine_error.h"

namespace tq::sources {

// The largest member `raw`, and the largest byte range read for one member.
inline constexpr uint64_t kMemberMaxBytes = 33554432;

// What a reader knows of one member; never changed once made.
struct MemberInfo {
  std::optional<uint64_t> source_date_ms;  // the member's own date
  std::string member_id;                   // unique among one container's members
  std::string locator;                     // how read_member finds it again; empty for a whole file
  std::optional<std::string> object_type;  // "email", "contact", "event", "commit", "bookmark", "chat"
  std::string_view kind;                   // slug of the kind that made it (static text)
  bool own_file = false;                   // the member is a whole file of its own
  bool markdown_note = false;              // its text is a Markdown note (front matter and all)
  bool operator==(const MemberInfo&) const = default;
};

// One entry of a walk: a plain file (no member) or a member.
struct SourceEntry {
  std::optional<MemberInfo> member;
  std::string source_uri;
  std::filesystem::path path;  // the file holding the entry (container or own file)
  // The connector root the entry was found under (empty when not known):
  // re-reads check that `path` still lies below it.
  std::filesystem::path root;
  bool operator==(const SourceEntry&) const = default;
};

// A container (or export file) that could not be read.
struct UnreadContainer {
  std::string source_uri;  // the text before "#" in its members' URIs
  std::string reason;
  bool operator==(const UnreadContainer&) const = default;
};

struct WalkResult {
  std::vector<SourceEntry> entries;
  std::vector<UnreadContainer> unread_containers;
  uint64_t container_bytes = 0;
  uint64_t skipped_do_not_remember = 0;
  bool complete = true;  // false when some folder or folder entry could not be read
};

// What read_member gives: bytes that identify the content (fingerprinted with
// the kind's parser id), the text to chunk, and the member's own extra tags.
struct MemberContent {
  std::string raw;
  std::string text;
  std::vector<std::string> tags;
};

// One file found by list_source_files.
struct SourceFileRef {
  std::string source_uri;
  std::filesystem::path path;
  bool operator==(const SourceFileRef&) const = default;
};

struct SourceListing {
  std::vector<SourceFileRef> files;  // walk order
  bool complete = true;
};

struct ScanSettings;
// The plain folder walk of a root (ingest's scan without a kind): plain-file
// entries sorted by source URI, `complete` false when a folder or entry could
// not be read; an unreadable root is an error.
using FolderWalk = std::function<EngineResult<WalkResult>(std::string_view root, const ScanSettings& settings)>;

// Why a file stays out of the store as private ("looks like a private
// key"), judged by its path (the last part is the name) and, when given, its
// bytes; none: it is read as any file is. Without the bytes only what the
// name alone decides is told.
using PrivateFileCheck =
    std::function<std::optional<std::string>(std::string_view path, std::optional<std::string_view> bytes)>;

// A file a walk left out because the private check called it private.
struct PrivateFile {
  std::string source_uri;
  std::string reason;  // the check's words ("looks like a private key")
  bool operator==(const PrivateFile&) const = default;
};

// Why a file named like a secret's stays out when no private check is
// handed in.
inline constexpr std::string_view kNamedLikePrivate = "named like a private key or credentials file";

// How a connector root is walked. The folder walk reads the folder fields;
// a kind reader reads `kind_options`, and lists its container files through
// `folder_walk`, which the scan that calls the kind fills in.
struct ScanSettings {
  std::vector<std::string> exclude_folders;
  std::vector<std::string> include_folders;
  std::vector<std::filesystem::path> nested_roots;  // other connectors' roots inside this one
  bool use_gitignore = false;
  std::optional<std::string> kind;        // a source kind slug; none for a plain folder
  std::vector<std::string> kind_options;  // e.g. "include_do_not_remember"
  FolderWalk folder_walk;
  // What the folder walk judges a file named like a secret's with; none:
  // such a file is left out by its name. (The repository walk is handed
  // the same check bound to its root, repo_walk.h.)
  PrivateFileCheck private_check;
};

}  // namespace tq::sources
