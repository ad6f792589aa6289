/*
 * Sorts the words after the subcommand into options and positionals, then settles separately what
 * approve or reject applies to. The first step does not judge how many positionals there are,
 * because that depends on the subcommand. Errors and usage are returned as text and nothing is
 * printed here.
 */
#include "command_line.h"

#include "base/text.h"

namespace tq::inbox {
namespace {

// Pads the form to 37 characters so the descriptions line up: `list [--limit N]` has 16 and gets
// 21 spaces. The size test matters because resize would cut a longer form.
std::string usage_row(const std::string& program, const std::string& form, const std::string& what) {
  std::string padded = form;
  if (padded.size() < 37) padded.resize(37, ' ');
  return "  " + program + " " + padded + what + "\n";
}

}  // namespace

Result<InboxOptions, std::string> parse_inbox_options(const std::vector<std::string>& words) {
  InboxOptions options;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    if (word == "--all") {
      options.all = true;
      continue;
    }
    // Words other than the known options are kept in order as positionals, even with a leading
    // dash.
    if (word != "--limit" && word != "--store-dir" && word != "--model-path") {
      options.positionals.push_back(word);
      continue;
    }
    // The next word is the value whatever it looks like, so in `--limit --all` the second word is
    // read as a number and refused.
    if (i + 1 == words.size()) return make_err(word + " requires a value");
    const std::string& value = words[++i];
    if (word == "--limit") {
      // An absent --limit leaves the option empty, which stays distinct from an explicit 0.
      const std::optional<uint64_t> limit = base::parse_plus_decimal(value);
      if (!limit) return make_err("--limit must be a non-negative integer, got " + base::debug_quoted(value));
      options.limit = limit;
    } else if (word == "--store-dir") {
      options.store_dir = fs::path(value);
    } else {
      options.model_path = fs::path(value);
    }
  }
  return options;
}

Result<DecideTarget, std::string> resolve_decide_target(const InboxOptions& options) {
  // The count is tested before --all, so `a b --all` reports too many ids and not the conflict
  // with --all.
  if (options.positionals.size() >= 2) return make_err(std::string("expected exactly one positional argument (the id)"));
  if (options.positionals.empty()) {
    if (!options.all) return make_err(std::string("pass either <id> or --all"));
    // The id stays empty here, so `all` must be tested before it is used.
    return DecideTarget{true, {}};
  }
  if (options.all) return make_err(std::string("pass either <id> or --all, not both"));
  return DecideTarget{false, options.positionals.front()};
}

std::string usage_text(const std::string& program) {
  return "Usage (every form takes an optional --store-dir <dir>, defaulting to the same \n"
         "location tavelquorn_stdio/the tray/tavelquorn_folders use):\n" +
         usage_row(program, "list [--limit N]", "list every live pending (unreviewed) memory, newest first") +
         usage_row(program, "approve <id>", "approve one pending memory by id (as printed by `list`)") +
         usage_row(program, "approve --all", "approve every currently pending memory") +
         usage_row(program, "reject <id>", "reject (tombstone) one pending memory by id") +
         usage_row(program, "reject --all", "reject every currently pending memory") +
         "\n"
         "`list`/`approve`/`reject` also take an optional --model-path <path>, defaulting to the same \n"
         "resolution tavelquorn_stdio/the tray/tavelquorn_folders use; only needed as a fallback when no \n"
         "resident daemon is listening for --store-dir; the ordinary daemon-relay path needs no \n"
         "model in this process at all.\n";
}

}  // namespace tq::inbox
