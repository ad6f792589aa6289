// The prompt hook's reading of a prompt's words and the word index's count
// of the documents holding each: the words that ask, instruct or end a
// sentence weigh nothing in English, Japanese and Chinese, a run written
// without blanks is compared by the letter pairs of its content parts, and
// a document holds a word in another ending or inside a longer run.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fts/fts_index.h"
#include "fts/prompt_terms.h"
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
      // Hiragana endings and particles go; kanji and katakana parts stay.
      {"確定申告の書類ってどこにしまったっけ？", {"定申", "書類", "申告", "確定"}},
      {"姉の誕生日を教えて", {"姉", "生日", "誕生"}},
      {"ボイラーの点検はいつ？", {"イラ", "ボイ", "ラー", "点検"}},
      {"もう一度やって", {}},
      // A kana ending inside a word keeps it whole; a particle parts words.
      {"確定申告の締め切りっていつ？", {"め切", "定申", "申告", "確定", "締め"}},
      // Chinese particles and asking words are cut out of the run.
      {"我的护照在哪里？", {"护照", "照在"}},
      {"东京塔有多高吗", {"东京", "京塔", "塔有", "多高", "有多"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prompt);
    EXPECT_EQ(prompt_terms(c.prompt), c.terms);
  }
}

TEST(PromptTerms, TheLetterPairsOfOnePartAreOneWord) {
  const std::vector<PromptWord> words = prompt_words("パスワードの期限");
  ASSERT_EQ(words.size(), 2u);
  EXPECT_EQ(words[0].terms, (Terms{"スワ", "パス", "ワー", "ード"}));
  EXPECT_EQ(words[1].terms, (Terms{"期限"}));
}

TEST(PromptTerms, AWordHoldsATermInAnotherEndingOrInsideARun) {
  const struct {
    const char* word;
    const char* term;
    bool held;
  } cases[] = {
      {"watering", "water", true},     {"water", "watering", true},  {"waterproofing", "water", false},
      {"tea", "teas", false},          {"tea", "tea", true},         {"appointments", "appointment", true},
      {"確定申告の書類は書斎の", "申告", true}, {"確定申告", "書類", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.word) + " / " + c.term);
    EXPECT_EQ(word_holds_term(c.word, c.term), c.held);
  }
}

TEST(PromptTerms, TheIndexCountsEachDocumentHoldingAWordLikeATermOnce) {
  FtsIndex index(false);
  index.insert(index_test::key_of(1), "Watering the tomatoes; water twice.");
  index.insert(index_test::key_of(2), "The memories of the water mill.");
  index.insert(index_test::key_of(3), "確定申告の書類は書斎の青いファイルボックスに入れた。");
  index.insert(index_test::key_of(4), "申告書");
  index.insert(index_test::key_of(5), "Nothing alike.");
  index.remove(index_test::key_of(2));
  EXPECT_EQ(index.documents_holding({"water", "tomato", "memory", "申告", "書類", "absent"}),
            (std::vector<uint64_t>{1, 1, 0, 2, 1, 0}));
  index.insert(index_test::key_of(2), "The memories of the water mill.");
  EXPECT_EQ(index.documents_holding({"water", "memory"}), (std::vector<uint64_t>{2, 1}));
}

}  // namespace
}  // namespace tq::fts
