// What a person meets first: every program's --help, run as they run it,
// prints its usage on standard output and exits 0, starting nothing, in
// words they can act on (no source paths, dates, section numbers or planning
// tags), a mistyped option is refused, never taken for something else, and
// the PDF helper run by hand answers with its usage instead of an answer
// meant for the daemon.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "common/run_program.h"
#include "common/text_patterns.h"
#include "common/temp_dir.h"
#include "tool_run.h"

namespace tq::client_config::testing {
namespace {

namespace fs = std::filesystem;

// Texts that only mean something to this system's developers.
const std::vector<std::string> kDeveloperWords = {"src/", "apps/", ".cc", ".rs", "§", "(B1", "source header",
                                                  "doc comment", "design notes"};

// Every program, with texts its usage must hold besides "sage" and its name.
const std::vector<std::pair<std::string, std::vector<std::string>>>& help_cases() {
  static const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"tavelquorn_admin", {"setup claude-code|cursor|all", "setup project --partition <name>"}},
      {"tavelquorn_stdio", {"--claude-code-hook"}},
      {"tavelquorn_account", {"sign-in EMAIL", "org grant"}},
      {"tavelquorn_secret", {"run NAME", "allow NAME PROGRAM"}},
      {"tavelquorn_relay_client", {"TAVELQUORN_RELAY_URL"}},
      {"tavelquorn_pdf_text", {"--address-space"}},
      {"tavelquorn_backup", {"tavelquorn_backup keygen", "snapshot", "restore"}},
      {"tavelquorn_consolidate", {"tavelquorn_consolidate list", "apply"}},
      {"tavelquorn_folders", {"tavelquorn_folders forget"}},
      {"tavelquorn_inbox", {"approve"}},
      {"tavelquorn_reembed", {"Usage: tavelquorn_reembed <source-store-dir>", "TAVELQUORN_MODEL_PATH"}},
      {"tavelquorn_uninstall", {"--stop-daemon-only"}},
      {"tavelquorn_usage", {"  tavelquorn_usage [--store-dir <dir>]", "--days"}},
      {"tavelquorn_model_worker", {"--kind embedder|reranker|reasoning"}},
      {"tavelquorn_daemon", {"Usage: tavelquorn_daemon", "TAVELQUORN_DIR"}},
      {"tavelquorn_tray", {"Usage: tavelquorn_tray"}},
      {"tavelquorn_studio", {"Usage: tavelquorn_studio"}},
  };
  return cases;
}

// Every program, started as a person who keeps the clone in ~/src starts
// it: by a path with a folder named "src" in it.
TEST(ProgramHelp, EveryProgramPrintsItsUsageInWordsAPersonCanActOn) {
  tq::testing::TempDir home("tq-help-home");
  const fs::path programs = home.path() / "src" / "tavelquorn" / "build";
  fs::create_directories(programs);
  // No display: a window that opened anyway would fail rather than show.
  const std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=" + home.path().string(),
                                        "XDG_RUNTIME_DIR=" + home.path().string()};
  for (const auto& [name, holds] : help_cases()) {
    SCOPED_TRACE(name);
    const fs::path program = fs::path(TQ_BIN_DIR) / name;
    ASSERT_TRUE(fs::exists(program));
    fs::create_symlink(program, programs / name);
    // A program that takes --help for something else (a daemon that
    // starts, a window that opens) is ended after a while.
    const ToolRun run = run_tool_with(home.path(), env, programs / name, {"--help"}, std::chrono::seconds(30));
    EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
    EXPECT_EQ(run.err, "");
    const std::string& usage = run.out;
    EXPECT_NE(usage.find("sage"), std::string::npos) << usage;
    EXPECT_NE(usage.find(name), std::string::npos) << usage;
    EXPECT_EQ(usage.find("/" + name), std::string::npos) << usage;
    for (const std::string& text : holds) EXPECT_NE(usage.find(text), std::string::npos) << text << "\n" << usage;
    for (const std::string& word : kDeveloperWords) EXPECT_EQ(usage.find(word), std::string::npos) << word << "\n" << usage;
    EXPECT_EQ(tq::testing::pattern_search(usage, "20[0-9][0-9]-[0-9][0-9]-[0-9][0-9]"), std::vector<std::string>{})
        << usage;
  }
  // --help started nothing: no store folder, no daemon's runtime files.
  EXPECT_FALSE(fs::exists(home.path() / ".local" / "share" / "TavelQuorn" / "data"));
  EXPECT_FALSE(fs::exists(home.path() / "tavelquorn"));
}

