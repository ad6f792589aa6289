// The claude-code kind: a project's Claude Code memory files (CLAUDE.md,
// CLAUDE.local.md, .claude/CLAUDE.md and the rules, commands and agents
// folders) or a whole memory folder, one member per Markdown file, re-read
// whole with its note tags and the object type its front matter names.
#include <sys/stat.h>

#include <algorithm>

#include "base/text.h"
#include "base/unicode_case.h"
#include "models/text_pieces.h"
#include "notes/claude_code_files.h"
#include "notes/frontmatter.h"
#include "notes/note_tags.h"
#include "sources/kind_readers.h"
#include "sources/member_file.h"
#include "sources/member_helpers.h"
#include "sources/source_kind.h"

namespace tq::sources {

namespace {

constexpr std::string_view kClaudeCodeSlug = "claude-code";

// stat follows symbolic links, so a link to a regular file counts as one. Any failure, such as a
// missing path, counts as no.
bool is_regular(const std::filesystem::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_folder(const std::filesystem::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The front matter's type as an object type word: the first "type" key's
// value trimmed, unquoted, lower-cased, cut to 40 characters, with every
// character other than ASCII letters, digits and "-" made "_".
std::optional<std::string> front_matter_type(std::string_view text) {
  const notes::ParsedNote parsed = notes::parse_frontmatter(text);
  if (!parsed.frontmatter) return std::nullopt;
  for (const auto& [key, value] : parsed.frontmatter->properties) {
    // The first key that matches decides, in any letter case; when its value comes out empty,
    // later ones are not tried.
    if (!base::equals_ignore_ascii_case(key, "type")) continue;
    // Blanks are trimmed before the quotes, so blanks inside the quotes survive and turn into "_"
    // below.
    std::string_view v = base::trim_unicode_space(value);
    while (!v.empty() && (v.front() == '"' || v.front() == '\'')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == '"' || v.back() == '\'')) v.remove_suffix(1);
    const std::string lowered = base::full_lowercase(v);
    std::string out;
    size_t chars = 0;
    // Steps by decoded character, not by byte, so the limit of 40 counts characters and a
    // multi-byte one yields a single "_": "café" becomes "caf_".
    for (size_t pos = 0; pos < lowered.size() && chars < 40; ++chars) {
      char32_t c = 0;
      size_t len = base::decode_utf8_at(lowered, pos, c);
      // A byte that does not decode is stepped over as one character, which keeps the loop moving.
      if (len == 0) len = 1;
      const bool keep = c < 0x80 && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-');
      out.push_back(keep ? static_cast<char>(c) : '_');
      pos += len;
    }
    if (out.empty()) return std::nullopt;
    return out;
  }
  return std::nullopt;
}

}  // namespace

EngineResult<WalkResult> claude_code_read_members(std::string_view root_text, const ScanSettings& settings) {
  const std::filesystem::path root(root_text);
  std::error_code ec;
  // Opening the root first turns a missing, unreadable or non-folder root into an error before any
  // file is looked at.
  std::filesystem::directory_iterator listing(root, ec);
  if (ec) return make_err(EngineError::io(IoError::from_os(ec.value(), "listing " + root.string())));
  notes::ClaudeCodeWalker walker = notes::claude_code_walker(root, settings.exclude_folders, container_max_bytes());
  // A root named "memory", or one holding a MEMORY.md file, is walked whole. Any other root is
  // taken as a project, where only the fixed places below are read.
  if (root.filename() == "memory" || is_regular(root / "MEMORY.md")) {
    notes::walk_claude_code_dir(walker, root, 0);
  } else {
    notes::read_claude_code_file(walker, root / "CLAUDE.md");
    notes::read_claude_code_file(walker, root / "CLAUDE.local.md");
    notes::read_claude_code_file(walker, root / ".claude" / "CLAUDE.md");
    for (const char* folder : {"rules", "commands", "agents"}) {
      // The folders are optional, so an absent one is passed over here and never reaches the
      // walker.
      if (is_folder(root / ".claude" / folder)) notes::walk_claude_code_dir(walker, root / ".claude" / folder, 0);
    }
  }
  WalkResult result;
  result.complete = walker.complete;
  for (const notes::ClaudeCodeMember& m : walker.members) {
    struct stat st;
    // A file that has vanished since the walk adds no bytes but stays listed.
    if (::stat(m.path.c_str(), &st) == 0) result.container_bytes += static_cast<uint64_t>(st.st_size);
    SourceEntry entry;
    entry.source_uri = m.relative_path;
    entry.path = m.path;
    entry.root = root;
    MemberInfo info;
    info.kind = kClaudeCodeSlug;
    info.own_file = true;
    info.markdown_note = true;
    // A time before 1970 is left out, because the cast to unsigned would turn it into a huge date.
    if (m.modified_unix_ms && *m.modified_unix_ms >= 0) info.source_date_ms = static_cast<uint64_t>(*m.modified_unix_ms);
    entry.member = std::move(info);
    result.entries.push_back(std::move(entry));
  }
  for (const notes::ClaudeCodeSkipped& s : walker.skipped) {
    result.unread_containers.push_back(UnreadContainer{s.relative_path, s.reason});
  }
  // Sorting by relative path makes the listing independent of the order in which the folders were
  // walked.
  std::stable_sort(result.entries.begin(), result.entries.end(),
                   [](const SourceEntry& a, const SourceEntry& b) { return a.source_uri < b.source_uri; });
  return result;
}

// Reads one listed file whole. Tags and type are taken from the decoded text, while the raw bytes
// are handed on as read.
EngineResult<MemberContent> claude_code_read_member(const SourceEntry& entry) {
  TQ_ASSIGN_OR_RETURN(platform::UniqueFd fd, open_member_file(entry.path, entry.root));
  struct stat st;
  // The size comes from the open descriptor and not from the path, so it belongs to the file being
  // read even if the path is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0) return make_err(EngineError::io(IoError::from_os(errno, "reading " + entry.path.string())));
  // Checked before the read, so an oversized file is never loaded into memory.
  TQ_TRY(check_member_size(static_cast<uint64_t>(st.st_size)));
  auto bytes = read_exact_at(fd.get(), 0, static_cast<uint64_t>(st.st_size));
  if (!bytes.ok()) return make_err(EngineError::io(bytes.error()));
  MemberContent content;
  content.text = models::decode_text_file(*bytes);
  content.tags = notes::note_tags(content.text);
  // A front matter type of "Design Note" becomes the tag "objtype:design_note".
  if (auto type = front_matter_type(content.text)) content.tags.push_back("objtype:" + *type);
  // Moved out last, since the decoding above still needs the bytes.
  content.raw = std::move(bytes).value();
  return content;
}

}  // namespace tq::sources
