/*
 * Turns an optional text into a callback that kills the process when a chosen step is reported for
 * the n-th time. The step's name is looked up in a fixed table, and an unset, empty or unknown
 * value gives an empty std::function, which must be tested before it is called.
 */
#include "stop_switch.h"

#include <signal.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

namespace tq::reembed {

using maintenance::ReembedStep;

namespace {

std::optional<ReembedStep> step_named(std::string_view name) {
  static constexpr std::pair<std::string_view, ReembedStep> kNames[] = {
      {"locked", ReembedStep::kLocked},           {"source-read", ReembedStep::kSourceRead},
      {"group-written", ReembedStep::kGroupWritten}, {"written", ReembedStep::kWritten},
      {"files-carried", ReembedStep::kFilesCarried}, {"verified", ReembedStep::kVerified},
      {"stand-in-aside", ReembedStep::kStandInAside}, {"named-aside", ReembedStep::kNamedAside},
      {"copy-in-place", ReembedStep::kCopyInPlace},   {"swapped", ReembedStep::kSwapped},
  };
  for (const auto& [text, step] : kNames)
    if (text == name) return step;
  return std::nullopt;
}

}  // namespace

std::function<void(ReembedStep)> stop_switch(const std::optional<std::string>& value) {
  if (!value || value->empty()) return {};
  std::string_view text = *value;
  uint64_t times = 1;
  // "group-written:3" gives times 3 and text "group-written"; without a colon times stays 1.
  if (const size_t colon = text.find(':'); colon != std::string_view::npos) {
    times = std::strtoull(std::string(text.substr(colon + 1)).c_str(), nullptr, 10);
    text = text.substr(0, colon);
  }
  const std::optional<ReembedStep> wanted = step_named(text);
  if (!wanted) return {};
  // Held by shared_ptr so that copies of the returned std::function advance one count.
  auto seen = std::make_shared<uint64_t>(0);
  return [wanted, times, seen](ReembedStep step) {
    // SIGKILL can't be caught, so no destructor or exit handler runs.
    if (step == *wanted && ++*seen == times) ::raise(SIGKILL);
  };
}

}  // namespace tq::reembed
