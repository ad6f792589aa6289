// The admin tool as a user runs it: the built program, started beside the
// real daemon in a sandboxed installation, on a temporary store. Covers the
// command line's usage errors and exit codes, status in every state,
// recall, reclaim, reasoning set-tier and daemon restart.
#include <signal.h>

#include <chrono>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "admin_tool.h"
#include "common/silent_listener.h"
#include "store/store_lock.h"

namespace tq::client_config::testing {
namespace {

// One command line, without the program name, and how it must end. The expected text is matched as
// a substring, so a case can name just the part of a message that tells it from the others.
struct UsageCase {
  std::vector<std::string> args;
  int exit_code;
  std::string stream_holds;  // on standard error for code 2, else standard output
};

// Runs through admin() and not admin_on_store(), because an appended --store-dir would change the
// command lines under test. The last case, for one, would become `status --store-dir --store-dir
// <path>` and no longer end with an option that lacks its value.
TEST_F(AdminToolTest, CommandLineUsageErrorsAndHelp) {
  const std::vector<UsageCase> cases = {
      {{}, 2, "tavelquorn_admin: expected `status`, `daemon restart`"},
      {{"daemon"}, 2, "expected `status`"},
      {{"recall", "-h", "deploy"}, 0, "Usage:\n  tavelquorn_admin status"},
      {{"status", "--store-dir", "--help"}, 0, "(up to 75s)"},
      {{"status", "--wait"}, 2, "unexpected argument: \"--wait\""},
      {{"repair", "diff", "cursor", "--json"}, 2, "unexpected argument: \"--json\""},
      {{"repair", "diff"}, 2, "repair diff needs a client: claude-desktop or cursor"},
      {{"repair", "restore", "codex"}, 2, "\"Codex CLI\" cannot be repaired from here"},
      {{"repair", "diff", "vim"}, 2, "\"vim\" is not a client id"},
      {{"reasoning", "set-tier"}, 2, "reasoning set-tier needs a tier"},
      {{"reasoning", "set-tier", "High"}, 2, "\"High\" is not a reasoning tier"},
      {{"recall", "x", "-k", "0"}, 2, "-k must be a number from 1 to 50, got \"0\""},
      {{"recall", "x", "-k", "51"}, 2, "got \"51\""},
      {{"recall", "x", "-k", "x"}, 2, "got \"x\""},
      {{"recall", "x", "-k", "-3"}, 2, "got \"-3\""},
      {{"recall", "x", "-3"}, 2, "unexpected argument: \"-3\""},
      {{"recall", "-k"}, 2, "-k requires a number"},
      {{"recall", "  "}, 2, "recall needs words to search for"},
      {{"setup", "tokens", "--mint", "a", "--rotate"}, 2, "use --mint on its own"},
      {{"setup", "project"}, 2, "setup project needs --partition <name>"},
      {{"setup", "vim"}, 2, "\"vim\" is not a setup target"},
      {{"reclaim", "--yes"}, 2, "--yes only goes with --include-memories"},
      {{"reclaim", "--include-memories"}, 2, "add --yes to confirm"},
      {{"export"}, 2, "export needs --out <dir>"},
      {{"export", "--out", "o", "--format", "pdf"}, 2, "\"pdf\" is not an export format"},
      {{"export", "--out", "o", "--partition", " "}, 2, "--partition needs a partition name, or all"},
      {{"status", "--store-dir"}, 2, "--store-dir requires a value"},
  };
  for (const UsageCase& c : cases) {
    std::string shown;
    for (const std::string& a : c.args) shown += a + " ";
    SCOPED_TRACE(shown);
    // Each case is a new process, so no parsing state carries over from one command line to the
    // next.
    const AdminRun run = admin(c.args);
    EXPECT_EQ(run.exit_code, c.exit_code);
    const std::string& stream = c.exit_code == 2 ? run.err : run.out;
    EXPECT_NE(stream.find(c.stream_holds), std::string::npos) << stream;
    // A usage error keeps standard output empty, so a script that reads the tool's output gets no
    // half answer. Help asked for with -h or --help is a success and goes to standard output
    // instead.
    if (c.exit_code == 2) {
      EXPECT_NE(run.err.find("\n\nUsage:\n"), std::string::npos) << "the usage text follows the error";
      EXPECT_TRUE(run.out.empty());
    }
  }
}

TEST_F(AdminToolTest, StatusWithoutADaemonCreatesTheFolderAndSaysNotRunning) {
  // The fixture without a daemon leaves the data folder unmade. If it existed already, the check
  // after the run that status creates it would prove nothing.
  ASSERT_FALSE(fs::exists(sandbox_.data_dir()));
  {
    std::ofstream note(sandbox_.root() / "placeholder");
  }
  const AdminRun run = admin_on_store({"status", "--json"});
  EXPECT_EQ(run.exit_code, 1) << run.err;
  EXPECT_TRUE(fs::is_directory(sandbox_.data_dir()));
  // ordered_json keeps the keys in the order they were printed. Plain nlohmann::json would sort
  // them, and the comparison of the key list below would then say nothing about the report's
  // layout.
  const auto report = nlohmann::ordered_json::parse(run.out);
  EXPECT_EQ(report["status"], "not_running");
  EXPECT_EQ(report["lock_held"], false);
  EXPECT_TRUE(report["diagnostics"].is_null());
  EXPECT_TRUE(report["error"].is_null());
  EXPECT_EQ(report["reasoning_settings"], (nlohmann::ordered_json{{"enabled", false}, {"tier", "auto"}}));
  EXPECT_EQ(report["binaries"]["tavelquorn_daemon"], true);
  EXPECT_EQ(report["binaries"]["tavelquorn_tray"], false);
  std::vector<std::string> keys;
  for (auto it = report.begin(); it != report.end(); ++it) keys.push_back(it.key());
  // Comparing the entire list catches an added, dropped, renamed or moved key, and shows that
  // fields without a value are still present as null.
  EXPECT_EQ(keys, (std::vector<std::string>{"store_dir", "status", "lock_held", "lock_holder_pid", "diagnostics",
                                            "error", "binaries", "clients", "reasoning_settings",
                                            "last_start_failure"}));
}

TEST_F(AdminToolTest, StatusWithTheLockHeldAndNobodyListeningIsDegradedAndShowsTheLastStartFailure) {
  fs::create_directories(sandbox_.data_dir());
  // This process takes the store's lock itself and keeps it in a local until the test ends, so
  // both runs below find it held while nobody listens on the socket. That pairing is what makes
  // the state degraded; with the lock free, the same silence is reported as not running.
  auto lock = store::StoreLock::acquire(sandbox_.data_dir(), store::FileSystem::real());
  ASSERT_TRUE(lock.ok());
  std::ofstream(sandbox_.data_dir() / "last_start_failure.json")
      << R"({"reason":"segment 3 is damaged","at_unix_ms":1000,"version":"9.9.9","store_dir":"x"})";
  const AdminRun text = admin_on_store({"status"});
  // Status gives each state its own exit code: 0 running, 1 not running, 2 unreachable and 3
  // degraded. A 2 can also be a usage error, so the tests that expect it look at the printed state
  // as well.
  EXPECT_EQ(text.exit_code, 3) << text.err;
  // The holder is named: here this test program, not a daemon.
  EXPECT_NE(text.out.find("  daemon: DEGRADED - tq_test_clients (pid " + std::to_string(::getpid()) +
                          ") has this store open, and no daemon can serve it until that program ends\n"),
            std::string::npos)
      << text.out;
  // The two searches stop before and resume after whatever is printed between the version and the
  // closing bracket, so the test doesn't depend on how that part is formatted.
  EXPECT_NE(text.out.find("  last start failure (version 9.9.9, "), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("): segment 3 is damaged\n"), std::string::npos) << text.out;
  const AdminRun json = admin_on_store({"status", "--json"});
  EXPECT_EQ(json.exit_code, 3);
  const auto report = nlohmann::ordered_json::parse(json.out);
  EXPECT_EQ(report["status"], "degraded");
  EXPECT_EQ(report["lock_held"], true);
  EXPECT_EQ(report["lock_holder_pid"], ::getpid());
  EXPECT_EQ(report["last_start_failure"]["reason"], "segment 3 is damaged");
}

// A store whose last start failed is not "a clean absence": the line that
// says nothing runs points at the failure below it instead.
TEST_F(AdminToolTest, StatusOfAStoreWhoseLastStartFailedDoesNotCallItACleanAbsence) {
  // Here the folder and the failure record exist but nobody holds the lock, so the same kind of
  // record as in the test above goes with exit code 1 and not 3.
  fs::create_directories(sandbox_.data_dir());
  std::ofstream(sandbox_.data_dir() / "last_start_failure.json")
      << R"({"reason":"no embedding model found","at_unix_ms":1000,"version":"9.9.9","store_dir":"x"})";
  const AdminRun text = admin_on_store({"status"});
  EXPECT_EQ(text.exit_code, 1) << text.err;
  EXPECT_NE(text.out.find("  daemon: NOT RUNNING - nothing is listening for this store; its last start failed (below)\n"),
            std::string::npos)
      << text.out;
  EXPECT_EQ(text.out.find("a clean absence"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("): no embedding model found\n"), std::string::npos) << text.out;
}

TEST_F(AdminToolTest, StatusOfADaemonThatNeverAnswersIsUnreachableWithinTenSeconds) {
  fs::create_directories(sandbox_.data_dir());
  // The listener has to be up before status runs. With nothing on the socket and the lock free,
  // the tool would report not running straight away and its time limit would not be exercised.
  tq::testing::SilentListener silent(daemon::testing::endpoint_of(sandbox_));
  ASSERT_TRUE(silent.listening());

  const AdminRun run = admin_on_store({"status"});
  EXPECT_EQ(run.exit_code, 2) << run.err;
  EXPECT_NE(run.out.find("  daemon: UNREACHABLE - the daemon's diagnostics call didn't complete within 10s"),
            std::string::npos)
      << run.out;
  // The time is taken from just before the spawn until the exit is seen, so the 2 seconds on top
  // of the 10 cover starting and ending the process. The helper itself waits up to 120 seconds,
  // which lets a tool that overruns finish and fail here with its real duration.
  EXPECT_LT(run.took, std::chrono::milliseconds(10'000 + 2'000)) << "status waited past its limit";
}

TEST_F(AdminToolTest, ADaemonServingAnotherStoreIsUnreachableForStatusAndRefusedByRecall) {
  fs::create_directories(sandbox_.data_dir());
  auto standin = start_standin("/elsewhere/store");
  ASSERT_TRUE(standin);
  const AdminRun status = admin_on_store({"status", "--json"});
  EXPECT_EQ(status.exit_code, 2) << status.err;
  const auto report = nlohmann::ordered_json::parse(status.out);
  EXPECT_EQ(report["status"], "unreachable");
  // The message shows the store's canonical path, so the expected text is built from that too.
  // Using data_dir() as it stands would fail wherever the temporary folder is reached through a
  // symbolic link.
  const std::string mismatch = "configuration mismatch: this client resolves its store directory to " +
                               platform::canonical_path(sandbox_.data_dir()).value().string() +
                               ", but the daemon already listening on this socket reports /elsewhere/store; ";
  // rfind with position 0 can match at the very start alone, which makes this a test for a prefix.
  // The rest of the message, after the semicolon, is left open.
  EXPECT_EQ(report["error"].get<std::string>().rfind(mismatch, 0), 0u) << report["error"];
  const AdminRun recall = admin_on_store({"recall", "deploy"});
  // The same mismatch gives 1 here and 2 above: recall treats it as a plain failure, while status
  // reports it as a state.
  EXPECT_EQ(recall.exit_code, 1);
  EXPECT_EQ(recall.err.rfind("tavelquorn_admin: " + mismatch, 0), 0u) << recall.err;
  EXPECT_FALSE(fs::exists(sandbox_.root() / "seen.json")) << "recall was sent to a daemon of another store";
  (void)standin->kill();
  (void)standin->wait();
}


TEST_F(AdminToolWithDaemonTest, StatusOfARunningDaemonCarriesItsDiagnostics) {
  // Written after the fixture's daemon is already listening, so nothing the daemon does at its
  // start can explain the null below; it must be status that leaves the record out.
  std::ofstream(sandbox_.data_dir() / "last_start_failure.json")
      << R"({"reason":"old","at_unix_ms":1000,"version":"1","store_dir":"x"})";
  const AdminRun json = admin_on_store({"status", "--json"});
  ASSERT_EQ(json.exit_code, 0) << json.err << json.out;
  const auto report = nlohmann::ordered_json::parse(json.out);
  EXPECT_EQ(report["status"], "running");
  EXPECT_EQ(report["lock_held"], true);
  // The pid in the report comes from the lock's holder, and it has to be the process the fixture
  // started, not just some process.
  EXPECT_EQ(report["lock_holder_pid"], daemon_->pid());
  EXPECT_TRUE(report["diagnostics"].is_object());
  EXPECT_TRUE(report["error"].is_null());
  EXPECT_TRUE(report["last_start_failure"].is_null()) << "a stale record shows only when the daemon is down";

  const AdminRun text = admin_on_store({"status"});
  EXPECT_EQ(text.exit_code, 0);
  EXPECT_NE(text.out.find("  store lock: held (pid " + std::to_string(daemon_->pid()) + ")"), std::string::npos);
  EXPECT_NE(text.out.find("  daemon: RUNNING - version "), std::string::npos) << text.out;
}

TEST_F(AdminToolWithDaemonTest, RecallOnAnEmptyStoreFindsNothingAndReclaimReports) {
  const AdminRun text = admin_on_store({"recall", "deploy", "runbook"});
  // Finding nothing has an exit code of its own, 4, so a script can tell it from a failure (1) and
  // from hits (0) without reading the text.
  EXPECT_EQ(text.exit_code, 4) << text.err;
  EXPECT_EQ(text.out, "No matching memories.\n");
  // A leading plus is accepted in the number, whereas the usage cases refuse \"-3\". With --json
  // the exit code is still 4, but the output stays a complete document with an empty list instead
  // of the sentence.
  const AdminRun json = admin_on_store({"recall", "deploy", "--json", "-k", "+7"});
  EXPECT_EQ(json.exit_code, 4) << json.err;
  EXPECT_EQ(nlohmann::json::parse(json.out), (nlohmann::json{{"hits", nlohmann::json::array()}}));

  const AdminRun reclaim = admin_on_store({"reclaim"});
  // A store with nothing forgotten is no error for reclaim: it reports and exits with 0, and
  // leaves out the line about the undo window because no content is waiting in one.
  EXPECT_EQ(reclaim.exit_code, 0) << reclaim.err;
  EXPECT_NE(reclaim.out.find("Forgotten content before: "), std::string::npos) << reclaim.out;
  EXPECT_EQ(reclaim.out.find("remain inside their undo window"), std::string::npos) << reclaim.out;
}

TEST_F(AdminToolWithDaemonTest, SetTierWithARunningDaemonKeepsTheOtherSettings) {
  // Two settings besides the tier are stored, so a command that rewrote the file from its own
  // defaults would be caught by the comparison at the end.
  std::ofstream(sandbox_.data_dir() / "reasoning_settings.json")
      << R"({"keep_reasoning_model_loaded":true,"reasoning_enabled":true,"reasoning_tier":"turbo"})";
  const AdminRun run = admin_on_store({"reasoning", "set-tier", "minimal"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  // The line names the old value as well as the new one, which shows that the file was read before
  // it was changed. Without --wait the tool saves the tier and says that the change is not yet
  // confirmed.
  EXPECT_EQ(run.out.rfind("reasoning_tier: \"turbo\" -> \"minimal\" (", 0), 0u) << run.out;
  EXPECT_NE(run.out.find("pass --wait to confirm."), std::string::npos) << run.out;
  const auto saved = nlohmann::json::parse(file_text(sandbox_.data_dir() / "reasoning_settings.json"));
  // The whole object is compared, so a lost or an added setting fails the test. The order of the
  // keys doesn't matter, since nlohmann::json sorts them.
  EXPECT_EQ(saved, (nlohmann::json{{"keep_reasoning_model_loaded", true},
                                   {"reasoning_enabled", true},
                                   {"reasoning_tier", "minimal"}}));
}

TEST_F(AdminToolTest, SetTierOnABrokenSettingsFileFailsAndLeavesIt) {
  fs::create_directories(sandbox_.data_dir());
  // The file can't be parsed, so the other settings in it can't be carried over. The command must
  // give up instead of replacing them with defaults, and even with --wait it ends with 1 and
  // prints nothing on standard output.
  std::ofstream(sandbox_.data_dir() / "reasoning_settings.json") << "{not json";
  const AdminRun run = admin_on_store({"reasoning", "set-tier", "high", "--wait"});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_TRUE(run.out.empty());
  EXPECT_NE(run.err.find("couldn't update " + (sandbox_.data_dir() / "reasoning_settings.json").string() + ": "),
            std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find("is not valid JSON: "), std::string::npos) << run.err;
  // Compared as text, not as JSON: the damaged content must survive exactly, so that its owner can
  // still mend it by hand.
  EXPECT_EQ(file_text(sandbox_.data_dir() / "reasoning_settings.json"), "{not json");
}

TEST_F(AdminToolTest, RecallOnAMissingStoreFailsBeforeConnecting) {
  const AdminRun run = admin_on_store({"recall", "deploy"});
  EXPECT_EQ(run.exit_code, 1);
  // The entire standard error is compared, so the message stands alone: the usage text follows
  // mistakes in the command line, and a missing store isn't one. Unlike status, recall takes the
  // missing folder as a reason to stop.
  EXPECT_EQ(run.err, "tavelquorn_admin: no TavelQuorn data at " + sandbox_.data_dir().string() +
                         "; nothing to search\n");
}

// Restart with the stand-ins for the uninstaller's stop and the installed
// stdio program; the daemons they start end with the sandbox.
class AdminRestartTest : public AdminToolTest {
 protected:
  // Runs after the base constructor, so the sandbox is already there to link into. admin() asks
  // for the environment list at each run, which is why variables set here reach every restart in
  // these tests.
  AdminRestartTest() {
    sandbox_.link_program(fs::path(TQ_CLIENTS_TEST_DIR) / "uninstall_standin.py", "tavelquorn_uninstall");
    sandbox_.env()["TQ_STANDIN_DAEMON"] = sandbox_.daemon_program().string();
    sandbox_.env()["TQ_STANDIN_DAEMON_LOG"] = (sandbox_.root() / "standin-daemon.log").string();
  }
  std::vector<std::string> restart_args() {
    return {"daemon", "restart", "--tavelquorn-stdio", (fs::path(TQ_CLIENTS_TEST_DIR) / "stdio_standin.py").string()};
  }
};

TEST_F(AdminRestartTest, WithoutADaemonAndNoRespawnOnlySaysSo) {
  const AdminRun run = admin_on_store({"daemon", "restart", "--no-respawn"});
  // Nothing to stop and nothing to start still counts as success, so the command can be repeated
  // without harm.
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "TavelQuorn daemon restart; store " + sandbox_.data_dir().string() +
                         "\n  no daemon was running for this store.\n  --no-respawn: left stopped. The next MCP "
                         "connection (Claude Desktop, or any client) starts a fresh daemon.\n");
}

TEST_F(AdminRestartTest, StartsADaemonThenRestartsItUnderANewPid) {
  const AdminRun first = admin_on_store(restart_args());
  ASSERT_EQ(first.exit_code, 0) << first.err << first.out;
  EXPECT_NE(first.out.find("  no daemon was running for this store.\n"), std::string::npos) << first.out;
  // With no daemon before, there is no old pid to name, and the tool prints a question mark in its
  // place.
  EXPECT_NE(first.out.find("  restarted: pid ? -> "), std::string::npos) << first.out;
  // Read before the second restart, because the lock will name the new holder afterwards and the
  // old pid could no longer be learned from it.
  const auto first_pid = store::read_lock_holder_pid(sandbox_.data_dir(), store::FileSystem::real());
  ASSERT_TRUE(first_pid);

  const AdminRun second = admin_on_store(restart_args());
  ASSERT_EQ(second.exit_code, 0) << second.err << second.out;
  EXPECT_NE(second.out.find("  running: pid " + std::to_string(*first_pid) + "\n"), std::string::npos);
  EXPECT_NE(second.out.find("  stop: stopping pid " + std::to_string(*first_pid) + "\n"), std::string::npos);
  EXPECT_NE(second.out.find("  stopped.\n"), std::string::npos);
  const auto second_pid = store::read_lock_holder_pid(sandbox_.data_dir(), store::FileSystem::real());
  ASSERT_TRUE(second_pid);
  // The tool's own word for a restart isn't enough: the pids are read from the lock independently,
  // must differ, and must then be the same two, in the same order, as in the printed line.
  EXPECT_NE(*second_pid, *first_pid);
  EXPECT_NE(second.out.find("  restarted: pid " + std::to_string(*first_pid) + " -> " + std::to_string(*second_pid) +
                            ", version "),
            std::string::npos)
      << second.out;
}

TEST_F(AdminRestartTest, AStdioProgramThatFailsIsReportedWithItsStandardError) {
  const fs::path failing = sandbox_.root() / "failing_stdio";
  // The stream is a temporary that closes at the end of this statement, so the script is complete
  // before it is run. Linux can refuse to execute a file that is still open for writing.
  std::ofstream(failing) << "#!/bin/sh\necho 'no model file' >&2\nexit 3\n";
  fs::permissions(failing, fs::perms::owner_all);
  const AdminRun run = admin_on_store({"daemon", "restart", "--tavelquorn-stdio", failing.string()});
  EXPECT_EQ(run.exit_code, 1);
  // Both the script's exit code 3 and what it wrote to standard error must reach the user, while
  // the tool itself exits with 1, not with the script's code.
  EXPECT_EQ(run.err, "tavelquorn_admin: " + failing.string() +
                         " exited exit code: 3 while starting the daemon: no model file\n");
}

// A command that makes a missing store folder makes it, and each missing
// folder above it, as the store does: open to its owner only. The daemon
// keeps whatever mode it finds, so a folder made open here would leave the
// store's file names and its client list readable by every user.
TEST_F(AdminRestartTest, AStoreFolderMadeByStatusOrRestartIsClosedToOtherUsers) {
  // A stdio program that fails at once is enough here: the folder has to be made, with the right
  // mode, even when the restart then comes to nothing. For the same reason the result of each run
  // is ignored.
  const fs::path failing = sandbox_.root() / "failing_stdio";
  std::ofstream(failing) << "#!/bin/sh\nexit 3\n";
  fs::permissions(failing, fs::perms::owner_all);
  const std::vector<std::vector<std::string>> commands = {
      {"status"},
      {"daemon", "restart", "--tavelquorn-stdio", failing.string()},
  };
  for (size_t i = 0; i < commands.size(); ++i) {
    SCOPED_TRACE(commands[i][0]);
    // Each command gets its own tree, new-0 and new-1. In a shared one, the second command would
    // find the folders made by the first and its own handling would go untested.
    const fs::path above = sandbox_.root() / ("new-" + std::to_string(i));
    const fs::path store = above / "TavelQuorn" / "data";
    std::vector<std::string> args = commands[i];
    // The store is named here and the run goes through admin(), since admin_on_store() would add
    // the sandbox's usual data folder instead.
    args.insert(args.end(), {"--store-dir", store.string()});
    (void)admin(args);
    for (const fs::path& made : {above, above / "TavelQuorn", store}) {
      ASSERT_TRUE(fs::is_directory(made)) << made;
      // The mask keeps the nine read, write and execute bits and drops others such as
      // set-group-ID, which a folder can inherit from its parent. The result must be 0700 at all
      // three levels; a usual 0755 would fail.
      const auto mode = fs::status(made).permissions() & fs::perms::all;
      EXPECT_EQ(mode, fs::perms::owner_all) << made << " has mode " << std::oct << static_cast<unsigned>(mode);
    }
  }
}

TEST_F(AdminRestartTest, AStdioProgramThatLeavesNoDaemonIsNotARestart) {
  const fs::path idle = sandbox_.root() / "idle_stdio";
  std::ofstream(idle) << "#!/bin/sh\nexit 0\n";
  fs::permissions(idle, fs::perms::owner_all);
  const AdminRun run = admin_on_store({"daemon", "restart", "--tavelquorn-stdio", idle.string()});
  // Exit code 0 from the stdio program doesn't count as proof. The tool looks for a holder of the
  // store's lock, and without one it reports failure.
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_NE(run.err.find(" exited cleanly, but no daemon holds "), std::string::npos) << run.err;
}

// Recall's printing, against a stand-in daemon on the store's socket that
// answers with chosen hits.
TEST_F(AdminToolTest, RecallPrintsEachHitCutAt600CharactersAndSendsOnlyTheGivenScope) {
  fs::create_directories(sandbox_.data_dir());
  // The two texts sit on either side of the limit: 600 characters are printed whole, while 601
  // lose the last one and gain the line about the cut.
  const std::string exact(600, 'a');
  const std::string longer = std::string(600, 'b') + "c";
  // The hits also cover absent and odd fields. A missing key prints as ?, a missing relevance as
  // 0.00, the integer 1 as 1.00 and 0.456 as 0.46. The carriage return is dropped, a final line
  // break adds no blank line, and an empty text gives no text line at all.
  const nlohmann::json hits = nlohmann::json::array({
      {{"key", "k1"}, {"partition", "work"}, {"relevance", 1}, {"source_uri", "file:///n.md"}, {"text", "one\r\ntwo\n"}},
      {{"partition", "home"}, {"text", exact}},
      {{"key", "k3"}, {"partition", "home"}, {"relevance", 0.456}, {"text", longer}},
      {{"key", "k4"}, {"partition", "home"}, {"relevance", 0.1}, {"text", ""}},
  });
  std::ofstream(sandbox_.root() / "hits.json") << hits.dump();
  auto standin = start_standin(platform::canonical_path(sandbox_.data_dir()).value());
  ASSERT_TRUE(standin);

  const AdminRun run = admin_on_store({"recall", "deploy", "runbook", "-k", "3"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  const std::string expected = "1. [work] relevance 1.00  key k1\n   from file:///n.md\n   one\n   two\n\n"
                               "2. [home] relevance 0.00  key ?\n   " + exact + "\n\n"
                               "3. [home] relevance 0.46  key k3\n   " + std::string(600, 'b') +
                               "\n   ... (cut here; the full text is in the app or via export)\n\n"
                               "4. [home] relevance 0.10  key k4\n\n";
  EXPECT_EQ(run.out, expected);
  // Equality of the whole object shows that the words are joined by one space and that no
  // partition_scope is sent when none was given, not even as null.
  EXPECT_EQ(nlohmann::json::parse(file_text(sandbox_.root() / "seen.json")),
            (nlohmann::json{{"query", "deploy runbook"}, {"k", 3}}));

  const AdminRun scoped = admin_on_store({"recall", "x", "--partition", "id:01J", "--json"});
  EXPECT_EQ(scoped.exit_code, 0) << scoped.err;
  // JSON output carries the hits as the daemon gave them: the 601 characters are not cut and the
  // missing fields are not filled in.
  EXPECT_EQ(nlohmann::json::parse(scoped.out)["hits"], hits);
  // The second recall has replaced the first one's arguments. With no -k on the command line, the
  // tool sends 5.
  EXPECT_EQ(nlohmann::json::parse(file_text(sandbox_.root() / "seen.json")),
            (nlohmann::json{{"query", "x"}, {"k", 5}, {"partition_scope", "id:01J"}}));
  (void)standin->kill();
  (void)standin->wait();
}

// Names are accepted with any character and texts come from synced files:
// every byte of every hit is printed, a NUL and the terminal's controls
// shown escaped, and the hits after them still follow.
TEST_F(AdminToolTest, RecallPrintsEveryByteOfEveryHitWithControlsShown) {
  using namespace std::string_literals;
  fs::create_directories(sandbox_.data_dir());
  // The s suffix makes these std::string literals, which keep their full length. As plain C
  // strings, the partition would end at its NUL as a/b and the first text as x, and the test would
  // lose the very bytes it is about.
  const nlohmann::json hits = nlohmann::json::array({
      {{"key", "k\x07"}, {"partition", "a/b\0c"s}, {"relevance", 0.5},
       {"source_uri", "n\x1b[2J.md"}, {"text", "x\0y\x1b[31mred\tz\nsecond"s}},
      {{"key", "k2"}, {"partition", "home"}, {"relevance", 0.25}, {"text", "after"}},
  });
  std::ofstream(sandbox_.root() / "hits.json") << hits.dump();
  auto standin = start_standin(platform::canonical_path(sandbox_.data_dir()).value());
  ASSERT_TRUE(standin);
  const AdminRun run = admin_on_store({"recall", "deploy"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "1. [a/b\\u{0}c] relevance 0.50  key k\\u{7}\n   from n\\u{1b}[2J.md\n"
                     "   x\\u{0}y\\u{1b}[31mred\\u{9}z\n   second\n\n"
                     "2. [home] relevance 0.25  key k2\n   after\n\n");
  (void)standin->kill();
  (void)standin->wait();
}

// A holder whose note names no process cannot be told from the old daemon,
// so the restart is not confirmed.
TEST_F(AdminRestartTest, AHolderWithoutAKnownPidIsNotConfirmedAsANewDaemon) {
  const fs::path pid_file = sandbox_.root() / "holder.pid";
  const fs::path holder = sandbox_.root() / "nameless_holder_stdio";
  // The script overwrites the lock's note with text that holds no pid, then has flock hold the
  // lock in the background. With -o the lock isn't handed on to sleep, so flock's pid, saved from
  // $!, is the one to kill to release it. The half second before exit gives flock time to take the
  // lock before the tool looks for a holder.
  std::ofstream(holder) << "#!/bin/sh\n"
                           "echo 'held by hand' > \"$TAVELQUORN_DIR/.tavelquorn.lock.info\"\n"
                           "/usr/bin/flock -o \"$TAVELQUORN_DIR/.tavelquorn.lock\" /bin/sleep 60 &\n"
                           "echo $! > '"
                        << pid_file.string()
                        << "'\n"
                           "while ! grep -q . '"
                        << pid_file.string() << "'; do sleep 0.05; done\nsleep 0.5\nexit 0\n";
  fs::permissions(holder, fs::perms::owner_all);
  const AdminRun run = admin_on_store({"daemon", "restart", "--tavelquorn-stdio", holder.string()});
  std::ifstream in(pid_file);
  pid_t holder_pid = 0;
  // Ends the holder before the results are checked, as it would otherwise keep the lock for up to
  // 60 seconds. The test for a positive number matters: kill with 0 would signal this program's
  // own process group, and a file that can't be read leaves 0 or a failed read.
  if (in >> holder_pid && holder_pid > 0) ::kill(holder_pid, SIGKILL);
  EXPECT_EQ(run.exit_code, 1) << run.out;
  // Distinct from the message for a lock that nobody holds: here a holder is found, but with no
  // pid to compare.
  EXPECT_EQ(run.err, "tavelquorn_admin: a daemon holds " + sandbox_.data_dir().string() +
                         " but its lock names no process id, so the restart can't be confirmed\n");
}

}  // namespace
}  // namespace tq::client_config::testing
