/*
 * Turns the argument list into one typed command, a help request or a usage error, and builds the
 * help text. The leading words select a Kind, walk_options sorts the remaining arguments into an
 * Options record using that kind's accepted set, and build checks the values and makes the
 * matching command. Each stage stops at its first problem and passes back one message, so a
 * ParsedCommandLine has been through all of them. Adding an option means touching several tables
 * here that have to agree.
 */
#include "command_line.h"

#include <fmt/core.h>

#include <set>
#include <string_view>

#include "base/text.h"
#include "client_config/client_id.h"

namespace tq::admin {
namespace {

constexpr char kExpectedCommand[] =
    "expected `status`, `daemon restart`, `reasoning set-tier <tier>`, `setup <claude-code|cursor|all>`, "
    "`export --out <dir>`, `recall <query>`, or `repair list`/`diff`/`restore`";

// The limit of `reasoning set-tier --wait`, shown in the help.
constexpr int kSetTierWaitSeconds = 75;

// Text made only of Unicode spaces counts as blank too, so a quoted run of spaces is handled like
// an empty argument wherever this is asked.
bool is_blank(std::string_view text) { return base::trim_unicode_space(text).empty(); }

// Options that take a value, with the message when the value is missing.
struct ValueOption {
  // Spelled with its dashes and compared whole, so `--out=dir` does not match `--out` and ends up
  // as an unexpected argument.
  std::string_view name;
  std::string_view missing;
};
// Being in this table is what makes an option take a value; an accepted option that is absent here
// is stored as a flag. A new value option needs an entry here, one in accepted_options and a slot
// in value_slot.
constexpr ValueOption kValueOptions[] = {
    {"--store-dir", "--store-dir requires a value"},
    {"--tavelquorn-stdio", "--tavelquorn-stdio requires a value"},
    {"--revoke", "--revoke requires a label"},
    {"--mint", "--mint requires a label"},
    {"--partition", "--partition requires a value"},
    {"-k", "-k requires a number"},
    {"--k", "-k requires a number"},
    {"--out", "--out requires a value"},
    {"--format", "--format requires a value"},
};

// Null means the word takes no value. The pointer leads into the constant table, so it stays valid
// for the whole run.
const ValueOption* value_option(std::string_view word) {
  for (const ValueOption& option : kValueOptions) {
    if (option.name == word) return &option;
  }
  return nullptr;
}

// The command as far as its leading words tell it, settled before options are read because it
// decides which of them are accepted. Diff and restore are separate kinds since only restore takes
// --full, while the setup targets share one kind and are told apart in build.
enum class Kind { kStatus, kRestart, kSetTier, kRepairList, kRepairDiff, kRepairRestore, kSetup, kRecall, kReclaim, kExport };

// The options each command accepts besides --store-dir.
std::set<std::string_view> accepted_options(Kind kind) {
  // The views in the returned set point at string literals, so the set can safely outlive this
  // call. Both spellings of an option have to be listed, as with -k and --k, because the walk
  // compares the word as typed.
  switch (kind) {
    case Kind::kStatus:
      return {"--json"};
    case Kind::kRestart:
      return {"--no-respawn", "--tavelquorn-stdio"};
    case Kind::kSetTier:
      return {"--wait"};
    case Kind::kRepairList:
      return {"--json"};
    case Kind::kRepairDiff:
      return {};
    case Kind::kRepairRestore:
      return {"--full"};
    case Kind::kSetup:
      return {"--rotate", "--revoke", "--mint", "--partition"};
    case Kind::kRecall:
      return {"--json", "--partition", "-k", "--k"};
    case Kind::kReclaim:
      return {"--include-memories", "--yes"};
    case Kind::kExport:
      return {"--out", "--format", "--partition", "--include-synced", "--history"};
  }
  return {};
}

// What the option walk collected; the last value of a repeated option.
struct Options {
  // An empty optional means the option was not given, which differs from one given with an empty
  // value; build relies on that difference, for instance to keep the default k.
  std::optional<std::string> store_dir, stdio_program, revoke, mint, partition, k, out, format;
  // A set, so repeating a flag changes nothing.
  std::set<std::string> flags;
  std::vector<std::string> words;  // recall's query words
  bool has(std::string_view flag) const { return flags.count(std::string(flag)) > 0; }
};

// Maps an option name to the field that receives its value. The last line takes whatever is left,
// which is --format today; a value option added to the table without a line here would overwrite
// the format.
std::optional<std::string>* value_slot(Options& options, std::string_view name) {
  if (name == "--store-dir") return &options.store_dir;
  if (name == "--tavelquorn-stdio") return &options.stdio_program;
  if (name == "--revoke") return &options.revoke;
  if (name == "--mint") return &options.mint;
  if (name == "--partition") return &options.partition;
  if (name == "-k" || name == "--k") return &options.k;
  if (name == "--out") return &options.out;
  return &options.format;
}

// Returns the error message, so an empty result means success. Options are filled in place, and
// after an error they hold whatever was read before it; the caller then drops them.
std::optional<std::string> walk_options(Kind kind, const std::vector<std::string>& rest, Options& options) {
  const std::set<std::string_view> accepted = accepted_options(kind);
  for (size_t i = 0; i < rest.size(); ++i) {
    const std::string& word = rest[i];
    // --store-dir is let through here for every kind, which is why the accepted sets leave it out.
    const bool known = word == "--store-dir" || accepted.count(word) > 0;
    if (!known) {
      // Only recall takes free words, and they may stand between options: `recall deploy -k 3
      // runbook` gives the words deploy and runbook with k set to "3". A word that starts with a
      // dash and is not an accepted option is refused, even for recall.
      if (kind == Kind::kRecall && (word.empty() || word[0] != '-')) {
        options.words.push_back(word);
        continue;
      }
      return "unexpected argument: " + base::debug_quoted(word);
    }
    if (const ValueOption* option = value_option(word)) {
      // This check keeps the read of the next argument in range. That argument is taken as the
      // value whatever it looks like, so `--revoke --mint` stores "--mint" as the label, and the
      // increment keeps the loop from reading it again as an option.
      if (i + 1 >= rest.size()) return std::string(option->missing);
      *value_slot(options, word) = rest[++i];
    } else {
      options.flags.insert(word);
    }
  }
  return std::nullopt;
}

// A decimal unsigned number with an optional leading plus sign.
std::optional<uint32_t> read_k(std::string_view text) {
  // One plus sign is removed, so "+12" reads as 12, while "++12" fails at the second plus and a
  // lone "+" is left empty and refused.
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  // Nine digits give at most 999999999, which fits in 32 bits, so the loop below cannot overflow.
  // Leading zeros count towards the nine. The range of k is checked by the caller.
  if (text.empty() || text.size() > 9) return std::nullopt;
  uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  return value;
}

// Returns the error message, or nothing when the client can be repaired. A name that is no client
// id at all and a known client that is not repairable get different messages.
std::optional<std::string> check_repair_client(const std::string& client) {
  if (client == "claude-desktop" || client == "cursor") return std::nullopt;
  auto id = client_config::parse_client_id(client);
  if (!id) return base::debug_quoted(client) + " is not a client id; expected claude-desktop or cursor";
  return base::debug_quoted(std::string(client_config::client_display_name(*id))) + " cannot be repaired from here (only claude-desktop and cursor can)";
}

// Turns the sorted input into a command or a usage error. `words` holds the leading command words
// and must be as long as the kind needs: two for setup, three for set-tier, repair diff and repair
// restore. parse_command_line checks those lengths before calling, so the indexing below has no
// checks of its own.
ParseOutcome build(Kind kind, const std::vector<std::string>& words, Options options) {
  const auto usage = [](std::string message) -> ParseOutcome { return UsageError{std::move(message)}; };
  // Left empty when the option was not given, so the code that runs the command can tell a typed
  // folder from a default one.
  std::optional<fs::path> store_dir;
  if (options.store_dir) store_dir = fs::path(*options.store_dir);
  // Every successful case returns through this, so the store folder is attached to each kind of
  // command in the same way.
  const auto done = [&store_dir](AdminCommand command) -> ParseOutcome {
    return ParsedCommandLine{std::move(command), store_dir};
  };
  switch (kind) {
    case Kind::kStatus:
      return done(StatusCommand{options.has("--json")});
    case Kind::kRestart: {
      DaemonRestartCommand command{options.has("--no-respawn"), std::nullopt};
      if (options.stdio_program) command.stdio_program = fs::path(*options.stdio_program);
      return done(command);
    }
    case Kind::kSetTier: {
      const std::string& tier = words[2];
      // Compared exactly, case included: "high" passes and "High" is refused.
      if (tier != "auto" && tier != "minimal" && tier != "default" && tier != "high" && tier != "off") {
        return usage(base::debug_quoted(tier) + " is not a reasoning tier; expected auto, minimal, default, high, or off");
      }
      return done(SetTierCommand{tier, options.has("--wait")});
    }
    case Kind::kRepairList:
      return done(RepairListCommand{options.has("--json")});
    case Kind::kRepairDiff:
      if (auto bad = check_repair_client(words[2])) return usage(*bad);
      return done(RepairDiffCommand{words[2]});
    case Kind::kRepairRestore:
      if (auto bad = check_repair_client(words[2])) return usage(*bad);
      return done(RepairRestoreCommand{words[2], options.has("--full")});
    case Kind::kSetup: {
      const std::string& target = words[1];
      if (target == "claude-code") return done(SetupClientsCommand{true, false});
      if (target == "cursor") return done(SetupClientsCommand{false, true});
      if (target == "all") return done(SetupClientsCommand{true, true});
      if (target == "tokens") {
        // Minting cannot be combined with either of the other two token options. With none of the
        // three given, the command is still built, with all its fields at their defaults.
        if (options.mint && (options.has("--rotate") || options.revoke)) {
          return usage("use --mint on its own: it mints one token and prints it");
        }
        return done(SetupTokensCommand{options.has("--rotate"), options.revoke, options.mint});
      }
      if (target == "project") {
        if (!options.partition) return usage("setup project needs --partition <name>");
        return done(SetupProjectCommand{*options.partition});
      }
      return usage(base::debug_quoted(target) +
                   " is not a setup target; expected claude-code, cursor, tokens, project, or all");
    }
    case Kind::kRecall: {
      RecallCommand command;
      // Joins the words with single spaces, so `recall deploy runbook` and `recall "deploy
      // runbook"` give the same query.
      for (size_t i = 0; i < options.words.size(); ++i) command.query += (i == 0 ? "" : " ") + options.words[i];
      // Tested on the joined text, so a call without words and one with only blank words are both
      // refused.
      if (is_blank(command.query)) return usage("recall needs words to search for, e.g. recall deploy runbook");
      if (options.k) {
        auto k = read_k(*options.k);
        // Covers text that is no number as well as numbers outside the range: "abc", "0" and "51"
        // all end here. Without -k the command keeps its own default of 5.
        if (!k || *k < 1 || *k > 50) return usage("-k must be a number from 1 to 50, got " + base::debug_quoted(*options.k));
        command.k = *k;
      }
      // A blank partition counts as not given here, whereas export below refuses one.
      if (options.partition && !is_blank(*options.partition)) command.partition = options.partition;
      command.json = options.has("--json");
      return done(command);
    }
    case Kind::kReclaim: {
      const bool include = options.has("--include-memories");
      const bool yes = options.has("--yes");
      // The two flags go together: both give a purge that includes memories, neither gives the
      // plain reclaim, and either one alone is refused with its own message.
      if (include && !yes) {
        return usage("--include-memories purges forgotten memories older than one hour and undo stops working for them; "
                     "add --yes to confirm");
      }
      if (yes && !include) return usage("--yes only goes with --include-memories");
      return done(ReclaimCommand{include});
    }
    case Kind::kExport: {
      if (!options.out) return usage("export needs --out <dir>, the folder to write into");
      ExportCommand command;
      command.out = fs::path(*options.out);
      if (options.format) {
        if (*options.format == "jsonl") {
          // "markdown" and "md" need no assignment because jsonl starts out false; other names are
          // refused below.
          command.jsonl = true;
        } else if (*options.format != "markdown" && *options.format != "md") {
          return usage(base::debug_quoted(*options.format) + " is not an export format; expected markdown or jsonl");
        }
      }
      if (options.partition) {
        // Without the option the command keeps its default of "all"; a blank value is refused
        // instead of being read as that default.
        if (is_blank(*options.partition)) return usage("--partition needs a partition name, or all");
        command.partition = *options.partition;
      }
      command.include_synced = options.has("--include-synced");
      command.history = options.has("--history");
      return done(command);
    }
  }
  // Every enumerator returns inside the switch; this line gives the function a result on the
  // remaining path.
  return usage(kExpectedCommand);
}

}  // namespace

ParseOutcome parse_command_line(const std::vector<std::string>& args) {
  for (const std::string& arg : args) {
    // Looked for across all arguments before anything else is judged, so help wins over any usage
    // error, even where -h stands as a recall word or as an option's value.
    if (arg == "-h" || arg == "--help") return HelpRequested{};
  }
  const auto word = [&args](size_t i) -> std::string_view { return i < args.size() ? std::string_view(args[i]) : ""; };
  const auto usage = [](std::string message) -> ParseOutcome { return UsageError{std::move(message)}; };
  Kind kind;
  // How many leading arguments belong to the command itself. Each branch below either sets this
  // together with kind or returns.
  size_t consumed = 0;
  if (word(0) == "status") {
    kind = Kind::kStatus, consumed = 1;
  } else if (word(0) == "daemon" && word(1) == "restart" && args.size() >= 2) {
    kind = Kind::kRestart, consumed = 2;
  } else if (word(0) == "reasoning" && args.size() >= 2 && word(1) == "set-tier") {
    // Only the absence of a third argument is caught here. In `reasoning set-tier --wait` the
    // third argument exists, is taken as the tier, and is refused in build.
    if (args.size() < 3) return usage("reasoning set-tier needs a tier: auto, minimal, default, high, or off");
    kind = Kind::kSetTier, consumed = 3;
  } else if (word(0) == "repair" && args.size() >= 2 && word(1) == "list") {
    kind = Kind::kRepairList, consumed = 2;
  } else if (word(0) == "repair" && args.size() >= 2 && (word(1) == "diff" || word(1) == "restore")) {
    if (args.size() < 3) return usage("repair " + args[1] + " needs a client: claude-desktop or cursor");
    kind = word(1) == "diff" ? Kind::kRepairDiff : Kind::kRepairRestore, consumed = 3;
  } else if (word(0) == "setup" && args.size() >= 2) {
    // The second word is taken as the target without a look at it; build decides whether it is
    // one. A lone `setup` matches no branch and gets the general message.
    kind = Kind::kSetup, consumed = 2;
  } else if (word(0) == "recall") {
    kind = Kind::kRecall, consumed = 1;
  } else if (word(0) == "reclaim") {
    kind = Kind::kReclaim, consumed = 1;
  } else if (word(0) == "export") {
    kind = Kind::kExport, consumed = 1;
  } else {
    return usage(kExpectedCommand);
  }
  // Splits the arguments at `consumed`: `repair diff cursor --store-dir x` gives the words repair,
  // diff, cursor and the rest --store-dir, x. The branches above have made sure that this many
  // arguments exist.
  const std::vector<std::string> words(args.begin(), args.begin() + static_cast<std::ptrdiff_t>(consumed));
  const std::vector<std::string> rest(args.begin() + static_cast<std::ptrdiff_t>(consumed), args.end());
  Options options;
  // Runs before build, so with both a bad option and a bad tier on the line, the option is the one
  // reported.
  if (auto bad = walk_options(kind, rest, options)) return usage(std::move(*bad));
  return build(kind, words, std::move(options));
}

// "bin/admin" gives "admin". A path that ends in a separator has no file name and is returned
// unchanged.
std::string program_name(const std::string& argv0) {
  const fs::path path(argv0);
  if (!path.has_filename()) return argv0;
  return path.filename().string();
}

// The raw string is an fmt pattern: {0} is the program name and {1} the wait limit, printed as
// "75s". A literal brace added to this text has to be doubled.
std::string usage_text(const std::string& program) {
  return fmt::format(
      R"(Usage:
  {0} status [--store-dir <dir>] [--json]
  {0} daemon restart [--store-dir <dir>] [--no-respawn] [--tavelquorn-stdio <path>]
  {0} reasoning set-tier <auto|minimal|default|high|off> [--store-dir <dir>] [--wait]
  {0} repair list [--json]
  {0} repair diff <claude-desktop|cursor>
  {0} repair restore <claude-desktop|cursor> [--full]
  {0} setup claude-code|cursor|all [--store-dir <dir>]
  {0} setup tokens [--rotate | --revoke <label> | --mint <label>] [--store-dir <dir>]
  {0} setup project --partition <name> [--store-dir <dir>]
  {0} recall <query words> [-k <n>] [--partition <name|id:<ulid>|all>] [--json] [--store-dir <dir>]
  {0} reclaim [--include-memories --yes] [--store-dir <dir>]
  {0} export --out <dir> [--format markdown|jsonl] [--partition <name|id:<ulid>|all>] [--include-synced] [--history] [--store-dir <dir>]

recall   searches your saved memories from the terminal and prints the best matches (default 5, at most 50) with key, relevance, partition and text. It asks the running TavelQuorn app, so the app must be running, and it never changes anything. --partition limits the search to one partition by name (default: the active ones). --json prints the raw hits. Exit code: 0 matches printed, 1 failed, 2 usage error, 4 no matches.

reclaim   frees the disk space held by data you forgot. It seals the current log segment, then purges forgotten folder content older than one hour. Forgotten memories keep their 30 day undo window unless you add --include-memories, which also purges forgotten memories older than one hour and means undo no longer works for them; that option asks for --yes as well. It asks the running TavelQuorn app and can take a few minutes on a large store; recall and saving pause while it runs. It is refused if another compaction is already running. Exit code: 0 done, 1 failed, 2 usage error.

export   writes your saved memories to plain files you own: with --format markdown (the default) one .md file per memory inside a folder per partition, each with a front matter block (key, partition, type, tags, created_at, supersedes, relations), or with --format jsonl one memories.jsonl. It asks the running TavelQuorn app for the memories, so the app must be running, and it never changes anything. --out must not exist or must be an empty folder; nothing is overwritten. Only the current version of each memory is written unless --history is given (a replaced memory is named in its successor's supersedes field). --partition limits it to one partition by display name or by id:<ulid> (archived partitions are reachable by id only; default: all, archived ones included). --history also writes every replaced version as its own record, each naming the version that replaced it in superseded_by. Chunks synced from your own folders are skipped unless --include-synced is given. The files hold your memories as plain text. Exit code: 0 done, 1 failed, 2 usage error, 3 done but some long memories were incomplete or cut short, or the memories waiting for review could not be read.

status   reports whether the store lock is held, and separately whether the daemon actually answers a diagnostics call; the exact connection error included if not, with no MCP client required. Also reports, without needing the daemon to answer, which of the app's own binaries are present on disk beside this one, each detected LLM client's setup state, and reasoning_settings.json's on-disk enabled/tier fields. --json prints a machine-readable form instead. Exit code: 0 running, 1 not running, 2 unreachable (lock or a connection error), 3 degraded (lock held, connection cleanly refused).
daemon restart   stops the resident TavelQuorn daemon (the tray's Restart item: tavelquorn_uninstall --stop-daemon-only) and starts a fresh one the way Claude Desktop's next connection would (the installed tavelquorn_stdio, stdin closed), then confirms the new daemon holds the store under a new pid and answers diagnostics. --no-respawn stops only. --tavelquorn-stdio overrides which tavelquorn_stdio starts it (default: the one beside this binary).
reasoning set-tier   pins reasoning_settings.json's reasoning_tier (every other setting is kept). A running daemon applies it within one ~30 s tick, no restart; --wait confirms that through the daemon's own diagnostics (up to {1}s).
setup   writes TavelQuorn's entry into an AI client: claude-code writes Claude Code's TavelQuorn plugin (its MCP server, a memory skill and a prompt hook that adds recalled memories to each prompt), cursor adds the tavelquorn entry to ~/.cursor/mcp.json, all does both; each names the tavelquorn_stdio beside this program (and, as TAVELQUORN_DIR, the store it runs for when an AI client, which passes on none of the shell's TAVELQUORN_DIR or XDG folders, would reach another), and then gives Claude Desktop, Claude Code and Cursor a client token each from the running daemon. setup tokens does only that token step: --rotate replaces the tokens, --mint <label> prints a new token for another program, --revoke <label> withdraws one. setup project --partition <name> binds the project in the current folder to a partition: ./.mcp.json runs TavelQuorn in that partition, and the project and its Claude Code memory folder become sources of that partition. Exit code: 0 done, 1 failed, 2 usage error.
repair   acts on the one-shot .bak-original backup taken before this app's very first write to a shared client config (Claude Desktop's claude_desktop_config.json, Cursor's mcp.json); list which configs have a backup and whether they still match it, diff shows exactly what changed (secret-shaped values masked on both sides), restore replaces the file with the backup and, by default, immediately re-adds TavelQuorn's own entry on top; --full skips that re-add and leaves the file exactly as the backup had it.

--store-dir defaults to the same location tavelquorn_stdio/the tray use.)",
      program, kSetTierWaitSeconds);
}

}  // namespace tq::admin
