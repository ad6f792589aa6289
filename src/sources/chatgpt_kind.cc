// The ChatGPT export kind: the listing of an export into members, and the
// member re-read through the conversation cache, over the reader it shares
// with the Grok export. A file that repeats a conversation id keeps its
// later copy.
#include "sources/chat_cache.h"
#include "sources/chat_export_reader.h"
#include "sources/chatgpt_export.h"
#include "sources/kind_readers.h"

namespace tq::sources {

namespace {

bool chatgpt_candidate(std::string_view lowered) {
  return (lowered.size() >= 4 && lowered.substr(lowered.size() - 4) == ".zip") || is_conversations_file_name(lowered);
}

ChatFileCache& cache() {
  static ChatFileCache* c = new ChatFileCache();
  return *c;
}

const WholeFileChatExport& chatgpt_export() {
  static const WholeFileChatExport kind = [] {
    WholeFileChatExport k;
    k.slug = kChatgptSlug;
    k.display = "ChatGPT";
    k.search.max_depth = 6;
    k.search.deep_folders_incomplete = true;
    k.search.max_candidates = 4096;
    k.search.unreadable_entries_incomplete = true;
    k.search.is_candidate = chatgpt_candidate;
    k.max_zip_entries = 100000;
    k.is_export_entry = is_conversations_file_name;
    k.is_export_file = is_conversations_file_name;
    k.none_found = "no conversations json found under the root";
    k.read_file = read_chatgpt_conversations_file;
    k.render = parse_chatgpt_export;
    k.repeated = RepeatedConversation::KeepLast;
    k.cache = cache;
    return k;
  }();
  return kind;
}

}  // namespace

void chatgpt_cache_reset(std::map<ConversationsInput, uint64_t> counts) { cache().reset(std::move(counts)); }

size_t chatgpt_cache_size() { return cache().size(); }

EngineResult<WalkResult> chatgpt_read_members(std::string_view root, const ScanSettings& settings) {
  return read_chat_export_members(chatgpt_export(), root, settings);
}

EngineResult<MemberContent> chatgpt_read_member(const SourceEntry& entry) {
  return read_chat_export_member(chatgpt_export(), entry);
}

}  // namespace tq::sources
