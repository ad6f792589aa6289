/*
 * Computes one row of numeric features per rank group for the learned ranker. ranker_features
 * first gathers per-group values from the page's slots, then page-wide extremes, then BM25 scores
 * of whole texts and of their blocks, and fills the rows last because many columns compare a group
 * with the rest of the page. The scores and positions passed in must have one entry per group, in
 * group order. text_blocks, with the sentence and cutting helpers, supplies the blocks, and
 * ranked_page also uses unmasked_positions.
 */
#include "ranking/ranker_features.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <limits>
#include <numeric>

#include "fts/tokenizer.h"
#include "ranking/bm25.h"
#include "ranking/condense.h"
#include "ranking/float_order.h"
#include "ranking/text_units.h"

namespace tq::ranking {

namespace {

// Counted in characters, not bytes, so it must be compared with char_count and not with size().
constexpr size_t kBlockChars = 300;
constexpr float kInf = std::numeric_limits<float>::infinity();

// A speaker label: the first ':' at byte 1 to 20, everything before it
// letters, digits, blanks or '_'.
bool starts_with_speaker_label(std::string_view line) {
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon < 1 || colon > 20) return false;
  bool plain = true;
  for_each_char(line.substr(0, colon), [&](char32_t c, size_t, size_t) {
    plain = plain && (is_letter_or_digit(c) || c == ' ' || c == '_');
  });
  return plain;
}

// Cut after every '.', '!' or '?' followed by a blank or the line's end.
std::vector<std::string_view> sentences(std::string_view line) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    // The blank or line end keeps marks inside a token together: "3.14" is not cut, and "Wait...
    // ok" is cut once, after the third dot.
    if ((c == '.' || c == '!' || c == '?') && (i + 1 == line.size() || line[i + 1] == ' ')) {
      out.push_back(trim_space(line.substr(start, i + 1 - start)));
      start = i + 1;
    }
  }
  std::string_view rest = trim_space(line.substr(std::min(start, line.size())));
  if (!rest.empty()) out.push_back(rest);
  return out;
}

// A piece of more than 300 characters cut at the last blank within each
// 300-character window (at the window's end when it has none but at its start).
std::vector<std::string_view> cut_long_piece(std::string_view piece) {
  std::vector<std::string_view> parts;
  while (char_count(piece) > kBlockChars) {
    const std::string_view window = first_chars(piece, kBlockChars);
    const size_t blank = window.rfind(' ');
    // Every round removes at least one byte, since a blank at index 0 is not accepted as the cut,
    // so the loop ends. A piece of 650 characters without blanks becomes parts of 300, 300 and 50.
    const size_t cut = (blank == std::string_view::npos || blank == 0) ? window.size() : blank;
    parts.push_back(trim_space(piece.substr(0, cut)));
    piece = trim_space_start(piece.substr(cut));
  }
  parts.push_back(piece);
  return parts;
}

}  // namespace

std::vector<float> rank_positions(const std::vector<float>& values, bool ascending) {
  std::vector<size_t> order(values.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    const int32_t ka = total_order_key(values[a]), kb = total_order_key(values[b]);
    return ascending ? ka < kb : ka > kb;
  });
  std::vector<float> positions(values.size(), 0.0f);
  // The list of indices is inverted into a place per entry: ascending, the values 0.4, 0.1, 0.4
  // give the places 1, 0, 2.
  for (size_t place = 0; place < order.size(); ++place) positions[order[place]] = static_cast<float>(place);
  return positions;
}

std::vector<std::string> text_blocks(std::string_view text) {
  const TextLines split = text_lines(text);
  std::vector<std::string> blocks;
  std::string buffer;
  // The block is copied out of the buffer before the buffer is cleared, because the trimmed view
  // points into it. Blank buffers add no block.
  auto flush = [&] {
    std::string_view trimmed = trim_space(buffer);
    if (!trimmed.empty()) blocks.emplace_back(trimmed);
    buffer.clear();
  };
  for (std::string_view line : split.lines) {
    // Only a speaker label forces a break between lines; otherwise the buffer carries over, so one
    // block can hold sentences from several lines.
    if (starts_with_speaker_label(line)) flush();
    for (std::string_view sentence : sentences(line)) {
      for (std::string_view part : cut_long_piece(sentence)) {
        const size_t buffered = char_count(buffer);
        // The extra 1 is the joining blank. With 180 characters buffered, a part of 119 fits
        // exactly (300), while one of 120 would make 301 and starts a new block. Parts are at most
        // 300 themselves, so no block grows longer.
        if (!buffer.empty() && buffered + 1 + char_count(part) > kBlockChars) {
          flush();
        } else if (!buffer.empty()) {
          buffer.push_back(' ');
        }
        buffer.append(part);
      }
    }
  }
  flush();
  return blocks;
}

