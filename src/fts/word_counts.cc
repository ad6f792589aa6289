// FtsIndex::word_counts: how many of the index's documents hold each of a
// prompt's words, as the prompt hook weighs them (prompt_terms.h). A word
// is looked up in each form the stemmer counts the same; a term of a
// script written without blanks is held inside the index's words, which
// one pass over the words holding such letters finds for every term at
// once. Reads the index only.
#include "fts/fts_index.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fts/prompt_terms.h"
#include "fts/tokenizer.h"

namespace tq::fts {
namespace {

// The letter at text[at] and its length in bytes. The index's words are
// the tokenizer's well-formed UTF-8; a byte out of place reads as itself.
size_t next_letter(std::string_view text, size_t at, char32_t& letter) {
  const auto first = static_cast<unsigned char>(text[at]);
  size_t length = first < 0xC0 ? 1 : first < 0xE0 ? 2 : first < 0xF0 ? 3 : 4;
  if (length > text.size() - at) length = 1;
  letter = length == 1 ? first : first & (0x7Fu >> length);
  for (size_t i = 1; i < length; ++i) letter = letter << 6 | (static_cast<unsigned char>(text[at + i]) & 0x3Fu);
  return length;
}

// The letters of a term of one or two letters (the second 0 for none);
// none for a longer one.
std::optional<std::pair<char32_t, char32_t>> one_or_two_letters(std::string_view term) {
  if (term.empty()) return std::nullopt;
  char32_t first = 0;
  char32_t second = 0;
  size_t at = next_letter(term, 0, first);
  if (at < term.size()) at += next_letter(term, at, second);
  if (at < term.size()) return std::nullopt;
  return std::pair{first, second};
}

// Terms of one or two letters in an open-addressed table keyed by their
// letters, behind a mark for each letter a term begins with: finding the
// terms inside a word costs a look at a byte per letter, and a probe or
// two only where a term may begin.
class ShortTerms {
 public:
  void add(char32_t first, char32_t second, size_t slot) {
    starts_[first & 0xFFFF] = 1;
    entries_.push_back({key(first, second), slot});
    if (4 * entries_.size() > table_.size()) {
      table_.assign(std::bit_ceil(std::max<size_t>(64, 8 * entries_.size())), kEmpty);
      for (size_t e = 0; e < entries_.size(); ++e) place(e);
    } else {
      place(entries_.size() - 1);
    }
  }
  bool may_start(char32_t letter) const { return starts_[letter & 0xFFFF] != 0; }
  std::optional<size_t> find(char32_t first, char32_t second) const {
    if (table_.empty()) return std::nullopt;
    const uint64_t k = key(first, second);
    for (size_t at = home(k);; at = (at + 1) & (table_.size() - 1)) {
      if (table_[at] == kEmpty) return std::nullopt;
      if (entries_[table_[at]].key == k) return entries_[table_[at]].slot;
    }
  }

 private:
  static constexpr uint32_t kEmpty = UINT32_MAX;
  struct Entry {
    uint64_t key;
    size_t slot;
  };
  static uint64_t key(char32_t first, char32_t second) { return uint64_t{first} << 32 | second; }
  size_t home(uint64_t k) const {
    return static_cast<size_t>(((k ^ (k >> 29)) * 0x9E3779B97F4A7C15ull) >> 32) & (table_.size() - 1);
  }
  void place(size_t e) {
    size_t at = home(entries_[e].key);
    while (table_[at] != kEmpty) at = (at + 1) & (table_.size() - 1);
    table_[at] = static_cast<uint32_t>(e);
  }

