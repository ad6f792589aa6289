/*
 * Turns optional setting texts into typed values, falling back to defaults, and formats short
 * texts for messages.
 */
#include "store/background_settings.h"

#include <fmt/core.h>

#include <algorithm>

#include "base/log.h"
#include "base/settings.h"
#include "base/text.h"

namespace tq::store {

namespace {

// Used only in the warning text; the budget in effect comes from ReindexPacing's initializer, so
// the two must change together.
constexpr uint64_t kDefaultPassBudgetSecs = 20;
constexpr uint64_t kDefaultFilesPerPass = 8;
constexpr uint64_t kDefaultReindexIntervalSecs = 20;

std::chrono::seconds whole_seconds(uint64_t n) {
  // The count type of seconds is signed, so a larger unsigned number is capped here rather than
  // turning negative.
  constexpr uint64_t kMax = static_cast<uint64_t>(std::chrono::seconds::max().count());
  return std::chrono::seconds(static_cast<std::chrono::seconds::rep>(std::min(n, kMax)));
}

}  // namespace

bool compaction_inline_enabled_from(const std::optional<std::string>& value) { return value && *value == "1"; }

std::string quoted_setting_value(std::string_view value) { return base::debug_quoted(value); }

ReindexPacing reindex_pacing_from(const std::optional<std::string>& pass_budget,
                                  const std::optional<std::string>& files_per_pass,
                                  const std::optional<std::string>& reindex_interval) {
  ReindexPacing p;
  if (pass_budget) {
    if (auto n = base::parse_count(pass_budget)) {
      // "0" removes the budget and "45" gives 45 seconds, while unset or invalid text keeps the
      // default.
      p.pass_budget = *n == 0 ? std::nullopt : std::optional<std::chrono::seconds>(whole_seconds(*n));
    } else {
      base::log_with_tag("tavelquorn", "TAVELQUORN_PASS_BUDGET_SECS={} is not a whole number of seconds; using {} s",
                         quoted_setting_value(*pass_budget), kDefaultPassBudgetSecs);
    }
  }
  p.files_per_pass = base::read_count(files_per_pass, kDefaultFilesPerPass);
  p.reindex_interval = whole_seconds(base::read_count(reindex_interval, kDefaultReindexIntervalSecs));
  return p;
}

std::string describe_watch_pass(const WatchPassScope& scope) {
  // An empty set is still a targeted pass and gives "targeted:0"; only an absent set means full.
  if (!scope.changed_paths) return "full";
  return "targeted:" + std::to_string(scope.changed_paths->size());
}

}  // namespace tq::store
