/*
 * Filters single words of an error message, setting aside path-like ones while keeping the words
 * "input/output".
 */
#include "sources/error_words.h"

#include "base/text.h"

namespace tq::sources {

namespace {
bool kept_edge(char c) {
  return c == '/' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
}  // namespace

bool keep_error_word(std::string_view word) {
  if (word.find('\\') != std::string_view::npos) return false;
  if (word.find('/') == std::string_view::npos) return true;
  while (!word.empty() && !kept_edge(word.front())) word.remove_prefix(1);
  while (!word.empty() && !kept_edge(word.back())) word.remove_suffix(1);
  // "(Input/Output:" is kept once its bracket and colon are stripped; "/tmp/x" is not.
  return base::equals_ignore_ascii_case(word, "input/output");
}

}  // namespace tq::sources
