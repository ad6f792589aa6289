/*
 * Holds the fixed table of source kinds and answers questions about it: which kind a slug names,
 * which chat export a file is, and which kinds a limited scope must not see. Each row joins a
 * kind's words to two reader functions, and callers reach them through the SourceKind interface.
 * Beside the table, two process-wide maps keep the read counts and walk notes for each root, each
 * behind its own mutex, so several threads may record and read them.
 */
#include "sources/source_kind.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>

#include "base/text.h"
#include "base/unicode_case.h"
#include "engine/recall_filter.h"
#include "fts/utf8.h"
#include "sources/chatgpt_export.h"
#include "sources/kind_readers.h"
#include "sources/member_helpers.h"
#include "state/connector_registry_json.h"
#include "state/source_kind_names.h"
#include "store/replaced_file.h"
#include "vector/fp16_section.h"

namespace tq::sources {

namespace {

using ReadMembers = EngineResult<WalkResult> (*)(std::string_view, const ScanSettings&);
using ReadMember = EngineResult<MemberContent> (*)(const SourceEntry&);

// One row of the table: the kind's words and its two readers.
class TableKind final : public SourceKind {
 public:
  constexpr TableKind(const state::SourceKindNames* names, ReadMembers members, ReadMember member)
      : slug_(names->slug), parser_id_(names->parser_id), display_name_(names->display_name),
        chat_(names->chat_export), members_(members), member_(member) {}

  std::string_view slug() const override { return slug_; }
  std::string_view parser_id() const override { return parser_id_; }
  std::string_view display_name() const override { return display_name_; }
  EngineResult<WalkResult> read_members(std::string_view root, const ScanSettings& settings) const override {
    return members_(root, settings);
  }
  EngineResult<MemberContent> read_member(const SourceEntry& entry) const override { return member_(entry); }
  bool is_chat_export() const override { return chat_; }
  // Only chat exports derive tags from a chunk; the other kinds return an empty list.
  std::vector<std::string> chunk_tags(const std::vector<std::string>& heading_path,
                                      std::string_view text) const override {
    return chat_ ? chat_chunk_tags(heading_path, text) : std::vector<std::string>{};
  }

