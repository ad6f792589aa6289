// The Claude export kind: the listing of an export into members through its
// spools, and the member re-read from the spool cache. The cache's spools
// are walked in the index's id order, so member ids never depend on a hash
// map's order between scans.
#include <algorithm>
#include <set>

#include "base/text.h"
#include "sources/claude_export.h"
#include "sources/export_files.h"
#include "sources/kind_readers.h"
#include "sources/member_helpers.h"
#include "sources/member_ids.h"
#include "sources/source_kind.h"

namespace tq::sources {

namespace {

constexpr uint64_t kMaxClaudeZipEntries = 200000;

bool is_zip(std::string_view lowered) { return lowered.size() >= 4 && lowered.substr(lowered.size() - 4) == ".zip"; }
// Archives qualify under any name, because their entries are checked later; a plain file must have
// the exact name.
bool claude_candidate(std::string_view lowered) { return is_zip(lowered) || lowered == "conversations.json"; }

// A spool may be served only while its stamp equals that of the file on disk. The member count is
// set by the listing and stays empty for a spool built by a re-read, which is therefore never
// dropped by count.
struct CachedSpool {
  FileStamp stamp;
  std::optional<uint64_t> member_count;
  std::shared_ptr<ConversationSpool> spool;
};

// The mutex guards the map. The spools are shared pointers, so a reader that copied one can go on
// using it after the entry is erased.
struct SpoolCache {
  std::mutex mutex;
  std::map<ConversationsInput, CachedSpool> spools;
};

SpoolCache& spool_cache() {
  // Allocated once and never destroyed, so it stays usable while other static objects are torn
  // down at exit.
  static SpoolCache* cache = new SpoolCache();
  return *cache;
}

// Compares whole path components, not characters, so "/data/ab" does not lie under "/data/a". A
// path equal to the root counts as under it.
bool lies_under(const std::filesystem::path& path, const std::filesystem::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

}  // namespace

// Looks at the last component only and ignores ASCII letter case, so "export/Conversations.JSON"
// matches.
bool is_conversations_json_entry(std::string_view name) {
  const size_t slash = name.find_last_of("/\\");
  return base::equals_ignore_ascii_case(slash == std::string_view::npos ? name : name.substr(slash + 1),
                                        "conversations.json");
}

void claude_spool_cache_clear() {
  SpoolCache& cache = spool_cache();
  std::lock_guard lock(cache.mutex);
  cache.spools.clear();
}

size_t claude_spool_cache_size() {
  SpoolCache& cache = spool_cache();
  std::lock_guard lock(cache.mutex);
  return cache.spools.size();
}

// Works in stages: drop the root's old spools, collect the input files, spool each one, choose
// among the copies of a conversation, then cache the spools that members will be read from. A file
// that cannot be used is noted as an unread container and the scan goes on.
EngineResult<WalkResult> claude_export_read_members(std::string_view root_text, const ScanSettings&) {
  const std::filesystem::path root(root_text);
  {
    // The old spools go before new ones are built, so the two sets need not take up disk space
    // together unless a reader still holds one.
    SpoolCache& cache = spool_cache();
    std::lock_guard lock(cache.mutex);
    for (auto it = cache.spools.begin(); it != cache.spools.end();) {
      it = lies_under(it->first.path, root) ? cache.spools.erase(it) : std::next(it);
    }
  }
  CandidateSearch search;
  search.max_depth = 10;
  search.is_candidate = claude_candidate;
  const Candidates candidates = find_export_candidates(root, search);
  WalkResult result;
  result.complete = candidates.complete;
  auto problem = [&](std::string reason) {
    result.unread_containers.push_back(UnreadContainer{std::string(kClaudeSlug), std::move(reason)});
  };
  std::vector<ConversationsInput> inputs;
  for (const std::filesystem::path& path : candidates.paths) {
    const std::string lowered = lowered_file_name(path);
    const uint64_t size = file_size_or_zero(path);
    if (is_zip(lowered)) {
      auto listing = list_zip_entries(path, kMaxClaudeZipEntries);
      if (!listing.ok()) {
        problem(path.string() + ": " + listing.error());
        continue;
      }
      if (listing->entry_count > kMaxClaudeZipEntries) {
        problem(path.string() + ": zip has " + std::to_string(listing->entry_count) + " entries");
        continue;
      }
      std::vector<std::string> noted;
      for (const std::string& name : listing->names) {
        if (is_conversations_json_entry(name)) noted.push_back(name);
      }
      if (noted.empty()) {
        // An archive without conversations is worth a note only when it was named as the root
        // itself; one met while searching a folder is passed over silently.
        if (candidates.root_is_file) {
          problem(path.string() + " has no conversations.json entry; this kind indexes conversations.json only");
        }
        continue;
      }
      // Tested after the entry names, so a large archive that holds no conversations gives no size
      // complaint.
      if (size > container_max_bytes()) {
        problem(path.string() + " is over the container size cap");
        continue;
      }
      // The archive's size is counted once, however many of its entries are taken.
      result.container_bytes += size;
      for (std::string& name : noted) inputs.push_back(ConversationsInput{path, std::move(name)});
    } else if (candidates.root_is_file || lowered == "conversations.json") {
      if (size > container_max_bytes()) {
        problem(path.string() + " is over the container size cap");
        continue;
      }
      result.container_bytes += size;
      // An empty entry name marks a plain file.
      inputs.push_back(ConversationsInput{path, ""});
    }
  }
  // The general reason is given only when no more specific one has been noted.
  if (inputs.empty() && result.unread_containers.empty()) problem("no conversations.json found under the root");
  // A fixed input order means the copies are offered below in the same order on every scan.
  std::sort(inputs.begin(), inputs.end());

  struct Held {
    ConversationsInput input;
    FileStamp stamp;
    std::shared_ptr<ConversationSpool> spool;
  };
  std::vector<Held> held;
  BestCopies best;
  std::set<std::string> empty_member_ids;
  for (const ConversationsInput& input : inputs) {
    // Taken before the file is read: if the file changes during the spooling, the older stamp no
    // longer matches and the next read builds a new spool.
    const FileStamp stamp = file_stamp(input.path);
    auto spool = spool_export(input);
    if (!spool.ok()) {
      problem(input.path.string() + ": " + spool.error());
      continue;
    }
    for (const std::string& id : (*spool)->empty_ids) empty_member_ids.insert(safe_name_component(id));
    // The index is ordered by id, so the choice among copies that coincide
    // in member id is the same on every scan.
    for (const auto& [id, entry] : (*spool)->index) {
      // A conversation that failed to render is offered too, without a time and with freshness 0.
      // If it is chosen, reading the member reports its stored message.
      ChosenCopy copy{std::nullopt, input, id, 0};
      if (const auto* s = std::get_if<SpoolEntry::Spooled>(&entry.value)) {
        copy.created_ms = s->created_ms;
        // Freshness is the update time, else the creation time, else 0.
        copy.freshness = s->updated_ms.value_or(s->created_ms.value_or(0));
      }
      best.offer(std::move(copy));
    }
    held.push_back(Held{input, stamp, std::move(spool).value()});
  }
  for (const std::string& member_id : empty_member_ids) {
    // Ids without text are compared in their member id form, and one counts as skipped only when
    // no chosen copy holds the same member id.
    if (!best.holds_member_id(member_id)) ++result.skipped_do_not_remember;
  }
  std::map<ConversationsInput, uint64_t> counts;
  result.entries = best.members(kClaudeSlug, counts);
  for (SourceEntry& e : result.entries) e.root = root;
  SpoolCache& cache = spool_cache();
  std::lock_guard lock(cache.mutex);
  for (Held& h : held) {
    const auto count = counts.find(h.input);
    // A file that supplied no member is not cached; its spool is released together with the local
    // list.
    if (count == counts.end() || count->second == 0) continue;
    cache.spools[h.input] = CachedSpool{h.stamp, count->second, std::move(h.spool)};
  }
  return result;
}

// Serves one conversation from the cached spool, or from a new one when the cache has none or the
// file's stamp has changed. Each input is one file or one archive entry, so the cache key is the
// path plus the first part of the locator.
EngineResult<MemberContent> claude_export_read_member(const SourceEntry& entry) {
  const auto parts = entry.member ? split_counted_locator(entry.member->locator) : std::nullopt;
  if (!parts) return make_err(document_error("a Claude member has a malformed locator"));
  const ConversationsInput input{entry.path, parts->first};
  const std::string& id = parts->second;
  const FileStamp stamp = file_stamp(entry.path);
  std::shared_ptr<ConversationSpool> spool;
  std::optional<uint64_t> member_count;
  SpoolCache& cache = spool_cache();
  {
    // The lock is held only to copy the pointer and the count, so building a spool does not block
    // other readers. Two readers that both miss may each build one, and the later one stays in the
    // cache.
    std::lock_guard lock(cache.mutex);
    const auto it = cache.spools.find(input);
    if (it != cache.spools.end() && it->second.stamp == stamp) {
      spool = it->second.spool;
      member_count = it->second.member_count;
    }
  }
  if (!spool) {
    auto fresh = spool_export(input, entry.root);
    if (!fresh.ok()) return make_err(document_error(input.path.string() + " is not readable: " + fresh.error()));
    spool = std::move(fresh).value();
    std::lock_guard lock(cache.mutex);
    // Stored without a count, so it remains until a scan covers its path, the cache is cleared or
    // a changed stamp replaces it.
    cache.spools[input] = CachedSpool{stamp, std::nullopt, spool};
  }
  // Starts as the error for an id that is not in the index; each case below replaces it.
  EngineResult<MemberContent> result = make_err(document_error("conversation " + id + " is gone from its export"));
  const auto found = spool->index.find(id);
  if (found != spool->index.end()) {
    if (const auto* failed = std::get_if<SpoolEntry::Failed>(&found->second.value)) {
      result = make_err(document_error("conversation " + id + ": " + failed->message));
    } else {
      const auto& spooled = std::get<SpoolEntry::Spooled>(found->second.value);
      // The length is known from the index, so the size limit is applied before any text is read.
      if (auto size = check_member_size(spooled.length); !size.ok()) return make_err(size.error());
      auto text = spool->read(spooled.offset, spooled.length);
      if (!text.ok()) {
        result = make_err(document_error(text.error()));
      } else if (!base::is_valid_utf8(*text)) {
        result = make_err(document_error("a spooled conversation is not valid text"));
      } else {
        MemberContent content;
        // Copied before the next line moves the text away.
        content.raw = *text;
        content.text = std::move(text).value();
        result = std::move(content);
      }
    }
  }
  const uint64_t reads = ++spool->reads;
  // With a count of 3, the third read removes the spool from the cache. Its file goes once the
  // last reader holding the pointer is done.
  if (member_count && reads >= *member_count) {
    std::lock_guard lock(cache.mutex);
    cache.spools.erase(input);
  }
  return result;
}

}  // namespace tq::sources
