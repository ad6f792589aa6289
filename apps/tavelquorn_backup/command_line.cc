/*
 * Turns the words after a subcommand into a BackupArgs, and supplies the usage and error texts
 * that go with them. parse_backup_args asks accepted_options which options the subcommand takes,
 * then walks the words once, storing text values through the member pointers in kTextOptions and
 * reading --retain separately as a number. Whether a required option or positional is present is
 * not checked here, so the caller has to do it.
 */
#include "command_line.h"

#include <algorithm>
#include <array>

#include "base/text.h"

namespace tq::backup_tool {

namespace {

struct OptionSlot {
  std::string_view name;
  std::optional<std::string> BackupArgs::*field;
};

// --retain is absent because its field is a number. A new text option needs an entry here as well
// as in accepted_options: one that is accepted but not listed here would parse without error and
// its value would be dropped.
constexpr std::array<OptionSlot, 6> kTextOptions = {{
    {"--store-dir", &BackupArgs::store_dir},
    {"--dest", &BackupArgs::dest},
    {"--key-file", &BackupArgs::key_file},
    {"--model-path", &BackupArgs::model_path},
    {"--into", &BackupArgs::into},
    {"--snapshot", &BackupArgs::snapshot},
}};

std::vector<std::string_view> accepted_options(Subcommand subcommand) {
  switch (subcommand) {
    case Subcommand::kKeygen: return {};
    case Subcommand::kSnapshot: return {"--store-dir", "--dest", "--key-file", "--retain", "--model-path"};
    case Subcommand::kRestore: return {"--dest", "--key-file", "--snapshot", "--into", "--model-path"};
    case Subcommand::kList: return {"--dest"};
  }
  return {};
}

}  // namespace

std::string debug_text(const ToolError& error) {
  if (const auto* message = std::get_if<std::string>(&error.what)) return base::debug_quoted(*message);
  return engine_error_debug_text(std::get<EngineError>(error.what));
}

std::optional<Subcommand> subcommand_named(std::string_view word) {
  if (word == "keygen") return Subcommand::kKeygen;
  if (word == "snapshot") return Subcommand::kSnapshot;
  if (word == "restore") return Subcommand::kRestore;
  if (word == "list") return Subcommand::kList;
  return std::nullopt;
}

std::string_view subcommand_word(Subcommand subcommand) {
  switch (subcommand) {
    case Subcommand::kKeygen: return "keygen";
    case Subcommand::kSnapshot: return "snapshot";
    case Subcommand::kRestore: return "restore";
    case Subcommand::kList: return "list";
  }
  return "";
}

Result<BackupArgs, std::string> parse_backup_args(Subcommand subcommand, std::span<const std::string> words) {
  const std::vector<std::string_view> accepted = accepted_options(subcommand);
  BackupArgs args;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    // Tested before the prefix check below, which would otherwise let this word be refused as an
    // unknown option. `keygen -- --odd` thus yields the positional "--odd".
    if (word == "--") {
      args.positionals.insert(args.positionals.end(), words.begin() + static_cast<std::ptrdiff_t>(i) + 1, words.end());
      break;
    }
    // A single dash does not make an option: "-x" is kept as a positional.
    if (!word.starts_with("--")) {
      args.positionals.push_back(word);
      continue;
    }
    // The whole word is compared, so "--dest=/b" is refused as unknown, and so is --key-file after
    // `list`, which accepts only --dest.
    if (std::find(accepted.begin(), accepted.end(), word) == accepted.end()) {
      return make_err("unknown option " + word + " for `" + std::string(subcommand_word(subcommand)) + "`");
    }
    if (i + 1 == words.size()) return make_err(word + " requires a value");
    // Stepping i here keeps the loop from reading the value as an option: in `--dest --into`,
    // "--into" becomes the destination. A repeated option overwrites the earlier value, so the
    // last one wins.
    const std::string& value = words[++i];
    if (word == "--retain") {
      std::optional<uint64_t> retain = base::parse_plus_decimal(value);
      if (!retain) return make_err("--retain must be a non-negative integer, got " + base::debug_quoted(value));
      args.retain = *retain;
      continue;
    }
    for (const OptionSlot& slot : kTextOptions) {
      if (slot.name == word) args.*(slot.field) = value;
    }
  }
  return args;
}

std::string usage_text(std::string_view program) {
  const std::string p(program);
  return "Usage:\n"
         "  " + p + " keygen <key-file-path>\n"
         "  " + p + " snapshot --store-dir <dir> --dest <path> --key-file <path> [--retain N] [--model-path <path>]\n"
         "  " + p + " restore --dest <path> --key-file <path> --snapshot <id|latest> --into <new-store-dir> "
         "--model-path <path>\n"
         "  " + p + " list --dest <path>\n"
         "\n"
         "`--store-dir` (snapshot only) defaults to the same location tavelquorn_stdio/the tray/\n"
         "tavelquorn_folders use. `--retain` defaults to " + std::to_string(kDefaultRetain) +
         ". `--model-path` (snapshot's direct-store fallback, and always for restore) defaults to the same \n"
         "resolution tavelquorn_stdio/the tray/tavelquorn_folders use.\n";
}

std::string required_text(std::string_view option) { return std::string(option) + " is required"; }

}  // namespace tq::backup_tool
