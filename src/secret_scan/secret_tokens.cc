/*
 * Judges tokens and text by their characters, and finds, replaces and looks up byte ranges of a
 * line. The shape tests walk their input part by part and answer false at the first part that does
 * not fit. The spans find_links returns ascend without overlapping, which the binary search in
 * span_at depends on, while replace_spans sorts its own copy and so takes them in any order. No
 * state is kept between calls, so spans describe a line only until it changes.
 */
#include "secret_scan/secret_tokens.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>

namespace tq::secret_scan {

namespace {

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Letters in the ASCII sense, and every byte of a multi-byte character, so
// that words in other scripts count as words.
bool is_letter_byte(char c) {
  // The cast matters where char is signed: bytes from 0x80 up would be negative there and fail the
  // comparison.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || static_cast<unsigned char>(c) >= 0x80;
}

bool is_prose_word(std::string_view word) {
  while (!word.empty() && (word.front() == '(' || word.front() == '"' || word.front() == '\'')) word.remove_prefix(1);
  while (!word.empty() && std::string_view(".,;:!?)\"'").find(word.back()) != std::string_view::npos) word.remove_suffix(1);
  // Checked after the stripping, so "(well-known)," is judged as "well-known", while a word of
  // punctuation alone is empty by now and fails.
  if (word.empty() || !is_letter_byte(word.front()) || !is_letter_byte(word.back())) return false;
  return std::all_of(word.begin(), word.end(), [](char c) { return is_letter_byte(c) || c == '\'' || c == '-'; });
}

}  // namespace

bool is_secret_token_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
         c == '/' || c == '=' || c == '_';
}

bool looks_like_hex_or_uuid(std::string_view token) {
  if (token.empty()) return false;
  if (std::all_of(token.begin(), token.end(), is_hex_digit)) return true;
  static constexpr std::array<size_t, 5> kParts = {8, 4, 4, 4, 12};
  size_t pos = 0;
  for (size_t part = 0; part < kParts.size(); ++part) {
    const size_t dash = token.find('-', pos);
    const size_t end = dash == std::string_view::npos ? token.size() : dash;
    // A missing dash makes the part run to the token's end, so a wrong length fails here before
    // any digit is looked at.
    if (end - pos != kParts[part]) return false;
    if (!std::all_of(token.begin() + pos, token.begin() + end, is_hex_digit)) return false;
    if (part + 1 < kParts.size()) {
      if (dash == std::string_view::npos) return false;
      pos = dash + 1;
    } else if (dash != std::string_view::npos) {
      // A dash after the fifth part means a sixth one follows.
      return false;
    }
  }
  return true;
}

double shannon_entropy(std::string_view bytes) {
  if (bytes.empty()) return 0.0;
  std::array<uint32_t, 256> counts{};
  // Without the cast, a byte from 0x80 up could become a negative index.
  for (char c : bytes) ++counts[static_cast<unsigned char>(c)];
  const double n = static_cast<double>(bytes.size());
  double sum = 0.0;
  for (uint32_t count : counts) {
    // An absent byte value adds nothing, and log2(0) would turn the sum into NaN.
    if (count == 0) continue;
    const double p = count / n;
    sum += p * std::log2(p);
  }
  // The logarithms of fractions are zero or negative, hence the sign change: "aabb" has two values
  // at p = 0.5, the sum is -1 and the result 1 bit per byte. The range is 0 to 8.
  return -sum;
}

bool looks_like_prose(std::string_view text, bool in_heading) {
  size_t words = 0;
  std::string_view last;
  for (size_t start = 0; start < text.size();) {
    const size_t blank = text.find_first_of(" \t", start);
    const size_t end = blank == std::string_view::npos ? text.size() : blank;
    const std::string_view word = text.substr(start, end - start);
    start = end + 1;
    if (word.empty()) continue;
    if (!is_prose_word(word)) return false;
    ++words;
    // Kept with its punctuation, since is_prose_word strips only its own view; the two-word rule
    // below needs the final character.
    last = word;
  }
  if (words == 0) return false;
  if (in_heading || words >= 3) return true;
  const char end = last.back();
  return words == 2 && (end == '.' || end == '!' || end == '?');
}

