// The full-text tokenizer and its optional normalisation.
#include <gtest/gtest.h>

#include <algorithm>

#include "fts/tokenizer.h"
#include "fts/utf8.h"

namespace tq::fts {
namespace {

using Terms = std::vector<std::string>;

TEST(FtsTokenize, Table) {
  struct Case {
    const char* text;
    Terms terms;
  };
  const Case cases[] = {
      {"", {}},
      {"  ,.;!? \n\t", {}},
      {"Hello, World", {"hello", "world"}},
      {"getUserName42", {"getusername42", "get", "user", "name", "42"}},
      {"XMLParser", {"xmlparser"}},
      {"iPhone15", {"iphone15", "i", "phone", "15"}},
      {"a1b2", {"a1b2", "a", "1", "b", "2"}},
      {"cat cat", {"cat", "cat"}},  // repeats kept
      {"snake_case-word", {"snake", "case", "word"}},
      {"ÉCOLE Straße", {"école", "straße"}},
      // Final sigma when lower-casing a word: the last capital sigma becomes
      // the final form, the others the ordinary small sigma.
      {"\u039F\u0394\u039F\u03A3", {"\u03BF\u03B4\u03BF\u03C2"}},
      {"\u03A3\u0391\u03A3", {"\u03C3\u03B1\u03C2"}},
      // Full mapping: capital I with dot above becomes i and a combining dot.
      {"\u0130stanbul", {"i\u0307stanbul"}},
      {"naïveCafé", {"naïvecafé", "naïve", "café"}},
      {"東京タワー", {"東京タワー"}},     // alphabetic, no case: one word
      // Latin letters and ASCII digits meeting another script: each stretch
      // follows the whole with the terms it gives alone.
      {"認証にはAuth0ではなくKeycloakを使う",
       {"認証にはauth0ではなくkeycloakを使う", "認証には", "auth0", "auth", "0", "ではなく", "keycloak", "を使う"}},
      {"用Jest测试", {"用jest测试", "用", "jest", "测试"}},
      {"HTTPсервер", {"httpсервер", "http", "сервер"}},
      {"第3版", {"第3版", "第", "3", "版"}},
      {"ｶﾀｶﾅＡＢＣ", {"ｶﾀｶﾅａｂｃ", "ｶﾀｶﾅ", "ａｂｃ"}},  // fullwidth letters are Latin too
      {"m²東京", {"m²東京", "m²", "東京"}},              // a sign of every script sides with the letter before
      {"٣4", {"٣4", "٣", "4"}},          // a non-ASCII digit is a word character but not an ASCII digit
      {"x²y", {"x²y"}},                   // superscript two is numeric (No), not an ASCII digit
      {"emoji😀here", {"emoji", "here"}},
      {"ab\xff" "cd", {"ab", "cd"}},     // an ill-formed byte separates words
  };
  for (const Case& c : cases) EXPECT_EQ(fts_tokenize(c.text), c.terms) << c.text;
}

TEST(FtsNormalise, StopWordsAndStemming) {
  struct Case {
    const char* token;
    const char* stem;
  };
  const Case cases[] = {
      {"memories", "memory"}, {"boxes", "box"},   {"matches", "match"}, {"notes", "note"},
      {"ties", "tie"},        {"status", "status"}, {"class", "class"}, {"analysis", "analysis"},
      {"buzzes", "buzz"},     {"wishes", "wish"},  {"cats", "cat"},     {"gas", "gas"},
      {"dies", "die"},        {"flies", "fly"},    {"running", "running"}, {"axes", "ax"},
      {"series", "sery"},     {"es", "es"},
  };
  for (const Case& c : cases) EXPECT_EQ(stem_token(c.token), c.stem) << c.token;
  // The forms of a stem are the tokens the stemmer takes to it: every one
  // above among its stem's, and nothing else.
  for (const Case& c : cases) {
    const Terms forms = stem_forms(c.stem);
    EXPECT_NE(std::find(forms.begin(), forms.end(), c.token), forms.end()) << c.token;
    for (const std::string& form : forms) EXPECT_EQ(stem_token(form), c.stem) << form;
  }
  EXPECT_EQ(stem_forms("memory"), (Terms{"memory", "memorys", "memories"}));
  EXPECT_EQ(stem_forms("status"), (Terms{"status"}));

  Terms tokens = fts_tokenize("The cats and the boxes of my Memories were here");
  normalise_tokens(tokens);
  EXPECT_EQ(tokens, (Terms{"cat", "box", "memory", "here"}));
  for (const char* w : {"a", "an", "and", "are", "as", "at", "be", "been", "but", "by", "can", "did", "do", "does",
                        "for", "from", "had", "has", "have", "he", "her", "his", "i", "in", "is", "it", "its", "my",
                        "of", "on", "or", "she", "that", "the", "their", "to", "was", "were", "with", "you"})
    EXPECT_TRUE(is_stop_word(w)) << w;
  EXPECT_FALSE(is_stop_word("they"));
}

TEST(Utf8Lossy, ReplacesEachMaximalIllFormedSubpart) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  const std::string r = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"plain", "plain"},
      {"a\x80" "b", "a" + r + "b"},
      {"\xE2\x82", r},                      // cut-off three-byte sequence: one replacement
      {"\xE2\x82" "A", r + "A"},
      {"\xF0\x9F\x98", r},
      {"\xC0\xAF", r + r},                  // C0 can never start a sequence
      {"\xED\xA0\x80", r + r + r},          // a surrogate: ED is only followed by 80..9F
      {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
      {"\xE2\x82\xAC", "\xE2\x82\xAC"},     // the euro sign is fine
      {r, r},
  };
  for (const Case& c : cases) EXPECT_EQ(utf8_lossy(c.bytes), c.text);
}

}  // namespace
}  // namespace tq::fts
