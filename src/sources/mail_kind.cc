// The mail kind: mbox mailboxes under a source root, one member per message.
// A process-wide index cache per mailbox file answers an unchanged file
// without reading it and reads a grown file only from its last message on
// (after sampled separator checks). A re-read reads the message's byte range
// again and refuses a range that no longer starts with a separator line or
// whose message now has another id: a rewritten mailbox never gives another
// message's text under an old id.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <set>

#include "base/unicode_case.h"
#include "fts/utf8.h"
#include "sources/kind_readers.h"
#include "sources/mail_kind.h"
#include "sources/mail_message_text.h"
#include "sources/mail_parts.h"
#include "sources/mbox_index.h"
#include "sources/member_file.h"
#include "sources/member_helpers.h"
#include "sources/member_ids.h"
#include "sources/source_kind.h"
#include "sources/source_listing.h"

namespace tq::sources {

namespace {

constexpr std::string_view kMailSlug = "mail";

// Where one message lies in its mailbox and the id it is listed under. The date is absent when the
// separator gave none or one not after 1970.
struct MessageSpan {
  std::optional<uint64_t> source_date_ms;
  std::string id;
  uint64_t offset = 0;
  uint64_t length = 0;
};

// What the last walk learned about one mailbox. `size` and `modified` decide whether `spans` may
// be reused; `modified` is absent for a file time before 1970, and two absent times compare equal.
struct IndexEntry {
  uint64_t size = 0;
  std::optional<unsigned __int128> modified;
  std::vector<MessageSpan> spans;
};

// `mutex` guards `files`. It is held only to copy an entry out or store one, not while a mailbox
// is read, so a long scan does not block other walks.
struct IndexCache {
  std::mutex mutex;
  std::map<std::filesystem::path, IndexEntry> files;
};

// The cache is allocated once and not destroyed, so it stays usable while other static objects are
// torn down at exit.
IndexCache& index_cache() {
  static IndexCache* cache = new IndexCache();
  return *cache;
}

std::string lowered_name(const std::filesystem::path& path) {
  return base::full_lowercase(fts::utf8_lossy(path.filename().native()));
}

bool name_ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Scans from byte `start` to the end and converts the entries to spans. The scan is told only the
// start, so it knows nothing of the ids that come before it.
IoResult<std::vector<MessageSpan>> index_from(const std::filesystem::path& path, uint64_t start) {
  TQ_ASSIGN_OR_RETURN(std::vector<MboxMessageEntry> entries, scan_mbox_messages(path, start));
  std::vector<MessageSpan> spans;
  spans.reserve(entries.size());
  for (MboxMessageEntry& e : entries) {
    MessageSpan span;
    if (e.has_date && e.date_unix_ms > 0) span.source_date_ms = static_cast<uint64_t>(e.date_unix_ms);
    span.id = std::move(e.key);
    span.offset = e.offset;
    span.length = e.length;
    spans.push_back(std::move(span));
  }
  return spans;
}

// The sampled separator check of a grown file: every k-th cached span from
// the first (k = n / 60, at least 1) and the last must still start "From ".
bool separators_still_there(const std::filesystem::path& path, const std::vector<MessageSpan>& spans) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  platform::UniqueFd owned(fd);
  const size_t n = spans.size();
  // With 150 spans k is 2, so 75 spans are checked and then the last one; below 120 spans each one
  // is checked. `spans` must not be empty, because back() is called on it.
  const size_t k = std::max<size_t>(n / 60, 1);
  auto holds_separator = [&](const MessageSpan& s) {
    auto head = read_exact_at(fd, s.offset, 5);
    return head.ok() && *head == "From ";
  };
  for (size_t i = 0; i < n; i += k) {
    if (!holds_separator(spans[i])) return false;
  }
  return holds_separator(spans.back());
}

// Gives the spans by the cheapest way that fits: the cached ones when size and time both match, a
// scan of the tail when the file has only grown, and otherwise a full scan. A file that shrank, or
// kept its size under a new time, is read in full. The caller stores the result in the cache.
IoResult<std::vector<MessageSpan>> spans_for(const std::filesystem::path& path, uint64_t size,
                                             std::optional<unsigned __int128> modified) {
  std::optional<IndexEntry> cached;
  {
    IndexCache& cache = index_cache();
    std::lock_guard lock(cache.mutex);
    if (const auto it = cache.files.find(path); it != cache.files.end()) cached = it->second;
  }
  if (cached && cached->size == size && cached->modified == modified) return cached->spans;
  if (cached && size > cached->size && !cached->spans.empty() && separators_still_there(path, cached->spans)) {
    TQ_ASSIGN_OR_RETURN(std::vector<MessageSpan> grown, index_from(path, cached->spans.back().offset));
    // The last cached span is dropped because the scan starts again at its offset: its message may
    // have become longer. With 10 cached spans, 9 are kept and the tenth comes back with the new
    // ones.
    std::vector<MessageSpan> spans(cached->spans.begin(), cached->spans.end() - 1);
    spans.insert(spans.end(), std::make_move_iterator(grown.begin()), std::make_move_iterator(grown.end()));
    // Ids must be unique within the mailbox, but the tail scan could not see the earlier ones. The
    // first holder keeps its id and a later one gets a suffix made from its offset.
    // mail_read_member builds the same suffix, so the two must change together.
    std::set<std::string> seen;
    for (MessageSpan& s : spans) {
      if (!seen.insert(s.id).second) {
        s.id += "-" + hash_parts_hex({std::to_string(s.offset)});
        seen.insert(s.id);
      }
    }
    return spans;
  }
  return index_from(path, 0);
}

}  // namespace