// A mistyped option, first or after a command word, is refused as each
// program has always refused a command line it cannot take, and never
// taken for something else: nothing on standard output, and nothing started
// (a folder, a daemon, a window, a relay connection). Where a program has
// no such answer of its own, or would go on as though nothing was typed,
// it is the usage and exit code 2; the review, backup and consolidation
// tools and the uninstaller keep exit code 1 after the usage, the account
// and secrets tools their one refusal line with exit code 1.
TEST(ProgramHelp, AWrongOptionGetsTheRefusalEachProgramGivesAndStartsNothing) {
  tq::testing::TempDir home("tq-wrong-option-home");
  const std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=" + home.path().string(),
                                        "XDG_RUNTIME_DIR=" + home.path().string(),
                                        "TAVELQUORN_RELAY_URL=wss://127.0.0.1:9/device"};
  const std::string wrong_first = "Error: \"unrecognized argument \\\"--wrong\\\"\"";
  const std::string account_refusal =
      "tavelquorn_account: Unknown command. Run with no arguments for status; \"tavelquorn_account --help\" lists "
      "every command.";
  const std::string secret_refusal =
      "tavelquorn_secret: the commands are: set, list, delete, request, send, local, allow, disallow, run; "
      "\"tavelquorn_secret --help\" shows how to use each";
  const struct {
    std::string program;
    std::vector<std::string> args;
    int exit_code;
    bool usage;             // the usage comes first on standard error
    std::string last_line;  // of standard error; empty: the usage's own
  } wrong[] = {
      {"tavelquorn_account", {"--wrong"}, 1, false, account_refusal},
      {"tavelquorn_account", {"devices", "--wrong"}, 1, false, account_refusal},
      {"tavelquorn_admin", {"--wrong"}, 2, true, ""},
      {"tavelquorn_backup", {"--wrong"}, 2, true, ""},
      {"tavelquorn_backup", {"list", "--wrong"}, 1, true, "Error: \"unknown option --wrong for `list`\""},
      {"tavelquorn_consolidate", {"--wrong"}, 2, true, ""},
      {"tavelquorn_consolidate", {"list", "--wrong"}, 1, true, "Error: \"unknown option --wrong for `list`\""},
      {"tavelquorn_daemon", {"--wrong"}, 2, true, wrong_first},
      {"tavelquorn_folders", {"--wrong"}, 2, true, ""},
      {"tavelquorn_inbox", {"--wrong"}, 2, true, ""},
      {"tavelquorn_inbox", {"list", "--wrong"}, 1, true, "Error: \"`list` takes no positional arguments\""},
      {"tavelquorn_model_worker", {"--wrong"}, 2, true, ""},
      {"tavelquorn_pdf_text", {"--wrong"}, 2, true, ""},
      {"tavelquorn_reembed", {"--wrong"}, 2, true, wrong_first},
      {"tavelquorn_relay_client", {"--wrong"}, 2, true, wrong_first},
      {"tavelquorn_secret", {"--wrong"}, 1, false, secret_refusal},
      {"tavelquorn_secret", {"list", "--wrong"}, 1, false, secret_refusal},
      {"tavelquorn_stdio", {"--wrong"}, 2, true, ""},
      {"tavelquorn_studio", {"--wrong"}, 2, true, wrong_first},
      {"tavelquorn_tray", {"--wrong"}, 2, true, wrong_first},
      {"tavelquorn_uninstall", {"--wrong"}, 1, true, wrong_first},
      {"tavelquorn_uninstall", {"--stop-daemon-only", "--wrong"}, 1, true, wrong_first},
      {"tavelquorn_usage", {"--wrong"}, 2, true, ""},
  };
  for (const auto& row : wrong) {
    std::string line = row.program;
    for (const std::string& arg : row.args) line += " " + arg;
    SCOPED_TRACE(line);
    const ToolRun run =
        run_tool_with(home.path(), env, fs::path(TQ_BIN_DIR) / row.program, row.args, std::chrono::seconds(30));
    EXPECT_EQ(run.exit_code, row.exit_code) << run.out << run.err;
    EXPECT_EQ(run.out, "");
    ASSERT_TRUE(run.err.ends_with("\n")) << run.err;
    const std::string err = run.err.substr(0, run.err.size() - 1);
    const std::string last = err.substr(err.rfind('\n') + 1);
    if (row.usage) {
      EXPECT_NE(run.err.find("sage"), std::string::npos) << run.err;
      EXPECT_NE(run.err.find(row.program), std::string::npos) << run.err;
    } else {
      EXPECT_EQ(run.err, row.last_line + "\n");
    }
    if (!row.last_line.empty()) {
      EXPECT_EQ(last, row.last_line) << run.err;
    } else {
      EXPECT_FALSE(last.starts_with("Error: ")) << run.err;
    }
  }
  // Every program is in the table.
  for (const auto& [name, holds] : help_cases()) {
    EXPECT_TRUE(std::any_of(std::begin(wrong), std::end(wrong), [&](const auto& row) { return row.program == name; }))
        << name;
  }
  // Nothing started: no store folder, no daemon's runtime files.
  EXPECT_FALSE(fs::exists(home.path() / ".local" / "share" / "TavelQuorn" / "data"));
  EXPECT_FALSE(fs::exists(home.path() / "tavelquorn"));
}

