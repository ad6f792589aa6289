// The words of a person's prompt that can tell one memory from another,
// and when a word of a memory holds one of them: the reading the prompt
// hook judges memories by and the word index counts documents by
// (FtsIndex::documents_holding), so that both speak of the same words.
// Words are read as the word search reads them, stemmed. A prompt's
// asking, pointing and joining words weigh nothing, in every language the
// reading knows: English ones by a list, the particles and sentence
// endings of Japanese (which are written in hiragana, apart from a few
// kanji words) and of Chinese by theirs. A run of a script written without
// blanks between words (Chinese, Japanese, Thai) counts by the pairs of
// neighbouring characters of each of its content parts, since such a run
// is a phrase that cannot be split further without a dictionary. Pure
// functions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tq::fts {

// One word of a prompt as the terms it is compared by: the word itself, or
// the letter pairs of a part of a run written without blanks, which
// together are one word's evidence and not several.
struct PromptWord {
  std::vector<std::string> terms;  // ascending, distinct
};

// The words of `prompt`, each once.
std::vector<PromptWord> prompt_words(std::string_view prompt);
// The distinct terms of all its words, ascending.
std::vector<std::string> prompt_terms(std::string_view prompt);

// Whether `word`, one term of fts_tokenize of a memory's text as
// stem_token leaves it, holds `term`, one of prompt_terms: the same word less a few letters of
// ending either way ("water", "watering"; the shorter of four letters or
// more), or, for a term written without blanks, a word that contains it.
bool word_holds_term(std::string_view word, std::string_view term);

}  // namespace tq::fts
