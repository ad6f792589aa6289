// The studio program's start: a second start while one runs ends at once
// with exit code 0, leaves the lock file in place and asks the running one
// to come forward; a lock file that cannot be made does not stop it, and a
// lock that the file system cannot give is passed over without a word.
#include <gtest/gtest.h>

#include "common/file_contents.h"
#include "common/run_program.h"
#include "common/temp_dir.h"
#include "platform/file_lock.h"

namespace tq::studio_app {
namespace {

TEST(ProgramStart, ASecondStartAsksTheFirstToComeForwardAndEnds) {
  tq::testing::TempDir home{"tq-studio-home"};
  const auto account = home.path() / "account";
  std::filesystem::create_directories(home.path() / "studio");
  auto held = platform::try_lock_file(home.path() / "studio/studio.lock");
  ASSERT_TRUE(held.ok() && held->has_value());
  const tq::testing::ProgramRun run = tq::testing::run_program(
      std::string(TQ_BIN_DIR) + "/tavelquorn_studio", {}, 1 << 20,
      std::vector<std::string>{"TAVELQUORN_ACCOUNT_DIR=" + account.string(),
                               "TAVELQUORN_STUDIO_SITES=" + (home.path() / "sites").string(), "HOME=" + home.path().string()});
  ASSERT_TRUE(run.started) << run.err;
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.err, "[tavelquorn_studio] already running; asked it to come forward\n");
  EXPECT_TRUE(std::filesystem::exists(home.path() / "studio/studio.lock"));
  EXPECT_TRUE(std::filesystem::exists(home.path() / "studio/studio.raise"));
  EXPECT_FALSE(std::filesystem::exists(home.path() / "sites"));
}

TEST(ProgramStart, WithoutADisplayTheWindowFailureIsTold) {
  tq::testing::TempDir home{"tq-studio-home"};
  const tq::testing::ProgramRun run = tq::testing::run_program(
      std::string(TQ_BIN_DIR) + "/tavelquorn_studio", {}, 1 << 20,
      std::vector<std::string>{"TAVELQUORN_ACCOUNT_DIR=" + (home.path() / "account").string(),
                               "TAVELQUORN_STUDIO_SITES=" + (home.path() / "sites").string(),
                               "HOME=" + home.path().string(), "DISPLAY=", "WAYLAND_DISPLAY="});
  ASSERT_TRUE(run.started) << run.err;
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.err, "[tavelquorn_studio] couldn't open the window: no display\n");
  EXPECT_TRUE(std::filesystem::exists(home.path() / "studio/studio.lock"));
  EXPECT_TRUE(std::filesystem::is_directory(home.path() / "sites"));
}

TEST(ProgramStart, ALockTheFileSystemCannotGiveIsPassedOverSilently) {
  tq::testing::TempDir home{"tq-studio-home"};
  const tq::testing::ProgramRun run = tq::testing::run_program(
      std::string(TQ_BIN_DIR) + "/tavelquorn_studio", {}, 1 << 20,
      std::vector<std::string>{"TAVELQUORN_ACCOUNT_DIR=" + (home.path() / "account").string(),
                               "TAVELQUORN_STUDIO_SITES=" + (home.path() / "sites").string(),
                               "HOME=" + home.path().string(), "DISPLAY=", "WAYLAND_DISPLAY=",
                               std::string("LD_PRELOAD=") + TQ_FLOCK_REFUSED,
                               "ASAN_OPTIONS=verify_asan_link_order=0"});
  ASSERT_TRUE(run.started) << run.err;
  // The start goes on to the window, with no word of a missing lock and
  // without taking the failure for a running studio.
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.err, "[tavelquorn_studio] couldn't open the window: no display\n");
  EXPECT_TRUE(std::filesystem::exists(home.path() / "studio/studio.lock"));
  EXPECT_FALSE(std::filesystem::exists(home.path() / "studio/studio.raise"));
}

}  // namespace
}  // namespace tq::studio_app
