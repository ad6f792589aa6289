// The page's commands: one table of names, where each runs (on the page's
// own thread, or on a worker thread of its own) and what carries it out;
// the dispatcher that reads one page message and answers it; the commands
// the dispatcher carries out itself (version, state, links, new projects)
// and the gate that admits one build task at a time. A message that is not
// a JSON object is dropped without a reply.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <span>
#include <string_view>

#include "studio_app/studio.h"

namespace tq::studio_app {

enum class RunsOn { kHere, kWorker, kTaskGate };

// A worker command runs the workspace's body for it (project_commands);
// `run` is the operation a thin body calls, none where the body is the
// workspace's own.
struct CommandRow {
  std::string_view name;
  RunsOn runs;
  Outcome (*run)(Studio& studio, const Json& args);
};

std::span<const CommandRow> command_table();

// A page message whose "cmd" is "preview." and a name: the name and its
// "args" (null without them); such messages carry no id and get no reply.
struct PreviewCommand {
  std::string name;
  Json args;
};
std::optional<PreviewCommand> preview_command_of(std::string_view text);

// Answers one command message; worker commands answer from their thread.
void dispatch_command(const std::shared_ptr<Studio>& studio, std::string_view text);

Outcome app_version_command(Studio& studio, const Json& args);
Outcome state_command(Studio& studio, const Json& args);
Outcome open_url_command(Studio& studio, const Json& args);

}  // namespace tq::studio_app
