// What a person meets first: every program's --help, run as they run it,
// prints its usage with the exit code its command line promises, in words
// they can act on (no source paths, dates, section numbers or planning
// tags), and the PDF helper run by hand answers with its usage instead of
// an answer meant for the daemon.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/run_program.h"
#include "common/text_patterns.h"
#include "common/temp_dir.h"

namespace tq::client_config::testing {
namespace {

namespace fs = std::filesystem;

struct HelpCase {
  std::string program;
  int exit_code;
  bool on_stdout;                     // else on standard error
  std::vector<std::string> holds{};  // besides "sage" and the program's name
};

// Texts that only mean something to this system's developers.
const std::vector<std::string> kDeveloperWords = {"src/", "apps/", ".cc", ".rs", "§", "(B1", "source header",
                                                  "doc comment", "design notes"};

TEST(ProgramHelp, EveryProgramPrintsItsUsageInWordsAPersonCanActOn) {
  const std::vector<HelpCase> cases = {
      {"tavelquorn_admin", 0, true, {"setup claude-code|cursor|all", "setup project --partition <name>"}},
      {"tavelquorn_stdio", 0, true, {"--claude-code-hook"}},
      {"tavelquorn_account", 0, true, {"sign-in EMAIL", "org grant"}},
      {"tavelquorn_secret", 0, true, {"run NAME", "allow NAME PROGRAM"}},
      {"tavelquorn_relay_client", 0, true, {"TAVELQUORN_RELAY_URL"}},
      {"tavelquorn_pdf_text", 0, true, {"--address-space"}},
      {"tavelquorn_backup", 2, false, {"snapshot", "restore"}},
      {"tavelquorn_consolidate", 2, false, {"apply"}},
      {"tavelquorn_folders", 2, false, {"forget"}},
      {"tavelquorn_inbox", 2, false, {"approve"}},
      {"tavelquorn_reembed", 2, false, {"TAVELQUORN_MODEL_PATH"}},
      {"tavelquorn_uninstall", 2, false, {"--stop-daemon-only"}},
      {"tavelquorn_usage", 2, false, {"--days"}},
  };
  tq::testing::TempDir home("tq-help-home");
  const std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=" + home.path().string()};
  for (const HelpCase& c : cases) {
    SCOPED_TRACE(c.program);
    const fs::path program = fs::path(TQ_BIN_DIR) / c.program;
    ASSERT_TRUE(fs::exists(program));
    const tq::testing::ProgramRun run = tq::testing::run_program(program.string(), {"--help"}, 1 << 20, env);
    EXPECT_EQ(run.exit_code, c.exit_code) << run.out << run.err;
    const std::string& usage = c.on_stdout ? run.out : run.err;
    EXPECT_EQ(c.on_stdout ? run.err : run.out, "");
    EXPECT_NE(usage.find("sage"), std::string::npos) << usage;
    EXPECT_NE(usage.find(c.program), std::string::npos) << usage;
    for (const std::string& text : c.holds) EXPECT_NE(usage.find(text), std::string::npos) << text << "\n" << usage;
    for (const std::string& word : kDeveloperWords) EXPECT_EQ(usage.find(word), std::string::npos) << word << "\n" << usage;
    EXPECT_EQ(tq::testing::pattern_search(usage, "20[0-9][0-9]-[0-9][0-9]-[0-9][0-9]"), std::vector<std::string>{})
        << usage;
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
