// The ChatGPT export kind: the listing of an export into members, and the
// member re-read through the conversation cache.
#include <algorithm>
#include <mutex>
#include <set>

#include "sources/chat_cache.h"
#include "sources/chatgpt_export.h"
#include "sources/export_files.h"
#include "sources/kind_readers.h"
#include "sources/member_helpers.h"
#include "sources/source_kind.h"

namespace tq::sources {

namespace {

constexpr uint64_t kMaxZipEntries = 100000;

bool chatgpt_candidate(std::string_view lowered) {
  return (lowered.size() >= 4 && lowered.substr(lowered.size() - 4) == ".zip") || is_conversations_file_name(lowered);
}

ChatFileCache& cache() {
  static ChatFileCache* c = new ChatFileCache();
  return *c;
}

}  // namespace

void chatgpt_cache_reset(std::map<ConversationsInput, uint64_t> counts) { cache().reset(std::move(counts)); }

size_t chatgpt_cache_size() { return cache().size(); }

EngineResult<WalkResult> chatgpt_read_members(std::string_view root_text, const ScanSettings& settings) {
  const std::filesystem::path root(root_text);
  const bool include_dnr = std::find(settings.kind_options.begin(), settings.kind_options.end(),
                                     "include_do_not_remember") != settings.kind_options.end();
  CandidateSearch search;
  search.max_depth = 6;
  search.deep_folders_incomplete = true;
  search.max_candidates = 4096;
  search.unreadable_entries_incomplete = true;
  search.is_candidate = chatgpt_candidate;
  const Candidates candidates = find_export_candidates(root, search);

  WalkResult result;
  result.complete = candidates.complete;
  auto problem = [&](std::string reason) {
    result.unread_containers.push_back(UnreadContainer{std::string(kChatgptSlug), std::move(reason)});
  };
  std::vector<ConversationsInput> inputs;
  for (const std::filesystem::path& path : candidates.paths) {
    const std::string lowered = lowered_file_name(path);
    const uint64_t size = file_size_or_zero(path);
    if (lowered.size() >= 4 && lowered.substr(lowered.size() - 4) == ".zip") {
      if (size > container_max_bytes()) {
        problem(path.string() + " is over the container size cap");
        continue;
      }
      result.container_bytes += size;
      auto listing = list_zip_entries(path, kMaxZipEntries);
      if (!listing.ok()) {
        problem(path.string() + ": " + listing.error());
        continue;
      }
      if (listing->entry_count > kMaxZipEntries) {
        problem(path.string() + ": zip has " + std::to_string(listing->entry_count) + " entries");
        continue;
      }
      for (const std::string& name : listing->names) {
        if (is_conversations_file_name(name)) inputs.push_back(ConversationsInput{path, name});
      }
    } else if (is_conversations_file_name(lowered)) {
      result.container_bytes += size;
      inputs.push_back(ConversationsInput{path, ""});
    }
  }
  if (inputs.empty() && result.unread_containers.empty()) problem("no conversations json found under the root");

  std::sort(inputs.begin(), inputs.end());
  BestCopies best;
  std::set<std::string> skipped;
  for (const ConversationsInput& input : inputs) {
    auto bytes = read_chatgpt_conversations_file(input);
    if (!bytes.ok()) {
      problem(input.path.string() + ": " + bytes.error());
      continue;
    }
    auto conversations = parse_chatgpt_export(*bytes);
    bytes = std::string();  // release the file before the next one is read
    if (!conversations.ok()) {
      problem(input.path.string() + ": " + conversations.error());
      continue;
    }
    for (const RenderedConversation& c : *conversations) {
      if (c.do_not_remember && !include_dnr) {
        skipped.insert(c.id);
        continue;
      }
      best.offer(ChosenCopy{c.created_ms, input, c.id, freshness(c)});
    }
  }
  best.erase_ids(skipped);
  result.skipped_do_not_remember = skipped.size();
  std::map<ConversationsInput, uint64_t> counts;
  result.entries = best.members(kChatgptSlug, counts);
  for (SourceEntry& e : result.entries) e.root = root;
  chatgpt_cache_reset(std::move(counts));
  return result;
}

EngineResult<MemberContent> chatgpt_read_member(const SourceEntry& entry) {
  const auto parts = entry.member ? split_counted_locator(entry.member->locator) : std::nullopt;
  if (!parts) return make_err(document_error("a ChatGPT member has a malformed locator"));
  const ConversationsInput input{entry.path, parts->first};
  const std::string& id = parts->second;
  const FileStamp stamp = file_stamp(entry.path);

  std::optional<RenderedConversation> found = cache().take(input, stamp, id);
  if (!found) {
    auto bytes = read_chatgpt_conversations_file(input, entry.root);
    if (!bytes.ok()) return make_err(document_error(bytes.error()));
    auto conversations = parse_chatgpt_export(*bytes);
    bytes = std::string();
    if (!conversations.ok()) {
      return make_err(document_error(input.path.string() + " is not readable: " + conversations.error()));
    }
    ChatFileCache::File file{input, stamp, {}, 0};
    for (RenderedConversation& conv : *conversations) {
      file.total += conv.text.size();
      std::string key = conv.id;
      file.conversations.insert_or_assign(std::move(key), std::move(conv));
    }
    const auto conv = file.conversations.find(id);
    if (conv == file.conversations.end()) {
      return make_err(document_error("conversation " + id + " is gone from its export"));
    }
    found = conv->second;
    cache().store(std::move(file), id);
  }
  TQ_TRY(check_member_size(found->text.size()));
  MemberContent content;
  content.raw = found->text;
  content.text = std::move(found->text);
  return content;
}

}  // namespace tq::sources