 private:
  // These views own no text, so the characters they point at must outlive the object.
  std::string_view slug_;
  std::string_view parser_id_;
  std::string_view display_name_;
  bool chat_;
  ReadMembers members_;
  ReadMember member_;
};

// Each row's words come from the one table of the kinds, found by slug while
// compiling, so a slug that table lacks does not build.
constinit const TableKind kClaudeCode(state::source_kind_names("claude-code"), claude_code_read_members,
                                      claude_code_read_member);
constinit const TableKind kCalendar(state::source_kind_names("calendar"), calendar_read_members, calendar_read_member);
constinit const TableKind kContacts(state::source_kind_names("contacts"), contacts_read_members, contacts_read_member);
constinit const TableKind kBookmarks(state::source_kind_names("bookmarks"), bookmarks_read_members,
                                     bookmarks_read_member);
constinit const TableKind kMail(state::source_kind_names("mail"), mail_read_members, mail_read_member);
constinit const TableKind kGitHistory(state::source_kind_names("git-history"), git_history_read_members,
                                      git_history_read_member);
constinit const TableKind kChatgpt(state::source_kind_names("chatgpt-export"), chatgpt_read_members,
                                   chatgpt_read_member);
constinit const TableKind kGrok(state::source_kind_names("grok-export"), grok_read_members, grok_read_member);
constinit const TableKind kClaudeExport(state::source_kind_names("claude-export"), claude_export_read_members,
                                        claude_export_read_member);

// The per-root maps. A holder that failed while holding one of these locks
// cannot leave it held (std::mutex is released on unwinding), so the
// "taken over and used" rule holds by construction.
struct RootMaps {
  // Each mutex guards the map declared after it. No function here takes both, so there is no lock
  // order to keep.
  std::mutex counts_mutex;
  // std::less<> lets find take a string_view without building a string first.
  std::map<std::string, KindReadCounts, std::less<>> counts;
  std::mutex notes_mutex;
  std::map<std::string, std::map<std::string, std::string>, std::less<>> notes;
};

RootMaps& root_maps() {
  static RootMaps* maps = new RootMaps();  // never freed: readers may run during exit
  return *maps;
}

// Up to `limit` bytes from the start of the file; none when it cannot be
// opened or read.
std::optional<std::string> read_head(const std::filesystem::path& path, size_t limit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out(limit, '\0');
  size_t have = 0;
  // read may deliver fewer bytes than asked for, so the loop goes on until the limit or the end of
  // the file (a read of 0). A call interrupted by a signal is simply repeated.
  while (have < limit) {
    const ssize_t got = ::read(fd, out.data() + have, limit - have);
    if (got < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (got == 0) break;
    have += static_cast<size_t>(got);
  }
  ::close(fd);
  // Cuts off the unused zero bytes when the file is shorter than `limit`.
  out.resize(have);
  return out;
}

// An unreadable registry and a malformed one look the same to the caller: both give nothing, which
// source_kind_tags_outside_scope takes as a reason to hide.
std::optional<state::ConnectorRegistry> load_registry(const std::filesystem::path& path, store::FileSystem& files) {
  auto text = store::read_whole_text(path, files);
  if (!text.ok()) return std::nullopt;
  auto registry = state::read_connector_registry_json(*text);
  if (!registry.ok()) return std::nullopt;
  return std::move(registry).value();
}

}  // namespace

// The list points to constant-initialised objects of static lifetime, so the pointers stay valid
// for the caller and must not be deleted. A new kind needs its constant above and an entry here;
// every lookup below goes through this list.
const std::vector<const SourceKind*>& all_source_kinds() {
  static const std::vector<const SourceKind*> kinds = {&kClaudeCode, &kCalendar, &kContacts,
                                                       &kBookmarks,  &kMail,     &kGitHistory,
                                                       &kChatgpt,    &kGrok,     &kClaudeExport};
  return kinds;
}

// Slugs are compared exactly, letter case included; an unknown one gives null, which callers must
// check.
const SourceKind* source_kind_for_slug(std::string_view slug) {
  for (const SourceKind* kind : all_source_kinds()) {
    if (kind->slug() == slug) return kind;
  }
  return nullptr;
}

bool is_chat_export_slug(std::string_view slug) {
  const SourceKind* kind = source_kind_for_slug(slug);
  return kind != nullptr && kind->is_chat_export();
}

std::vector<std::string> source_kind_display_names() {
  std::vector<std::string> names;
  for (const SourceKind* kind : all_source_kinds()) {
    if (!kind->is_public()) names.emplace_back(kind->display_name());
  }
  std::sort(names.begin(), names.end());
  // std::unique drops only neighbouring duplicates, so the sort has to come first. Kinds that
  // share a display name then appear once.
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

// Accepts a display name alone or followed by a number in brackets. For "X (12)", `open` is 1 and
// the size is 6, so the digits are the 6 - 1 - 3 = 2 characters from index 3, and "X" is left to
// compare. "X ()" and "X (a)" keep their endings and so must match as a whole; only one such
// ending is removed.
bool is_source_kind_partition_name(std::string_view name) {
  std::string_view n = base::trim_unicode_space(name);
  if (!n.empty() && n.back() == ')') {
    const size_t open = n.rfind(" (");
    if (open != std::string_view::npos) {
      const std::string_view digits = n.substr(open + 2, n.size() - open - 3);
      if (!digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        n = n.substr(0, open);
      }
    }
  }
  const std::vector<std::string> names = source_kind_display_names();
  return std::find(names.begin(), names.end(), n) != names.end();
}

// The file name is checked first, so files with other names are never opened. One name settles the
// kind by itself; a conversations file is told apart by a JSON key that has to occur within its
// first 65,536 bytes. With neither key there, or when the file can't be read, the result is empty.
std::optional<std::string> detect_chat_export_kind(const std::filesystem::path& path) {
  const std::string lowered = base::full_lowercase(fts::utf8_lossy(path.filename().native()));
  if (lowered == "prod-grok-backend.json") return "grok-export";
  if (!is_conversations_file_name(lowered)) return std::nullopt;
  const auto head = read_head(path, 65536);
  if (!head) return std::nullopt;
  // The cut at the limit can split a character of several bytes, so the text is decoded leniently
  // rather than refused.
  const std::string text = fts::utf8_lossy(*head);
  // This key is looked for first, so a head containing both counts as a Claude export.
  if (text.find("\"chat_messages\"") != std::string::npos) return "claude-export";
  if (text.find("\"mapping\"") != std::string::npos) return "chatgpt-export";
  return std::nullopt;
}

// The variable is read anew on each call. Unset, not UTF-8, not a number or zero all fall back to
// the default, so the result of a bad setting is never a limit of 0.
uint64_t container_max_bytes() {
  const char* raw = std::getenv("TAVELQUORN_CONTAINER_MAX_BYTES");
  if (raw == nullptr || !base::is_valid_utf8(raw)) return kDefaultContainerMaxBytes;
  const auto value = parse_plus_decimal(base::trim_unicode_space(raw));
  if (!value || *value == 0) return kDefaultContainerMaxBytes;
  return *value;
}

std::optional<std::string> object_type_from_tags(const std::vector<std::string>& tags) {
  return engine::object_type_from_tags(tags);
}

std::optional<uint64_t> source_date_from_tags(const std::vector<std::string>& tags) {
  return engine::source_date_from_tags(tags);
}

std::vector<std::string> strip_reserved_tags(const std::vector<std::string>& tags) {
  static constexpr std::string_view kReserved[] = {"sourcekind:", "src_date_ms:", "objtype:", "role:"};
  std::vector<std::string> kept;
  for (const std::string& tag : tags) {
    const bool reserved = std::any_of(std::begin(kReserved), std::end(kReserved), [&](std::string_view prefix) {
      // Compares only the start of the tag: "role:user" is dropped, while "roles" stays. A tag
      // shorter than the prefix can't equal it and is kept.
      return tag.compare(0, prefix.size(), prefix) == 0;
    });
    if (!reserved) kept.push_back(tag);
  }
  return kept;
}

// Returns the "sourcekind:" tags a caller with this scope must not see. A kind that isn't public
// stays visible only if the registry has at least one connector of that kind and the partitions of
// all its connectors lie in the scope. With two mail connectors in partitions A and B, a scope of
// A alone hides mail entirely, because the tag can't tell the two apart.
std::vector<std::string> source_kind_tags_outside_scope(const std::filesystem::path& registry_path,
                                                        store::FileSystem& files,
                                                        const std::optional<std::set<ObjectKey>>& scope) {
  std::optional<state::ConnectorRegistry> registry;
  // Without a scope every kind that isn't public is hidden whatever the registry says, so the file
  // isn't read.
  if (scope) registry = load_registry(registry_path, files);
  std::vector<std::string> hidden;
  for (const SourceKind* kind : all_source_kinds()) {
    if (kind->is_public()) continue;
    // A registry that is missing, malformed or empty hides these kinds as well: visibility has to
    // be shown, not assumed.
    bool visible = scope.has_value() && registry.has_value() && !registry->connectors.empty();
    bool any = false;
    if (visible) {
      for (const state::ConnectorEntry& entry : registry->connectors) {
        if (!entry.kind || *entry.kind != kind->slug()) continue;
        any = true;
        const auto id = entry.partition_id ? vector::parse_hex128(*entry.partition_id) : std::nullopt;
        // An entry without a partition id, or with one that doesn't parse, can't be placed inside
        // the scope and hides its kind. One such entry settles the matter, so the search stops.
        if (!id || scope->count(ObjectKey::from_bytes(id->data())) == 0) {
          visible = false;
          break;
        }
      }
    }
    // `any` covers the kind with no connector: the loop found nothing against it, but nothing for
    // it either.
    if (!visible || !any) hidden.push_back("sourcekind:" + std::string(kind->slug()));
  }
  return hidden;
}

void source_kind_cache_put(std::string_view root, const WalkResult& result) {
  RootMaps& maps = root_maps();
  std::lock_guard lock(maps.counts_mutex);
  // Keeps only the counts, not the entries, and replaces what an earlier read of the same root
  // left.
  maps.counts.insert_or_assign(std::string(root),
                               KindReadCounts{result.entries.size(), result.unread_containers.size(),
                                              result.container_bytes, result.skipped_do_not_remember});
}

// Returns a copy, so the caller can use it after the lock is released. A root with no stored
// counts gives a default KindReadCounts.
KindReadCounts source_kind_cache_read(std::string_view root) {
  RootMaps& maps = root_maps();
  std::lock_guard lock(maps.counts_mutex);
  const auto it = maps.counts.find(root);
  return it == maps.counts.end() ? KindReadCounts{} : it->second;
}

// Notes the slug for one path under a root; a later note for the same path replaces the earlier
// one.
void record_walk_note(std::string_view root, std::string_view path, std::string_view slug) {
  RootMaps& maps = root_maps();
  std::lock_guard lock(maps.notes_mutex);
  auto& notes = maps.notes[std::string(root)];
  const auto existing = notes.find(std::string(path));
  // Known paths are updated before the limit is checked, so a full set still takes new slugs for
  // them.
  if (existing != notes.end()) {
    existing->second = std::string(slug);
    return;
  }
  // The limit holds for each root separately; once it is reached, new paths are dropped without a
  // sign to the caller.
  if (notes.size() >= kMaxWalkNotes) return;
  notes.emplace(std::string(path), std::string(slug));
}

std::vector<std::pair<std::string, std::string>> walk_notes_for(std::string_view root) {
  RootMaps& maps = root_maps();
  std::lock_guard lock(maps.notes_mutex);
  const auto it = maps.notes.find(root);
  if (it == maps.notes.end()) return {};
  // Copied while the lock is held, in path order as the map keeps them.
  return {it->second.begin(), it->second.end()};
}

void clear_walk_notes(std::string_view root) {
  RootMaps& maps = root_maps();
  std::lock_guard lock(maps.notes_mutex);
  const auto it = maps.notes.find(root);
  // Erasing by iterator reuses the lookup already done with the string_view; a root without notes
  // is left as it is.
  if (it != maps.notes.end()) maps.notes.erase(it);
}

}  // namespace tq::sources
