/*
 * Turns conversations into uniform text documents and settles which copy of a conversation becomes
 * a member. Rendering normalizes the title, then adds the date line and the sections. Separately,
 * copies are offered one by one, unwanted ids are erased, and members then builds the entries and
 * counts them per input; those counts later tell the cache when a file is used up.
 */
#include "sources/chat_document.h"

#include "base/text.h"
#include "base/time.h"
#include "sources/member_helpers.h"
#include "sources/member_ids.h"

namespace tq::sources {

uint64_t freshness(const RenderedConversation& c) { return c.updated_ms.value_or(c.created_ms.value_or(0)); }

std::string normalize_chat_title(std::string_view title) {
  std::string collapsed;
  bool pending = false;
  for (size_t pos = 0; pos < title.size();) {
    char32_t c = 0;
    size_t len = base::decode_utf8_at(title, pos, c);
    // A zero length would stall the loop, so one byte is stepped over instead.
    if (len == 0) len = 1;
    if (base::is_unicode_white_space(c)) {
      // White space is only noted here and written as one space before the next visible character,
      // so leading and trailing runs leave nothing behind.
      pending = !collapsed.empty();
    } else {
      if (pending) collapsed.push_back(' ');
      pending = false;
      collapsed.append(title.substr(pos, len));
    }
    pos += len;
  }
  std::string_view rest = collapsed;
  while (!rest.empty() && rest.front() == '#') rest.remove_prefix(1);
  // Trimmed again because removing the marks can expose a space: "## Plan" becomes " Plan", then
  // "Plan".
  rest = base::trim_unicode_space(rest);
  size_t end = 0;
  // Counts decoded characters, not bytes, so the cut does not split a multi-byte character.
  for (size_t chars = 0; end < rest.size() && chars < 200; ++chars) {
    char32_t c = 0;
    const size_t len = base::decode_utf8_at(rest, end, c);
    end += len == 0 ? 1 : len;
  }
  rest = rest.substr(0, end);
  return rest.empty() ? std::string("Untitled conversation") : std::string(rest);
}

std::string chat_date_line(uint64_t created_ms) {
  const uint64_t seconds = created_ms / 1000;
  const uint64_t days = seconds / 86400;
  const uint64_t of_day = seconds % 86400;
  const base::CivilDate date = base::civil_from_days(static_cast<int64_t>(days));
  // For 90061000 ms: 90061 seconds, day 1 with 3661 seconds left, giving "Date: 1970-01-02 01:01
  // UTC". Leftover seconds are dropped, not rounded.
  char buf[64];
  std::snprintf(buf, sizeof buf, "Date: %04lld-%02u-%02u %02u:%02u UTC", static_cast<long long>(date.year), date.month,
                date.day, static_cast<unsigned>(of_day / 3600), static_cast<unsigned>((of_day % 3600) / 60));
  return buf;
}

std::string render_chat_document(std::string_view title, std::optional<uint64_t> created_ms,
                                 const std::vector<ChatSection>& sections) {
  std::string out = "# " + normalize_chat_title(title) + "\n\n";
  if (created_ms) out.append(chat_date_line(*created_ms)).append("\n\n");
  for (size_t i = 0; i < sections.size(); ++i) {
    if (i > 0) out.append("\n\n");
    out.append("## ").append(sections[i].speaker).append("\n\n").append(sections[i].body);
  }
  out.push_back('\n');
  return out;
}

void BestCopies::offer(ChosenCopy copy) {
  // The key is the file-name form of the id, so raw ids that map to the same name compete for one
  // slot.
  std::string member_id = safe_name_component(copy.id);
  auto it = copies_.find(member_id);
  if (it == copies_.end()) {
    copies_.emplace(std::move(member_id), std::move(copy));
  } else if (copy.freshness >= it->second.freshness) {
    it->second = std::move(copy);
  }
}

void BestCopies::erase_ids(const std::set<std::string>& raw_ids) {
  for (auto it = copies_.begin(); it != copies_.end();) {
    it = raw_ids.count(it->second.id) ? copies_.erase(it) : std::next(it);
  }
}

std::vector<SourceEntry> BestCopies::members(std::string_view slug,
                                             std::map<ConversationsInput, uint64_t>& counts) const {
  std::vector<SourceEntry> entries;
  entries.reserve(copies_.size());
  for (const auto& [member_id, copy] : copies_) {
    ++counts[copy.input];
    MemberInfo info;
    info.source_date_ms = copy.created_ms;
    info.member_id = member_id;
    // The locator carries the raw id, not the map key, because a re-read looks the conversation up
    // by its raw id.
    info.locator = counted_locator(copy.input.entry, copy.id);
    info.object_type = "chat";
    info.kind = slug;
    entries.push_back(container_member_uri(slug, copy.input.path, std::move(info)));
  }
  return entries;
}

}  // namespace tq::sources
