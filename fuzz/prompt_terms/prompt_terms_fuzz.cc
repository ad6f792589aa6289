// A person's prompt read for the words that can tell one memory from
// another (fts/prompt_terms.h), through its public entry points only.
//
// What must hold: each word's terms and parts and the prompt's terms are
// ascending and distinct, no word has a part among its terms, the prompt's
// terms are its words' terms and parts together, and a word holds each of
// its own terms.
#include <algorithm>
#include <string>
#include <vector>

#include "fts/prompt_terms.h"
#include "fts/utf8.h"
#include "fuzz/common/fuzz_check.h"

namespace {

bool ascending_and_distinct(const std::vector<std::string>& terms) {
  return std::adjacent_find(terms.begin(), terms.end(), std::greater_equal<>()) == terms.end();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A prompt reaches the hook as JSON text, so as UTF-8.
  const std::string prompt = tq::fts::utf8_lossy(std::string_view(reinterpret_cast<const char*>(data), size));
  const std::vector<tq::fts::PromptWord> words = tq::fts::read_prompt(prompt).words;
  const std::vector<std::string> terms = tq::fts::prompt_terms(prompt);
  TQ_FUZZ_CHECK(ascending_and_distinct(terms), "the prompt's terms are not ascending and distinct");
  std::vector<std::string> together;
  for (const tq::fts::PromptWord& word : words) {
    TQ_FUZZ_CHECK(ascending_and_distinct(word.terms), "a word's terms are not ascending and distinct");
    TQ_FUZZ_CHECK(ascending_and_distinct(word.parts), "a word's parts are not ascending and distinct");
    for (const std::string& part : word.parts) {
      TQ_FUZZ_CHECK(!std::binary_search(word.terms.begin(), word.terms.end(), part), "a word's part is its term");
    }
    together.insert(together.end(), word.terms.begin(), word.terms.end());
    together.insert(together.end(), word.parts.begin(), word.parts.end());
  }
  std::sort(together.begin(), together.end());
  together.erase(std::unique(together.begin(), together.end()), together.end());
  TQ_FUZZ_CHECK(together == terms, "the prompt's terms are not its words' terms and parts");
  for (size_t i = 0; i < terms.size() && i < 16; ++i) {
    TQ_FUZZ_CHECK(tq::fts::word_holds_term(terms[i], terms[i]), "a term is not held by the same word");
    tq::fts::word_holds_term(terms[i], terms[terms.size() - 1 - i]);
    tq::fts::held_inside_words(terms[i]);
  }
  return 0;
}
