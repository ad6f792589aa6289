/*
 * Reads the JSON completions of a reasoning model into typed records, and reads and writes the
 * reasoning settings file. Plain records go straight through read_json with a description built on
 * first use. A reasoning step takes two stages: its "action" value is matched against kActions,
 * then the buffered content is read with the description of that one variant. The settings
 * functions put file access and a UTF-8 check around the same parsing.
 */
#include "records/reasoning_records.h"

#include "base/atomic_file.h"
#include "base/text.h"

#include <nlohmann/json.hpp>

namespace tq::records {
namespace {

using Step = ReasoningStep;

const json::RecordDesc<WideningVariants>& widening_record() {
  static const auto desc = json::record<WideningVariants>("WideningVariants", {
      json::required<&WideningVariants::variants>("variants"),
  });
  return desc;
}

// The verdict is required while the reasoning text may be missing, so a completion that carries
// only "agree" still reads. groundedness_record follows the same rule with "grounded".
const json::RecordDesc<AgreementCompletion>& agreement_record() {
  static const auto desc = json::record<AgreementCompletion>("AgreementCompletion", {
      json::defaulted<&AgreementCompletion::reasoning>("reasoning"),
      json::required<&AgreementCompletion::agree>("agree"),
  });
  return desc;
}

const json::RecordDesc<GroundednessCompletion>& groundedness_record() {
  static const auto desc = json::record<GroundednessCompletion>("GroundednessCompletion", {
      json::defaulted<&GroundednessCompletion::reasoning>("reasoning"),
      json::required<&GroundednessCompletion::grounded>("grounded"),
  });
  return desc;
}

const json::RecordDesc<ReasoningSettings>& reasoning_settings_record() {
  static const auto desc = json::record<ReasoningSettings>("ReasoningSettings", {
      json::defaulted<&ReasoningSettings::keep_reasoning_model_loaded>("keep_reasoning_model_loaded"),
      json::defaulted<&ReasoningSettings::reasoning_enabled>("reasoning_enabled"),
      json::defaulted<&ReasoningSettings::reasoning_tier>("reasoning_tier"),
  });
  return desc;
}

const json::RecordDesc<Step::Expand>& expand_record() {
  static const auto desc = json::variant_record<Step::Expand>("ReasoningStep::Expand", {
      json::defaulted<&Step::Expand::reasoning>("reasoning"),
      json::required<&Step::Expand::id>("id"),
  });
  return desc;
}

// Both the answer text and its citations must be present; a step without "cited" is a fault, not
// an answer with no sources.
const json::RecordDesc<Step::Answer>& answer_record() {
  static const auto desc = json::variant_record<Step::Answer>("ReasoningStep::Answer", {
      json::defaulted<&Step::Answer::reasoning>("reasoning"),
      json::required<&Step::Answer::answer>("answer"),
      json::required<&Step::Answer::cited>("cited"),
  });
  return desc;
}

// Nothing is required here, so an object holding only the action "abstain" is a complete step.
const json::RecordDesc<Step::Abstain>& abstain_record() {
  static const auto desc = json::variant_record<Step::Abstain>("ReasoningStep::Abstain", {
      json::defaulted<&Step::Abstain::reasoning>("reasoning"),
  });
  return desc;
}

const json::RecordDesc<Step::Conflict>& conflict_record() {
  static const auto desc = json::variant_record<Step::Conflict>("ReasoningStep::Conflict", {
      json::defaulted<&Step::Conflict::reasoning>("reasoning"),
      json::required<&Step::Conflict::cited>("cited"),
      json::required<&Step::Conflict::summary>("summary"),
  });
  return desc;
}

// The index of a word here is the variant number switched on in read_tagged_reasoning_step, so the
// two must be kept in the same order.
constexpr std::string_view kActions[] = {"expand", "answer", "abstain", "conflict"};

// Second stage of reading a step: runs the record reader over content that was already parsed,
// then wraps the variant in a Step. A missing or wrong field comes back as the reader's own error.
template <typename V>
json::JsonResult<Step> step_from(const json::Content& content, const json::RecordDesc<V>& desc) {
  json::ContentDeserializer de(content);
  auto variant = json::read_record(de, desc);
  if (!variant.ok()) return tq::make_err(std::move(variant).error());
  return Step{std::move(variant).value()};
}

}  // namespace

json::JsonResult<WideningVariants> read_widening_variants(std::string_view text) {
  return json::read_json<WideningVariants>(text);
}
json::JsonResult<AgreementCompletion> read_agreement_completion(std::string_view text) {
  return json::read_json<AgreementCompletion>(text);
}
json::JsonResult<GroundednessCompletion> read_groundedness_completion(std::string_view text) {
  return json::read_json<GroundednessCompletion>(text);
}
json::JsonResult<ReasoningStep> read_reasoning_step(std::string_view text) {
  return json::read_json<ReasoningStep>(text);
}
json::JsonResult<ReasoningSettings> read_reasoning_settings_text(std::string_view text) {
  return json::read_json<ReasoningSettings>(text);
}

// A missing file is the normal state before anything was saved and gives default settings. Any
// other read failure, bad UTF-8 or bad JSON is returned as an error, so a damaged file is not
// mistaken for default settings. Only the JSON error names the path.
tq::Result<ReasoningSettings, tq::Error> read_reasoning_settings(const std::filesystem::path& data_dir) {
  std::filesystem::path path = data_dir / kReasoningSettingsFile;
  auto bytes = base::read_file(path);
  if (!bytes.ok()) {
    if (bytes.error().not_found()) return ReasoningSettings{};
    return tq::make_err(tq::Error{bytes.error().message()});
  }
  if (!base::is_valid_utf8(*bytes)) return tq::make_err(tq::Error{"stream did not contain valid UTF-8"});
  auto settings = read_reasoning_settings_text(*bytes);
  if (!settings.ok()) {
    return tq::make_err(tq::Error{path.string() + " is not valid JSON: " + settings.error().to_string()});
  }
  return std::move(settings).value();
}

tq::Status<tq::Error> write_reasoning_settings(const std::filesystem::path& data_dir,
                                               const ReasoningSettings& settings) {
  // ordered_json keeps keys in the order they are added, so the file lists them as assigned here.
  // The names must match those in reasoning_settings_record, or a saved value would not be read
  // back.
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  object["keep_reasoning_model_loaded"] = settings.keep_reasoning_model_loaded;
  object["reasoning_enabled"] = settings.reasoning_enabled;
  object["reasoning_tier"] = settings.reasoning_tier;
  base::AtomicWriteOptions options;
  options.unique_temporary = true;
  // The replace handler writes U+FFFD for invalid UTF-8, where the library's default would throw.
  // The output therefore passes the UTF-8 check in read_reasoning_settings. The indent is two
  // spaces, and non-ASCII characters are written as they are.
  auto written = base::write_file_atomic(data_dir / kReasoningSettingsFile,
                                         object.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n",
                                         options);
  if (!written.ok()) return tq::make_err(tq::Error{written.error().message()});
  return {};
}

// Matches exactly and with case: "high" gives kHigh, while "High", " high" and the empty text give
// kInvalid. Callers have to handle kInvalid themselves, as no default is put in its place.
ReasoningTierChoice parse_reasoning_tier(std::string_view text) {
  if (text == "off") return ReasoningTierChoice::kOff;
  if (text == "minimal") return ReasoningTierChoice::kMinimal;
  if (text == "default") return ReasoningTierChoice::kDefault;
  if (text == "high") return ReasoningTierChoice::kHigh;
  if (text == "auto") return ReasoningTierChoice::kAuto;
  return ReasoningTierChoice::kInvalid;
}

}  // namespace tq::records

