// The words of the source kinds a connector entry may name ("kind" in
// connectors.json): the slug, the parser id its pieces carry, the display
// name (also the name of the partition a new connector of the kind waits
// for) and whether it reads a chat export. The one table of the kinds: the
// source readers pair each row with its readers, and the programs that only
// register or show connectors read the words here without linking them.
#pragma once

#include <array>
#include <string_view>

namespace tq::state {

struct SourceKindNames {
  std::string_view slug;
  std::string_view parser_id;
  std::string_view display_name;
  bool chat_export = false;
};

// The nine kinds in table order.
inline constexpr std::array<SourceKindNames, 9> kSourceKindNames{{
    {"claude-code", "cc1", "Claude Code", false},
    {"calendar", "ics1", "Calendar", false},
    {"contacts", "vcf1", "Contacts", false},
    {"bookmarks", "bm1", "Bookmarks", false},
    {"mail", "mbox1", "Email", false},
    {"git-history", "git1", "Git history", false},
    {"chatgpt-export", "chatgpt1", "ChatGPT history", true},
    {"grok-export", "grok1", "Grok history", true},
    {"claude-export", "claude1", "Claude history", true},
}};

// Exact, case-sensitive lookup; none for a slug no kind has.
constexpr const SourceKindNames* source_kind_names(std::string_view slug) {
  for (const SourceKindNames& kind : kSourceKindNames) {
    if (kind.slug == slug) return &kind;
  }
  return nullptr;
}

// Whether the slug names one of the chat-export kinds.
constexpr bool is_chat_export_kind(std::string_view slug) {
  const SourceKindNames* kind = source_kind_names(slug);
  return kind != nullptr && kind->chat_export;
}

}  // namespace tq::state
