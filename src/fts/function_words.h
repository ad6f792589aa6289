// The function words of every language of a maintained stop-word
// collection (the npm package stopword), one list a language, generated
// into function_words_table.cc by tools/function_words/make_table.mjs:
// what a prompt says whatever it is about, so that the prompt hook weighs
// them nothing. Words are the tokenizer's lower-cased words. Pure data and
// look-ups.
#pragma once

#include <span>
#include <string_view>

namespace tq::fts {

struct FunctionWordList {
  std::string_view language;  // the collection's code (ISO 639-3: eng, deu, fra, jpn, zho, ...)
  std::span<const std::string_view> words;  // distinct, ascending by bytes
};

// Every language's list, ascending by code.
std::span<const FunctionWordList> function_word_lists();
// The list of one language, or none.
const FunctionWordList* function_word_list(std::string_view language);
// Whether `list` holds `word`.
bool lists_word(const FunctionWordList& list, std::string_view word);

}  // namespace tq::fts
