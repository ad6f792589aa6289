// The guard every test program carries (tests/common/leftover_guard.cc), on
// this program itself: run again with a test that leaves a process and a
// folder behind, the program fails naming both, and the process is ended.
// Run under a temporary folder too long for a socket's address, its tests
// listen in the short folder it gives sockets. A program that dies by a
// signal after its watcher started leaves no process and no folder.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/lingering_processes.h"
#include "common/run_program.h"
#include "common/temp_dir.h"
#include "platform/child_process.h"
#include "platform/local_endpoint.h"
#include "platform/process_handle.h"
#include "platform/store_naming.h"

extern char** environ;

namespace tq::platform {
namespace {

namespace fs = std::filesystem;

constexpr char kLeakPidFile[] = "TQ_LEFTOVER_GUARD_LEAK_PID_FILE";
constexpr char kKilledPidFile[] = "TQ_LEFTOVER_GUARD_KILLED_PID_FILE";
constexpr char kLongTmpdirRun[] = "TQ_LEFTOVER_GUARD_LONG_TMPDIR";

// This process's environment without TMPDIR and the sockets' folder (the
// program run again makes its own), with `extra`.
std::vector<std::string> environment_with(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** entry = environ; *entry; ++entry) {
    const std::string text = *entry;
    if (!text.starts_with("TMPDIR=") && !text.starts_with("TQ_TEST_SOCKET_DIR=")) env.push_back(text);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

bool ended(pid_t pid) {
  auto handle = ProcessHandle::open(pid);
  return !handle.ok() || !handle->running();
}

// Does its harm only in the run the next test starts.
TEST(LeftoverGuardLeak, LeavesAProcessAndAFolder) {
  const char* pid_file = std::getenv(kLeakPidFile);
  if (!pid_file) GTEST_SKIP() << "run by LeftoverGuard.FailsAProgramWhoseTestLeavesAProcessOrAFolderBehind";
  fs::create_directory(fs::temp_directory_path() / "tq-forgotten");
  SpawnOptions options;
  options.program = "/bin/sleep";
  options.args = {"600"};
  auto sleeper = spawn_process(options);
  ASSERT_TRUE(sleeper.ok()) << sleeper.error().message;
  std::ofstream(pid_file) << sleeper->pid();
  sleeper->detach();
}

// A store's endpoint as a daemon's test makes it: the store under the
// temporary folder, the runtime folder in the sockets' folder.
TEST(LeftoverGuardLeak, ListensForAStoreUnderALongTemporaryFolder) {
  if (!std::getenv(kLongTmpdirRun)) GTEST_SKIP() << "run by LeftoverGuard.GivesSocketsAShortFolderUnderALongTmpdir";
  tq::testing::TempDir store("tq-store");
  const tq::testing::TempDir runtime("tq-rt", tq::testing::socket_temp_directory());
  const fs::path endpoint = endpoint_path(runtime.path(), "1000", fs::canonical(store.path()).native());
  auto listener = EndpointListener::listen(endpoint);
  ASSERT_TRUE(listener.ok()) << listener.error().message;
  EXPECT_TRUE(connect_endpoint(endpoint).ok());
  // A socket left in the sockets' folder is named like one left in the
  // temporary folder.
  fs::create_directory(tq::testing::socket_temp_directory() / "tq-forgotten-socket");
}

// Starts its watcher and a process, and dies by a signal.
TEST(LeftoverGuardLeak, DiesByASignalAfterStartingAProcess) {
  const char* pid_file = std::getenv(kKilledPidFile);
  if (!pid_file) GTEST_SKIP() << "run by LeftoverGuard.AProgramKilledByASignalLeavesNothingRunning";
  tq::testing::end_processes_naming_after_this_program(
      {fs::temp_directory_path(), tq::testing::socket_temp_directory()});
  SpawnOptions options;
  options.program = "/bin/sleep";
  options.args = {"600"};
  options.stdin_redirect = StdioRedirect::null();
  options.stdout_redirect = StdioRedirect::null();
  options.stderr_redirect = StdioRedirect::null();
  auto sleeper = spawn_process(options);
  ASSERT_TRUE(sleeper.ok()) << sleeper.error().message;
  std::ofstream(pid_file) << sleeper->pid() << "\n"
                          << fs::temp_directory_path().string() << "\n"
                          << tq::testing::socket_temp_directory().string() << "\n";
  sleeper->detach();
  ::raise(SIGKILL);
}

TEST(LeftoverGuard, GivesSocketsAShortFolderUnderALongTmpdir) {
  tq::testing::TempDir dir("tq-guard");
  const fs::path tmpdir = dir / std::string(100, 'x');
  fs::create_directory(tmpdir);
  const tq::testing::ProgramRun run = tq::testing::run_program(
      fs::read_symlink("/proc/self/exe").string(),
      {"--gtest_filter=LeftoverGuardLeak.ListensForAStoreUnderALongTemporaryFolder"}, 1 << 20,
      environment_with({std::string(kLongTmpdirRun) + "=1", "TMPDIR=" + tmpdir.string()}));
  EXPECT_EQ(run.exit_code, 1) << run.out;
  EXPECT_NE(run.out.find("the tests left tq-forgotten-socket behind in the sockets' folder"), std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("[       OK ] LeftoverGuardLeak.ListensForAStoreUnderALongTemporaryFolder"), std::string::npos)
      << run.out;
}

TEST(LeftoverGuard, AProgramKilledByASignalLeavesNothingRunning) {
  tq::testing::TempDir dir("tq-guard");
  const fs::path pid_file = dir / "sleeper.pid";
  const tq::testing::ProgramRun run = tq::testing::run_program(
      fs::read_symlink("/proc/self/exe").string(),
      {"--gtest_filter=LeftoverGuardLeak.DiesByASignalAfterStartingAProcess"}, 1 << 20,
      environment_with({std::string(kKilledPidFile) + "=" + pid_file.string(), "TMPDIR=" + dir.path().string()}));
  EXPECT_EQ(run.exit_code, -1) << "the program was not killed: " << run.out;
  pid_t sleeper = 0;
  std::string program_tmpdir, program_sockets;
  std::ifstream(pid_file) >> sleeper >> program_tmpdir >> program_sockets;
  ASSERT_GT(sleeper, 0) << run.out;
  // The watcher ends it once the program is gone.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!ended(sleeper) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(ended(sleeper)) << "the sleeper outlived its program";
  while ((fs::exists(program_tmpdir) || fs::exists(program_sockets)) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(fs::exists(program_tmpdir));
  EXPECT_FALSE(fs::exists(program_sockets));
}

TEST(LeftoverGuard, FailsAProgramWhoseTestLeavesAProcessOrAFolderBehind) {
  tq::testing::TempDir dir("tq-guard");
  const fs::path pid_file = dir / "sleeper.pid";
  const std::vector<std::string> env =
      environment_with({std::string(kLeakPidFile) + "=" + pid_file.string(), "TMPDIR=" + dir.path().string()});
  const tq::testing::ProgramRun run = tq::testing::run_program(
      fs::read_symlink("/proc/self/exe").string(), {"--gtest_filter=LeftoverGuardLeak.LeavesAProcessAndAFolder"},
      1 << 20, env);
  pid_t sleeper = 0;
  std::ifstream(pid_file) >> sleeper;
  ASSERT_GT(sleeper, 0) << run.out;

  EXPECT_EQ(run.exit_code, 1) << run.out;
  EXPECT_NE(run.out.find("a process the tests started outlived them (pid " + std::to_string(sleeper) +
                         ": /bin/sleep 600"),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("the tests left tq-forgotten behind in the temporary folder"), std::string::npos) << run.out;
  auto handle = ProcessHandle::open(sleeper);
  EXPECT_TRUE(!handle.ok() || !handle->running()) << "the sleeper still runs";
  // The program's own temporary folder went with it.
  for (const auto& entry : fs::directory_iterator(dir.path()))
    EXPECT_EQ(entry.path().filename(), "sleeper.pid") << "left: " << entry.path();
}

}  // namespace
}  // namespace tq::platform
