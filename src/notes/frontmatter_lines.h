// The line and list rules under the front matter reader: a "key: value"
// line, the items of a list value, and a tag list that keeps each tag once.
// Pure functions over the texts they are given; nothing is kept between
// calls.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

namespace tq::notes {

// "key: value" of a front-matter line: none for an empty line, a line that
// starts with "-" or "#", a line without ":", or a key that is empty or has
// a character other than alphanumerics, " ", "-", "." and "_".
std::optional<std::pair<std::string, std::string>> split_key_value(std::string_view line);
// The items of a list value: the inline form ("[a, 'b']" or "a, b") when the
// inline value is not empty, else the block lines ("- a").
std::vector<std::string> split_list_value(std::string_view inline_value, const std::vector<std::string>& block_lines);
// The items of the text between a list value's brackets.
std::vector<std::string> flow_list_items(std::string_view text);

inline constexpr size_t kMaxTagsPerNote = 10000;
// Appends the tag unless it is empty, already seen (byte for byte) or the
// list is full.
void add_unique_tag(std::vector<std::string>& tags, std::unordered_set<std::string>& seen, std::string tag);

}  // namespace tq::notes
