// The tray's quit: the ticker, the client watcher and the update check end
// at the stop; the relay client's watcher ends too and leaves the client
// running; a long action that ends within the wait has posted its result
// before the quit returns, and one stalled in a program that never answers
// is left and named, so the quit still ends.
#include <gtest/gtest.h>
#include <signal.h>

#include <stop_token>
#include <thread>

#include "common/file_contents.h"
#include "common/log_capture.h"
#include "common/scoped_env.h"
#include "tray/maintenance_actions.h"
#include "tray/relay_sharing.h"
#include "tray/tray_controller.h"
#include "tray_fixture.h"

namespace tq::tray {
namespace {

using testing::TrayTest;
using testing::write_standin;
using testing::write_text;

class TrayQuit : public TrayTest {
 protected:
  // Waits, up to 20 s, until the file exists: the stand-in has started.
  static bool appeared(const fs::path& file) {
    for (int i = 0; i < 2000 && !fs::exists(file); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return fs::exists(file);
  }
  // The pid a stand-in wrote into `file`, once it has written it whole.
  static pid_t pid_in(const fs::path& file) {
    for (int i = 0; i < 2000; ++i) {
      const std::string text = tq::testing::file_text(file);
      if (!text.empty() && text.back() == '\n') return static_cast<pid_t>(std::stol(text));
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }
  std::vector<std::string> quit() { return context.workers->stop_and_wait(kQuitWait); }
};

TEST_F(TrayQuit, TheBackgroundLoopsEndAtTheStop) {
  // Refused at once, so the update check is back in its daily wait.
  tq::testing::ScopedEnv url("TAVELQUORN_UPDATE_MANIFEST_URL", std::string("https://127.0.0.1:1/manifest.json"));
  start_background_threads(context, sender);
  EXPECT_EQ(context.workers->running().size(), 3u);
  EXPECT_EQ(quit(), std::vector<std::string>{});
}

TEST_F(TrayQuit, TheRelayWatcherEndsAtTheStopAndLeavesItsClientRunning) {
  write_standin(install_dir(), kRelayClientProgram,
                "echo $$ > \"$here/client.pid\"\nexec sleep 600");
  RelaySupervisor::shared().start(context, sender);
  const pid_t client = pid_in(install_dir() / "client.pid");
  ASSERT_GT(client, 0);
  EXPECT_EQ(quit(), std::vector<std::string>{});
  EXPECT_EQ(::kill(client, 0), 0) << "quitting the tray stops no relay client";
  ::kill(client, SIGKILL);
  RelaySupervisor::shared().set_state({});
}

TEST_F(TrayQuit, AnActionThatEndsWithinTheWaitHasPostedItsResultBeforeTheQuitReturns) {
  const fs::path go = root() / "go";
  write_standin(install_dir(), "tavelquorn_admin",
                ": > \"$here/started\"\nwhile [ ! -e '" + go.string() + "' ]; do sleep 0.02; done\necho ready");
  copy_diagnostics(context, sender);
  ASSERT_TRUE(appeared(install_dir() / "started"));
  // The program answers only once the quit has asked the threads to stop.
  const std::stop_callback answer_at_quit(context.workers->stop_token(), [&] { write_text(go, "go"); });
  EXPECT_EQ(quit(), std::vector<std::string>{});
  const auto done = sender->wait_for<DiagnosticsDone>(std::chrono::milliseconds(0));
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(done->text, "ready");
}

TEST_F(TrayQuit, AnActionStalledInAProgramIsLeftAndNamedSoTheQuitEnds) {
  write_standin(install_dir(), "tavelquorn_admin", "echo $$ > \"$here/admin.pid\"\nexec sleep 600");
  copy_diagnostics(context, sender);
  const pid_t admin = pid_in(install_dir() / "admin.pid");
  ASSERT_GT(admin, 0);
  tq::testing::LogCapture log;
  EXPECT_EQ(quit(), std::vector<std::string>{"tray-diagnostics"});
  EXPECT_EQ(log.count_containing("thread \"tray-diagnostics\" still running at quit"), 1u);
  // Let it end before the fixture goes.
  ::kill(admin, SIGKILL);
  EXPECT_TRUE(sender->wait_for<DiagnosticsDone>().has_value());
  for (int i = 0; i < 2000 && !context.workers->running().empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(context.workers->running().empty());
}

}  // namespace
}  // namespace tq::tray
