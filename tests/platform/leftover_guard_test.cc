// The guard every test program carries (tests/common/leftover_guard.cc), on
// this program itself: run again with a test that leaves a process and a
// folder behind, the program fails naming both, and the process is ended.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/run_program.h"
#include "common/temp_dir.h"
#include "platform/child_process.h"
#include "platform/process_handle.h"

extern char** environ;

namespace tq::platform {
namespace {

namespace fs = std::filesystem;

constexpr char kLeakPidFile[] = "TQ_LEFTOVER_GUARD_LEAK_PID_FILE";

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

TEST(LeftoverGuard, FailsAProgramWhoseTestLeavesAProcessOrAFolderBehind) {
  tq::testing::TempDir dir("tq-guard");
  const fs::path pid_file = dir / "sleeper.pid";
  std::vector<std::string> env;
  for (char** entry = environ; *entry; ++entry) {
    const std::string text = *entry;
    if (!text.starts_with("TMPDIR=")) env.push_back(text);
  }
  env.push_back(std::string(kLeakPidFile) + "=" + pid_file.string());
  env.push_back("TMPDIR=" + dir.path().string());
  const tq::testing::ProgramRun run = tq::testing::run_program(
      fs::read_symlink("/proc/self/exe").string(), {"--gtest_filter=LeftoverGuardLeak.*"}, 1 << 20, env);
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
