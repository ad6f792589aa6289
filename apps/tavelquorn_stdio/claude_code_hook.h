// The Claude Code prompt hook (`tavelquorn_stdio --claude-code-hook`, run by
// the plugin's UserPromptSubmit hook with a 5-second limit): reads the
// hook's JSON object from standard input, recalls with its prompt through
// the store's daemon (started as the MCP entry would start it) as the
// client "tavelquorn_claude_code_hook", whose recalls the daemon counts
// against its hook budget, and prints the few memories that belong to the
// prompt (memory_fit.h, weighing the prompt's words by the counts over the
// whole store that the daemon answers the hook's recalls with) as the
// turn's added context. The project around the
// folder Claude Code runs in may name the partition to recall from, in its
// `.tavelquorn.toml` or in its MCP entry's binding in `.mcp.json`, or turn
// the hook off (project_settings.h).
//
// It must never block a prompt: Claude Code stops the prompt on exit code
// 2, so every outcome exits 0. Whatever goes wrong (no daemon, no model, a
// late answer, input that is not the hook's object, an empty prompt)
// prints nothing on standard output and one line on standard error.
#pragma once

namespace tq::stdio {

// Always 0.
int run_claude_code_hook();

}  // namespace tq::stdio
