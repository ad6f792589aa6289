// The Grok export kind: the listing of an export into members, and the
// member re-read through the export cache, over the reader it shares with
// the ChatGPT export. A file that repeats a conversation id keeps its
// freshest copy.
#include "sources/chat_cache.h"
#include "sources/chat_export_reader.h"
#include "sources/grok_export.h"
#include "sources/kind_readers.h"

namespace tq::sources {

namespace {

constexpr std::string_view kBackendName = "prod-grok-backend.json";

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool grok_candidate(std::string_view lowered) { return ends_with(lowered, ".zip") || ends_with(lowered, kBackendName); }

bool is_backend_file_name(std::string_view lowered) { return ends_with(lowered, kBackendName); }

bool is_backend_entry(std::string_view name) {
  const size_t slash = name.find_last_of("/\\");
  const std::string last = lowered_file_name(std::string(slash == std::string_view::npos ? name : name.substr(slash + 1)));
  return ends_with(last, kBackendName);
}

ChatFileCache& grok_cache() {
  static ChatFileCache* c = new ChatFileCache();
  return *c;
}

const WholeFileChatExport& grok_export() {
  static const WholeFileChatExport kind = [] {
    WholeFileChatExport k;
    k.slug = kGrokSlug;
    k.display = "Grok";
    k.search.max_depth = 10;
    k.search.is_candidate = grok_candidate;
    k.max_zip_entries = 200000;
    k.is_export_entry = is_backend_entry;
    k.is_export_file = is_backend_file_name;
    k.root_file_is_export = true;
    k.none_found = "no prod-grok-backend.json found under the root";
    k.read_file = read_grok_backend_file;
    k.render = render_grok_backend;
    k.repeated = RepeatedConversation::KeepFreshest;
    k.cache = grok_cache;
    return k;
  }();
  return kind;
}

}  // namespace

void grok_cache_reset(std::map<ConversationsInput, uint64_t> counts) { grok_cache().reset(std::move(counts)); }
size_t grok_cache_size() { return grok_cache().size(); }

EngineResult<WalkResult> grok_read_members(std::string_view root, const ScanSettings& settings) {
  return read_chat_export_members(grok_export(), root, settings);
}

EngineResult<MemberContent> grok_read_member(const SourceEntry& entry) {
  return read_chat_export_member(grok_export(), entry);
}

}  // namespace tq::sources
