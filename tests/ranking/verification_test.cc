// Verification of answers and conflicts: the referential, hedge and lexical
// checks in their order, the groundedness judgements, and the time budget
// the recent judgements set.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "reasoning/grammars.h"
#include "reasoning/verification.h"
#include "ranking_support.h"

namespace tq::reasoning {
namespace {

using test::key_n;

// Runs answers and conflict summaries through the verifier and checks which rejection reason wins
// when several checks could speak; no reason means accepted. The fixture offers two objects about
// a Lyon office, both marked as shown, and a scripted backend that supplies the fast groundedness
// result as well as the replies of the model acting as judge. The judge is asked only while an
// environment variable switches it on. That variable and the recorded judgement times belong to
// the whole process, so tests that change them also reset them.
class Verify : public ::testing::Test {
 protected:
  // The variable may be set in the shell that runs the tests, and the judge would then be asked
  // where no reply is queued.
  void SetUp() override {
    ::unsetenv("TAVELQUORN_GROUNDEDNESS_USE_QWEN");
    objects = {obj(1, "The Parisian office moved to Lyon in 2021."), obj(2, "Lyon office lease signed by Dana.")};
    shown = {key_n(1), key_n(2)};
  }
  static ReasoningObject obj(uint32_t n, std::string text) {
    ReasoningObject o;
    o.key = key_n(n);
    o.text = std::move(text);
    return o;
  }
  // The ids go in twice, parsed and raw. The parsed list alone could not tell an answer with no
  // citation from one whose citations are all unreadable.
  std::optional<RejectionReason> answer(const std::string& text, const std::vector<std::string>& ids) {
    return verify_answer(backend, "where is the office?", text, collect_cited_keys(ids), ids, shown, objects);
  }
  std::optional<RejectionReason> conflict(const std::string& text, const std::vector<std::string>& ids) {
    return verify_conflict(backend, "where is the office?", text, collect_cited_keys(ids), ids, shown, objects);
  }