// Decides first by file name, ignoring case, and then by the folders below the root. The disk is
// touched only for a name without a dot, to look for the sibling index file.
bool is_mail_file(const std::filesystem::path& root, const std::filesystem::path& path) {
  const std::string name = lowered_name(path);
  bool candidate = name == "mbox" || name_ends_with(name, ".mbox") || name_ends_with(name, ".mbx");
  if (!candidate && name.find('.') == std::string::npos) {
    struct stat st;
    const std::filesystem::path msf = path.parent_path() / (path.filename().string() + ".msf");
    candidate = ::stat(msf.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  }
  if (!candidate) return false;
  // Only components below the root are tested, so a root that itself lies in a folder named
  // "Trash" still works. A path that is not under the root is tested whole.
  std::filesystem::path below = path;
  {
    auto p = path.begin();
    bool under = true;
    for (auto r = root.begin(); r != root.end(); ++r, ++p) {
      if (r->empty() && std::next(r) == root.end()) break;  // a trailing separator
      if (p == path.end() || *p != *r) {
        under = false;
        break;
      }
    }
    if (under) {
      below.clear();
      for (; p != path.end(); ++p) below /= *p;
    }
  }
  for (const auto& component : below) {
    std::string c = base::full_lowercase(fts::utf8_lossy(component.native()));
    // The suffix is taken off so that "Trash.mbox" is excluded just like "Trash". This holds for
    // the file's own name as well as for folders.
    if (name_ends_with(c, ".mbox")) c.resize(c.size() - 5);
    if (c == "spam" || c == "junk" || c == "bin" || c == "trash" || c == "deleted" || c == "deleted messages") {
      return false;
    }
  }
  return true;
}

// Lists the mailboxes, indexes each one and emits one entry per message. A mailbox that cannot be
// examined or is too large is reported in unread_containers and the walk goes on; only a failed
// listing ends it with an error.
EngineResult<WalkResult> mail_read_members(std::string_view root_text, const ScanSettings& settings) {
  const std::filesystem::path root(root_text);
  TQ_ASSIGN_OR_RETURN(SourceListing listing, list_source_files(root_text, settings, [&](const std::filesystem::path& p) {
                        return is_mail_file(root, p);
                      }));
  WalkResult result;
  result.complete = listing.complete;
  for (const SourceFileRef& file : listing.files) {
    struct stat st;
    if (::stat(file.path.c_str(), &st) != 0) {
      result.unread_containers.push_back(UnreadContainer{file.source_uri, IoError::from_os(errno).text()});
      continue;
    }
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    if (size > container_max_bytes()) {
      result.unread_containers.push_back(
          UnreadContainer{file.source_uri, std::to_string(size) + " bytes, over the container cap"});
      continue;
    }
    result.container_bytes += size;
    // Size and time are taken before the scan. If the file changes while it is scanned, the stored
    // values no longer match at the next walk and the mailbox is looked at again.
    if (::stat(file.path.c_str(), &st) != 0) {
      result.unread_containers.push_back(
          UnreadContainer{file.source_uri, EngineError::io(IoError::from_os(errno)).to_string()});
      continue;
    }
    std::optional<unsigned __int128> modified;
    if (st.st_mtim.tv_sec >= 0) {
      // Nanoseconds since 1970, computed in 128 bits so that the multiplication cannot overflow.
      modified = static_cast<unsigned __int128>(st.st_mtim.tv_sec) * 1000000000u + static_cast<unsigned>(st.st_mtim.tv_nsec);
    }
    auto spans = spans_for(file.path, static_cast<uint64_t>(st.st_size), modified);
    if (!spans.ok()) {
      result.unread_containers.push_back(UnreadContainer{file.source_uri, EngineError::io(spans.error()).to_string()});
      continue;
    }
    {
      IndexCache& cache = index_cache();
      std::lock_guard lock(cache.mutex);
      // Stored after a cache hit too, which writes the same spans back. When two walks index the
      // same file, the later one to store wins.
      cache.files[file.path] = IndexEntry{static_cast<uint64_t>(st.st_size), modified, *spans};
    }
    for (const MessageSpan& span : *spans) {
      MemberInfo info;
      info.source_date_ms = span.source_date_ms;
      info.member_id = span.id;
      info.locator = byte_range_locator(span.offset, span.length);
      info.object_type = "email";
      info.kind = kMailSlug;
      SourceEntry entry = container_member_uri(file.source_uri, file.path, std::move(info));
      entry.root = root;
      result.entries.push_back(std::move(entry));
    }
  }
  return result;
}

// Reads one message by its byte range, without the index cache, and gives its text only if the
// range still holds the message that was listed.
EngineResult<MemberContent> mail_read_member(const SourceEntry& entry) {
  const auto range = entry.member ? parse_byte_range_locator(entry.member->locator) : std::nullopt;
  if (!range) return make_err(document_error("bad member locator"));
  // The size is checked before the read, so that an oversized range is refused before its bytes
  // are loaded.
  TQ_TRY(check_member_size(range->length));
  TQ_ASSIGN_OR_RETURN(platform::UniqueFd fd, open_member_file(entry.path, entry.root));
  auto bytes = read_exact_at(fd.get(), range->offset, range->length);
  // One error serves for a range that can no longer be read, a missing separator line and a
  // different id.
  const EngineError changed = document_error("the mailbox changed while it was being read");
  if (!bytes.ok()) return make_err(changed);
  // The range must still be the member's message: it starts with a
  // separator line and its headers still give the member's id.
  const std::string_view first_line = std::string_view(*bytes).substr(0, bytes->find('\n'));
  if (first_line.rfind("From ", 0) != 0 || !has_separator_time(first_line)) return make_err(changed);
  const std::string key = mail_message_key(mbox_header_block(*bytes)).key;
  const std::string& want = entry.member->member_id;
  // The id is either the plain key or the key with the offset suffix of a repeated message. The
  // offset comes from the locator, so the suffix matches only at the place where the message was
  // indexed.
  if (want != key && want != key + "-" + hash_parts_hex({std::to_string(range->offset)})) return make_err(changed);
  auto text = mail_message_text(*bytes);
  if (!text) return make_err(unparsable_message_error());
  MemberContent content;
  // `raw` is copied before the string is moved into `text`; the other order would leave it without
  // the content.
  content.raw = *text;
  content.text = std::move(*text);
  return content;
}

}  // namespace tq::sources
