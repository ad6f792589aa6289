// The prompt hook's reading of a prompt's words and the word index's count
// of the documents holding each: function words weigh nothing in the
// languages the prompt is written in, the words that ask, instruct or end a
// sentence weigh nothing in English, Japanese and Chinese, in every form
// the stemmer counts the same, the parts split off a written word are that
// word's, a run written without blanks is compared by the letter pairs of
// its content parts, a prompt is read by its start whatever its shape, and
// a document holds a word in another of its forms or inside a longer run,
// never in a longer word that begins like it.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fts/fts_index.h"
#include "fts/prompt_terms.h"
#include "fts/tokenizer.h"
#include "index_fixtures.h"

namespace tq::fts {
namespace {

using Terms = std::vector<std::string>;

TEST(PromptTerms, AskingInstructingAndEndingWordsWeighNothing) {
  const struct {
    const char* prompt;
    Terms terms;
  } cases[] = {
      {"when is my dentist appointment", {"appointment", "dentist"}},
      {"try again", {}},
      {"please rename the variable", {"variable"}},
      {"Where are the tomatoes?", {"tomatoe"}},
      // A listed word in any of its forms, and the pieces of contractions.
      {"revert these changes, it fixes nothing", {"nothing"}},
      {"write a commit message for the changes", {"message"}},
      {"I don't know why it isn't working, you're sure we've run it?", {"working"}},
      // Hiragana endings and particles go; kanji and katakana parts stay.
      {"確定申告の書類ってどこにしまったっけ？", {"定申", "書類", "申告", "確定"}},
      {"姉の誕生日を教えて", {"姉", "生日", "誕生"}},
      {"ボイラーの点検はいつ？", {"イラ", "ボイ", "ラー", "点検"}},
      {"もう一度やって", {}},
      // A kana ending inside a word keeps it whole; a particle parts words.
      {"確定申告の締め切りっていつ？", {"め切", "定申", "申告", "確定", "締め"}},
      // A Latin name inside Japanese or Chinese text is a word of its own.
      {"認証にはKeycloakを使う？", {"keycloak", "使", "認証"}},
      {"用Zustand管理状态", {"zustand", "状态", "理状", "用", "管理"}},
      // Chinese particles and asking words are cut out of the run.
      // The collection's Chinese letters come off the edges of a part, and
      // the pairs holding one weigh nothing where a part has others.
      {"我的护照在哪里？", {"护照"}},
      {"东京塔有多高吗", {"东京", "京塔"}},
      {"团队周会是星期几？", {"团队", "星期", "队周"}},
      {"妈妈的生日是什么时候？", {"妈妈", "生日"}},
      // The function words of the languages the prompt is written in.
      {"Wann habe ich die nächste Rufbereitschaft?", {"nächste", "rufbereitschaft"}},
      {"Quand est-ce que je dois renouveler mon passeport ?", {"passeport", "renouveler"}},
      {"Hoe laat gaat de deur van het kantoor open?", {"deur", "gaat", "kantoor", "laat", "open"}},
      // English ones are not Dutch: door stays in an English prompt.
      {"which key opens the back door", {"back", "door", "key", "open"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prompt);
    EXPECT_EQ(prompt_terms(c.prompt), c.terms);
  }
}

TEST(PromptTerms, TheLetterPairsOfOnePartAreOneWord) {
  const std::vector<PromptWord> words = read_prompt("パスワードの期限").words;
  ASSERT_EQ(words.size(), 2u);
  EXPECT_EQ(words[0].terms, (Terms{"スワ", "パス", "ワー", "ード"}));
  EXPECT_EQ(words[1].terms, (Terms{"期限"}));
}

// A word the tokenizer splits (GitLab, TypeScript) is one word of the
// prompt, its parts a weak match of it; function words among the parts
// weigh nothing, and a dropped word takes its parts along.
TEST(PromptTerms, ThePartsOfAWrittenWordAreThatWords) {
  const struct {
    const char* prompt;
    Terms terms;
    Terms parts;
  } cases[] = {
      {"rewrite this in TypeScript", {"typescript"}, {"script", "type"}},
      {"our GitLab group", {"gitlab"}, {"git", "lab"}},
      {"getUserName", {"getusername"}, {"get", "name", "user"}},
      {"Auth0", {"auth0"}, {"auth"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prompt);
    const std::vector<PromptWord> words = read_prompt(c.prompt).words;
    const auto named = std::ranges::find_if(words, [&](const PromptWord& w) { return w.terms == c.terms; });
    ASSERT_NE(named, words.end());
    EXPECT_EQ(named->parts, c.parts);
    for (const PromptWord& word : words) {
      for (const std::string& part : c.parts) EXPECT_NE(word.terms, Terms{part}) << part << " is a word of its own";
    }
  }
  EXPECT_EQ(prompt_terms("DidYou"), Terms{"didyou"});
}

// Whether a prompt is about the session's own material (it points at it or
// opens with an instruction) or weighs alternatives, in each language the
// reading knows, and whether it opens with an instruction.
TEST(PromptTerms, AboutTheSessionOrAlternatives) {
  const struct {
    const char* prompt;
    bool points;
    bool alternatives;
    bool instructs = false;
  } cases[] = {
      {"make this faster", true, false, true},
      {"write a commit message for these changes", true, false, true},
      {"push it", true, false, true},
      {"clean up the error handling", true, false, true},
      {"please make the timeout configurable", true, false, true},
      {"can you fix the parser?", true, false, true},
      {"please write a unit test for the parser", true, false, true},
      {"add logging to the export job", true, false, true},
      // Opening with any verb the lexicon tags first as a base form,
      // though no list of instructing words holds it; but not with one
      // that asks, nor with another language's word spelt as one (die).
      {"regenerate the lock file", true, false, true},
      {"handle the empty case", true, false, true},
      {"ok, bump the dependency versions", true, false, true},
      {"roll back the last deploy", true, false, true},
      {"tax papers for 2025?", false, false},
      {"remind me, which floor is the printer on?", false, false},
      {"dentist appointment", false, false},
      {"Die Heizung wird im Oktober gewartet?", false, false},
      {"is it on Thursday that we have the retrospective?", true, false},
      {"how do I run the integration tests?", false, false},
      {"phoenix or rails?", false, true},
      {"Jest vs Jasmine", false, true},
      {"when is my dentist appointment", false, false},
      {"what is Maya allergic to?", false, false},
      {"そのテストを消して", true, false},
      {"それを元に戻して", true, false},
      {"ReactとVue、どっちがいい？", false, true},
      {"JestそれともJasmine？", false, true},
      {"それぞれの期限は？", false, false},
      {"把这个函数改快一点", true, false},
      {"用Jest还是Jasmine？", false, true},
      {"我的护照在哪里？", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prompt);
    const PromptReading reading = read_prompt(c.prompt);
    EXPECT_EQ(reading.about_the_session, c.points);
    EXPECT_EQ(reading.names_alternatives, c.alternatives);
    EXPECT_EQ(reading.instructs, c.instructs);
  }
}

// A pasted page is read by its start, so that weighing it costs no more
// than a prompt of a few hundred words.
TEST(PromptTerms, ALongPromptIsReadByItsStart) {
  std::string kanji;
  for (int i = 0; i < 2000; ++i) kanji += std::string("申告確定書類期限予約誕生点検").substr(3 * (i * 7 % 12), 3);
  std::string english = "dentist";
  for (int i = 0; i < 3000; ++i) english += " word" + std::to_string(i);
  for (const std::string& prompt : {"dentist " + kanji, english}) {
    const Terms terms = prompt_terms(prompt);
    EXPECT_LE(terms.size(), 512u);
    EXPECT_GE(terms.size(), 12u);
    EXPECT_NE(std::find(terms.begin(), terms.end(), "dentist"), terms.end());
  }
}

// Every term read counts toward the bound, dropped or repeated, so a
// crafted prompt of words that weigh nothing is read by its start too: a
// word past it is never read, whatever the words before it are.
TEST(PromptTerms, APromptOfRepeatsIsReadByItsStart) {
  std::string repeats;
  while (repeats.size() < (1u << 20)) repeats += "didn't zz ";
  std::string kanji;
  while (kanji.size() < (1u << 20)) kanji += "申告確定書類期限";
  for (const std::string& prompt : {repeats, "the " + repeats, kanji + " ", "didn't " + kanji + " "}) {
    const Terms terms = prompt_terms(prompt + "dentist");
    EXPECT_LE(terms.size(), 512u);
    EXPECT_EQ(std::find(terms.begin(), terms.end(), "dentist"), terms.end());
  }
  EXPECT_EQ(prompt_terms(repeats), Terms{"zz"});
}

TEST(PromptTerms, AWordHoldsATermInAnotherFormOrInsideARun) {
  // As written; both are stemmed, as the hook and the index compare them.
  const struct {
    const char* word;
    const char* term;
    bool held;
  } cases[] = {
      {"appointments", "appointment", true}, {"appointment", "appointments", true}, {"boxes", "box", true},
      {"memories", "memory", true},          {"tea", "teas", true},                 {"tea", "tea", true},
      // A longer word that begins like the term is another word.
      {"changelog", "change", false},        {"changes", "changelog", false},       {"datadog", "data", false},
      {"picked", "pick", false},             {"watering", "water", false},          {"waterproofing", "water", false},
      {"確定申告の書類は書斎の", "申告", true}, {"確定申告", "書類", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.word) + " / " + c.term);
    EXPECT_EQ(word_holds_term(stem_token(c.word), stem_token(c.term)), c.held);
  }
}

TEST(PromptTerms, TheIndexCountsEachDocumentHoldingAWordLikeATermOnce) {
  for (const bool normalize : {false, true}) {
    SCOPED_TRACE(normalize ? "normalised" : "as written");
    FtsIndex index(normalize);
    index.insert(index_test::key_of(1), "Watering the tomatoes; water twice.");
    index.insert(index_test::key_of(2), "The memories of the water mill.");
    index.insert(index_test::key_of(3), "確定申告の書類は書斎の青いファイルボックスに入れた。");
    index.insert(index_test::key_of(4), "申告書");
    index.insert(index_test::key_of(5), "Nothing alike.");
    index.insert(index_test::key_of(6), "The changelog lists the datadog agent's changes; change it once.");
    index.insert(index_test::key_of(7), "認証にはAuth0ではなくKeycloakを使う。");
    index.remove(index_test::key_of(2));
    const WordCounts counts =
        index.word_counts({"water", "tomatoe", "memory", "申告", "書類", "change", "data", "keycloak", "使", "absent"});
    EXPECT_EQ(counts.documents, 6u);
    EXPECT_EQ(counts.holding, (std::vector<uint64_t>{1, 1, 0, 2, 1, 1, 0, 1, 1, 0}));
    index.insert(index_test::key_of(2), "The memories of the water mill.");
    EXPECT_EQ(index.word_counts({"water", "memory"}).holding, (std::vector<uint64_t>{2, 1}));
  }
}

}  // namespace
}  // namespace tq::fts
