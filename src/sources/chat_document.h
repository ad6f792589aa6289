// What the three chat export kinds share: the rendered conversation record,
// the document layout (title heading, date line, one section per message
// under its speaker), the member locator, the choice of one copy of a
// conversation met in several files, and the members made from the chosen
// copies. Pure functions over values the caller owns.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "sources/source_records.h"

namespace tq::sources {

struct RenderedConversation {
  std::optional<uint64_t> created_ms;
  std::optional<uint64_t> updated_ms;
  std::string id;  // trimmed, never empty
  std::string text;
  bool do_not_remember = false;
};

// updated_ms, else created_ms, else 0.
uint64_t freshness(const RenderedConversation& conversation);

// Where a conversation was found: a file, and an entry of the ZIP archive at
// that path (empty for the file itself). Ordered by path, component by
// component, then by entry name byte-wise.
struct ConversationsInput {
  std::filesystem::path path;
  std::string entry;
  bool operator==(const ConversationsInput&) const = default;
  bool operator<(const ConversationsInput& other) const {
    if (const int c = path.compare(other.path); c != 0) return c < 0;
    return entry < other.entry;
  }
};

// The title as one line: white space collapsed, leading "#" removed,
// trimmed, at most 200 characters; "Untitled conversation" when empty.
std::string normalize_chat_title(std::string_view title);
// "Date: YYYY-MM-DD HH:MM UTC".
std::string chat_date_line(uint64_t created_ms);

struct ChatSection {
  std::string_view speaker;  // "User" or "Assistant"
  std::string body;          // already escaped, or a line the kind adds itself
};
// The whole document: "# title", the date line when known, the sections
// separated by blank lines, one final line feed.
std::string render_chat_document(std::string_view title, std::optional<uint64_t> created_ms,
                                 const std::vector<ChatSection>& sections);

// A copy of a conversation offered for its member id.
struct ChosenCopy {
  std::optional<uint64_t> created_ms;
  ConversationsInput input;
  std::string id;  // the raw conversation id
  uint64_t freshness = 0;
};

// The one copy kept per member id: a copy replaces the stored one when its
// freshness is at least as great (ties go to the copy met later).
class BestCopies {
 public:
  void offer(ChosenCopy copy);
  // Drops the copies whose raw id is in the set.
  void erase_ids(const std::set<std::string>& raw_ids);
  bool holds_member_id(const std::string& member_id) const { return copies_.count(member_id) > 0; }
  // One member per chosen copy in ascending member id order; `counts` gains
  // one per member for the copy's input.
  std::vector<SourceEntry> members(std::string_view slug, std::map<ConversationsInput, uint64_t>& counts) const;

 private:
  std::map<std::string, ChosenCopy> copies_;
};

}  // namespace tq::sources