std::vector<size_t> unmasked_positions(const std::vector<bool>& mask, size_t start, size_t end) {
  // The assertion is gone in builds with NDEBUG, so callers have to keep the range inside the mask
  // themselves.
  assert(start <= end && end <= mask.size());
  std::vector<size_t> out;
  for (size_t i = start; i < end; ++i) {
    if (!mask[i]) out.push_back(i);
  }
  return out;
}

std::vector<records::FeatureRow> ranker_features(std::string_view query, const RankPage& page,
                                                 const std::vector<float>& scores,
                                                 const std::vector<size_t>& positions) {
  const size_t n = page.groups.size();
  std::vector<uint64_t> hits(n, 0);
  std::vector<float> best(n, kInf);
  for (size_t i = 0; i < page.candidates.size(); ++i) {
    if (!page.slots[i]) continue;
    const size_t g = *page.slots[i];
    ++hits[g];
    // A NaN distance fails this comparison, so it counts as a hit but never becomes the group's
    // best distance.
    if (page.candidates[i].distance < best[g]) best[g] = page.candidates[i].distance;
  }
  float smallest_best = kInf;
  for (float d : best) {
    if (!std::isnan(d) && d < smallest_best) smallest_best = d;
  }
  float largest_score = -kInf;
  for (float s : scores) {
    if (!std::isnan(s) && s > largest_score) largest_score = s;
  }
  const std::vector<float> dist_rank = rank_positions(best, true);

  std::vector<std::string_view> whole;
  std::vector<std::vector<std::string>> blocks(n);
  std::vector<std::string_view> all_blocks;
  std::vector<size_t> block_group;
  for (size_t g = 0; g < n; ++g) {
    whole.push_back(page.groups[g].text);
    blocks[g] = text_blocks(page.groups[g].text);
  }
  for (size_t g = 0; g < n; ++g) {
    // The blocks of all groups go into one flat list, so that a single BM25 call scores them
    // against the same set of documents; block_group leads each score back to its group. The views
    // point into blocks, which must not change until the scoring is done.
    for (const std::string& block : blocks[g]) {
      all_blocks.push_back(block);
      block_group.push_back(g);
    }
  }
  const std::vector<float> bm25_whole = bm25_scores(query, whole);
  const std::vector<float> bm25_whole_rank = rank_positions(bm25_whole, false);
  const std::vector<float> block_scores = bm25_scores(query, all_blocks);
  std::vector<std::optional<float>> block_max(n);
  for (size_t b = 0; b < block_scores.size(); ++b) {
    const float s = block_scores[b];
    if (std::isnan(s)) continue;
    auto& current = block_max[block_group[b]];
    // The optional tells "no score yet" from a real score, so a negative maximum is kept and only
    // a group without any usable block score falls back to 0 in its row.
    if (!current || s > *current) current = s;
  }
  const float median = static_cast<float>(median_text_chars(page.candidates));
  const float query_terms = static_cast<float>(fts::fts_tokenize(query).size());

  std::vector<records::FeatureRow> rows(n);
  for (size_t g = 0; g < n; ++g) {
    const RankGroup& group = page.groups[g];
    // At least 1, because the count is a divisor below.
    const uint64_t pieces = group.piece_count == 0 ? 1 : group.piece_count;
    const uint64_t first_hit =
        group.hit_pieces.empty() ? 0 : *std::min_element(group.hit_pieces.begin(), group.hit_pieces.end());
    records::FeatureRow& row = rows[g];
    // The index is all that identifies a column, so the order must stay that of
    // records::LTR_FEATURE_NAMES.
    row[0] = static_cast<float>(g);
    row[1] = static_cast<float>(positions[g]);
    row[2] = scores[g];
    // The gap to the best score on the page: scores 2.5 and 1.0 give 0 and 1.5.
    row[3] = largest_score - scores[g];
    row[4] = best[g];
    row[5] = best[g] - smallest_best;
    row[6] = dist_rank[g];
    row[7] = static_cast<float>(hits[g]);
    // Adding 1 keeps an empty text at 0 instead of minus infinity.
    row[8] = std::log(static_cast<float>(char_count(group.text)) + 1.0f);
    row[9] = static_cast<float>(pieces);
    row[10] = static_cast<float>(first_hit);
    // How far into the memory the earliest hit lies: piece 2 of 8 gives 0.25.
    row[11] = static_cast<float>(first_hit) / static_cast<float>(pieces);
    row[12] = bm25_whole[g];
    row[13] = bm25_whole_rank[g];
    row[14] = block_max[g].value_or(0.0f);
    row[15] = group.user ? 1.0f : 0.0f;
    row[16] = group.direct ? 1.0f : 0.0f;
    // From here on the values describe the whole pass and are the same in every row.
    row[17] = median;
    row[18] = query_terms;
    row[19] = static_cast<float>(n);
  }
  return rows;
}

}  // namespace tq::ranking
