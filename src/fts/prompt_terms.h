// The words of a person's prompt that can tell one memory from another,
// and when a word of a memory holds one of them: the reading the prompt
// hook judges memories by and the word index counts documents by
// (FtsIndex::word_counts), so that both speak of the same words. Words are
// read as the word search reads them, stemmed, and a memory's word holds a
// prompt's when the stemmer counts them the same. The parts the tokenizer
// splits off a written word (GitLab: git, lab) belong to that word, as a
// weak match of it, never as words of their own. A prompt's function
// words weigh nothing, in every language of the stop-word collection
// (function_words.h) whose list holds most of the prompt's words, nor do
// its asking, pointing, joining and instructing words: English ones by
// lists that hold for every form of their words, with the pieces of
// contractions (didn't, you're), the particles and sentence endings of
// Japanese (which are written in hiragana, apart from a few kanji words)
// and the particles of Chinese. A run of a script written without blanks
// between words (Chinese, Japanese, Thai) counts by the pairs of
// neighbouring characters of each of its content parts, since such a run
// is a phrase that cannot be split further without a dictionary; the Latin
// names written inside it are words of their own. A prompt is read as far
// as its first few hundred terms, every term read counted, so that reading
// one costs a look at its start whatever its length. Pure functions.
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
  // The parts the tokenizer split off the word as written (TypeScript:
  // type, script), stemmed, ascending, distinct: a memory that holds only
  // these holds the word weakly at most.
  std::vector<std::string> parts;
};

// A prompt as the hook weighs it: its words, and whether it is about the
// session's own material, pointing at it (make this faster, these changes,
// そのテスト) or telling the assistant what to do with it (clean up the
// error handling), or names alternatives (jest or jasmine?, それとも, 还是):
// a word it shares with a memory may then be a name the memory happens to
// hold rather than what the prompt asks about.
struct PromptReading {
  std::vector<PromptWord> words;  // each once
  bool about_the_session = false;
  // It opens with an instruction (write a unit test for the parser, add
  // logging to the export job): the words after it name the session's own
  // material, which a few notes may hold by chance.
  bool instructs = false;
  bool names_alternatives = false;
};

// The reading of `prompt`, as far as its first few hundred terms.
PromptReading read_prompt(std::string_view prompt);
// The distinct terms and parts of all its words, ascending: what the store
// counts the documents of.
std::vector<std::string> prompt_terms(std::string_view prompt);

// Whether `word`, one term of fts_tokenize of a memory's text as
// stem_token leaves it, holds `term`, one of prompt_terms: the same word
// (so any form of it the stemmer counts the same, as "notes" and "note",
// but never a longer word that begins like it), or, for a term written
// without blanks, a word that contains it.
bool word_holds_term(std::string_view word, std::string_view term);
// Whether `term` is written without blanks, and so held inside longer words.
bool held_inside_words(std::string_view term);

}  // namespace tq::fts
