/*
 * Assembles the grammar texts that confine the model's output to small JSON objects. The step,
 * final-answer and conflict builders each write a root line, the step rules it names and the
 * alternatives for citable ids, then finish with the string and white-space rules. The number of
 * ids decides the outcomes: none leaves only abstain, one adds answer, two or more add conflict.
 * The arm must be the same for step rules and string rules, because Control steps refer to
 * `string` while the others refer to reasoning-string, value-string and summary-string. The
 * widening, agreement and groundedness grammars are fixed texts that stand alone.
 */
#include "reasoning/grammars.h"

#include "base/settings.h"

namespace tq::reasoning {

namespace {

// The plain and tiered sets define the same rule names, so a grammar may hold only one of them. In
// each step rule "reasoning" precedes "action", so the model writes its reasoning before it
// commits to an action.
constexpr std::string_view kPlainExpand =
    R"g(expand-step ::= "{" ws "\"reasoning\"" ws ":" ws string ws "," ws "\"action\"" ws ":" ws "\"expand\"" ws "," ws "\"id\"" ws ":" ws string ws "}" ws)g";
constexpr std::string_view kPlainAnswer =
    R"g(answer-step ::= "{" ws "\"reasoning\"" ws ":" ws string ws "," ws "\"action\"" ws ":" ws "\"answer\"" ws "," ws "\"answer\"" ws ":" ws string ws "," ws "\"cited\"" ws ":" ws cited-array-min1 ws "}" ws)g";
constexpr std::string_view kPlainAbstain =
    R"g(abstain-step ::= "{" ws "\"reasoning\"" ws ":" ws string ws "," ws "\"action\"" ws ":" ws "\"abstain\"" ws "}" ws)g";
constexpr std::string_view kPlainConflict =
    R"g(conflict-step ::= "{" ws "\"reasoning\"" ws ":" ws string ws "," ws "\"action\"" ws ":" ws "\"conflict\"" ws "," ws "\"cited\"" ws ":" ws cited-array-min2 ws "," ws "\"summary\"" ws ":" ws string ws "}" ws)g";
// The tiered steps give reasoning, values and summaries a string rule each, which lets an arm
// change the length limits of one without touching the others.
constexpr std::string_view kTieredExpand =
    R"g(expand-step ::= "{" ws "\"reasoning\"" ws ":" ws reasoning-string ws "," ws "\"action\"" ws ":" ws "\"expand\"" ws "," ws "\"id\"" ws ":" ws value-string ws "}" ws)g";
constexpr std::string_view kTieredAnswer =
    R"g(answer-step ::= "{" ws "\"reasoning\"" ws ":" ws reasoning-string ws "," ws "\"action\"" ws ":" ws "\"answer\"" ws "," ws "\"answer\"" ws ":" ws value-string ws "," ws "\"cited\"" ws ":" ws cited-array-min1 ws "}" ws)g";
constexpr std::string_view kTieredAbstain =
    R"g(abstain-step ::= "{" ws "\"reasoning\"" ws ":" ws reasoning-string ws "," ws "\"action\"" ws ":" ws "\"abstain\"" ws "}" ws)g";
constexpr std::string_view kTieredConflict =
    R"g(conflict-step ::= "{" ws "\"reasoning\"" ws ":" ws reasoning-string ws "," ws "\"action\"" ws ":" ws "\"conflict\"" ws "," ws "\"cited\"" ws ":" ws cited-array-min2 ws "," ws "\"summary\"" ws ":" ws summary-string ws "}" ws)g";
constexpr std::string_view kCitedMin1 = R"g(cited-array-min1 ::= "[" ws cited-id ("," ws cited-id)* ws "]" ws)g";
// Demands two entries, not two different ones: the same id twice still matches. Distinctness
// therefore has to be checked after parsing.
constexpr std::string_view kCitedMin2 =
    R"g(cited-array-min2 ::= "[" ws cited-id "," ws cited-id ("," ws cited-id)* ws "]" ws)g";

// The plain string rule and the whitespace rule written with escapes.
constexpr std::string_view kPlainStringTail =
    "string ::=\n"
    R"g(  "\"" ()g" "\n"
    R"g(    [^"\\] |)g" "\n"
    R"g(    "\\" (["\\/bfnrt] | "u" [0-9a-fA-F] [0-9a-fA-F] [0-9a-fA-F] [0-9a-fA-F]))g" "\n"
    R"g(  ){0,500} "\"" ws)g" "\n"
    "\n"
    R"g(ws ::= [ \t\n]{0,20})g" "\n";

