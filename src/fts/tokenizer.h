// The full-text tokenizer and the optional term normalisation, applied alike
// to stored texts and to queries. Words are maximal runs of alphanumeric
// characters (ASCII letters and digits, Unicode Alphabetic or Numeric); each
// word gives its full Unicode lower-case form, then, when it breaks into
// parts (lower-case letter followed by upper-case letter, or exactly one of
// two neighbours an ASCII digit), each part lower-cased. A word that mixes
// Latin letters and ASCII digits with the letters of another script is
// first cut where the two meet, and each such stretch follows the whole as
// the terms it gives standing alone. Pure functions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tq::fts {

// Terms in text order with repeats kept: for each word the whole word, then
// its parts. getUserName42 gives getusername42, get, user, name, 42;
// 認証にはAuth0を gives 認証にはauth0を, 認証には, auth0, auth, 0, を.
std::vector<std::string> fts_tokenize(std::string_view text);

// The same terms, each marked whether it is a part split off a longer word
// (getUserName's get, user and name) rather than a word as written (the
// whole, and each stretch of one writing in a word that mixes them), read
// only until `most` terms are out: the word that passes the bound is given
// whole, and `read` says how far into the text reading went.
struct WrittenTerms {
  std::vector<std::string> terms;
  std::vector<bool> parts;  // by term
  size_t read = 0;          // bytes of the text
};
WrittenTerms fts_tokenize_written(std::string_view text, size_t most);

// One of the 40 stop words dropped by normalisation.
bool is_stop_word(std::string_view token);
// The suffix stemmer of normalisation (byte-wise on UTF-8; tokens of 3 bytes
// or fewer are kept): -ss, -us, -is kept; -ies (not 4 long) to -y; -es after
// x, z, ch, sh dropped; a final -s dropped.
std::string stem_token(std::string_view token);
// The tokens stem_token takes to `stem`: the forms of one word that the
// stemmer counts the same, `stem` among them when it is its own stem.
std::vector<std::string> stem_forms(std::string_view stem);
// Normalisation of a token list: stop words dropped, the rest stemmed.
void normalise_tokens(std::vector<std::string>& tokens);

}  // namespace tq::fts
