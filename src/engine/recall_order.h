// The list operations of recall over gathered candidates: the full-text rank
// map, a candidate made from a loaded memory, folding passages found word
// for word in several synced files, collapsing the chunks of one file into
// its best chunk, the cut to k that keeps the nearest candidate, the final
// order by distance, and the distinct-word query of a save's similarity
// check. Pure functions over the lists they are given.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/recall_types.h"
#include "ranking/memory_object.h"

namespace tq::engine {

// Competition ranks: equal score bits share the first one's rank, the next
// different score takes its own position; a key met twice keeps its last.
RankMap text_rank_map(const std::vector<TextHit>& hits);
// The same rule over vector hits (distance bits decide ties).
RankMap vector_rank_map(const std::vector<VectorHit>& hits);

// `text_ranks`: the word search's hits whose ranks the fusion used.
RecallCandidate candidate_from_object(const ranking::MemoryObject& object, float distance, const TextHits& text_ranks);

// The display form of a stored connector chunk, by which recall folds equal
// passages: the first line is dropped when it is the code chunker's location
// line ("// <file name with a dot>:<first line>-<last line>"); every line
// loses its trailing white space (a CR before the first line break too), the
// lines are joined with LF, and line breaks at the start are removed.
std::string chunk_display_text(std::string_view chunk_text);
// Whether a line is the code chunker's location line.
bool is_code_location_line(std::string_view line);

// One candidate per passage text among connector chunks; the kept copy
// names the folded files in `also_in` and counts them in `folded`.
std::vector<RecallCandidate> fold_identical_passages(std::vector<RecallCandidate> candidates);

// Hand-saved candidates count one each, connector chunks once per file.
uint64_t count_distinct_sources(const std::vector<RecallCandidate>& candidates);

struct CollapsedList {
  std::vector<RecallCandidate> candidates;
  uint64_t collapsed = 0;
};
// Each file's chunks replaced by one copy of its nearest chunk, placed where
// the file first appears.
CollapsedList collapse_source_chunks(const std::vector<RecallCandidate>& candidates);
// take_with_nearest over the list, then one chunk per file (its best), then
// filled up to k from the whole list.
CollapsedList collapse_and_take_nearest(const std::vector<RecallCandidate>& candidates, size_t k);

// Nearest first; equal distances by the FNV-1a hash of the text, then key.
void order_by_distance(std::vector<RecallCandidate>& candidates);

// The first `max_words` distinct lower-cased words, joined by blanks.
std::string distinct_word_query(std::string_view text, size_t max_words);

}  // namespace tq::engine