constexpr std::string_view kValueRule = R"g(value-strchar ::= [^"\\] | "\\" escape)g" "\n";
constexpr std::string_view kSummaryCharRule = R"g(summary-strchar ::= [^"\\] | "\\" escape)g" "\n";
constexpr std::string_view kEscapeRules = R"g(escape ::= ["\\/bfnrt] | "u" hex hex hex hex)g" "\n\nhex ::= [0-9a-fA-F]\n";
// A raw tab and line feed inside the class.
constexpr std::string_view kRawWhitespaceRule = "ws ::= [ \t\n]{0,20}\n";

// Views of the constants above, which live as long as the program, so copies own nothing.
struct StepRules {
  std::string_view expand, answer, abstain, conflict;
};

StepRules step_rules(GrammarArm arm) {
  if (arm == GrammarArm::Control) return {kPlainExpand, kPlainAnswer, kPlainAbstain, kPlainConflict};
  return {kTieredExpand, kTieredAnswer, kTieredAbstain, kTieredConflict};
}

// The step and array constants carry no line end, so the blank line after each comes from here.
// The text from cited_id_rule brings its own and is appended directly.
void add_rule(std::string& grammar, std::string_view rule) {
  grammar.append(rule);
  grammar.append("\n\n");
}

// The rules an answer-or-abstain choice needs for this many ids.
void add_outcome_rules(std::string& grammar, const std::vector<std::string>& ids, const StepRules& rules) {
  // Without ids, cited-id would have no alternatives, so the answer rule and the array rules that
  // lead to it are left out together.
  if (ids.empty()) {
    add_rule(grammar, rules.abstain);
    return;
  }
  add_rule(grammar, rules.answer);
  add_rule(grammar, rules.abstain);
  // The conflict rule and the two-entry array below it share one condition, since conflict-step is
  // the only rule that uses that array.
  if (ids.size() >= 2) add_rule(grammar, rules.conflict);
  add_rule(grammar, kCitedMin1);
  if (ids.size() >= 2) add_rule(grammar, kCitedMin2);
  // Dereferencing is valid because the empty list returned above.
  grammar.append(*cited_id_rule(ids));
}

// Has to name exactly the steps that add_outcome_rules defines for the same ids; a name without a
// rule would leave the grammar incomplete.
std::string outcome_root(const std::vector<std::string>& ids) {
  if (ids.empty()) return "abstain-step";
  if (ids.size() == 1) return "answer-step | abstain-step";
  return "answer-step | abstain-step | conflict-step";
}

}  // namespace

// Matches the exact spelling, so "Control" with a capital gives Default, just as an unset or
// unknown value does.
GrammarArm grammar_arm_of(const std::optional<std::string>& value) {
  if (!value) return GrammarArm::Default;
  if (*value == "control") return GrammarArm::Control;
  if (*value == "floor_only") return GrammarArm::FloorOnly;
  if (*value == "c1200") return GrammarArm::C1200;
  if (*value == "plus_summary_floor") return GrammarArm::PlusSummaryFloor;
  if (*value == "plus_value_floor") return GrammarArm::PlusValueFloor;
  return GrammarArm::Default;
}

// Asked anew on each call; no result is kept here.
GrammarArm bench_grammar_arm() { return grammar_arm_of(base::env_bytes_now("TAVELQUORN_BENCH_GRAMMAR_ARM")); }

