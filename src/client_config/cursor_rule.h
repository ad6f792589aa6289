// The optional Cursor project rule: "<project>/.cursor/rules/tavelquorn.mdc",
// an always-applied rule that tells Cursor's model to use the memory in that
// project. The file is this system's while it carries the ownership comment;
// a user's own file at that path is never replaced.
#pragma once

#include <filesystem>
#include <string>

#include "base/atomic_file.h"
#include "base/result.h"

namespace tq::client_config {

namespace fs = std::filesystem;

fs::path cursor_rule_path(const fs::path& project);
// The rule's exact content.
std::string cursor_rule_text();

struct CursorRuleOutcome {
  enum class Kind { kCreated, kReplaced, kUnchanged, kRefused };
  Kind kind = Kind::kCreated;
  fs::path path;        // all but kRefused
  std::string message;  // kRefused
};

Result<CursorRuleOutcome, base::FileError> write_cursor_rule(const fs::path& project);

// The Setup page's sentence for a written (or refused) rule.
std::string describe_cursor_rule_outcome(const Result<CursorRuleOutcome, base::FileError>& result);

}  // namespace tq::client_config
