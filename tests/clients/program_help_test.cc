// What a person meets first: every program's --help, run as they run it,
// prints its usage on standard output and exits 0, starting nothing, in
// words they can act on (no source paths, dates, section numbers or planning
// tags), and the PDF helper run by hand answers with its usage instead of
// an answer meant for the daemon.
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

// A mistyped option, first or after a command word, is a usage error in
// every program: exit code 2, the usage on standard error, nothing on
// standard output, and nothing started (a folder, a daemon, a window, a
// relay connection).
TEST(ProgramHelp, AWrongOptionGetsTheUsageOnStandardErrorAndExitCodeTwoInEveryProgram) {
  tq::testing::TempDir home("tq-wrong-option-home");
  const std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=" + home.path().string(),
                                        "XDG_RUNTIME_DIR=" + home.path().string(),
                                        "TAVELQUORN_RELAY_URL=wss://127.0.0.1:9/device"};
  const std::vector<std::pair<std::string, std::vector<std::string>>> wrong = {
      {"tavelquorn_account", {"--wrong"}},
      {"tavelquorn_account", {"devices", "--wrong"}},
      {"tavelquorn_admin", {"--wrong"}},
      {"tavelquorn_backup", {"--wrong"}},
      {"tavelquorn_backup", {"list", "--wrong"}},
      {"tavelquorn_consolidate", {"--wrong"}},
      {"tavelquorn_consolidate", {"list", "--wrong"}},
      {"tavelquorn_daemon", {"--wrong"}},
      {"tavelquorn_folders", {"--wrong"}},
      {"tavelquorn_inbox", {"--wrong"}},
      {"tavelquorn_inbox", {"list", "--wrong"}},
      {"tavelquorn_model_worker", {"--wrong"}},
      {"tavelquorn_pdf_text", {"--wrong"}},
      {"tavelquorn_reembed", {"--wrong"}},
      {"tavelquorn_relay_client", {"--wrong"}},
      {"tavelquorn_secret", {"--wrong"}},
      {"tavelquorn_secret", {"list", "--wrong"}},
      {"tavelquorn_stdio", {"--wrong"}},
      {"tavelquorn_studio", {"--wrong"}},
      {"tavelquorn_tray", {"--wrong"}},
      {"tavelquorn_uninstall", {"--wrong"}},
      {"tavelquorn_uninstall", {"--stop-daemon-only", "--wrong"}},
      {"tavelquorn_usage", {"--wrong"}},
  };
  for (const auto& [name, args] : wrong) {
    std::string line = name;
    for (const std::string& arg : args) line += " " + arg;
    SCOPED_TRACE(line);
    const ToolRun run =
        run_tool_with(home.path(), env, fs::path(TQ_BIN_DIR) / name, args, std::chrono::seconds(30));
    EXPECT_EQ(run.exit_code, 2) << run.out << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find("sage"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find(name), std::string::npos) << run.err;
  }
  // Every program is in the table.
  for (const auto& [name, holds] : help_cases()) {
    EXPECT_TRUE(std::any_of(wrong.begin(), wrong.end(), [&](const auto& row) { return row.first == name; })) << name;
  }
  // --help started nothing: no store folder, no daemon's runtime files.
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