namespace {

bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// One part of a name: letters in word shape, then optional digits.
bool is_word_part(std::string_view part) {
  size_t letters = 0;
  while (letters < part.size() && !is_digit(part[letters])) ++letters;
  // Digits may only close the part: "vs2015" passes, "a1b2" does not.
  if (!std::all_of(part.begin() + static_cast<std::ptrdiff_t>(letters), part.end(), is_digit)) return false;
  const std::string_view word = part.substr(0, letters);
  if (word.empty()) return true;
  if (std::all_of(word.begin(), word.end(), is_upper)) return word.size() <= 10;
  // lower, Capitalised, camelCase or CamelCase: no two capitals in a row
  // and every capital followed by a lower-case letter.
  for (size_t i = 0; i < word.size(); ++i) {
    if (is_lower(word[i])) continue;
    // A capital at the end fails too, as no lower-case letter follows it.
    if (!is_upper(word[i]) || i + 1 >= word.size() || !is_lower(word[i + 1])) return false;
  }
  return true;
}

}  // namespace

bool looks_like_name(std::string_view token) {
  size_t parts = 0;
  // With start equal to the size the part is empty and the loop then ends. Empty parts are not
  // counted, so doubled separators do not help a token reach three.
  for (size_t start = 0; start <= token.size();) {
    size_t end = token.find_first_of("-_.=", start);
    if (end == std::string_view::npos) end = token.size();
    const std::string_view part = token.substr(start, end - start);
    if (!part.empty()) {
      if (!is_word_part(part)) return false;
      ++parts;
    }
    start = end + 1;
  }
  return parts >= 3;
}

std::vector<TextSpan> find_links(std::string_view line) {
  std::vector<TextSpan> links;
  size_t from = 0;
  for (;;) {
    const size_t mark = line.find("://", from);
    if (mark == std::string_view::npos) break;
    size_t begin = mark;
    while (begin > 0) {
      const char c = line[begin - 1];
      const bool scheme_char = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
                               c == '.' || c == '-';
      if (!scheme_char) break;
      --begin;
    }
    while (begin < mark && !((line[begin] >= 'a' && line[begin] <= 'z') || (line[begin] >= 'A' && line[begin] <= 'Z')))
      ++begin;
    size_t end = mark + 3;
    while (end < line.size() && std::string_view(" \t\r\"'<>`").find(line[end]) == std::string_view::npos) ++end;
    while (end > mark + 3 && std::string_view(".,;:!?)").find(line[end - 1]) != std::string_view::npos) --end;
    if (begin < mark) links.push_back({begin, end});
    from = std::max(end, mark + 3);
  }
  return links;
}

bool replace_spans(std::string& line, std::vector<TextSpan> spans, std::string_view placeholder) {
  if (spans.empty()) return false;
  std::sort(spans.begin(), spans.end(), [](const TextSpan& a, const TextSpan& b) { return a.begin < b.begin; });
  std::string out;
  size_t copied = 0;
  for (const TextSpan& span : spans) {
    // With {1, 3} and {2, 5} on "abcdef", the second is dropped and "def" stays. A span that
    // starts exactly at the previous end is kept.
    if (span.begin < copied) continue;
    out.append(line, copied, span.begin - copied);
    out.append(placeholder);
    copied = span.end;
  }
  out.append(line, copied, std::string::npos);
  line = std::move(out);
  return true;
}

const TextSpan* span_at(const std::vector<TextSpan>& spans, size_t pos) {
  // The last span that begins at or before the position; a long line holds
  // thousands of links and is asked about each of its bytes.
  auto after = std::upper_bound(spans.begin(), spans.end(), pos,
                                [](size_t at, const TextSpan& span) { return at < span.begin; });
  if (after == spans.begin()) return nullptr;
  const TextSpan& span = *(after - 1);
  // The pointer refers into the caller's vector and is valid only while that is unchanged.
  return pos < span.end ? &span : nullptr;
}

}  // namespace tq::secret_scan