// Each alternative is a quoted literal that includes the JSON quotes: ids a1 and b2 give cited-id
// ::= "\"a1\"" | "\"b2\"". Ids go in unescaped, so they must contain no quote, backslash or line
// break.
std::optional<std::string> cited_id_rule(const std::vector<std::string>& ids) {
  if (ids.empty()) return std::nullopt;
  std::string rule = "cited-id ::= ";
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) rule += " | ";
    rule += "\"\\\"" + ids[i] + "\\\"\"";
  }
  rule += "\n\n";
  return rule;
}

// Adds more than the reasoning string: every string, character, escape and white-space rule the
// step rules rely on. The Control arm needs just `string` and `ws`. Each builder calls this once,
// at the end.
void reasoning_string_rule(GrammarArm arm, std::string& grammar) {
  if (arm == GrammarArm::Control) {
    grammar.append(kPlainStringTail);
    return;
  }
  // The counts come after one mandatory letter, so the totals are one higher: {39,799} means 40 to
  // 800 characters. FloorOnly allows 40 to 500, and the arms other than these two 40 to 1200.
  const char* repeat = arm == GrammarArm::FloorOnly ? "{39,499}" : arm == GrammarArm::Default ? "{39,799}" : "{39,1199}";
  grammar += std::string(R"g(reasoning-string ::= "\"" reasoning-letterchar reasoning-strchar)g") + repeat +
             R"g( "\"" ws)g" "\n\n";
  // The opening must be an ASCII letter, so reasoning made up only of spaces or punctuation cannot
  // match.
  grammar += "reasoning-letterchar ::= [A-Za-z]\n\n";
  grammar += R"g(reasoning-strchar ::= [^"\\] | "\\" escape)g" "\n";
  // With PlusValueFloor the answer text and the id to expand need at least one character; the
  // other tiered arms accept an empty string.
  grammar += arm == GrammarArm::PlusValueFloor ? R"g(value-string ::= "\"" value-strchar{1,500} "\"" ws)g" "\n\n"
                                               : R"g(value-string ::= "\"" value-strchar{0,500} "\"" ws)g" "\n\n";
  grammar.append(kValueRule);
  // One letter plus 19 to 499 characters makes a summary of 20 to 500; the other tiered arms
  // accept an empty one.
  if (arm == GrammarArm::PlusSummaryFloor) {
    grammar += R"g(summary-string ::= "\"" summary-letterchar summary-strchar{19,499} "\"" ws)g" "\n\n";
    grammar += "summary-letterchar ::= [A-Za-z]\n\n";
  } else {
    grammar += R"g(summary-string ::= "\"" summary-strchar{0,500} "\"" ws)g" "\n\n";
  }
  grammar.append(kSummaryCharRule);
  grammar.append(kEscapeRules);
  grammar.append(kRawWhitespaceRule);
}

// The expand rule is added only when the root names it. With no ids and expansion allowed the root
// is "expand-step | abstain-step". The id to expand is a free string, not limited to `ids`, so the
// caller has to check it.
std::string step_grammar(const std::vector<std::string>& ids, bool expand_allowed, GrammarArm arm) {
  const StepRules rules = step_rules(arm);
  std::string grammar = "root ::= ";
  if (expand_allowed) grammar += "expand-step | ";
  grammar += outcome_root(ids) + "\n\n";
  if (expand_allowed) add_rule(grammar, rules.expand);
  add_outcome_rules(grammar, ids, rules);
  reasoning_string_rule(arm, grammar);
  return grammar;
}

std::string final_answer_grammar(const std::vector<std::string>& ids, GrammarArm arm) {
  std::string grammar = "root ::= " + outcome_root(ids) + "\n\n";
  add_outcome_rules(grammar, ids, step_rules(arm));
  reasoning_string_rule(arm, grammar);
  return grammar;
}