  std::vector<uint8_t> starts_ = std::vector<uint8_t>(1u << 16, 0);  // by a letter's low 16 bits
  std::vector<Entry> entries_;
  std::vector<uint32_t> table_;  // entry numbers; a power of two long, at least four times the entries
};

}  // namespace

WordCounts FtsIndex::word_counts(const std::vector<std::string>& terms) const {
  WordCounts out;
  out.documents = document_count();
  out.holding.assign(terms.size(), 0);
  // The documents holding any of `words`, each counted once: the marks are
  // set for one term's words and cleared again behind them.
  std::vector<uint8_t> marked(docs_.size(), 0);
  const auto documents_of = [&](const std::vector<const Term*>& words) -> uint64_t {
    if (words.size() == 1) return words.front()->postings.size();  // a document once in each list
    uint64_t n = 0;
    for (const Term* word : words) {
      for (const Posting& p : word->postings) {
        if (marked[p.doc] != 0) continue;
        marked[p.doc] = 1;
        ++n;
      }
    }
    for (const Term* word : words) {
      for (const Posting& p : word->postings) marked[p.doc] = 0;
    }
    return n;
  };

  // The terms held inside words, each distinct one a slot, with the words
  // found holding it: those of one or two letters (all a prompt gives) by
  // their letters, any longer one by its text.
  ShortTerms short_terms;
  std::vector<std::pair<std::string_view, size_t>> long_terms;
  std::vector<std::vector<const Term*>> inside_words;
  std::vector<size_t> slot_of(terms.size(), SIZE_MAX);
  for (size_t i = 0; i < terms.size(); ++i) {
    const std::string& term = terms[i];
    if (held_inside_words(term)) {
      const std::optional<std::pair<char32_t, char32_t>> letters = one_or_two_letters(term);
      std::optional<size_t> slot = letters ? short_terms.find(letters->first, letters->second) : std::nullopt;
      for (const auto& [text, s] : long_terms) {
        if (text == term) slot = s;
      }
      if (!slot) {
        slot = inside_words.size();
        inside_words.emplace_back();
        if (letters) {
          short_terms.add(letters->first, letters->second, *slot);
        } else {
          long_terms.emplace_back(term, *slot);
        }
      }
      slot_of[i] = *slot;
      continue;
    }
    // The index holds its words as the stemmer leaves them when it
    // normalises, as they were written otherwise.
    std::vector<const Term*> words;
    for (const std::string& form : normalize_ ? std::vector<std::string>{term} : stem_forms(term)) {
      const TermMap& map = term_map(form);
      const auto found = map.find(form);
      if (found != map.end() && !terms_[found->second].postings.empty()) words.push_back(&terms_[found->second]);
    }
    if (!words.empty()) out.holding[i] = documents_of(words);
  }
  if (inside_words.empty()) return out;

  const auto found_in = [&](size_t slot, const Term* word) {
    std::vector<const Term*>& words = inside_words[slot];
    if (words.empty() || words.back() != word) words.push_back(word);
  };
  for (const Term& indexed : terms_) {
    const std::string_view text = indexed.text;
    if (indexed.postings.empty() || std::ranges::all_of(text, [](char c) { return (c & 0x80) == 0; })) continue;
    // Each letter, and each pair of neighbouring letters.
    char32_t before = 0;  // none yet
    for (size_t at = 0; at < text.size();) {
      char32_t letter = 0;
      at += next_letter(text, at, letter);
      if (before != 0 && short_terms.may_start(before)) {
        if (const std::optional<size_t> slot = short_terms.find(before, letter)) found_in(*slot, &indexed);
      }
      if (short_terms.may_start(letter)) {
        if (const std::optional<size_t> slot = short_terms.find(letter, 0)) found_in(*slot, &indexed);
      }
      before = letter;
    }
    for (const auto& [term, slot] : long_terms) {
      if (text.find(term) != std::string_view::npos) found_in(slot, &indexed);
    }
  }
  for (size_t i = 0; i < terms.size(); ++i) {
    if (slot_of[i] != SIZE_MAX && !inside_words[slot_of[i]].empty()) {
      out.holding[i] = documents_of(inside_words[slot_of[i]]);
    }
  }
  return out;
}

}  // namespace tq::fts
