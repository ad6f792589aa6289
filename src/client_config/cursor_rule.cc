/*
 * Builds the text of a Cursor project rule and puts it in a project folder. The text is fixed, so
 * the decision rests on what already stands at the path: nothing, the same text, a marked file or
 * a foreign one. A missing project folder or a foreign file comes back as a refused outcome, while
 * failed reads and writes come back as errors; one function turns either into a sentence for the
 * person.
 */
#include "client_config/cursor_rule.h"

#include <system_error>

#include "client_config/claude_code_plugin.h"
#include "client_config/config_file_write.h"
#include "client_config/mcp_entry.h"

namespace tq::client_config {
namespace {

// Both a notice to the person and the marker that write_cursor_rule searches for. If its wording
// changes, files written with the old wording no longer match and are refused as foreign.
constexpr std::string_view kOwnershipComment =
    "<!-- Written by TavelQuorn. Setting up Cursor again from the TavelQuorn menu replaces this file; put your own "
    "rules in a separate file. -->";

constexpr std::string_view kRuleBody = R"(# TavelQuorn memory

TavelQuorn (the `tavelquorn` MCP server) is the user's long-term memory, separate from your own and shared with the user's other AI tools.

- Before answering anything about the user, their preferences, projects or past decisions, call `recall`.
- When the user states a fact, preference or decision, call `remember`; if the response names a `suggested_forget`, call `forget` on it.
- If the work belongs to a named partition (see `partition_list`), call `partition_use` once at the start, or pass `partition` on each `remember`.
- To correct a memory, pass `supersedes` with its key.
- If any call returns a `status` other than "ok", tell the user that TavelQuorn is not working and what it reported.
)";

}  // namespace

fs::path cursor_rule_path(const fs::path& project) { return project / ".cursor" / "rules" / "tavelquorn.mdc"; }

std::string cursor_rule_text() {
  std::string text =
      "---\n"
      "description: TavelQuorn long-term memory - recall before answering about the user, remember what they tell "
      "you\n"
      "globs:\n"
      "alwaysApply: true\n"
      "---\n";
  // Comes after the front matter, which has to open the file to be read as such.
  text += kOwnershipComment;
  text += "\n\n";
  text += kRuleBody;
  return text;
}

Result<CursorRuleOutcome, base::FileError> write_cursor_rule(const fs::path& project) {
  std::error_code ec;
  if (!fs::is_directory(project, ec)) {
    return CursorRuleOutcome{CursorRuleOutcome::Kind::kRefused, {}, display_path(project) + " isn't a folder."};
  }
  const fs::path path = cursor_rule_path(project);
  const std::string content = cursor_rule_text();
  auto current = read_config_text(path);
  if (!current.ok()) {
    // Only a missing file leads to creation; one that exists but can't be read, or is over the
    // read cap, stays untouched and its error is passed on.
    if (!current.error().not_found()) return make_err(current.error());
    TQ_TRY(write_file_if_changed(path, content));
    return CursorRuleOutcome{CursorRuleOutcome::Kind::kCreated, path, {}};
  }
  // Has to come before the marker test: the current text carries the marker too and would be
  // reported as replaced.
  if (current.value() == content) return CursorRuleOutcome{CursorRuleOutcome::Kind::kUnchanged, path, {}};
  if (current.value().find(kOwnershipComment) != std::string::npos) {
    TQ_TRY(write_file_if_changed(path, content));
    return CursorRuleOutcome{CursorRuleOutcome::Kind::kReplaced, path, {}};
  }
  return CursorRuleOutcome{CursorRuleOutcome::Kind::kRefused, {},
                           display_path(path) + " already exists and wasn't written by TavelQuorn, so it was left "
                                                "alone."};
}

std::string describe_cursor_rule_outcome(const Result<CursorRuleOutcome, base::FileError>& result) {
  if (!result.ok()) return "Couldn't write the rule: " + result.error().message();
  const CursorRuleOutcome& outcome = result.value();
  switch (outcome.kind) {
    case CursorRuleOutcome::Kind::kCreated:
    case CursorRuleOutcome::Kind::kReplaced:
      return "Wrote the always-on rule " + display_path(outcome.path) + ".";
    case CursorRuleOutcome::Kind::kUnchanged:
      return "The rule " + display_path(outcome.path) + " was already up to date.";
    case CursorRuleOutcome::Kind::kRefused:
      return outcome.message;
  }
  // Reached only if the kind holds none of the enumerators.
  return outcome.message;
}

}  // namespace tq::client_config
