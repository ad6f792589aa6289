// The Grok export kind: the listing of an export into members, and the
// member re-read through the export cache.
#include <algorithm>
#include <set>

#include "sources/chat_cache.h"
#include "sources/export_files.h"
#include "sources/grok_export.h"
#include "sources/kind_readers.h"
#include "sources/member_helpers.h"
#include "sources/source_kind.h"

namespace tq::sources {

namespace {

constexpr uint64_t kMaxGrokZipEntries = 200000;
constexpr std::string_view kBackendName = "prod-grok-backend.json";

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool grok_candidate(std::string_view lowered) { return ends_with(lowered, ".zip") || ends_with(lowered, kBackendName); }

ChatFileCache& grok_cache() {
  static ChatFileCache* c = new ChatFileCache();
  return *c;
}

}  // namespace

void grok_cache_reset(std::map<ConversationsInput, uint64_t> counts) { grok_cache().reset(std::move(counts)); }
size_t grok_cache_size() { return grok_cache().size(); }

EngineResult<WalkResult> grok_read_members(std::string_view root_text, const ScanSettings& settings) {
  const std::filesystem::path root(root_text);
  const bool include_temporary = std::find(settings.kind_options.begin(), settings.kind_options.end(),
                                           "include_do_not_remember") != settings.kind_options.end();
  CandidateSearch search;
  search.max_depth = 10;
  search.is_candidate = grok_candidate;
  const Candidates candidates = find_export_candidates(root, search);
  WalkResult result;
  result.complete = candidates.complete;
  auto problem = [&](std::string reason) {
    result.unread_containers.push_back(UnreadContainer{std::string(kGrokSlug), std::move(reason)});
  };
  std::vector<ConversationsInput> inputs;
  for (const std::filesystem::path& path : candidates.paths) {
    const std::string lowered = lowered_file_name(path);
    const uint64_t size = file_size_or_zero(path);
    if (ends_with(lowered, ".zip")) {
      if (size > container_max_bytes()) {
        problem(path.string() + " is over the container size cap");
        continue;
      }
      result.container_bytes += size;
      auto listing = list_zip_entries(path, kMaxGrokZipEntries);
      if (!listing.ok()) {
        problem(path.string() + ": " + listing.error());
        continue;
      }
      if (listing->entry_count > kMaxGrokZipEntries) {
        problem(path.string() + ": zip has " + std::to_string(listing->entry_count) + " entries");
        continue;
      }
      for (const std::string& name : listing->names) {
        const size_t slash = name.find_last_of("/\\");
        const std::string last = lowered_file_name(slash == std::string::npos ? name : name.substr(slash + 1));
        if (ends_with(last, kBackendName)) inputs.push_back(ConversationsInput{path, name});
      }
    } else if (candidates.root_is_file || ends_with(lowered, kBackendName)) {
      result.container_bytes += size;
      inputs.push_back(ConversationsInput{path, ""});
    }
  }
  if (inputs.empty() && result.unread_containers.empty()) {
    problem("no " + std::string(kBackendName) + " found under the root");
  }
  std::sort(inputs.begin(), inputs.end());
  BestCopies best;
  std::set<std::string> temporary;
  for (const ConversationsInput& input : inputs) {
    auto bytes = read_grok_backend_file(input);
    if (!bytes.ok()) {
      problem(input.path.string() + ": " + bytes.error());
      continue;
    }
    auto conversations = render_grok_backend(*bytes);
    bytes = std::string();
    if (!conversations.ok()) {
      problem(input.path.string() + ": " + conversations.error());
      continue;
    }
    for (const RenderedConversation& c : *conversations) {
      if (c.do_not_remember && !include_temporary) {
        temporary.insert(c.id);
        continue;
      }
      best.offer(ChosenCopy{c.created_ms, input, c.id, freshness(c)});
    }
  }
  best.erase_ids(temporary);
  result.skipped_do_not_remember = temporary.size();
  std::map<ConversationsInput, uint64_t> counts;
  result.entries = best.members(kGrokSlug, counts);
  for (SourceEntry& e : result.entries) e.root = root;
  grok_cache_reset(std::move(counts));
  return result;
}

EngineResult<MemberContent> grok_read_member(const SourceEntry& entry) {
  const auto parts = entry.member ? split_counted_locator(entry.member->locator) : std::nullopt;
  if (!parts) return make_err(document_error("a Grok member has a malformed locator"));
  const ConversationsInput input{entry.path, parts->first};
  const std::string& id = parts->second;
  const FileStamp stamp = file_stamp(entry.path);
  std::optional<RenderedConversation> found = grok_cache().take(input, stamp, id);
  if (!found) {
    auto bytes = read_grok_backend_file(input, entry.root);
    if (!bytes.ok()) return make_err(document_error(bytes.error()));
    auto conversations = render_grok_backend(*bytes);
    bytes = std::string();
    if (!conversations.ok()) {
      return make_err(document_error(input.path.string() + " is not readable: " + conversations.error()));
    }
    ChatFileCache::File file{input, stamp, {}, 0};
    for (RenderedConversation& conv : *conversations) {
      file.total += conv.text.size();
      auto it = file.conversations.find(conv.id);
      if (it == file.conversations.end()) {
        std::string key = conv.id;
        file.conversations.emplace(std::move(key), std::move(conv));
        continue;
      }
      const RenderedConversation& old = it->second;
      const bool old_timeless = !old.updated_ms && !old.created_ms;
      const std::optional<uint64_t> new_time = conv.updated_ms ? conv.updated_ms : conv.created_ms;
      if (old_timeless || (new_time && *new_time >= freshness(old))) it->second = std::move(conv);
    }
    const auto conv = file.conversations.find(id);
    if (conv == file.conversations.end()) {
      return make_err(document_error("conversation " + id + " is gone from its export"));
    }
    found = conv->second;
    grok_cache().store(std::move(file), id);
  }
  TQ_TRY(check_member_size(found->text.size()));
  MemberContent content;
  content.raw = found->text;
  content.text = std::move(found->text);
  return content;
}

}  // namespace tq::sources
