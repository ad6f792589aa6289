/*
 * Turns search hits into rank maps and candidates, then merges, counts and orders candidate lists,
 * and builds a word query from free text. Folding compares the display text of connector chunks
 * across files, while collapsing groups chunks by connector id and source path; candidates without
 * provenance are merged by neither. Both keep one copy and carry the others' figures into it, so
 * the folded counts and also_in lists left by folding survive a later collapse. No state is kept
 * between calls.
 */
#include "engine/recall_order.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "base/text.h"
#include "fts/fts_index.h"
#include "ranking/float_order.h"

namespace tq::engine {
namespace {

uint32_t float_bits(float f) {
  uint32_t bits = 0;
  // Ties are decided on bits, not with ==, so two NaNs with the same bits tie while 0.0 and -0.0
  // do not.
  std::memcpy(&bits, &f, sizeof bits);
  return bits;
}

bool provenance_less(const ranking::ChunkProvenance& a, const ranking::ChunkProvenance& b) {
  if (a.connector_id != b.connector_id) return a.connector_id < b.connector_id;
  return a.source_uri < b.source_uri;
}

// The own file removed, sorted, adjacent repeats dropped.
void tidy_also_in(RecallCandidate& c) {
  if (c.also_in.empty()) return;
  if (c.provenance) std::erase(c.also_in, *c.provenance);
  // The sort has to precede unique, which drops only neighbouring repeats.
  std::sort(c.also_in.begin(), c.also_in.end(), provenance_less);
  c.also_in.erase(std::unique(c.also_in.begin(), c.also_in.end()), c.also_in.end());
}

// The better (smaller, non-zero) of two word search ranks.
uint32_t better_text_rank(uint32_t a, uint32_t b) {
  // Zero means the word search gave no rank, so a plain minimum would be wrong: (0, 7) gives 7 and
  // (3, 7) gives 3.
  if (a == 0) return b;
  if (b == 0) return a;
  return std::min(a, b);
}

// The copy that stands for a file also stands for its chunks' words, so
// that the cut that keeps the word search's best keeps its file.
void merge_chunk_into(RecallCandidate& into, const RecallCandidate& chunk) {
  into.folded += chunk.folded;
  into.text_rank = better_text_rank(into.text_rank, chunk.text_rank);
  // With nothing to add, into.also_in stays as it is and needs no new sort. The chunk's own file
  // is not added, since both belong to the same one.
  if (chunk.also_in.empty()) return;
  into.also_in.insert(into.also_in.end(), chunk.also_in.begin(), chunk.also_in.end());
  tidy_also_in(into);
}

using FileKey = std::pair<std::string, std::string>;
// Dereferences provenance, so callers must first check that the candidate has one.
FileKey file_of(const RecallCandidate& c) { return {c.provenance->connector_id, c.provenance->source_uri}; }

// Each file's nearest chunk (the earliest on equal distances), by position.
std::map<FileKey, size_t> best_chunks(const std::vector<RecallCandidate>& candidates) {
  std::map<FileKey, size_t> best;
  for (size_t i = 0; i < candidates.size(); ++i) {
    if (!candidates[i].provenance) continue;
    auto [it, inserted] = best.emplace(file_of(candidates[i]), i);
    // Only a strictly smaller distance replaces the held position. For one file with 0.4, 0.2 and
    // 0.2 at positions 0, 3 and 5, the result is 3.
    if (!inserted && ranking::total_less(candidates[i].distance, candidates[it->second].distance)) it->second = i;
  }
  return best;
}

// The hits must arrive in ranked order, because a tie is noticed only between neighbours. Scores
// 9, 7, 7, 5 get ranks 1, 2, 2, 4: the third hit copies previous_rank, and the fourth takes its
// own position again.
template <typename Hit, typename Bits>
RankMap competition_ranks(const std::vector<Hit>& hits, Bits bits_of) {
  RankMap ranks(hits.size());
  uint32_t previous_rank = 0;
  for (size_t i = 0; i < hits.size(); ++i) {
    uint32_t rank = static_cast<uint32_t>(i + 1);
    if (i > 0 && bits_of(hits[i]) == bits_of(hits[i - 1])) rank = previous_rank;
    ranks.assign(hits[i].key, rank);
    previous_rank = rank;
  }
  return ranks;
}

}  // namespace

RankMap text_rank_map(const std::vector<TextHit>& hits) {
  return competition_ranks(hits, [](const TextHit& h) { return float_bits(h.score); });
}

RankMap vector_rank_map(const std::vector<VectorHit>& hits) {
  return competition_ranks(hits, [](const VectorHit& h) { return float_bits(h.distance); });
}

RecallCandidate candidate_from_object(const ranking::MemoryObject& object, float distance, const TextHits& text_ranks) {
  RecallCandidate c;
  c.text = object.text;
  c.tags = object.tags;
  c.heading_path = object.heading_path;
  c.edges = object.edges;
  c.partition_name = object.partition_name;
  c.provenance = object.provenance;
  c.object_type = object.object_type;
  c.branch_scope = object.branch_scope;
  c.key = object.key;
  c.created_unix_ms = object.created_unix_ms;
  c.partition_id = object.partition_id;
  c.piece = object.piece;
  c.distance = distance;
  // A memory that the word search did not hit keeps the field's default rank.
  if (std::optional<uint32_t> rank = text_ranks.rank_of(object.key)) c.text_rank = *rank;
  c.authoritative = object.authoritative;
  c.injection_flagged = object.injection_flagged;
  return c;
}

bool is_code_location_line(std::string_view line) {
  if (!line.starts_with("// ")) return false;
  const std::string_view rest = line.substr(3);
  // The last colon is taken, so a name may hold colons itself. "// a.cc:10-42" passes; "//
  // a.cc:10" fails for want of a dash.
  const size_t colon = rest.rfind(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view name = rest.substr(0, colon);
  if (name.empty() || name.find('.') == std::string_view::npos) return false;
  if (base::trim_leading_unicode_space(name).size() != name.size()) return false;
  const std::string_view range = rest.substr(colon + 1);
  const size_t dash = range.find('-');
  // Empty sides are refused here because all_digits is true for an empty string, which would let
  // "-42" or "10-" through.
  if (dash == std::string_view::npos || dash == 0 || dash + 1 == range.size()) return false;
  const auto all_digits = [](std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  return all_digits(range.substr(0, dash)) && all_digits(range.substr(dash + 1));
}

std::string chunk_display_text(std::string_view chunk_text) {
  const size_t first_break = chunk_text.find('\n');
  std::string_view first = chunk_text.substr(0, first_break);
  // The CR must go before the test below, or the range would end in a non-digit and a location
  // line from a CRLF file would not be recognized.
  if (first_break != std::string_view::npos && first.ends_with('\r')) first.remove_suffix(1);
  std::string out;
  // Tells whether a line has been handled yet, so that LF goes only between lines and a dropped
  // location line leaves none behind. "// a.cc:1-2", an empty line and "int x;  " first give LF
  // plus "int x;", and the final trim leaves "int x;".
  bool any = false;
  if (!is_code_location_line(first)) {
    out.append(base::trim_trailing_unicode_space(first));
    any = true;
  }
  if (first_break != std::string_view::npos) {
    for (size_t start = first_break + 1;;) {
      const size_t end = chunk_text.find('\n', start);
      if (any) out.push_back('\n');
      any = true;
      out.append(base::trim_trailing_unicode_space(chunk_text.substr(start, end == std::string_view::npos ? end : end - start)));
      if (end == std::string_view::npos) break;
      start = end + 1;
    }
  }
  const size_t lead = out.find_first_not_of("\r\n");
  return lead == std::string::npos ? std::string() : out.substr(lead);
}

std::vector<RecallCandidate> fold_identical_passages(std::vector<RecallCandidate> candidates) {
  std::vector<RecallCandidate> out;
  out.reserve(candidates.size());
  std::unordered_map<std::string, size_t> position_of;
  for (RecallCandidate& c : candidates) {
    if (!c.provenance) {
      out.push_back(std::move(c));
      continue;
    }
    std::string passage = chunk_display_text(c.text);
    // Chunks with nothing to display stay apart; otherwise they would share the empty key and fold
    // together although their texts differ.
    if (passage.empty()) {
      out.push_back(std::move(c));
      continue;
    }
    // Positions are stored, not pointers, and a passage keeps the place of its first copy even
    // when a later copy wins.
    auto [it, inserted] = position_of.emplace(std::move(passage), out.size());
    if (inserted) {
      out.push_back(std::move(c));
      continue;
    }
    RecallCandidate& kept = out[it->second];
    const bool kept_nan = kept.distance != kept.distance;
    const bool new_nan = c.distance != c.distance;
    // The nearer copy wins, and a real distance beats NaN. On equal distances the shorter source
    // path wins, and if that ties too, the earlier copy stays.
    const bool replaces = (!new_nan && !kept_nan && c.distance < kept.distance) || (kept_nan && !new_nan) ||
                          (c.distance == kept.distance && c.provenance->source_uri.size() < kept.provenance->source_uri.size());
    // The winner is moved out first, and loser then refers to the other object, which is still
    // whole. Writing the winner back to the slot has to wait until the loser's fields have been
    // read.
    RecallCandidate winner = replaces ? std::move(c) : std::move(kept);
    RecallCandidate& loser = replaces ? kept : c;
    std::vector<ranking::ChunkProvenance> also = loser.also_in;
    also.push_back(*loser.provenance);
    also.insert(also.end(), winner.also_in.begin(), winner.also_in.end());
    winner.also_in = std::move(also);
    winner.authoritative = winner.authoritative || loser.authoritative;
    winner.injection_flagged = winner.injection_flagged || loser.injection_flagged;
    // The extra one is the loser itself. A kept copy with one fold that meets a third copy ends at
    // 2, whichever of them wins.
    winner.folded = winner.folded + loser.folded + 1;
    winner.text_rank = better_text_rank(winner.text_rank, loser.text_rank);
    kept = std::move(winner);
  }
  // Tidying waits for the end because the winner can change with each fold, and a file listed
  // earlier may turn out to be the kept copy's own.
  for (RecallCandidate& c : out) tidy_also_in(c);
  return out;
}

uint64_t count_distinct_sources(const std::vector<RecallCandidate>& candidates) {
  uint64_t count = 0;
  std::set<FileKey> files;
  for (const RecallCandidate& c : candidates) {
    if (c.provenance) {
      files.insert(file_of(c));
    } else {
      ++count;
    }
  }
  // Two chunks of one file and three hand-saved memories give 4.
  return count + files.size();
}

CollapsedList collapse_source_chunks(const std::vector<RecallCandidate>& candidates) {
  const std::map<FileKey, size_t> best = best_chunks(candidates);
  CollapsedList out;
  std::map<FileKey, size_t> placed;  // file -> position of its copy in the output
  for (size_t i = 0; i < candidates.size(); ++i) {
    const RecallCandidate& c = candidates[i];
    if (!c.provenance) {
      out.candidates.push_back(c);
      continue;
    }
    const FileKey file = file_of(c);
    const size_t best_at = best.at(file);
    auto it = placed.find(file);
    if (it == placed.end()) {
      it = placed.emplace(file, out.candidates.size()).first;
      // The place comes from the file's first chunk, the content from its nearest. For A1 at 0.5,
      // a memory m, and A2 at 0.2, the output is A2, m with one collapsed, and A1's figures are
      // merged into A2.
      out.candidates.push_back(candidates[best_at]);
    } else {
      ++out.collapsed;
    }
    // The best chunk is already the copy in the output, so merging it again would count its folds
    // twice.
    if (i != best_at) merge_chunk_into(out.candidates[it->second], c);
  }
  return out;
}

CollapsedList collapse_and_take_nearest(const std::vector<RecallCandidate>& candidates, size_t k) {
  const std::map<FileKey, size_t> best = best_chunks(candidates);
  CollapsedList out;
  std::map<FileKey, size_t> seen;  // file -> position in the output
  for (const RecallCandidate& c : ranking::take_with_nearest(candidates, k)) {
    if (!c.provenance) {
      out.candidates.push_back(c);
      continue;
    }
    const FileKey file = file_of(c);
    if (seen.contains(file)) {
      ++out.collapsed;
      continue;
    }
    seen.emplace(file, out.candidates.size());
    // The best chunk is looked up over the whole list, so the copy shown may be one that the cut
    // itself left out.
    out.candidates.push_back(candidates[best.at(file)]);
  }
  size_t stopped = candidates.size();
  // Collapsing can leave fewer than k. With k = 3 and a cut of A1, A2 and m, two remain, so the
  // list is walked again from the front, passing over what is present, until a third source is
  // found.
  if (out.candidates.size() < k) {
    stopped = 0;
    for (; stopped < candidates.size() && out.candidates.size() < k; ++stopped) {
      const RecallCandidate& c = candidates[stopped];
      if (c.provenance) {
        const FileKey file = file_of(c);
        if (seen.contains(file)) continue;
        seen.emplace(file, out.candidates.size());
        out.candidates.push_back(candidates[best.at(file)]);
      } else {
        // A hand-saved memory has no file to look up in seen, so its key is searched for in the
        // output.
        const bool present = std::any_of(out.candidates.begin(), out.candidates.end(),
                                         [&](const RecallCandidate& r) { return r.key == c.key; });
        if (!present) out.candidates.push_back(c);
      }
    }
  }
  for (size_t i = stopped; i < candidates.size(); ++i) {
    const RecallCandidate& c = candidates[i];
    if (!c.provenance) continue;
    auto it = seen.find(file_of(c));
    if (it == seen.end()) continue;
    RecallCandidate& own = out.candidates[it->second];
    // Skips the chunk that is itself the kept copy, whose folds would otherwise be added twice.
    if (own.key == c.key) continue;
    merge_chunk_into(own, c);
  }
  return out;
}

void order_by_distance(std::vector<RecallCandidate>& candidates) {
  std::sort(candidates.begin(), candidates.end(), [](const RecallCandidate& a, const RecallCandidate& b) {
    // Integer keys stand in for the floats because std::sort needs a consistent ordering, which <
    // on floats does not give once a NaN is present.
    const int32_t ka = ranking::total_order_key(a.distance), kb = ranking::total_order_key(b.distance);
    if (ka != kb) return ka < kb;
    return a.key < b.key;
  });
  size_t run = 0;
  while (run < candidates.size()) {
    size_t end = run + 1;
    const int32_t key = ranking::total_order_key(candidates[run].distance);
    while (end < candidates.size() && ranking::total_order_key(candidates[end].distance) == key) ++end;
    // Texts are hashed only within runs of equal distance, so a candidate with a distance of its
    // own costs no hash.
    if (end - run > 1) {
      std::vector<std::pair<uint64_t, size_t>> order;
      for (size_t i = run; i < end; ++i) order.emplace_back(fts::fnv1a64(candidates[i].text), i);
      // Within the run the keys are already ascending, so position breaks
      // (hash, key) ties the same way.
      std::stable_sort(order.begin(), order.end(),
                       [](const auto& a, const auto& b) { return a.first < b.first; });
      // The run is gathered in a separate list because moving items directly into place would
      // overwrite ones not yet moved.
      std::vector<RecallCandidate> run_items;
      run_items.reserve(end - run);
      for (const auto& [hash, i] : order) run_items.push_back(std::move(candidates[i]));
      std::move(run_items.begin(), run_items.end(), candidates.begin() + static_cast<std::ptrdiff_t>(run));
    }
    run = end;
  }
}

std::string distinct_word_query(std::string_view text, size_t max_words) {
  icu::UnicodeString s = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  std::vector<std::string> words;
  std::unordered_set<std::string> seen;
  icu::UnicodeString current;
  const auto flush = [&] {
    // Once max_words is reached, later words are still cleared from current but no longer kept.
    if (current.isEmpty() || words.size() >= max_words) {
      current.remove();
      return;
    }
    // The root locale makes the result independent of the machine's language settings.
    // Lower-casing comes before the seen check, so "Foo foo-BAR 42" with a limit of 3 gives "foo
    // bar 42".
    current.toLower(icu::Locale::getRoot());
    std::string word;
    current.toUTF8String(word);
    current.remove();
    if (seen.insert(word).second) words.push_back(std::move(word));
  };
  for (int32_t i = 0; i < s.length();) {
    const UChar32 c = s.char32At(i);
    // A character outside the basic plane takes two UTF-16 units, so the step depends on the
    // character.
    i += U16_LENGTH(c);
    // Letters and numbers of any script make words; everything else parts them.
    // Alphabetic is wider than the letter categories: it takes in the vowel
    // signs of Indic scripts, which must not split a word.
    if (u_isUAlphabetic(c) || (U_GET_GC_MASK(c) & U_GC_N_MASK) != 0) {
      current.append(c);
    } else {
      flush();
    }
  }
  // The last word has no separator after it to trigger a flush.
  flush();
  std::string out;
  for (size_t i = 0; i < words.size(); ++i) {
    if (i) out += ' ';
    out += words[i];
  }
  return out;
}

}  // namespace tq::engine