  test::ScriptedBackend backend;
  std::vector<ReasoningObject> objects;
  std::set<ObjectKey> shown;
  const std::string k1 = key_n(1).to_string(), k2 = key_n(2).to_string();
};

TEST_F(Verify, AnswerChecksInOrder) {
  using R = RejectionReason;
  struct Case {
    std::string answer;
    std::vector<std::string> ids;
    std::optional<R> expected;
  };
  // Several rows come in pairs. "nope" alone is unparseable, but next to a good key it is
  // dangling. "The datasets do not agree" hedges about the sources, while "It does not rain there"
  // speaks of something else and falls through to the shared content check. The first hedge is
  // rejected although its second sentence names 2021, which the cited object contains. "is it
  // more?" has no content terms, so there is nothing to compare and it passes. "paris" is found
  // inside "Parisian".
  const std::vector<Case> cases = {
      {"Lyon", {}, R::NoCitation},
      {"Lyon", {"nope"}, R::UnparseableCitation},
      {"   ", {k1}, R::EmptyAnswer},
      {"?! 🙂 …", {k1}, R::NonTextualAnswer},
      {"The provided text does not mention it. But it was 2021.", {k1}, R::HedgedNonAnswer},
      {"The objects don't say, 42", {k1}, R::HedgedNonAnswer},
      {"The datasets do not agree on it.", {k1}, R::HedgedNonAnswer},
      {"It does not rain there.", {k1}, R::NoSharedContent},
      {"Lyon", {k1, "nope"}, R::DanglingCitation},
      {"Lyon", {key_n(7).to_string()}, R::DanglingCitation},
      {"Marseille", {k1}, R::NoSharedContent},
      {"is it more?", {k1}, std::nullopt},
      {"paris", {k1}, std::nullopt},
      {"Lyon", {k1}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(answer(c.answer, c.ids), c.expected) << c.answer;
  // The hedge test has limits: with a bracket holding a dotted number between subject and verb,
  // the sentence is not taken for a hedge.
  EXPECT_FALSE(is_hedged_non_answer("The provided text (release 3.5) does not say."));
}

TEST_F(Verify, NothingShownMeansDangling) {
  // Object 1 stays in the list of objects; only the set of shown keys is emptied. Having the text
  // is not enough, the key must have been shown.
  shown.clear();
  EXPECT_EQ(answer("Lyon", {k1}), RejectionReason::DanglingCitation);
}

TEST_F(Verify, ConflictChecksInOrder) {
  using R = RejectionReason;
  EXPECT_EQ(conflict("Lyon or Paris", {}), R::NoCitation);
  // A conflict needs two sides, so a single readable key counts as no citation, where an answer
  // with the same ids is dangling.
  EXPECT_EQ(conflict("Lyon or Paris", {k1, "nope"}), R::NoCitation) << "exactly one parses";
  EXPECT_EQ(conflict("Lyon or Paris", {"a", "b"}), R::UnparseableCitation);
  // Two keys parse, which is enough for a conflict, and only then does the leftover id count as
  // dangling.
  EXPECT_EQ(conflict("Lyon or Paris", {k1, k2, "nope"}), R::DanglingCitation);
  // Two ids, but only one object, which cannot disagree with itself.
  EXPECT_EQ(conflict("Lyon or Paris", {k1, k1}), R::DuplicateConflictCitation);
  EXPECT_EQ(conflict("Marseille", {k1, k2}), R::NoSharedContent);
  // An empty summary has no content terms either, so the shared content check lets it through.
  EXPECT_EQ(conflict("", {k1, k2}), std::nullopt) << "a summary gets no emptiness test";
  EXPECT_EQ(conflict("Lyon versus Paris", {k1, k2}), std::nullopt);
}

// The rejection's line shows the judge's reasoning as the daemon's log
// lines show any long text: blanks at the ends stay one blank, and the total
// counts what the cut left out as it was written.
TEST_F(Verify, RejectedJudgementPreviewsItsTexts) {
  ::setenv("TAVELQUORN_GROUNDEDNESS_USE_QWEN", "1", 1);
  // The fast test passes, so the rejection can come only from the judge.
  backend.grounded = true;
  const std::string reasoning = "  " + std::string(1000, 'x');
  backend.then("{\"reasoning\": \"" + reasoning + "\", \"grounded\": false}");
  EXPECT_EQ(answer("Lyon", {k1}), RejectionReason::NotGrounded);
  const std::string log = test::file_text(test::reasoning_log_path());
  // The first number counts the raw text: 2 blanks and 1000 letters make 1002. The preview folds
  // the blanks into one and shows 900 characters, that blank and 899 letters. With the 101 letters
  // cut off, this makes the 1001 at its end.
  EXPECT_NE(log.find("GROUNDEDNESS_REJECTED query=\"where is the office?\" answer=\"Lyon\" judge_reasoning_chars=1002"
                     "              judge_reasoning=\" " + std::string(899, 'x') + " ... [1001 chars]\""),
            std::string::npos)
      << log;
  ::unsetenv("TAVELQUORN_GROUNDEDNESS_USE_QWEN");
}

TEST_F(Verify, GroundednessVerdicts) {
  // With the judge off, the fast test decides alone.
  backend.grounded = false;
  EXPECT_EQ(answer("Lyon", {k1}), RejectionReason::NotGrounded);
  EXPECT_EQ(backend.prompts.size(), 0u) << "with the switch off the model is not asked";

  ::setenv("TAVELQUORN_GROUNDEDNESS_USE_QWEN", " TRUE ", 1);
  // From here the fast test passes and the switch, set with blanks and capitals, is on. The
  // rejection below is therefore the judge's.
  backend.grounded = true;
  backend.then("{\"reasoning\": \"The first object says Lyon plainly enough.\", \"grounded\": false}");
  EXPECT_EQ(answer("Lyon", {k1}), RejectionReason::NotGrounded);
  EXPECT_EQ(backend.grammars.back(), std::string(kGroundednessGrammar));
  EXPECT_NE(backend.prompts.back().find("\n\nA reasoning pass produced this answer to the question above:\nLyon"),
            std::string::npos);
  const std::string log = test::file_text(test::reasoning_log_path());
  // At 42 characters the reasoning is shown whole, with no cut mark or total.
  EXPECT_NE(log.find("GROUNDEDNESS_REJECTED query=\"where is the office?\" answer=\"Lyon\" judge_reasoning_chars=42"
                     "              judge_reasoning=\"The first object says Lyon plainly enough.\""),
            std::string::npos)
      << log;

  // Both must agree: a yes from the judge does not outweigh a no from the fast test.
  backend.then("{\"reasoning\": \"Yes, it is stated there directly.\", \"grounded\": true}");
  backend.grounded = false;
  EXPECT_EQ(answer("Lyon", {k1}), RejectionReason::NotGrounded) << "the fast test still decides";
  // The fast test would still say no here, yet the cancellation is what gets reported, so the
  // judge's failure comes before the fast result.
  backend.then_error(models::CompletionError::cancelled());
  EXPECT_EQ(answer("Lyon", {k1}), RejectionReason::VerificationCancelledDeadline);
  // An unreadable verdict rejects the answer under its own reason; it is not taken as a yes or a
  // no.
  backend.then("{\"grounded\": maybe}");
  EXPECT_EQ(answer("Lyon", {k1}), RejectionReason::GroundednessCheckErrored);
  backend.then("{\"reasoning\": \"They give Lyon and Paris, which differ.\", \"grounded\": true}");
  backend.grounded = true;
  EXPECT_EQ(conflict("Lyon versus Paris", {k1, k2}), std::nullopt);
  EXPECT_NE(backend.prompts.back().find("summarized the disagreement as:\nLyon versus Paris"), std::string::npos);
  ::unsetenv("TAVELQUORN_GROUNDEDNESS_USE_QWEN");
}

TEST(GroundednessSwitch, TheRuleOverAGivenValue) {
  struct Case {
    std::optional<std::string> value;
    bool on;
  };
  // White space at the ends is dropped and case ignored, then the whole value must be "1" or
  // "true". So "01", "1 1" and "truee" stay off.
  const Case cases[] = {
      {std::nullopt, false}, {"1", true},     {" 1", true},      {"\t1\n", true}, {"true", true},
      {" TRUE ", true},      {"tRuE", true},  {"01", false},     {"yes", false},  {"exclusive", false},
      {"", false},           {"1 1", false},  {"truee", false},
  };
  for (const auto& c : cases) EXPECT_EQ(groundedness_use_qwen_from(c.value), c.on) << c.value.value_or("<unset>");
}

// Reads the same rule through the real environment, including a variable that is not set at all.
TEST(GroundednessSwitch, Values) {
  for (const auto& [value, on] : std::vector<std::pair<const char*, bool>>{
           {"1", true}, {"true", true}, {" True\t", true}, {"yes", false}, {"0", false}, {"", false}}) {
    ::setenv("TAVELQUORN_GROUNDEDNESS_USE_QWEN", value, 1);
    EXPECT_EQ(groundedness_use_qwen(), on) << value;
  }
  ::unsetenv("TAVELQUORN_GROUNDEDNESS_USE_QWEN");
  EXPECT_FALSE(groundedness_use_qwen());
}

TEST(LexicalFloor, ContentTerms) {
  // Terms are lowercased. Short words go, and so do longer common ones such as "which", "there"
  // and "earlier".
  EXPECT_EQ(content_terms("Which THERE Paris earlier 2021 is on"), (std::vector<std::string>{"paris", "2021"}));
  // No terms means nothing to check, so this passes even without objects.
  EXPECT_TRUE(lexical_floor("is it more?", {}));
  EXPECT_TRUE(lexical_floor("Paris", {{test::key_n(1), "the Parisian office"}}));
  EXPECT_FALSE(lexical_floor("Paris", {{test::key_n(1), "the office in Lyon"}}));
}

TEST(LexicalFloor, ContentTermsOfUnicodeText) {
  // The hyphen splits the word in two, and letters outside ASCII are lowercased as well.
  EXPECT_EQ(content_terms("The quick \xc3\x84pfel-Kuchen cost MORE than 100g of gold"),
            (std::vector<std::string>{"quick", "\xc3\xa4pfel", "kuchen", "cost", "100g", "gold"}));
  // Three bytes before lowercasing, four after: dropped.
  EXPECT_TRUE(content_terms("\xc4\xb0s").empty());
  // Greek final sigma.
  EXPECT_EQ(content_terms("\xce\x9f\xce\x94\xce\x9f\xce\xa3"), std::vector<std::string>{"\xce\xbf\xce\xb4\xce\xbf\xcf\x82"});
  // Close relatives can differ: "differ" counts as content, "DIFFERENT" does not.
  EXPECT_EQ(content_terms("those which differ, DIFFERENT ones"), (std::vector<std::string>{"differ", "ones"}));
}

TEST(TimeBudget, FollowsTheSlowestRecentJudgement) {
  using namespace std::chrono;
  // The times are shared by the whole process, so judgements made by earlier tests would shift the
  // limits below.
  clear_groundedness_durations();
  EXPECT_TRUE(time_for_groundedness_check(std::nullopt));
  const auto now = steady_clock::now();
  EXPECT_TRUE(time_for_groundedness_check(now + seconds(16)));
  EXPECT_FALSE(time_for_groundedness_check(now + seconds(14))) << "15 s until five judgements are recorded";
  // The slowest is 9 s, but 13 s is refused and 14.5 s accepted, so the budget keeps a margin
  // above the slowest time.
  for (int s : {2, 3, 9, 4, 1}) record_groundedness_duration(seconds(s));
  EXPECT_TRUE(time_for_groundedness_check(steady_clock::now() + seconds(14) + milliseconds(500)));
  EXPECT_FALSE(time_for_groundedness_check(steady_clock::now() + seconds(13)));
  EXPECT_FALSE(time_for_groundedness_check(steady_clock::now() - seconds(1))) << "a passed deadline leaves nothing";
  // These push the 9 s out of the window. If it still counted, 7 s would be refused.
  for (int i = 0; i < 32; ++i) record_groundedness_duration(seconds(1));
  EXPECT_TRUE(time_for_groundedness_check(steady_clock::now() + seconds(7))) << "only the last 32 count";
  clear_groundedness_durations();
}

}  // namespace
}  // namespace tq::reasoning
