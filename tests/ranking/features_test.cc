// The text side of ranking: transcript lines and condensed excerpts, text
// blocks, BM25 of small collections worked by hand, rank positions, and the
// twenty features of a small page.
#include <gtest/gtest.h>

#include <cmath>

#include "ranking/bm25.h"
#include "ranking/condense.h"
#include "ranking/ranker_features.h"
#include "ranking/text_units.h"
#include "ranking_support.h"

namespace tq::ranking {
namespace {

// text_lines drops blank lines and trims the rest. A first line becomes the header when more lines
// follow it and it is short: 17 characters pass, 81 do not.
TEST(TextLines, ShortFirstLineIsAHeader) {
  TextLines with = text_lines("Chat about trains\n\n  user: hi  \nassistant: hello\n");
  ASSERT_TRUE(with.header.has_value());
  EXPECT_EQ(*with.header, "Chat about trains");
  EXPECT_EQ(with.lines, (std::vector<std::string_view>{"user: hi", "assistant: hello"}));
  EXPECT_FALSE(text_lines("only one line").header.has_value());
  EXPECT_FALSE(text_lines(std::string(81, 'h') + "\nsecond").header.has_value());
  EXPECT_TRUE(is_user_line("USER: x"));
  EXPECT_FALSE(is_user_line("username: x"));
}

TEST(Condense, UserTurnsFirstThenBestMatchingLines) {
  const std::string text =
      "Trip planning\n"
      "user: which train goes to Porto\n"
      "assistant: the weather is fine\n"
      "assistant: the Porto train leaves at nine\n"
      "user: thanks\n";
  // Scores of the two assistant lines: the second matches better.
  const std::string excerpt = condense_long_group(text, {0.0f, 2.5f}, 1800);
  // The whole text would fit in 1800 characters, yet the line scored 0 is left out, so spare
  // budget is not filled with lines that do not match. The chosen lines come back in the order of
  // the text.
  EXPECT_EQ(excerpt,
            "Trip planning\nuser: which train goes to Porto\nassistant: the Porto train leaves at nine\nuser: thanks");
  // A budget that leaves less than 80 characters after the user turns takes no other line.
  const std::string tight = condense_long_group(text, {0.0f, 2.5f}, 70);
  // The header takes 14 with its line feed and the user turns 32 and 13, which makes 59 and leaves
  // 11 of the 70.
  EXPECT_EQ(tight, "Trip planning\nuser: which train goes to Porto\nuser: thanks");
  // The budget cuts a user turn: 14 used by the header, then 20 - 14 - 1 = 5 characters.
  EXPECT_EQ(condense_long_group(text, {}, 20), "Trip planning\nuser:");
}

TEST(Condense, OnlyLongTranscriptsWithUserTurnsAreCondensed) {
  std::string transcript = "Chat\n";
  for (int i = 0; i < 60; ++i) transcript += "assistant: filler line number " + std::to_string(i) + " about nothing\n";
  // The one user turn stands at the very end, past character 2800, so a plain cut at 1800 would
  // lose it.
  transcript += "User: where is the spare key\n";
  ASSERT_GE(char_count(transcript), 2000u);
  std::vector<RankGroup> groups(3);
  groups[0].text = transcript;
  groups[1].text = std::string(1999, 'a');
  groups[2].text = std::string(2500, 'b');  // long, but no user line
  const auto excerpts = condensed_excerpts("spare key", groups, 2000, 1800);
  ASSERT_TRUE(excerpts[0].has_value());
  EXPECT_LE(char_count(*excerpts[0]), 1800u);
  EXPECT_NE(excerpts[0]->find("User: where is the spare key"), std::string::npos);
  EXPECT_FALSE(excerpts[1].has_value());
  EXPECT_FALSE(excerpts[2].has_value());
  // A minimum length of 0 turns condensing off; it does not mean that every text qualifies.
  EXPECT_FALSE(condensed_excerpts("spare key", groups, 0, 1800)[0].has_value());
}

TEST(TextBlocks, SpeakerLabelsStartBlocks) {
  EXPECT_EQ(text_blocks("Title\nAlice: one sentence.\nBob: first. Second!"),
            (std::vector<std::string>{"Alice: one sentence.", "Bob: first. Second!"}));
  // Without the title the first speaker line is the header.
  EXPECT_EQ(text_blocks("Alice: one sentence.\nBob: first. Second!"),
            (std::vector<std::string>{"Bob: first. Second!"}));
  // With no sentence end to break at, 700 characters are cut at the limit: 300, 300 and 100.
  const auto cut = text_blocks("x\n" + std::string(700, 'w'));
  ASSERT_EQ(cut.size(), 3u);
  EXPECT_EQ(cut[0].size(), 300u);
  EXPECT_EQ(cut[1].size(), 300u);
  EXPECT_EQ(cut[2].size(), 100u);
  // Sentences pack up to 300 characters, then a new block starts.
  const std::string sentence = std::string(199, 's') + ".";
  const auto packed = text_blocks("h\n" + sentence + " " + sentence + " " + sentence);
  // Two sentences of 200 and the space between them make 401, over 300, so each stands alone.
  EXPECT_EQ(packed, (std::vector<std::string>{sentence, sentence, sentence}));
}

TEST(Bm25, ScoresWorkedByHand) {
  // Query terms {cat}; docs: "cat cat dog" (len 3), "dog" (len 1); N 2, avgdl 2, df 1.
  const std::vector<float> scores = bm25_scores("cat", {"cat cat dog", "dog"});
  // Here this is ln(1.5 / 1.5 + 1) = ln 2, about 0.693.
  const float idf = std::log((2.0f - 1.0f + 0.5f) / (1.0f + 0.5f) + 1.0f);
  // Two occurrences with k1 1.2 and b 0.75: the length part is 0.25 + 0.75 * 1.5 = 1.375, so the
  // fraction is 4.4 / 3.65 and the score about 0.836.
  const float expected = idf * 2.0f * 2.2f / (2.0f + 1.2f * (0.25f + 0.75f * 3.0f / 2.0f));
  ASSERT_EQ(scores.size(), 2u);
  EXPECT_FLOAT_EQ(scores[0], expected);
  EXPECT_EQ(scores[1], 0.0f);
  // A query without terms still gives one score per document.
  EXPECT_EQ(bm25_scores("!!", {"cat"}), (std::vector<float>{0.0f}));
  EXPECT_TRUE(bm25_scores("cat", {}).empty());
}

TEST(RankPositions, DescendingAndAscending) {
  // Element i of the result is the position of value i, counted from 0, and equal values keep
  // their input order: 0.9 is first, the two 0.5 follow as 1 and 2.
  EXPECT_EQ(rank_positions({0.5f, 0.9f, 0.5f}, false), (std::vector<float>{1, 0, 2}));
  EXPECT_EQ(rank_positions({0.5f, 0.9f, 0.5f}, true), (std::vector<float>{0, 2, 1}));
  EXPECT_EQ(rank_positions({NAN, INFINITY}, false), (std::vector<float>{0, 1})) << "NaN sorts above +inf";
}

TEST(UnmaskedPositions, ClearFlagsInRange) {
  // The range is half open: index 3 is flagged, and index 4 is clear but outside.
  EXPECT_EQ(unmasked_positions({true, false, false, true, false}, 1, 4), (std::vector<size_t>{1, 2}));
  EXPECT_TRUE(unmasked_positions({false}, 1, 1).empty());
}

TEST(RankerFeatures, OneRowPerGroupAsTheTableSays) {
  test::FixtureStore store;
  store.add(test::key_n(1), "alpha beta");
  store.add(test::key_n(2), "gamma delta epsilon");
  RankPage page;
  page.candidates = {store.candidate(test::key_n(1), 0.4f), store.candidate(test::key_n(2), 0.2f),
                     store.candidate(test::key_n(1), 0.3f)};
  // slots runs parallel to candidates and names each one's group. The third candidate has none, so
  // its nearer 0.3 must not replace the 0.4 of group 0.
  page.slots = {0, 1, std::nullopt};
  page.groups.resize(2);
  page.groups[0].text = "alpha beta";
  page.groups[0].hit_pieces = {3, 1};
  page.groups[0].piece_count = 4;
  page.groups[0].user = true;
  page.groups[1].text = "gamma delta epsilon";
  page.groups[1].hit_pieces = {0};
  page.groups[1].piece_count = 0;
  page.groups[1].direct = true;
  const auto rows = ranker_features("getUserName42", page, {1.5f, -INFINITY}, {0, 1});
  ASSERT_EQ(rows.size(), 2u);
  const auto& r0 = rows[0];
  const auto& r1 = rows[1];
  EXPECT_EQ(r0[0], 0.0f);
  EXPECT_EQ(r1[0], 1.0f);
  EXPECT_EQ(r0[1], 0.0f);
  EXPECT_EQ(r0[2], 1.5f);
  EXPECT_EQ(r0[3], 0.0f);
  EXPECT_EQ(r1[3], INFINITY) << "1.5 minus minus infinity";
  EXPECT_EQ(r0[4], 0.4f) << "only slotted candidates count";
  EXPECT_EQ(r1[4], 0.2f);
  EXPECT_FLOAT_EQ(r0[5], 0.2f);
  EXPECT_EQ(r1[5], 0.0f);
  EXPECT_EQ(r0[6], 1.0f);
  EXPECT_EQ(r1[6], 0.0f);
  EXPECT_EQ(r0[7], 1.0f);
  EXPECT_EQ(r0[8], std::log(11.0f));
  EXPECT_EQ(r0[9], 4.0f);
  EXPECT_EQ(r1[9], 1.0f) << "a piece count of 0 counts as 1";
  EXPECT_EQ(r0[10], 1.0f);
  // The hits are 3 and 1; the lower one, 1, over 4 pieces gives 0.25.
  EXPECT_EQ(r0[11], 0.25f);
  EXPECT_EQ(r0[12], 0.0f) << "no shared terms";
  EXPECT_EQ(r0[14], 0.0f);
  EXPECT_EQ(r0[15], 1.0f);
  EXPECT_EQ(r0[16], 0.0f);
  EXPECT_EQ(r1[16], 1.0f);
  // The unslotted candidate counts here: without it the lengths would be 10 and 19, and element 2
  // / 2 would be 19.
  EXPECT_EQ(r0[17], 10.0f) << "element 3 / 2 of 10, 10, 19";
  EXPECT_EQ(r0[18], 5.0f) << "getusername42, get, user, name, 42";
  EXPECT_EQ(r0[19], 2.0f);
}

}  // namespace
}  // namespace tq::ranking
