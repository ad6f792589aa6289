// The GBNF grammars of every reasoning model call (start rule `root`): the
// step, final-answer and conflict grammars built per call from the ids the
// model may cite, with the string rules of the benchmark arm, and the fixed
// grammars of widening, agreement and groundedness. Pure, except that the
// arm is read from TAVELQUORN_BENCH_GRAMMAR_ARM at each build.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tq::reasoning {

// 0 "control", 1 "floor_only", 2 "c1200", 3 default, 4 "plus_summary_floor",
// 5 "plus_value_floor".
enum class GrammarArm : uint8_t { Control = 0, FloorOnly, C1200, Default, PlusSummaryFloor, PlusValueFloor };

// The arm of an exact setting value; anything else, or none, is Default.
GrammarArm grammar_arm_of(const std::optional<std::string>& value);
GrammarArm bench_grammar_arm();

// `ids` are the citable ids, already sorted by the caller.
std::string step_grammar(const std::vector<std::string>& ids, bool expand_allowed, GrammarArm arm);
std::string final_answer_grammar(const std::vector<std::string>& ids, GrammarArm arm);
std::string conflict_grammar(const std::vector<std::string>& ids, GrammarArm arm);
// The same, for the arm the setting names now.
std::string step_grammar(const std::vector<std::string>& ids, bool expand_allowed);
std::string final_answer_grammar(const std::vector<std::string>& ids);
std::string conflict_grammar(const std::vector<std::string>& ids);

// "cited-id ::= " with one alternative per id (the id as a JSON string),
// joined by " | ", and an empty line; none for no ids.
std::optional<std::string> cited_id_rule(const std::vector<std::string>& ids);
// Appends the arm's string rules, the last part of the three grammars above.
void reasoning_string_rule(GrammarArm arm, std::string& grammar);

extern const std::string_view kWideningGrammar;
extern const std::string_view kAgreementGrammar;
extern const std::string_view kGroundednessGrammar;

}  // namespace tq::reasoning
