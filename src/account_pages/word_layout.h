// The numbered layout of a word list, as the recovery screen shows it and
// the saved recovery file holds it: six words a line, numbered through the
// whole list. Pure.
#pragma once

#include <span>
#include <string>

namespace tq::account_pages {

// Each word is its number right-aligned in two characters, ". " and the
// word, the word padded to ten characters except at the end of its line;
// words of a line joined by two spaces, lines by single line feeds, none at
// the end.
std::string number_words_in_lines(std::span<const std::string> words);

}  // namespace tq::account_pages
