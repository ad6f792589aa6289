// The final answer, the re-ask after a rejection, the abstain probe, widening
// variants and the agreement check: their prompts, grammars and readings.
#include <gtest/gtest.h>

#include "reasoning/final_answer.h"
#include "reasoning/grammars.h"
#include "reasoning/prompt_texts.h"
#include "reasoning/widening.h"
#include "ranking_support.h"

namespace tq::reasoning {
namespace {

using test::key_n;

// Each number gives both the key and the text, so a test can name an object by its number alone:
// key_n(1) belongs to the object whose text is "text 1".
std::vector<ReasoningObject> objects_of(std::initializer_list<uint32_t> ns) {
  std::vector<ReasoningObject> out;
  for (uint32_t n : ns) {
    ReasoningObject o;
    o.key = key_n(n);
    o.text = "text " + std::to_string(n);
    out.push_back(o);
  }
  return out;
}

// The second value, Lyon, is the answer that the re-ask prompts quote; no check here looks at the
// first.
TerminalStep answer_step(std::vector<std::string> cited) {
  return TerminalStep{TerminalStep::Answer{"because", "Lyon", std::move(cited)}};
}

TEST(FinalAnswer, ForcedAfterTheStepsNeverOffersExpand) {
  test::ScriptedBackend backend;
  // The scripted backend hands the reply given to then() to the next call and keeps each call's
  // prompt and grammar, so index 0 is the first call.
  backend.then(test::answer_json("Lyon", {key_n(1)}));
  const auto objects = objects_of({1, 2});
  auto forced = ask_final_answer(backend, "where?", objects, std::nullopt);
  ASSERT_TRUE(forced.ok());
  EXPECT_FALSE(forced->answer_withheld);
  EXPECT_EQ(backend.grammars[0], final_answer_grammar(citable_ids(objects)));
  const std::string& prompt = backend.prompts[0];
  EXPECT_NE(prompt.find("\nNo more objects are available. Every response starts with"), std::string::npos);
  // Naming the action would invite a step that can't be taken any more.
  EXPECT_EQ(prompt.find("\"action\": \"expand\""), std::string::npos);
  // Valid JSON that lacks the answer's other members, so the failure comes from reading the step.
  backend.then("{\"action\": \"answer\"}");
  auto bad = ask_final_answer(backend, "where?", objects, std::nullopt);
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().detail.starts_with("final-answer output did not parse: "));
}

TEST(FinalAnswer, ReaskByRejection) {
  const auto objects = objects_of({1, 2});
  const std::string id = key_n(1).to_string();
  struct Case {
    TerminalStep step;
    RejectionReason reason;
    // True where answering again is off the table, so the re-ask uses the conflict grammar in
    // place of the final-answer one.
    bool withheld;
    std::string sentence;
    // The instruction blocks that close the prompt, in this order, right after the sentence.
    std::vector<std::string_view> instructions;
  };
  // The reason decides what the model is offered. A hedged answer may come back as abstain or
  // conflict. A dangling citation asks for corrected ids and has no abstain block. The two
  // grounding reasons offer abstain, another answer or conflict, and name what was cited, with
  // "nothing" written for an empty list.
  const std::vector<Case> cases = {
      {answer_step({id}), RejectionReason::HedgedNonAnswer, true,
       "Your previous response, \"Lyon\", already said the information isn't available — that means the correct "
       "response was \"abstain\", not \"answer\".",
       {prompt::kReaskAbstain, prompt::kReaskConflict}},
      {answer_step({id}), RejectionReason::DanglingCitation, false,
       "Your previous answer, \"Lyon\", was rejected because one or more of what it cited didn't resolve to a real, "
       "surfaced object. The answer itself may still be right — if it is, repeat it and cite the id(s) of the "
       "objects above that support it.",
       {prompt::kReaskCorrectedCitation, prompt::kReaskConflict}},
      {TerminalStep{TerminalStep::Conflict{"r", {id, key_n(2).to_string()}, "Lyon or Paris"}},
       RejectionReason::NoSharedContent, false,
       "Your previous response was rejected: \"Lyon or Paris\" is not stated in the objects it cited (nothing it "
       "cited shares any real content with what it said) — it cited: " +
           id + ", " + key_n(2).to_string() + ". If another object above is also needed to support this answer, cite "
           "that one too.",
       {prompt::kReaskAbstain, prompt::kReaskAnswerAgain, prompt::kReaskConflict}},
      {answer_step({}), RejectionReason::NotGrounded, false,
       "Your previous response was rejected: \"Lyon\" is not stated in the objects it cited (the cited objects don't "
       "actually state this) — it cited: nothing. If another object above is also needed to support this answer, "
       "cite that one too.",
       {prompt::kReaskAbstain, prompt::kReaskAnswerAgain, prompt::kReaskConflict}},
  };
  for (const Case& c : cases) {
    // A new backend for each case keeps index 0 on that case's own call.
    test::ScriptedBackend backend;
    // Abstaining is accepted for every reason in the table, including the one without an abstain
    // block.
    backend.then(test::abstain_json());
    auto reasked = ask_final_answer(backend, "where?", objects, Rejected{c.step, c.reason});
    ASSERT_TRUE(reasked.ok());
    EXPECT_EQ(reasked->answer_withheld, c.withheld) << c.sentence;
    EXPECT_EQ(backend.grammars[0],
              c.withheld ? conflict_grammar(citable_ids(objects)) : final_answer_grammar(citable_ids(objects)));
    std::string tail = "\n" + c.sentence + "\n\n";
    for (std::string_view part : c.instructions) tail.append(part);
    // ends_with pins the order of the blocks and also that nothing comes after them.
    EXPECT_TRUE(backend.prompts[0].ends_with(tail)) << backend.prompts[0];
  }
}

TEST(AbstainProbe, PromptGrammarAndReading) {
  test::ScriptedBackend backend;
  const auto objects = objects_of({1});
  // An answer is a valid reply to the probe too, which shares the final answer's grammar.
  backend.then(test::answer_json("Lyon", {key_n(1)}));
  ASSERT_TRUE(abstain_probe(backend, "where?", objects).ok());
  EXPECT_TRUE(backend.prompts[0].ends_with(std::string(prompt::kAbstainProbe)));
  EXPECT_EQ(backend.grammars[0], final_answer_grammar(citable_ids(objects)));
  EXPECT_EQ(backend.grammars[0].find("conflict-step ::="), std::string::npos) << "one object: no conflict";
  // An array is valid JSON but not a step.
  backend.then("[]");
  auto bad = abstain_probe(backend, "where?", objects);
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().detail.starts_with("abstain-probe output did not parse: "));
}

