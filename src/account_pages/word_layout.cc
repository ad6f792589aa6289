/*
 * Builds the whole text in one pass; each word's index alone decides its number, line breaks and
 * padding.
 */
#include "account_pages/word_layout.h"

namespace tq::account_pages {

namespace {
constexpr size_t kWordsPerLine = 6;
constexpr size_t kWordWidth = 10;
}  // namespace

std::string number_words_in_lines(std::span<const std::string> words) {
  std::string out;
  for (size_t i = 0; i < words.size(); ++i) {
    const bool line_start = i % kWordsPerLine == 0;
    // The second test covers a short last line: with 8 words, index 7 ends its line and gets no
    // padding.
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

}  // namespace tq::account_pages
