/*
 * Writes recovery words as numbered lines, reads such text back through one character scan, and
 * reads time stamps at fixed places. Reading a phrase takes three steps: scan_phrase puts the
 * letters in one secret buffer and records each word as an offset into it, phrase_order may
 * rearrange those records, and normalize_phrase copies the letters out in the resulting order. The
 * records mean nothing without the buffer they were made with, so the two have to live together.
 * Counting stops after the scan, since reordering can't change the number of words.
 */
#include "account_pages/page_text.h"

#include <limits>
#include <vector>

#include "base/time.h"

namespace tq::account_pages {

namespace {

constexpr size_t kWordsPerLine = 6;
constexpr size_t kWordWidth = 10;
// The one length at which numbers may reorder words: 12 words numbered backwards stay as typed.
constexpr size_t kPhraseWords = 24;

bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// A word of the phrase: where its letters stand in the scan's buffer, and
// the number read last before it.
struct WordSpan {
  // An offset instead of the text itself, so the vector of words holds no letters outside the
  // wiped buffer.
  size_t start = 0;
  size_t length = 0;
  std::optional<uint32_t> position;
};

// Only the first non-blank character counts: a "#" further along a line is a plain separator in
// the scan.
bool is_comment_line(std::string_view line) {
  size_t i = 0;
  while (i < line.size() && is_blank(line[i])) ++i;
  return i < line.size() && line[i] == '#';
}

// One pass over the lines that are not comments, each followed by a
// separator. The lower-cased letters of every word go to `letters` (sized
// for all of them up front, so it never reallocates an unwiped copy).
std::vector<WordSpan> scan_phrase(std::string_view typed, crypto::SecretBytes& letters) {
  // A typed character yields at most one letter, so `used` can't pass this size.
  letters = crypto::SecretBytes(typed.size());
  std::vector<WordSpan> words;
  size_t used = 0;
  std::optional<WordSpan> word;
  std::optional<uint32_t> position;
  std::optional<uint64_t> number;  // digits read so far; none once past 32 bits
  bool in_number = false;
  // A position is used up by the word that takes it: "1. alpha beta" gives alpha 1 and beta none.
  const auto end_word = [&] {
    if (!word) return;
    word->position = position;
    words.push_back(*word);
    word.reset();
    position.reset();
  };
  // A number past 32 bits still replaces an earlier position, with none.
  const auto end_number = [&] {
    if (!in_number) return;
    position = number ? std::optional<uint32_t>(static_cast<uint32_t>(*number)) : std::nullopt;
    in_number = false;
  };
  const auto take = [&](char c) {
    if (is_letter(c)) {
      end_number();
      if (!word) word = WordSpan{used, 0, std::nullopt};
      letters.data()[used++] = static_cast<uint8_t>(c | 0x20);
      ++word->length;
    } else if (is_digit(c)) {
      // Digits split words: "ab3cd" gives ab, then cd with position 3.
      end_word();
      if (!in_number) number = 0;
      in_number = true;
      if (number) {
        *number = *number * 10 + static_cast<uint64_t>(c - '0');
        // Tested after each digit, so the 64-bit product can't overflow; the number then stays
        // none for the rest of its digits.
        if (*number > std::numeric_limits<uint32_t>::max()) number.reset();
      }
    } else {
      end_word();
      end_number();
    }
  };
  size_t start = 0;
  // The end itself is included: a text ending in a line feed gets one more, empty line, which adds
  // nothing.
  while (start <= typed.size()) {
    size_t end = typed.find('\n', start);
    if (end == std::string_view::npos) end = typed.size();
    const std::string_view line = typed.substr(start, end - start);
    if (!is_comment_line(line)) {
      for (const char c : line) take(c);
      // Stands in for the line feed cut off above. Without it a word would run on into the next
      // line, and one at the very end would never be recorded.
      take('\n');
    }
    start = end + 1;
  }
  return words;
}

// The typed order, or the numbered order when the words are numbered 1 to
// 24 once each.
std::vector<WordSpan> phrase_order(std::vector<WordSpan> words) {
  if (words.size() != kPhraseWords) return words;
  std::vector<const WordSpan*> by_position(kPhraseWords, nullptr);
  for (const WordSpan& w : words) {
    // With 24 words, no position out of range and none taken twice, every slot is filled, so the
    // loop below meets no null pointer.
    if (!w.position || *w.position < 1 || *w.position > kPhraseWords || by_position[*w.position - 1]) return words;
    by_position[*w.position - 1] = &w;
  }
  std::vector<WordSpan> ordered;
  for (const WordSpan* w : by_position) ordered.push_back(*w);
  return ordered;
}

// The field's integer: an optional sign, then digits to its end.
std::optional<int64_t> signed_field(std::string_view field) {
  size_t i = 0;
  bool negative = false;
  // Needs a non-empty field; the caller's length check sees to that.
  if (field[0] == '+' || field[0] == '-') {
    negative = field[0] == '-';
    i = 1;
  }
  if (i == field.size()) return std::nullopt;
  int64_t value = 0;
  for (; i < field.size(); ++i) {
    if (!is_digit(field[i])) return std::nullopt;
    value = value * 10 + (field[i] - '0');
  }
  return negative ? -value : value;
}

}  // namespace

std::string phrase_lines(std::span<const std::string> words) {
  std::string out;
  for (size_t i = 0; i < words.size(); ++i) {
    const bool line_start = i % kWordsPerLine == 0;
    // The second test ends a short last line: with 8 words, the eighth gets no padding.
    const bool line_end = i % kWordsPerLine == kWordsPerLine - 1 || i + 1 == words.size();
    if (line_start && i > 0) out += '\n';
    if (!line_start) out += "  ";
    const std::string number = std::to_string(i + 1);
    if (number.size() < 2) out += ' ';
    out += number;
    out += ". ";
    out += words[i];
    if (!line_end && words[i].size() < kWordWidth) out.append(kWordWidth - words[i].size(), ' ');
  }
  return out;
}

std::string recovery_phrase_file_text(std::span<const std::string> words) {
  // Each line of prose has to start with "#", or reading the file back would take its letters as
  // recovery words.
  return "# TavelQuorn recovery phrase\n"
         "#\n"
         "# These " + std::to_string(words.size()) +
         " words are the only way back into your encrypted vault if you lose\n"
         "# every computer. Anyone who has them can open your synced data, so keep this\n"
         "# file somewhere private (a password manager or an encrypted drive), not in a\n"
         "# shared folder.\n"
         "#\n"
         "# To use it, paste the whole file, or just the numbered words, into the recovery\n"
         "# box as it is. The numbers don't need to be removed. Lines starting with # are ignored.\n"
         "\n" +
         phrase_lines(words) + "\n";
}

crypto::SecretBytes normalize_phrase(std::string_view typed) {
  crypto::SecretBytes letters;
  const std::vector<WordSpan> words = phrase_order(scan_phrase(typed, letters));
  // One blank between neighbours; the test for empty keeps size() - 1 from wrapping around.
  size_t size = words.empty() ? 0 : words.size() - 1;
  for (const WordSpan& w : words) size += w.length;
  crypto::SecretBytes out(size);
  size_t at = 0;
  for (const WordSpan& w : words) {
    if (at > 0) out.data()[at++] = ' ';
    std::copy(letters.data() + w.start, letters.data() + w.start + w.length, out.data() + at);
    at += w.length;
  }
  return out;
}

size_t phrase_word_count(std::string_view typed) {
  crypto::SecretBytes letters;
  return scan_phrase(typed, letters).size();
}

std::optional<int64_t> parse_time_seconds(std::string_view text) {
  // The seconds field ends at character 19, so each substr below gets its full width.
  if (text.size() < 19) return std::nullopt;
  const auto year = signed_field(text.substr(0, 4)), month = signed_field(text.substr(5, 2));
  const auto day = signed_field(text.substr(8, 2)), hour = signed_field(text.substr(11, 2));
  const auto minute = signed_field(text.substr(14, 2)), second = signed_field(text.substr(17, 2));
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  // No range checks: a month or day out of its range still gives a number.
  const base::CivilDate date{*year, static_cast<unsigned>(*month), static_cast<unsigned>(*day)};
  // For example, 1970-01-02T00:01:05 gives 86,400 + 0 + 60 + 5 = 86,465.
  return base::days_from_civil(date) * 86'400 + *hour * 3'600 + *minute * 60 + *second;
}

}  // namespace tq::account_pages
