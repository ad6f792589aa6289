// Small text helpers that neighbouring parts of the system call: the content
// terms of the reasoning pass's answer checks, mail address texts, the
// front-matter line, list and tag operations of ingest, and the ignore
// patterns of the vault-link pass. Pure functions over the texts they are
// given; nothing is kept between calls.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

namespace tq::engine {

// The text lowercased by Unicode's full mappings (the root locale).
std::string full_lowercase(std::string_view text);

// False for exactly the fourteen comparison words ("more", "less", "same",
// "after", "later", "fewer", "lower", "before", "higher", "longer",
// "earlier", "greater", "shorter", "different"); true for everything else.
bool is_non_comparative_term(std::string_view lowercased_word);

// The words of a text that carry content: the runs of alphanumeric
// characters of at least 4 bytes, lowercased, without 23 common stop words
// and the comparison words, in text order with repeats.
std::vector<std::string> content_terms(std::string_view text);

// One address of a mail header; absent and empty are told apart.
struct MailAddressItem {
  std::optional<std::string> name;
  std::optional<std::string> address;
};
// "name <address>", the address, or the name, per item; empty results left out.
std::vector<std::string> mail_address_texts(const std::vector<MailAddressItem>& items);

// White space trimmed, then one pair of matching surrounding quotes removed.
std::string unquote_value(std::string_view text);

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

// Canonical composition (NFC), then the full Unicode lowercase mapping.
std::string normalize_nfc(std::string_view text);
// Each pattern trimmed, backslashes made "/", leading and trailing "/"
// removed, normalised; patterns that come out empty are skipped.
std::vector<std::string> normalize_ignore_patterns(const std::vector<std::string>& patterns);

}  // namespace tq::engine
