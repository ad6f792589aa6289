// tavelquorn_backup: encrypted backups of a store from a console: `keygen`,
// `snapshot` (through the store's daemon when one serves it, else directly),
// `list` and `restore` (into a fresh folder, proven by opening it). Results
// on standard output; usage, progress, warnings and the final
// "Error: <debug form>" line on standard error. Exit codes: 0 success,
// 1 error, 2 usage.
#include <cstdlib>
#include <iostream>
#include <span>
#include <string>
#include <vector>

#include "archive_commands.h"
#include "base/usage_refusal.h"
#include "command_line.h"
#include "local_state/well_known_paths.h"
#include "models/llama_backend.h"
#include "restore_command.h"
#include "snapshot_command.h"
#include "store_open.h"

namespace tq::backup_tool {
namespace {

int usage(const std::string& program) {
  std::cerr << usage_text(program);
  return 2;
}

int fail(const ToolError& error) {
  std::cerr << "Error: " << debug_text(error) << "\n";
  return 1;
}

// A positional word where the subcommand takes none: usage, then the error.
int positional_refused(const std::string& program, Subcommand subcommand) {
  return base::refuse_usage(std::cerr, usage_text(program),
                            "`" + std::string(subcommand_word(subcommand)) + "` takes no positional arguments",
                            base::kFailureExitCode);
}

// Checks the subcommand's required options in turn, so only the first missing one is reported:
// `restore` with no options fails on --dest. The keygen case relies on backup_main having checked
// that there is exactly one positional, since front() on an empty vector is undefined.
ToolStatus run(Subcommand subcommand, BackupArgs& args) {
  switch (subcommand) {
    case Subcommand::kKeygen:
      return keygen_command(args.positionals.front(), std::cout);
    case Subcommand::kList:
      if (!args.dest) return make_err(ToolError(required_text("--dest")));
      return list_command(*args.dest, std::cout, std::cerr);
    case Subcommand::kSnapshot: {
      if (!args.dest) return make_err(ToolError(required_text("--dest")));
      if (!args.key_file) return make_err(ToolError(required_text("--key-file")));
      SnapshotInputs in;
      // shell_data_dir() runs even when --store-dir was given, because value_or evaluates its
      // argument first.
      in.store_dir = args.store_dir.value_or(daemon::shell_data_dir().string());
      in.dest = *args.dest;
      in.key_file = *args.key_file;
      in.retain = args.retain.value_or(kDefaultRetain);
      // Handed on unresolved, and empty when --model-path was not given; restore resolves its
      // model up front instead.
      in.model_path = args.model_path;
      return snapshot_command(in, std::cout, std::cerr);
    }
    case Subcommand::kRestore: {
      if (!args.dest) return make_err(ToolError(required_text("--dest")));
      if (!args.key_file) return make_err(ToolError(required_text("--key-file")));
      if (!args.into) return make_err(ToolError(required_text("--into")));
      if (!args.snapshot) return make_err(ToolError("--snapshot is required (an id, or \"latest\")"));
      // A model that cannot be resolved ends the command here, before restore_command is entered.
      TQ_ASSIGN_OR_RETURN(std::string model_path, resolve_model(args.model_path));
      RestoreInputs in{*args.dest, *args.key_file, *args.into, *args.snapshot, std::move(model_path)};
      return restore_command(in, std::cout, std::cerr);
    }
  }
  return {};
}

// Settles the whole command line before any command starts: subcommand, then options, then
// positionals. A missing or unknown subcommand and a wrong count of keygen paths return 2; a
// failure from run returns 1.
int backup_main(int argc, char** argv) {
  // Only the exact value "1" counts, so "true" changes nothing. This comes first so that it is in
  // force before a command loads a model.
  if (const char* verbose = std::getenv("TAVELQUORN_LLAMA_VERBOSE"); verbose && std::string(verbose) == "1") {
    models::keep_llama_info_logs();
  }
  const std::string program = "tavelquorn_backup";
  if (argc < 2) return usage(program);
  const std::string word = argv[1];
  // Help is recognised only as the first word: `list --help` is refused as an unknown option.
  // Asked-for help goes to standard output with 0, while usage() prints the same text to standard
  // error.
  if (word == "-h" || word == "--help") {
    std::cout << usage_text(program);
    return 0;
  }
  const std::optional<Subcommand> subcommand = subcommand_named(word);
  if (!subcommand) {
    std::cerr << "unknown subcommand " << word << "\n\n";
    return usage(program);
  }
  // The options start after the program and the subcommand; with argc at 2 the range is empty.
  const std::vector<std::string> words(argv + 2, argv + argc);
  auto parsed = parse_backup_args(*subcommand, words);
  if (!parsed.ok()) return base::refuse_usage(std::cerr, usage_text(program), parsed.error(), base::kFailureExitCode);
  BackupArgs& args = parsed.value();
  // `keygen` alone and `keygen a b` both end in usage, which makes front() in run valid.
  if (*subcommand == Subcommand::kKeygen) {
    if (args.positionals.size() != 1) return usage(program);
  } else if (!args.positionals.empty()) {
    return positional_refused(program, *subcommand);
  }
  if (auto done = run(*subcommand, args); !done.ok()) return fail(done.error());
  return 0;
}

}  // namespace
}  // namespace tq::backup_tool

int main(int argc, char** argv) { return tq::backup_tool::backup_main(argc, argv); }
