// Fitting passages into the reranker's window: the settings ladder, and the
// three searches (with token counts, with fits answers only, whole text).
#include <gtest/gtest.h>

#include "ranking/passage_fit.h"
#include "ranking/text_units.h"
#include "ranking_support.h"

namespace tq::ranking {
namespace {

TEST(PassageSettings, ContextHalvesThenTextShrinksToNothing) {
  const auto settings = passage_settings(1000, 400);
  std::vector<uint64_t> contexts;
  size_t j = 0;
  for (; settings[j].context != 0 || settings[j].text; ++j) contexts.push_back(settings[j].context);
  EXPECT_EQ(contexts, (std::vector<uint64_t>{400, 200, 100, 50, 25, 12, 6, 3, 1}));
  EXPECT_EQ(settings[j + 1], (PassageSetting{0, 850}));
  EXPECT_EQ(settings[j + 2], (PassageSetting{0, 722}));
  EXPECT_EQ(settings.back(), (PassageSetting{0, 0})) << "the last setting is an empty text part";
  EXPECT_EQ(passage_settings(0, 0), (std::vector<PassageSetting>{{0, std::nullopt}, {0, 0}}));
  EXPECT_EQ(build_passage("abcdef", "TEXT", "uvwxyz", {2, std::nullopt}), "ef\nTEXT\nuv");
  EXPECT_EQ(build_passage("", "TEXT", "", {0, 2}), "\nTE\n");
}

TEST(FitPassage, WholeContextWhenItFits) {
  test::StubReranker reranker;
  const std::string before(500, 'b'), after(500, 'a'), text = "the memory";
  const std::string passage = fit_passage(reranker, "q", text, before, after, 400);
  EXPECT_EQ(passage, std::string(400, 'b') + "\nthe memory\n" + std::string(400, 'a'));
  EXPECT_EQ(reranker.fits_calls, 1u);
  EXPECT_EQ(reranker.pair_calls, 0u);
}

TEST(FitPassage, LargestContextThatFits) {
  for (bool counts : {true, false}) {
    test::StubReranker reranker;
    reranker.counts_tokens = counts;
    // query 1 + text 10 + 2 line feeds + 2 x 30 context fits; 2 x 50 does not.
    reranker.window = 1 + 12 + 2 * 40;
    const std::string passage = fit_passage(reranker, "q", "the memory", std::string(500, 'b'), std::string(500, 'a'), 400);
    EXPECT_EQ(passage, std::string(25, 'b') + "\nthe memory\n" + std::string(25, 'a')) << counts;
  }
}

TEST(FitPassage, TextCutWhenEvenNoContextIsTooLong) {
  const std::string text(1000, 'x');
  // The window holds the query, two line feeds and 600 characters of text.
  for (bool counts : {true, false}) {
    test::StubReranker reranker;
    reranker.counts_tokens = counts;
    reranker.window = 1 + 2 + 600;
    const std::string passage = fit_passage(reranker, "q", text, "before", "after", 400);
    // 1000, 850, 722, 613, 521: the first cut of at most 600 characters is 521.
    EXPECT_EQ(passage, "\n" + std::string(521, 'x') + "\n") << counts;
  }
  // With token counts the search starts near 0.92 x L x window / count.
  test::StubReranker counting;
  counting.window = 1 + 2 + 600;
  fit_passage(counting, "q", text, "", "", 0);
  EXPECT_LE(counting.fits_calls, 3u);
}

TEST(FitPassage, NothingFitsGivesTheEmptyPassage) {
  test::StubReranker reranker;
  reranker.window = 0;
  EXPECT_EQ(fit_passage(reranker, "query", "some text", "b", "a", 8), "\n\n");
  reranker.counts_tokens = false;
  EXPECT_EQ(fit_passage(reranker, "query", "some text", "b", "a", 8), "\n\n");
}

TEST(FitPassage, CountsCharactersNotBytes) {
  test::StubReranker reranker;
  const std::string text = "é";  // two bytes, one character
  std::string before;
  for (int i = 0; i < 10; ++i) before += "ü";
  reranker.window = 1 + 1 + 2 + 3;  // three characters of context on one side
  const std::string passage = fit_passage(reranker, "q", text, before, "", 4);
  EXPECT_EQ(passage, "üü\né\n") << "the ladder 4, 2, 1: two characters is the most that fits";
}

}  // namespace
}  // namespace tq::ranking