// The build's program folder is what an installation copies and what a
// daemon admits as its own programs: it holds the system's programs, each
// of them in the help table above, and the tools and test peers live apart.
TEST(ProgramHelp, TheProgramFolderHoldsTheProgramsOnly) {
  std::vector<std::string> names;
  for (const fs::directory_entry& entry : fs::directory_iterator(TQ_BIN_DIR)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  std::vector<std::string> tabled;
  for (const auto& [name, holds] : help_cases()) tabled.push_back(name);
  std::sort(tabled.begin(), tabled.end());
  EXPECT_EQ(names, tabled);
  for (const char* tool : {"tq_admin_test_peer", "tq_make_tiny_models"}) {
    EXPECT_TRUE(fs::exists(fs::path(TQ_TOOLS_DIR) / tool)) << tool;
  }
}

// Run by hand with nothing on standard input, the PDF helper gives its
// usage; only the daemon's way of running it gets an answer in its form.
TEST(ProgramHelp, ThePdfHelperRunByHandPrintsItsUsage) {
  const std::string helper = (fs::path(TQ_BIN_DIR) / "tavelquorn_pdf_text").string();
  const tq::testing::ProgramRun by_hand = tq::testing::run_program(helper, {});
  EXPECT_EQ(by_hand.exit_code, 2);
  EXPECT_EQ(by_hand.out, "");
  EXPECT_EQ(by_hand.err.rfind("Usage: tavelquorn_pdf_text --address-space BYTES", 0), 0u) << by_hand.err;

  const tq::testing::ProgramRun daemons_way = tq::testing::run_program(helper, {"--address-space", "0"});
  EXPECT_EQ(daemons_way.exit_code, 0);
  EXPECT_EQ(daemons_way.out.rfind("Ecouldn't read .pdf: ", 0), 0u) << daemons_way.out;
}

}  // namespace
}  // namespace tq::client_config::testing