namespace tq::records::json {

TQ_JSON_READ_RECORD(WideningVariants, widening_record)
TQ_JSON_READ_RECORD(AgreementCompletion, agreement_record)
TQ_JSON_READ_RECORD(GroundednessCompletion, groundedness_record)
TQ_JSON_READ_RECORD(ReasoningSettings, reasoning_settings_record)

namespace {

// A template so that text and already buffered content share one path. The action must be known
// before the fields are read, because it picks the description: "answer" is index 1 in kActions
// and leads to answer_record.
template <typename D>
JsonResult<ReasoningStep> read_tagged_reasoning_step(D& de) {
  auto tagged = read_tagged_content(de, "action", "internally tagged enum ReasoningStep", kActions,
                                    std::size(kActions));
  if (!tagged.ok()) return tq::make_err(std::move(tagged).error());
  switch (tagged->variant) {
    case 0: return step_from(tagged->content, expand_record());
    case 1: return step_from(tagged->content, answer_record());
    case 2: return step_from(tagged->content, abstain_record());
    // Stands for index 3, "conflict". A word added to kActions needs its own case above, or it
    // would be read as a conflict.
    default: return step_from(tagged->content, conflict_record());
  }
}

}  // namespace

JsonResult<ReasoningStep> JsonRead<ReasoningStep>::read(TextDeserializer& de) { return read_tagged_reasoning_step(de); }
JsonResult<ReasoningStep> JsonRead<ReasoningStep>::read(ContentDeserializer& de) { return read_tagged_reasoning_step(de); }

}  // namespace tq::records::json
