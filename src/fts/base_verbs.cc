/*
 * Judges a sentence's opening by binary search in the lexicon's lists, so an unsorted list would
 * make words go unfound.
 */
#include "fts/base_verbs.h"

#include <algorithm>

namespace tq::fts {
namespace {

bool holds(std::span<const std::string_view> words, std::string_view word) {
  return std::binary_search(words.begin(), words.end(), word);
}

}  // namespace

bool opens_as_imperative(std::string_view word, std::string_view next) {
  const VerbLexicon& lexicon = verb_lexicon();
  if (holds(lexicon.first_verbs, word)) return true;
  // An empty `next` fails here: an ambiguous word alone is no imperative.
  return holds(lexicon.verbs_too, word) && !next.empty() && holds(lexicon.leading, next);
}

}  // namespace tq::fts
