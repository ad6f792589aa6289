/*
 * Flips one of two reasoning settings stored in the data folder and words a notice about it. Both
 * toggles share one helper that reads the settings, inverts the chosen field and writes all of
 * them back; it reports the value before the flip, from which the caller picks the notice for the
 * new state. A failed read or write ends in a warning with changed left false.
 */
#include "client_config/reasoning_toggles.h"

#include "records/reasoning_records.h"

namespace tq::client_config {
namespace {

using records::ReasoningSettings;

ToggleOutcome warning(const std::string& error) {
  return {false, ReasoningNotice{ReasoningNotice::Kind::kWarning, "Couldn't update reasoning model setting",
                                 "Couldn't update " + std::string(records::kReasoningSettingsFile) + ": " + error}};
}

ReasoningNotice information(std::string title, std::string text) {
  return {ReasoningNotice::Kind::kInformation, std::move(title), std::move(text)};
}

// Loads, flips the field and saves; the field's value before the flip.
std::optional<ToggleOutcome> flip_setting(const fs::path& data_dir, bool ReasoningSettings::*field, bool* before) {
  auto settings = records::read_reasoning_settings(data_dir);
  if (!settings.ok()) return warning(settings.error().message);
  *before = settings.value().*field;
  // Example: the file holds true, so before gets true and false is saved.
  settings.value().*field = !*before;
  if (auto saved = records::write_reasoning_settings(data_dir, settings.value()); !saved.ok()) {
    return warning(saved.error().message);
  }
  // No value means success; a value is the failure for the caller to return.
  return std::nullopt;
}

}  // namespace

// Takes no wanted value: each successful call inverts the stored one, so two in a row restore it.
ToggleOutcome set_reasoning_enabled(const fs::path& data_dir) {
  bool was_on = false;
  if (auto failed = flip_setting(data_dir, &ReasoningSettings::reasoning_enabled, &was_on)) return *failed;
  if (was_on) {
    return {true, information("Reasoning mode turned off",
                              "TavelQuorn won't start any new reasoning-model download. An already-downloaded model "
                              "file is left in place, so turning this back on later won't re-download it.")};
  }
  return {true, information("Reasoning mode turned on",
                            "TavelQuorn will download the reasoning model in the background (a one-time, "
                            "multi-gigabyte download) and use it automatically once it's ready. You can keep using "
                            "TavelQuorn normally in the meantime; recall(reasoning: true) reports that the model is "
                            "still downloading rather than failing outright.")};
}

ToggleOutcome set_keep_reasoning_loaded(const fs::path& data_dir) {
  bool was_on = false;
  if (auto failed = flip_setting(data_dir, &ReasoningSettings::keep_reasoning_model_loaded, &was_on)) {
    return *failed;
  }
  // Turning it off is reported as a change without a notice, so callers must check notice before
  // using it.
  if (was_on) return {true, std::nullopt};
  return {true, information("Reasoning model will stay loaded",
                            "TavelQuorn will keep the reasoning model resident in memory (~2-4 GB) instead of "
                            "unloading it after it's been idle a while. Turn this off again any time to go back to "
                            "loading it only when needed.")};
}

}  // namespace tq::client_config
