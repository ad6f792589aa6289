/*
 * Finds a language by scanning the lists in turn, and a word by bisecting one list.
 */
#include "fts/function_words.h"

#include <algorithm>

namespace tq::fts {

const FunctionWordList* function_word_list(std::string_view language) {
  for (const FunctionWordList& list : function_word_lists()) {
    if (list.language == language) return &list;
  }
  return nullptr;
}

bool lists_word(const FunctionWordList& list, std::string_view word) {
  // Words out of byte order could be missed here.
  return std::binary_search(list.words.begin(), list.words.end(), word);
}

}  // namespace tq::fts
