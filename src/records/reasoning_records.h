// The reasoning model's grammar-bound replies (query widening, agreement and
// groundedness checks, the answer loop's steps) and the user's reasoning
// settings file. Readers only; they keep no state.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"
#include "records/json/json_read.h"

namespace tq::records {

struct WideningVariants {
  std::vector<std::string> variants;  // empty: the question needs no widening
  bool operator==(const WideningVariants&) const = default;
};

struct AgreementCompletion {
  std::string reasoning;
  bool agree = false;
  bool operator==(const AgreementCompletion&) const = default;
};

struct GroundednessCompletion {
  std::string reasoning;
  bool grounded = false;
  bool operator==(const GroundednessCompletion&) const = default;
};

// One step of the answer loop, tagged by "action".
struct ReasoningStep {
  struct Expand {
    std::string reasoning;
    std::string id;
    bool operator==(const Expand&) const = default;
  };
  struct Answer {
    std::string reasoning;
    std::string answer;
    std::vector<std::string> cited;
    bool operator==(const Answer&) const = default;
  };
  struct Abstain {
    std::string reasoning;
    bool operator==(const Abstain&) const = default;
  };
  struct Conflict {
    std::string reasoning;
    std::vector<std::string> cited;
    std::string summary;
    bool operator==(const Conflict&) const = default;
  };

  std::variant<Expand, Answer, Abstain, Conflict> value;
  bool operator==(const ReasoningStep&) const = default;
};

json::JsonResult<WideningVariants> read_widening_variants(std::string_view text);
json::JsonResult<AgreementCompletion> read_agreement_completion(std::string_view text);
json::JsonResult<GroundednessCompletion> read_groundedness_completion(std::string_view text);
// Faults found while matching the buffered members to the variant's fields
// carry no position; faults of the text and of the tag do.
json::JsonResult<ReasoningStep> read_reasoning_step(std::string_view text);

// reasoning_settings.json in the data directory.
struct ReasoningSettings {
  bool keep_reasoning_model_loaded = false;
  bool reasoning_enabled = false;
  std::string reasoning_tier = "auto";  // any text; unknown words count as "auto"
  bool operator==(const ReasoningSettings&) const = default;
};

inline constexpr std::string_view kReasoningSettingsFile = "reasoning_settings.json";

json::JsonResult<ReasoningSettings> read_reasoning_settings_text(std::string_view text);
// The settings of a data directory: the defaults when the file does not
// exist; a failure to read it as that failure's text; a text that does not
// read as "<path> is not valid JSON: <reading error>".
tq::Result<ReasoningSettings, tq::Error> read_reasoning_settings(const std::filesystem::path& data_dir);
// Writes the whole file through "reasoning_settings.json.<ULID>.tmp" in the
// same folder, flushed before the rename and the folder after it, so that
// the daemon and the tray, which share it, never read half a file.
tq::Status<tq::Error> write_reasoning_settings(const std::filesystem::path& data_dir,
                                               const ReasoningSettings& settings);

// The tier a settings word asks for: 0 "off", 1 "minimal", 2 "default",
// 3 "high", automatic for "auto", invalid for any other text (exact match).
enum class ReasoningTierChoice { kOff, kMinimal, kDefault, kHigh, kAuto, kInvalid };
ReasoningTierChoice parse_reasoning_tier(std::string_view text);

}  // namespace tq::records

namespace tq::records::json {
TQ_JSON_READ_DECLARE(WideningVariants);
TQ_JSON_READ_DECLARE(AgreementCompletion);
TQ_JSON_READ_DECLARE(GroundednessCompletion);
TQ_JSON_READ_DECLARE(ReasoningSettings);
TQ_JSON_READ_DECLARE(ReasoningStep);
}  // namespace tq::records::json
