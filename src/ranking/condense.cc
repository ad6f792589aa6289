/*
 * Shortens long transcripts to excerpts. condensed_excerpts splits each long group into lines,
 * scores the non-user lines of all of them in one BM25 call and hands each group its own slice of
 * the scores. condense_long_group splits the text again the same way, so the n-th score belongs to
 * the n-th non-user line; both must keep using text_lines and is_user_line alike.
 */
#include "ranking/condense.h"

#include <algorithm>
#include <numeric>

#include "ranking/bm25.h"
#include "ranking/float_order.h"
#include "ranking/text_units.h"

namespace tq::ranking {

TextLines text_lines(std::string_view text) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  // `start` may equal the size, after a final line feed or for an empty text; that gives one empty
  // piece, which is dropped.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view piece = trim_space(text.substr(start, end - start));
    if (!piece.empty()) pieces.push_back(piece);
    start = end + 1;
  }
  TextLines out;
  if (pieces.size() >= 2 && char_count(pieces.front()) <= 80) {
    out.header = pieces.front();
    out.lines.assign(pieces.begin() + 1, pieces.end());
  } else {
    out.lines = std::move(pieces);
  }
  return out;
}

bool is_user_line(std::string_view line) { return starts_with_ignore_ascii_case(line, "user:"); }

std::string condense_long_group(std::string_view text, const std::vector<float>& scores, uint64_t budget) {
  const TextLines split = text_lines(text);
  // Each kept line is charged one character more than its length, for its line feed.
  uint64_t used = split.header ? char_count(*split.header) + 1 : 0;
  // kept[i]: the part of line i in the excerpt, if any.
  std::vector<std::optional<std::string_view>> kept(split.lines.size());
  std::vector<size_t> others;  // positions of the non-user lines, in line order
  for (size_t i = 0; i < split.lines.size(); ++i) {
    if (!is_user_line(split.lines[i])) others.push_back(i);
  }
  for (size_t i = 0; i < split.lines.size(); ++i) {
    if (!is_user_line(split.lines[i])) continue;
    // Checked before the subtraction below, which is unsigned and would wrap. With budget 100 and
    // 90 used, the next user line is cut to 9 characters, which uses up the budget.
    if (used >= budget) break;
    if (used + 1 > budget) break;
    std::string_view part = first_chars(split.lines[i], budget - used - 1);
    if (part.empty()) break;
    kept[i] = part;
    used += char_count(part) + 1;
  }
  // Other lines are added only while more than 80 characters are left after the user turns.
  if (used + 80 < budget) {
    std::vector<size_t> by_score(others.size());
    std::iota(by_score.begin(), by_score.end(), 0);
    auto score_of = [&](size_t k) { return k < scores.size() ? scores[k] : 0.0f; };
    // Indexes into `others` are sorted, highest score first; the stable sort leaves equal scores
    // in line order.
    std::stable_sort(by_score.begin(), by_score.end(), [&](size_t a, size_t b) {
      return total_order_key(score_of(a)) > total_order_key(score_of(b));
    });
    for (size_t k : by_score) {
      if (!(score_of(k) > 0.0f)) break;
      std::string_view part = first_chars(split.lines[others[k]], 300);
      const uint64_t count = char_count(part);
      // Skips rather than stops, since a shorter line further down may still fit.
      if (used + 1 + count > budget) continue;
      kept[others[k]] = part;
      used += count + 1;
    }
  }
  std::string joined;
  // `kept` is indexed by line, so the excerpt reads in transcript order, whatever order the lines
  // were picked in.
  for (const auto& part : kept) {
    if (!part) continue;
    if (!joined.empty()) joined.push_back('\n');
    joined.append(*part);
  }
  if (!split.header) return joined;
  return std::string(*split.header) + "\n" + joined;
}

std::vector<std::optional<std::string>> condensed_excerpts(std::string_view query, const std::vector<RankGroup>& groups,
                                                           uint64_t long_text_chars, uint64_t condensed_chars) {
  std::vector<std::optional<std::string>> excerpts(groups.size());
  if (long_text_chars == 0) return excerpts;
  std::vector<size_t> long_groups;
  std::vector<std::string_view> collection;
  std::vector<std::pair<size_t, size_t>> ranges;  // per long group: its lines in `collection`
  std::vector<bool> has_user;
  for (size_t g = 0; g < groups.size(); ++g) {
    if (char_count(groups[g].text) < long_text_chars) continue;
    const TextLines split = text_lines(groups[g].text);
    const size_t begin = collection.size();
    bool user = false;
    for (std::string_view line : split.lines) {
      if (is_user_line(line)) {
        user = true;
      } else {
        collection.push_back(line);
      }
    }
    long_groups.push_back(g);
    ranges.emplace_back(begin, collection.size());
    has_user.push_back(user);
  }
  const std::vector<float> scores = bm25_scores(query, collection);
  for (size_t i = 0; i < long_groups.size(); ++i) {
    // A group without a user line gets no excerpt, yet its lines have counted in the collection's
    // term statistics.
    if (!has_user[i]) continue;
    std::vector<float> own(scores.begin() + static_cast<std::ptrdiff_t>(ranges[i].first),
                           scores.begin() + static_cast<std::ptrdiff_t>(ranges[i].second));
    excerpts[long_groups[i]] = condense_long_group(groups[long_groups[i]].text, own, condensed_chars);
  }
  return excerpts;
}

}  // namespace tq::ranking