// Builds its rules directly, because add_outcome_rules would bring in the answer step. With fewer
// than two ids no conflict is possible and abstain alone remains.
std::string conflict_grammar(const std::vector<std::string>& ids, GrammarArm arm) {
  const StepRules rules = step_rules(arm);
  std::string grammar;
  if (ids.size() < 2) {
    grammar = "root ::= abstain-step\n\n";
    add_rule(grammar, rules.abstain);
  } else {
    grammar = "root ::= abstain-step | conflict-step\n\n";
    add_rule(grammar, rules.abstain);
    add_rule(grammar, rules.conflict);
    // The one-entry array is left out, since only the answer step refers to it.
    add_rule(grammar, kCitedMin2);
    grammar.append(*cited_id_rule(ids));
  }
  reasoning_string_rule(arm, grammar);
  return grammar;
}

std::string step_grammar(const std::vector<std::string>& ids, bool expand_allowed) {
  return step_grammar(ids, expand_allowed, bench_grammar_arm());
}
std::string final_answer_grammar(const std::vector<std::string>& ids) {
  return final_answer_grammar(ids, bench_grammar_arm());
}
std::string conflict_grammar(const std::vector<std::string>& ids) { return conflict_grammar(ids, bench_grammar_arm()); }

// Allows zero to three variants: the whole group is optional, and one string may be followed by up
// to two more. An empty array is therefore a valid reply.
const std::string_view kWideningGrammar =
    R"g(root ::= "{" ws "\"variants\"" ws ":" ws variants-array ws "}" ws)g" "\n\n"
    R"g(variants-array ::= "[" ws ()g" "\n"
    R"g(    string ("," ws string){0,2})g" "\n"
    R"g(  )? ws "]" ws)g" "\n\n"
    "string ::=\n"
    R"g(  "\"" ()g" "\n"
    R"g(    [^"\\] |)g" "\n"
    R"g(    "\\" (["\\/bfnrt] | "u" [0-9a-fA-F] [0-9a-fA-F] [0-9a-fA-F] [0-9a-fA-F]))g" "\n"
    R"g(  ){0,500} "\"" ws)g" "\n"
    "\n"
    R"g(ws ::= [ \t\n]{0,20})g" "\n";

// `agree` is a bare true or false, and the reasoning before it may be empty or run to 500
// characters.
const std::string_view kAgreementGrammar =
    R"g(root ::= "{" ws "\"reasoning\"" ws ":" ws string ws "," ws "\"agree\"" ws ":" ws boolean ws "}" ws)g" "\n\n"
    R"g(boolean ::= "true" | "false")g" "\n\n"
    "string ::=\n"
    R"g(  "\"" ()g" "\n"
    R"g(    [^"\\] |)g" "\n"
    R"g(    "\\" (["\\/bfnrt] | "u" [0-9a-fA-F] [0-9a-fA-F] [0-9a-fA-F] [0-9a-fA-F]))g" "\n"
    R"g(  ){0,500} "\"" ws)g" "\n"
    "\n"
    R"g(ws ::= [ \t\n]{0,20})g" "\n";

// Stricter than the agreement grammar: the reasoning must start with a letter and run to 40 to
// 1200 characters before the verdict. These limits do not vary with the arm.
const std::string_view kGroundednessGrammar =
    R"g(root ::= "{" ws "\"reasoning\"" ws ":" ws string ws "," ws "\"grounded\"" ws ":" ws boolean ws "}" ws)g" "\n\n"
    R"g(boolean ::= "true" | "false")g" "\n\n"
    R"g(string ::= "\"" letterchar strchar{39,1199} "\"" ws)g" "\n\n"
    "letterchar ::= [A-Za-z]\n\n"
    R"g(strchar ::= [^"\\] | "\\" escape)g" "\n\n"
    R"g(escape ::= ["\\/bfnrt] | "u" hex hex hex hex)g" "\n\n"
    "hex ::= [0-9a-fA-F]\n\n"
    R"g(ws ::= [ \t\n]{0,20})g" "\n";

}  // namespace tq::reasoning
