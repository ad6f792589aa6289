/*
 * Lists and re-reads the members of chat exports kept in plain files or ZIP entries, with the
 * format-specific steps supplied by the kind. Listing gathers the inputs, renders them one at a
 * time, keeps one copy per member without its text, and hands the member counts to the kind's
 * cache. A member read tries that cache first and otherwise renders the whole input again and
 * stores it. An input that fails while listing is reported as unread and the others continue; a
 * failed member read returns an error.
 */
#include "sources/chat_export_reader.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include "sources/member_helpers.h"
#include "sources/source_kind.h"

namespace tq::sources {

namespace {

bool is_zip_name(std::string_view lowered) {
  return lowered.size() >= 4 && lowered.substr(lowered.size() - 4) == ".zip";
}

// Puts a rendered conversation into a file's map under the kind's rule for
// an id the file already holds.
void add_conversation(ChatFileCache::File& file, RenderedConversation conv, RepeatedConversation repeated) {
  file.total += conv.text.size();
  auto it = file.conversations.find(conv.id);
  if (it == file.conversations.end()) {
    // The key is a separate copy because conv, which owns the id, is moved into the same map node.
    std::string key = conv.id;
    file.conversations.emplace(std::move(key), std::move(conv));
    return;
  }
  if (repeated == RepeatedConversation::KeepLast) {
    it->second = std::move(conv);
    return;
  }
  const RenderedConversation& old = it->second;
  // Against an old copy updated at 100, a new one at 100 wins, while one at 99 or without a time
  // loses. An old copy without any time gives way to whichever comes later.
  const bool old_timeless = !old.updated_ms && !old.created_ms;
  const std::optional<uint64_t> new_time = conv.updated_ms ? conv.updated_ms : conv.created_ms;
  if (old_timeless || (new_time && *new_time >= freshness(old))) it->second = std::move(conv);
}

}  // namespace

EngineResult<WalkResult> read_chat_export_members(const WholeFileChatExport& kind, std::string_view root_text,
                                                  const ScanSettings& settings) {
  const std::filesystem::path root(root_text);
  const bool include_dnr = std::find(settings.kind_options.begin(), settings.kind_options.end(),
                                     "include_do_not_remember") != settings.kind_options.end();
  const Candidates candidates = find_export_candidates(root, kind.search);

  WalkResult result;
  result.complete = candidates.complete;
  auto problem = [&](std::string reason) {
    result.unread_containers.push_back(UnreadContainer{std::string(kind.slug), std::move(reason)});
  };
  std::vector<ConversationsInput> inputs;
  for (const std::filesystem::path& path : candidates.paths) {
    const std::string lowered = lowered_file_name(path);
    const uint64_t size = file_size_or_zero(path);
    if (is_zip_name(lowered)) {
      // Checked before the archive is opened; an archive over the cap adds nothing to
      // container_bytes.
      if (size > container_max_bytes()) {
        problem(path.string() + " is over the container size cap");
        continue;
      }
      result.container_bytes += size;
      auto listing = list_zip_entries(path, kind.max_zip_entries);
      if (!listing.ok()) {
        problem(path.string() + ": " + listing.error());
        continue;
      }
      if (listing->entry_count > kind.max_zip_entries) {
        problem(path.string() + ": zip has " + std::to_string(listing->entry_count) + " entries");
        continue;
      }
      for (const std::string& name : listing->names) {
        if (kind.is_export_entry(name)) inputs.push_back(ConversationsInput{path, name});
      }
    } else if ((kind.root_file_is_export && candidates.root_is_file) || kind.is_export_file(lowered)) {
      result.container_bytes += size;
      inputs.push_back(ConversationsInput{path, ""});
    }
  }
  // Added only when nothing else was reported, so an archive that failed above is not also
  // described as no export found.
  if (inputs.empty() && result.unread_containers.empty()) problem(std::string(kind.none_found));

  // Ties in freshness go to the copy offered last, so the order must be fixed: with equal times in
  // a.json and b.json of one folder, b.json wins however the candidates were found.
  std::sort(inputs.begin(), inputs.end());
  BestCopies best;
  std::set<std::string> skipped;
  for (const ConversationsInput& input : inputs) {
    auto bytes = kind.read_file(input, {});
    if (!bytes.ok()) {
      problem(input.path.string() + ": " + bytes.error());
      continue;
    }
    auto conversations = kind.render(*bytes);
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
  // Runs after all inputs are read because a flag in one file also removes unflagged copies of
  // that id from other files, whether they were read before or after it.
  best.erase_ids(skipped);
  result.skipped_do_not_remember = skipped.size();
  std::map<ConversationsInput, uint64_t> counts;
  result.entries = best.members(kind.slug, counts);
  for (SourceEntry& e : result.entries) e.root = root;
  // The counts cover chosen copies only, so a conversation that lost to a copy in another file
  // does not keep its own file cached.
  kind.cache().reset(std::move(counts));
  return result;
}

EngineResult<MemberContent> read_chat_export_member(const WholeFileChatExport& kind, const SourceEntry& entry) {
  const auto parts = entry.member ? split_counted_locator(entry.member->locator) : std::nullopt;
  if (!parts) return make_err(document_error("a " + std::string(kind.display) + " member has a malformed locator"));
  const ConversationsInput input{entry.path, parts->first};
  const std::string& id = parts->second;
  // Taken before the read: if the file changes meanwhile, the text is cached under the old stamp,
  // and a later request with a different stamp misses instead of getting it.
  const FileStamp stamp = file_stamp(entry.path);

  std::optional<RenderedConversation> found = kind.cache().take(input, stamp, id);
  if (!found) {
    auto bytes = kind.read_file(input, entry.root);
    if (!bytes.ok()) return make_err(document_error(bytes.error()));
    auto conversations = kind.render(*bytes);
    bytes = std::string();
    if (!conversations.ok()) {
      return make_err(document_error(input.path.string() + " is not readable: " + conversations.error()));
    }
    // The whole file is kept, not just the requested conversation, so its other members can be
    // served without rendering it again.
    ChatFileCache::File file{input, stamp, {}, 0};
    for (RenderedConversation& conv : *conversations) add_conversation(file, std::move(conv), kind.repeated);
    const auto conv = file.conversations.find(id);
    if (conv == file.conversations.end()) {
      return make_err(document_error("conversation " + id + " is gone from its export"));
    }
    // Copied before the file is moved into the cache, which may decline to keep it.
    found = conv->second;
    kind.cache().store(std::move(file), id);
  }
  TQ_TRY(check_member_size(found->text.size()));
  MemberContent content;
  content.raw = found->text;
  content.text = std::move(found->text);
  return content;
}

}  // namespace tq::sources
