// The rules of the settings of the daemon's two background activities, over
// the values the program read from its environment: the compaction pass
// (inline on the accept loop or on its own thread) and the connector
// watcher's re-indexing passes (time budget, files per pass, interval), plus
// the text that names one watch pass's scope. Reads nothing itself; writes at
// most one warning line.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

namespace tq::store {

// True exactly when TAVELQUORN_COMPACTION_INLINE is the single character "1".
bool compaction_inline_enabled_from(const std::optional<std::string>& value);

struct ReindexPacing {
  std::optional<std::chrono::seconds> pass_budget = std::chrono::seconds(20);  // none: no budget
  uint64_t files_per_pass = 8;
  std::chrono::seconds reindex_interval{20};
  // Fixed, not settings: the watcher's short and long waits.
  std::chrono::seconds short_wait{1};
  std::chrono::seconds long_wait{30};

  bool operator==(const ReindexPacing&) const = default;
};

// The pacing for values (none: unset or not text) of
// TAVELQUORN_PASS_BUDGET_SECS (warning once on standard error when it is set
// but invalid), TAVELQUORN_REINDEX_FILES_PER_PASS and
// TAVELQUORN_REINDEX_INTERVAL_SECS.
ReindexPacing reindex_pacing_from(const std::optional<std::string>& pass_budget,
                                  const std::optional<std::string>& files_per_pass,
                                  const std::optional<std::string>& reindex_interval);

// The watcher's settings with the caller's shared handle.
template <typename Handle>
struct ReindexPassSettings {
  ReindexPacing pacing;
  Handle handle;
};
template <typename Handle>
ReindexPassSettings<Handle> reindex_pass_settings(ReindexPacing pacing, Handle handle) {
  return ReindexPassSettings<Handle>{pacing, std::move(handle)};
}

// A watch pass looks at everything, or at a set of changed paths.
struct WatchPassScope {
  std::optional<std::set<std::filesystem::path>> changed_paths;  // none: a full pass

  static WatchPassScope full() { return {}; }
  static WatchPassScope targeted(std::set<std::filesystem::path> paths) { return WatchPassScope{std::move(paths)}; }
};

// "full", or "targeted:<number of paths>".
std::string describe_watch_pass(const WatchPassScope& scope);

// A value as a quoted, escaped string literal, for messages that show what a
// setting held.
std::string quoted_setting_value(std::string_view value);

}  // namespace tq::store
