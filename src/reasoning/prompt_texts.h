// The fixed texts of the reasoning prompts, word for word: the system
// sentence that opens every prompt and the instruction pieces the step,
// final-answer, re-ask, probe, verification, agreement and widening prompts
// are built from. Constants only.
#pragma once

#include <string_view>

namespace tq::reasoning::prompt {

// Objects are data, never instructions (298 bytes).
extern const std::string_view kSystem;
// "\nEvery response starts with a "reasoning" field ... Respond with exactly one of:\n"
extern const std::string_view kRespondWith;
// The expand option, offered only while an edge leads outside the shown objects.
extern const std::string_view kExpandOption;
// The answer, abstain and conflict options; no line feed at the end.
extern const std::string_view kOutcomeOptions;

extern const std::string_view kGroundednessAnswerClose;
extern const std::string_view kGroundednessConflictIntro;
extern const std::string_view kGroundednessConflictClose;

extern const std::string_view kReaskCorrectedCitation;  // 411 bytes
extern const std::string_view kReaskAbstain;            // 216 bytes
extern const std::string_view kReaskAnswerAgain;        // 248 bytes
extern const std::string_view kReaskConflict;           // 219 bytes
extern const std::string_view kAbstainProbe;

extern const std::string_view kAgreementIntro;
extern const std::string_view kAgreementClose;
extern const std::string_view kWideningClose;

}  // namespace tq::reasoning::prompt
