// The similar-memory check of remember: which existing memories say nearly
// the same thing as a memory about to be saved (at most three), and which
// of them looks like an older version worth forgetting. The store's recall
// finds the candidates (without the ranking pass); this module asks for
// enough of them to skip the keys it is told to leave out and chooses among
// them. Reads the store the caller holds, or for the word leg searched
// ahead of the query vector a read hold of its own that it never waits
// for; changes nothing.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "base/engine_error.h"
#include "base/object_key.h"
#include "base/result.h"
#include "engine/shared_store.h"
#include "engine/store.h"

namespace tq::handlers {

// A recall hit as the check sees it, best first.
struct SimilarCandidate {
  std::string key;  // 26-character key text
  std::string text;
  double distance = 0;
  // Saved by a client, not read from a connector's source.
  bool from_user = true;
};

struct SimilarOut {
  std::string key;
  std::string text;
  double relevance = 0;
};

struct SimilarMemories {
  std::vector<SimilarOut> similar;
  std::optional<std::string> suggested_forget;
};

// How many hits the recall must ask for: the keys left out plus three.
size_t similar_search_limit(size_t left_out);

// True only for a user's memory of relevance 0.9 or more whose word set
// overlaps the new text's by at least 0.75 of their union.
bool is_supersede_candidate(const std::string& new_text, const std::string& old_text, double relevance,
                            bool from_user);

// Skips the keys left out, keeps three hits, suggests the first candidate that
// passes is_supersede_candidate and that `outside_group` confirms (unless
// the suggestion is off), and lists the kept hits at or above the minimum
// relevance. An error of `outside_group` only withholds that suggestion.
SimilarMemories choose_similar_memories(const std::string& new_text, const std::vector<SimilarCandidate>& hits,
                                        const std::set<std::string>& left_out, bool suggestion_off,
                                        std::optional<float> similar_min_relevance,
                                        const std::function<Result<bool, EngineError>(const std::string& key)>&
                                            outside_group);

// Whether the key is a live memory whose record is a piece of a split
// memory (it carries a readable memory-group section); a failed read is
// the error. The check passes over such pieces as suggestions.
EngineResult<bool> is_group_piece(const engine::Store& store, const ObjectKey& key);

// The check over the store: the recall of `text` with its query vector
// limited to the partition (and, for a remote call, without memories that
// carry one of `hidden_tags`), the keys in `left_out` passed over, the
// suggestion withheld for an inferred save; with the search's vector and
// full-text times in microseconds. `words`, when given, is the check's word
// leg (similar_word_leg) searched on this same state of the store.
struct SimilarSearch {
  SimilarMemories found;
  uint64_t vector_us = 0;
  uint64_t fts_us = 0;
};
EngineResult<SimilarSearch> find_similar_memories(const engine::Store& store, const std::string& text,
                                                  std::span<const float> query, const std::vector<ObjectKey>& left_out,
                                                  const ObjectKey& partition, bool inferred,
                                                  std::optional<float> similar_min_relevance,
                                                  const std::vector<std::string>& hidden_tags,
                                                  std::optional<engine::TextHits> words = std::nullopt);

// The check's word leg for `left_out` keys passed over, searched while the
// query vector is still being embedded (it needs none), and how many write
// holds had ended on the store it was searched on.
struct WordsAhead {
  engine::TextHits hits;
  uint64_t write_holds = 0;
  uint64_t us = 0;
};
// Searched on the store as it is at once; none when a writer holds the
// store or waits for it: never waiting here keeps writers from waiting
// behind a save's embedding.
std::optional<WordsAhead> search_words_ahead(engine::SharedStore& shared, const std::string& text,
                                             size_t left_out) noexcept;
// The hits searched ahead, taken out of `ahead`, when no write hold has ended
// on `shared` since; under a read guard of it, so that none can end while
// they are in use. None otherwise: the check then searches its words again.
std::optional<engine::TextHits> words_still_current(std::optional<WordsAhead>& ahead,
                                                    const engine::SharedStore& shared);

}  // namespace tq::handlers
