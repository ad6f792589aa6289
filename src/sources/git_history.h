// The git-history kind: the commit history of a repository read by running
// `git log` (a fixed argument list, a cleaned environment, no shell), one
// member per commit with a short text (subject, hash, author, date, body,
// changed paths); the texts kept in a process-wide cache per repository so
// that re-reading a member normally runs git no more.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/engine_error.h"

namespace tq::sources {

struct GitCommit {
  std::optional<uint64_t> source_date_ms;
  std::string hash;
  std::string text;
};

// TAVELQUORN_GIT_HISTORY_LIMIT, read on every call; 5000 by default.
uint64_t git_history_limit();

struct GitLogLimits {
  uint64_t stdout_cap = 268435456;
  uint64_t stderr_cap = 8192;
  std::chrono::milliseconds timeout{120000};
};
// The whole standard output of `git log` for the root, decoded as UTF-8.
EngineResult<std::string> git_log_command(const std::filesystem::path& root, uint64_t count,
                                          const GitLogLimits& limits = {});
// The commits of that output, newest first.
std::vector<GitCommit> commit_text(std::string_view output);

}  // namespace tq::sources
