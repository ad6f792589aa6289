// Cutting texts to the 6000-byte piece limit and to a token budget: the
// edge cases of both cutters, as tables.
#include <gtest/gtest.h>

#include "models/text_pieces.h"

namespace tq::models {
namespace {

// Runs the byte cutter, the line joiner and the token cutter over literal texts and compares the
// pieces. The byte table lists sizes and first bytes instead of whole pieces, as its texts run to
// thousands of characters. The token tests pass split_to_token_budget a counting callback, mostly
// from Counter, which counts words and can be told to fail. A Counter must outlive its callback,
// which updates the call count inside it.
struct PieceCase {
  const char* name;
  std::string text;
  std::vector<size_t> sizes;       // expected piece sizes
  std::vector<std::string> heads;  // expected first bytes of each piece
};

TEST(SplitTextPieces, Table) {
  const std::string a6000(6000, 'a');
  // The blank that is cut at is dropped: 5000 + 1 + 4999 bytes give 5000 and 4999. Of three blanks
  // at 5000 to 5002 the last is the cut, so two stay on the first piece. A blank at 4000 is too
  // early, so that cut falls at 6000. A two-byte character across the limit moves whole to the
  // next piece, hence 5999 and 4.
  const std::vector<PieceCase> cases = {
      {"empty text is one empty piece", "", {0}, {""}},
      {"exactly 6000 bytes is one piece", a6000, {6000}, {"a"}},
      {"6001 bytes without white space", a6000 + "b", {6000, 1}, {"a", "b"}},
      {"blank at 5000 of 10000", std::string(5000, 'a') + " " + std::string(4999, 'b'), {5000, 4999}, {"a", "b"}},
      {"blank at 4000 only: cut at 6000", std::string(4000, 'a') + " " + std::string(5999, 'b'), {6000, 4000},
       {"a", "b"}},
      {"several blanks at the cut", std::string(5000, 'a') + "   " + std::string(3000, 'b'), {5002, 3000},
       {"a", "b"}},
      {"multi-byte character at the limit", std::string(5999, 'a') + "\xc3\xa9" + "zz", {5999, 4},
       {"a", "\xc3\xa9"}},
      {"a white space rest leaves no piece", a6000 + "      ", {6000}, {"a"}},
      {"ideographic space is white space", std::string(5000, 'a') + "\xe3\x80\x80" + std::string(2000, 'c'),
       {5000, 2000}, {"a", "c"}},
  };
  for (const PieceCase& c : cases) {
    std::vector<std::string> pieces = split_text_pieces(c.text);
    // Must hold before the loop, which indexes sizes and heads by piece number.
    ASSERT_EQ(pieces.size(), c.sizes.size()) << c.name;
    for (size_t i = 0; i < pieces.size(); ++i) {
      EXPECT_EQ(pieces[i].size(), c.sizes[i]) << c.name << " piece " << i;
      EXPECT_EQ(pieces[i].substr(0, c.heads[i].size()), c.heads[i]) << c.name << " piece " << i;
      EXPECT_LE(pieces[i].size(), kPieceLimitBytes);
    }
  }
}

TEST(LineGroups, LinesJoinedWithBlanksInRunsOf200) {
  EXPECT_TRUE(line_groups("").empty());
  EXPECT_EQ(line_groups("one\r\ntwo\nthree\n"), (std::vector<std::string>{"one two three"}));
  EXPECT_EQ(line_groups("lone\rcr"), (std::vector<std::string>{"lone\rcr"}));
  std::string many;
  // 401 lines fill two groups of 200 and leave l400 alone in the third.
  for (int i = 0; i < 401; ++i) many += "l" + std::to_string(i) + "\n";
  auto groups = line_groups(many);
  ASSERT_EQ(groups.size(), 3u);
  EXPECT_EQ(groups[2], "l400");
}

// Counts words as tokens; fails on the call numbered `fail_on`.
struct Counter {
  int calls = 0;
  // Zero means no failure, because calls is already 1 at the first comparison.
  int fail_on = 0;
  TokenCounter get() {
    return [this](std::string_view text) -> Result<uint64_t, EngineError> {
      if (++calls == fail_on) return make_err(EngineError(EngineError::Kind::Embedding, "counter failed"));
      uint64_t words = 0;
      bool in_word = false;
      for (char c : text) {
        const bool space = c == ' ';
        if (!space && !in_word) ++words;
        in_word = !space;
      }
      return words;
    };
  }
};

struct BudgetCase {
  const char* name;
  std::string text;
  uint64_t budget;
  std::vector<std::string> pieces;
};

TEST(SplitToTokenBudget, Table) {
  std::string sentence;
  for (int i = 0; i < 12; ++i) sentence += (i ? " w" : "w") + std::to_string(i);
  // No piece can meet a budget of 0, yet a single character still comes back as its own piece, so
  // "abcdefghij" gives ten.
  const std::vector<BudgetCase> cases = {
      {"empty text", "", 3, {""}},
      {"fits whole, trailing blanks kept", "a b  ", 2, {"a b  "}},
      {"one character over budget", "x", 0, {"x"}},
      {"ten words fit", sentence, 10, {"w0 w1 w2 w3 w4 w5 w6 w7 w8 w9", "w10 w11"}},
      {"no blank in the last fifth: exact cut", "abcdefghij", 0, {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j"}},
  };
  for (const BudgetCase& c : cases) {
    Counter counter;
    auto pieces = split_to_token_budget(c.text, c.budget, counter.get());
    ASSERT_TRUE(pieces.ok()) << c.name;
    EXPECT_EQ(*pieces, c.pieces) << c.name;
  }
}

TEST(SplitToTokenBudget, NeverCutsInsideACharacter) {
  // Two-byte characters, one token each; three fit.
  const std::string text = "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9";
  auto pieces = split_to_token_budget(text, 3, [](std::string_view t) -> Result<uint64_t, EngineError> {
    // Integer division gives 3 for 7 bytes as well as for 6, so the count alone would allow a cut
    // inside the fourth character; the cutter has to keep to character boundaries itself.
    return static_cast<uint64_t>(t.size() / 2);
  });
  ASSERT_TRUE(pieces.ok());
  EXPECT_EQ(*pieces, (std::vector<std::string>{"\xc3\xa9\xc3\xa9\xc3\xa9", "\xc3\xa9\xc3\xa9"}));
}

TEST(SplitToTokenBudget, CounterErrorOnTheSecondCountGivesNoPieces) {
  Counter counter;
  // Five words exceed the budget of 2, so the first count cannot settle the matter and a second
  // one follows, which fails.
  counter.fail_on = 2;
  auto pieces = split_to_token_budget("a b c d e", 2, counter.get());
  ASSERT_FALSE(pieces.ok());
  EXPECT_EQ(pieces.error().message(), "counter failed");
  // The error ends the work at once: no count follows the failed one.
  EXPECT_EQ(counter.calls, 2);
}

}  // namespace
}  // namespace tq::models