TEST(Agreement, AttemptsAndVerdict) {
  EXPECT_EQ(attempt_summary({"Lyon", {}}), "Answer: Lyon\nCited: (none)");
  EXPECT_EQ(attempt_summary({"Lyon", {key_n(1), key_n(2)}}),
            "Answer: Lyon\nCited: " + key_n(1).to_string() + ", " + key_n(2).to_string());
  test::ScriptedBackend backend;
  backend.then("{\"reasoning\": \"same city\", \"agree\": true}");
  auto agree = agreement_check(backend, "where?", {"Lyon", {key_n(1)}}, {"in Lyon", {key_n(1)}});
  ASSERT_TRUE(agree.ok());
  EXPECT_TRUE(*agree);
  EXPECT_EQ(backend.grammars[0], std::string(kAgreementGrammar));
  // The first attempt appears in the prompt in the form that attempt_summary gives.
  EXPECT_NE(backend.prompts[0].find("Attempt 1:\nAnswer: Lyon\nCited: "), std::string::npos);
  // A string in place of the boolean is an error; it must not pass for a disagreement.
  backend.then("{\"reasoning\": \"x\", \"agree\": \"no\"}");
  auto bad = agreement_check(backend, "where?", {"a", {}}, {"b", {}});
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().detail.starts_with("agreement-check output did not parse: "));
}

TEST(Widening, VariantsAndMerge) {
  test::ScriptedBackend backend;
  backend.then("{\"variants\": [\"a\", \"b\", \"c\"]}");
  auto variants = generate_widening_variants(backend, "where is the office?");
  ASSERT_TRUE(variants.ok());
  EXPECT_EQ(*variants, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(backend.grammars[0], std::string(kWideningGrammar));
  EXPECT_NE(backend.prompts[0].find("\n\nOriginal question: where is the office?\n\nGenerate up to 3 alternative"),
            std::string::npos);
  // An empty list is a valid reply: no variants, not a failure.
  backend.then("{\"variants\": []}");
  EXPECT_TRUE(generate_widening_variants(backend, "q")->empty());
  // Text after the closing brace and a repeated member are both refused, even though a usable list
  // could be read from each.
  for (const char* bad : {"{\"variants\": [\"a\"]} x", "{\"variants\": [], \"variants\": []}"}) {
    backend.then(bad);
    auto failed = generate_widening_variants(backend, "q");
    ASSERT_FALSE(failed.ok()) << bad;
    EXPECT_TRUE(failed.error().detail.starts_with("widening variant-generation output did not parse: "));
  }
  backend.then("{\"other\": 1, \"variants\": [\"a\"]}");
  EXPECT_EQ(generate_widening_variants(backend, "q")->size(), 1u) << "other members are skipped";

  WidenedObjectSet set;
  ReasoningObject first = objects_of({1})[0];
  // Same key, different text, so the kept copy can be told apart.
  ReasoningObject second = first;
  second.text = "another copy";
  // Merging a key again keeps the smaller distance: 0.4, then 0.2. The NaN comes last to show that
  // it does not displace the 0.2 already held.
  set.merge(key_n(1), first, 0.4f);
  set.merge(key_n(1), second, 0.2f);
  set.merge(key_n(1), second, std::nanf(""));
  ASSERT_EQ(set.size(), 1u);
  EXPECT_EQ(set.distance(0), 0.2f);
  EXPECT_EQ(set.object(0).text, "text 1") << "the object as first merged";
}

}  // namespace
}  // namespace tq::reasoning
