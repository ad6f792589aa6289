// The function words the prompt hook weighs nothing are the stop-word
// collection's as its pinned npm package ships them: the committed table is
// what the generator writes from the installed package, byte for byte, and
// its lists answer as the collection's words.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "common/file_contents.h"
#include "common/npm_peer.h"
#include "common/run_program.h"
#include "fts/function_words.h"

namespace tq::fts {
namespace {

namespace fs = std::filesystem;

TEST(FunctionWords, TheTableIsWhatTheGeneratorWritesFromThePinnedPackage) {
  auto modules = tq::testing::npm_peer("tests/index/stopword_package");
  ASSERT_TRUE(modules.ok()) << modules.error();
  const fs::path source = TQ_SOURCE_DIR;
  const tq::testing::ProgramRun made = tq::testing::run_program(
      "/usr/bin/env", {"node", (source / "tools/function_words/make_table.mjs").string(), modules->string()});
  ASSERT_TRUE(made.success) << made.err;
  EXPECT_TRUE(made.out == tq::testing::file_text(source / "src/fts/function_words_table.cc"))
      << "src/fts/function_words_table.cc is not what tools/function_words/make_table.mjs writes; run it again";
}

TEST(FunctionWords, EachLanguagesListAnswersForItsWordsAlone) {
  const struct {
    const char* language;
    const char* word;
    bool listed;
  } cases[] = {
      {"eng", "the", true},   {"eng", "dentist", false}, {"deu", "habe", true},  {"deu", "ich", true},
      {"deu", "dienst", false}, {"fra", "je", true},     {"fra", "été", true},   {"fra", "lance", false},
      {"zho", "的", true},    {"nld", "door", true},     {"eng", "door", false}, {"jpn", "特に", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.language) + " " + c.word);
    const FunctionWordList* list = function_word_list(c.language);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(lists_word(*list, c.word), c.listed);
  }
  EXPECT_EQ(function_word_list("xyz"), nullptr);
}

}  // namespace
}  // namespace tq::fts
