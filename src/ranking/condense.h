// Condensed excerpts of long chat transcripts for the reranker: the
// transcript's header, its user turns first, then the other lines that best
// match the query, within a character budget. Pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ranking/rank_groups.h"

namespace tq::ranking {

// A text split at line feeds, each piece trimmed, empty pieces dropped;
// with two or more lines and a first line of at most 80 characters, the
// first is the header.
struct TextLines {
  std::optional<std::string_view> header;
  std::vector<std::string_view> lines;
};
TextLines text_lines(std::string_view text);

// A line that starts with "user:" in any ASCII letter case.
bool is_user_line(std::string_view line);

// The excerpt of one transcript: `scores` are its non-user lines' scores in
// line order, `budget` the character budget.
std::string condense_long_group(std::string_view text, const std::vector<float>& scores, uint64_t budget);

// For each group: its condensed excerpt when it has at least
// `long_text_chars` characters and a user line, else none. All long groups'
// non-user lines form one BM25 collection. `long_text_chars` 0: none at all.
std::vector<std::optional<std::string>> condensed_excerpts(std::string_view query, const std::vector<RankGroup>& groups,
                                                           uint64_t long_text_chars, uint64_t condensed_chars);

}  // namespace tq::ranking
