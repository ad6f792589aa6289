// The reasoning grammars: rule texts to the byte, their assembly for none,
// one and several citable ids under every arm, and llama.cpp accepting each
// of them (and generating only grammar-valid text) on the tiny chat model.
#include <cstdlib>

#include <gtest/gtest.h>

#include "common/text_patterns.h"
#include "models/completion_model.h"
#include "reasoning/grammars.h"
#include "ranking_support.h"

namespace tq::reasoning {
namespace {

// Pins the texts that hold a model's JSON replies to fixed shapes. The builders turn a list of
// citable ids and an arm into one text: a root rule naming the allowed steps, the rules for those
// steps, and a string tail chosen by the arm. The first tests compare sizes and texts without a
// model, and one test covers how the arm is read from a setting or the environment. The last test
// generates under a sample of the grammars and checks the shape of the replies.
const std::vector<std::string> kThreeIds = {"01HZZZZZZZZZZZZZZZZZZZZZZ1", "01HZZZZZZZZZZZZZZZZZZZZZZ2",
                                            "01HZZZZZZZZZZZZZZZZZZZZZZ3"};

// The text of one rule, from its name to the next empty line.
std::string rule_of(const std::string& grammar, const std::string& name) {
  // The " ::=" finds the definition and passes over places where other rules merely use the name.
  // Pass the full name, because the end of a longer rule name would match as well.
  const size_t start = grammar.find(name + " ::=");
  if (start == std::string::npos) return {};
  // The empty line is left out of the result, which is why the size checks add 2. The last rule of
  // a text has no empty line after it and runs to the end.
  const size_t end = grammar.find("\n\n", start);
  return grammar.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

TEST(Grammars, RuleTextsToTheByte) {
  // The flag is what lets expand-step in: the calls with true have it in the root rule, the calls
  // with false do not.
  const std::string plain = step_grammar(kThreeIds, true, GrammarArm::Control);
  const std::string tiered = step_grammar(kThreeIds, true, GrammarArm::Default);
  // Rule sizes with their empty line.
  EXPECT_EQ(rule_of(plain, "expand-step").size() + 2, 149u);
  EXPECT_EQ(rule_of(plain, "answer-step").size() + 2, 202u);
  EXPECT_EQ(rule_of(plain, "abstain-step").size() + 2, 115u);
  EXPECT_EQ(rule_of(plain, "conflict-step").size() + 2, 207u);
  // For the same four steps the default arm's rules are 16, 16, 10 and 18 bytes longer than the
  // control ones.
  EXPECT_EQ(rule_of(tiered, "expand-step").size() + 2, 165u);
  EXPECT_EQ(rule_of(tiered, "answer-step").size() + 2, 218u);
  EXPECT_EQ(rule_of(tiered, "abstain-step").size() + 2, 125u);
  EXPECT_EQ(rule_of(tiered, "conflict-step").size() + 2, 225u);
  EXPECT_EQ(rule_of(tiered, "cited-array-min1").size() + 2, 67u);
  EXPECT_EQ(rule_of(tiered, "cited-array-min2").size() + 2, 83u);
  // The string tails.
  std::string tail;
  // The string goes in empty, so its size afterwards is that of the tail alone.
  reasoning_string_rule(GrammarArm::Control, tail);
  EXPECT_EQ(tail.size(), 151u);
  // The tail has to come last in the assembled grammar, byte for byte as built alone.
  EXPECT_TRUE(plain.ends_with(tail));
  // The sizes stay written as sums so that a mismatch can be traced to one rule. FloorOnly and
  // Default come to 433, C1200 and PlusValueFloor to 434, and PlusSummaryFloor to 487, because its
  // summary rule takes 150 bytes where the others take 97.
  struct ArmTail {
    GrammarArm arm;
    size_t bytes;
  };
  // reasoning + value + summary + escape and hex + raw whitespace rule.
  for (const ArmTail& t : {ArmTail{GrammarArm::FloorOnly, 160 + 91 + 97 + 66 + 19},
                           ArmTail{GrammarArm::Default, 160 + 91 + 97 + 66 + 19},
                           ArmTail{GrammarArm::C1200, 161 + 91 + 97 + 66 + 19},
                           ArmTail{GrammarArm::PlusSummaryFloor, 161 + 91 + 150 + 66 + 19},
                           ArmTail{GrammarArm::PlusValueFloor, 161 + 91 + 97 + 66 + 19}}) {
    std::string text;
    reasoning_string_rule(t.arm, text);
    EXPECT_EQ(text.size(), t.bytes) << static_cast<int>(t.arm);
    // The tab and the line feed inside the brackets count as one byte each, which gives the 19 in
    // the sums above. Written as backslash escapes they would make it 21.
    EXPECT_TRUE(text.ends_with("ws ::= [ \t\n]{0,20}\n")) << "a raw tab and line feed";
  }
  EXPECT_EQ(kWideningGrammar.size(), 294u);
  EXPECT_EQ(kAgreementGrammar.size(), 281u);
  EXPECT_EQ(kGroundednessGrammar.size(), 333u);
}

TEST(Grammars, AssemblyByNumberOfIds) {
  const std::string three = step_grammar(kThreeIds, true, GrammarArm::Default);
  EXPECT_TRUE(three.starts_with("root ::= expand-step | answer-step | abstain-step | conflict-step\n\n"));
  EXPECT_NE(three.find("reasoning-strchar{39,799}"), std::string::npos);
  // Each id is a grammar literal that includes its JSON quotes, so the text reads "\"01HZ...1\""
  // with alternatives split by a bar. The model can therefore cite only ids from the list.
  EXPECT_EQ(rule_of(three, "cited-id"), "cited-id ::= \"\\\"" + kThreeIds[0] + "\\\"\" | \"\\\"" + kThreeIds[1] +
                                            "\\\"\" | \"\\\"" + kThreeIds[2] + "\\\"\"");

  std::string none_tail;
  reasoning_string_rule(GrammarArm::Default, none_tail);
  const std::string none = step_grammar({}, false, GrammarArm::Default);
  // Without ids there is nothing to cite, so abstaining is the one step left. Comparing the whole
  // text also proves that no unused citation rule stays behind.
  EXPECT_EQ(none, "root ::= abstain-step\n\n" + rule_of(three, "abstain-step") + "\n\n" + none_tail);

  const std::vector<std::string> one = {kThreeIds[0]};
  for (const std::string& g : {step_grammar(one, false, GrammarArm::Default), final_answer_grammar(one, GrammarArm::Default)}) {
    EXPECT_TRUE(g.starts_with("root ::= answer-step | abstain-step\n\n"));
    EXPECT_NE(g.find("cited-array-min1 ::="), std::string::npos);
    // A single id cannot fill an array of at least two, so that rule and conflict-step, which is
    // about several memories, are both absent.
    EXPECT_EQ(g.find("cited-array-min2 ::="), std::string::npos);
    EXPECT_EQ(g.find("conflict-step ::="), std::string::npos);
  }
  // With one id the conflict grammar still has a valid root, since abstain-step remains.
  EXPECT_TRUE(conflict_grammar(one, GrammarArm::Default).starts_with("root ::= abstain-step\n\n"));
  EXPECT_TRUE(conflict_grammar(kThreeIds, GrammarArm::Default).starts_with("root ::= abstain-step | conflict-step\n\n"));
  EXPECT_EQ(final_answer_grammar(kThreeIds, GrammarArm::Default).find("expand-step"), std::string::npos);

  const std::string control = step_grammar(kThreeIds, true, GrammarArm::Control);
  for (const char* tiered_rule : {"reasoning-string", "value-string", "summary-string"}) {
    EXPECT_EQ(control.find(tiered_rule), std::string::npos) << tiered_rule;
  }
}

TEST(Grammars, ArmSettingIsExact) {
  // An unset or unknown value gives the default arm and no error. The match is exact: a capital
  // letter or a leading space is already enough to miss "control".
  EXPECT_EQ(grammar_arm_of(std::nullopt), GrammarArm::Default);
  EXPECT_EQ(grammar_arm_of("control"), GrammarArm::Control);
  EXPECT_EQ(grammar_arm_of("Control"), GrammarArm::Default);
  EXPECT_EQ(grammar_arm_of(" control"), GrammarArm::Default);
  EXPECT_EQ(grammar_arm_of("floor_only"), GrammarArm::FloorOnly);
  EXPECT_EQ(grammar_arm_of("c1200"), GrammarArm::C1200);
  EXPECT_EQ(grammar_arm_of("plus_summary_floor"), GrammarArm::PlusSummaryFloor);
  EXPECT_EQ(grammar_arm_of("plus_value_floor"), GrammarArm::PlusValueFloor);
  ::setenv("TAVELQUORN_BENCH_GRAMMAR_ARM", "control", 1);
  EXPECT_EQ(bench_grammar_arm(), GrammarArm::Control);
  ::unsetenv("TAVELQUORN_BENCH_GRAMMAR_ARM");
  // The environment is read at each call, so removing the variable takes effect at once and later
  // tests run with the default arm.
  EXPECT_EQ(bench_grammar_arm(), GrammarArm::Default);
}

// The tiny chat model generates under every grammar: llama.cpp parses each
// one, and the greedy output from random weights still has the grammar's shape.
TEST(Grammars, LlamaCppAcceptsEveryGrammar) {
  // Random weights fill every string to its longest: allow for it.
  auto model = models::CompletionModel::load(test::tiny_model("tiny-chat.gguf"), 4096, 2600);
  ASSERT_TRUE(model.ok()) << model.error();
  // The reasoning part accepts escaped characters but no bare quote, then one of the four actions
  // must follow. What comes after the action is left open, as it differs by step.
  const std::string step_shape =
      R"re(\{\s*"reasoning"\s*:\s*"(?:[^"\\]|\\.)*"\s*,\s*"action"\s*:\s*"(expand|answer|abstain|conflict)"[\s\S]*\}\s*)re";
  std::vector<std::pair<std::string, std::string>> grammars = {
      {"step3/control", step_grammar(kThreeIds, true, GrammarArm::Control)},
      {"step0/control", step_grammar({}, false, GrammarArm::Control)},
      {"final1/control", final_answer_grammar({kThreeIds[0]}, GrammarArm::Control)},
      {"conflict3/control", conflict_grammar(kThreeIds, GrammarArm::Control)},
      {"step3/default", step_grammar(kThreeIds, true, GrammarArm::Default)},
      {"final1/floor_only", final_answer_grammar({kThreeIds[0]}, GrammarArm::FloorOnly)},
  };
  for (const auto& [name, grammar] : grammars) {
    auto out = (*model)->generate("Question: where is the key?\nAnswer in JSON:", grammar);
    ASSERT_TRUE(out.ok()) << name << ": " << models::completion_error_text(out.error());
    // A reply cut off at the token limit would lack its closing brace, so this is checked first to
    // tell a low limit from a wrong shape.
    EXPECT_FALSE((*model)->hit_max_tokens()) << name << " did not finish: " << *out;
    EXPECT_TRUE(tq::testing::pattern_matches(*out, step_shape)) << name << ": " << *out;
  }
  for (std::string_view fixed : {kWideningGrammar, kAgreementGrammar, kGroundednessGrammar}) {
    auto out = (*model)->generate("Reply:", std::string(fixed));
    ASSERT_TRUE(out.ok()) << models::completion_error_text(out.error());
    EXPECT_TRUE(out->starts_with("{")) << *out;
  }
}

}  // namespace
}  // namespace tq::reasoning
