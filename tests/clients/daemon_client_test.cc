// The daemon client against the real daemon program (started from a
// sandboxed installation on the tiny embedding model) and against stand-in
// programs that fail the ways a daemon can fail to start.
#include <signal.h>

#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "client_home.h"
#include "common/stalled_listener.h"
#include "daemon_client/daemon_client.h"
#include "daemon_process.h"
#include "local_state/runtime_folder.h"
#include "platform/file_lock.h"
#include "platform/store_naming.h"

namespace tq::client_config::testing {

using daemon_client::EnsureDaemonOptions;
using daemon_client::connect_daemon_pipe;
using daemon_client::daemon_stderr_tail;
using daemon_client::ensure_daemon;
using daemon_client::kStderrTailBytes;
using daemon_client::pipe_description;
using daemon_client::relaunch_after_stop;
namespace {

using daemon::testing::DaemonSandbox;

constexpr char kTimedOut[] = "timed out waiting for the TavelQuorn daemon to become ready";

// The sandbox's environment made this process's own, so that the client
// finds the daemon's endpoint and a daemon it starts inherits the sandbox.
class DaemonClientTest : public ::testing::Test {
 protected:
  DaemonClientTest() {
    for (const auto& [name, value] : sandbox_.env()) env_.set(name, value);
    fs::create_directories(sandbox_.data_dir());
    store_ = platform::canonical_path(sandbox_.data_dir()).value();
    runtime_dir_ = daemon::runtime_dir(store_).value();
    EXPECT_TRUE(daemon::prepare_runtime_dir(runtime_dir_).ok());
  }
  ~DaemonClientTest() override { stop_daemon(); }

  EnsureDaemonOptions options(std::optional<fs::path> program) const {
    EnsureDaemonOptions o;
    o.spawn_lock = daemon::spawn_lock_path(runtime_dir_);
    o.runtime_dir = runtime_dir_;
    o.daemon_program = std::move(program);
    return o;
  }

  // A stand-in daemon: a shell script that writes `stderr_text` and exits.
  fs::path failing_program(const std::string& stderr_text, int code) {
    const fs::path program = sandbox_.install_dir() / "failing_daemon";
    write_text(program, "#!/bin/sh\nprintf '%s' '" + stderr_text + "' >&2\nexit " + std::to_string(code) + "\n");
    ::chmod(program.c_str(), 0755);
    return program;
  }

  // Connect-or-start with a program that must not run: the call waits out
  // a short deadline and starts nothing.
  void expect_it_waits_and_starts_nothing(const std::string& said = kTimedOut) {
    EnsureDaemonOptions o = options(failing_program("started anyway", 1));
    o.deadline = std::chrono::milliseconds(600);
    auto result = ensure_daemon(store_, o);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), said);
    EXPECT_FALSE(fs::exists(runtime_dir_ / "daemon.stderr.log")) << "nothing was started";
  }

  std::optional<pid_t> store_holder() const {
    const std::string note = file_text(store_ / ".tavelquorn.lock.info");
    if (note.rfind("pid ", 0) != 0) return std::nullopt;
    return static_cast<pid_t>(std::stol(note.substr(4)));
  }

  void stop_daemon() {
    auto pid = store_holder();
    if (!pid || ::kill(*pid, SIGTERM) != 0) return;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (::kill(*pid, 0) == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  DaemonSandbox sandbox_;
  daemon::testing::ScopedEnv env_;
  fs::path store_;
  fs::path runtime_dir_;
};

// A daemon stalled with a full connection queue neither holds the caller
// past its deadline nor counts as absent (no second daemon is started).
TEST_F(DaemonClientTest, AStalledDaemonEndsTheWaitAtTheDeadline) {
  tq::testing::StalledListener stalled(platform::store_endpoint_path(store_).value());
  EnsureDaemonOptions o = options(failing_program("must not start", 3));
  o.deadline = std::chrono::milliseconds(300);
  auto call = std::async(std::launch::async, [&] { return ensure_daemon(store_, o); });
  ASSERT_EQ(call.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the wait did not end";
  auto connected = call.get();
  ASSERT_FALSE(connected.ok());
  EXPECT_NE(connected.error().find("may be stalled"), std::string::npos) << connected.error();
}

TEST_F(DaemonClientTest, NobodyListeningIsTheNotRunningKind) {
  auto connected = connect_daemon_pipe(store_);
  ASSERT_FALSE(connected.ok());
  EXPECT_TRUE(platform::is_not_running_error(connected.error())) << connected.error().message;
  EXPECT_EQ(pipe_description(store_), platform::store_endpoint_path(store_).value().string());
}

// Two programs that need the daemon at once: one starts it, the other waits
// on the spawn lock and connects to the same daemon (a second daemon would
// find the store taken and exit, failing its starter).
TEST_F(DaemonClientTest, StartsOneDaemonForCallersAtOnceAndThenOnlyConnects) {
  auto call = [&] { return ensure_daemon(store_, options(sandbox_.daemon_program())); };
  auto first = std::async(std::launch::async, call);
  auto second = std::async(std::launch::async, call);
  auto a = first.get();
  auto b = second.get();
  ASSERT_TRUE(a.ok()) << a.error();
  ASSERT_TRUE(b.ok()) << b.error();
  const auto holder = store_holder();
  ASSERT_TRUE(holder.has_value());
  EXPECT_TRUE(fs::exists(runtime_dir_ / "daemon.stderr.log"));

  // Already running: connects without starting anything (the program given
  // here does not exist, so any start would fail).
  auto again = ensure_daemon(store_, options(sandbox_.root() / "no-such-daemon"));
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(store_holder(), holder);
}

// The restart's second half right after a stop signal: the old daemon
// still drains under its maintenance marker; the relaunch waits it out and
// a new process holds the store.
TEST_F(DaemonClientTest, RelaunchAfterStopBringsUpANewDaemon) {
  auto started = ensure_daemon(store_, options(sandbox_.daemon_program()));
  ASSERT_TRUE(started.ok()) << started.error();
  started.value().reset();
  const auto old_holder = store_holder();
  ASSERT_TRUE(old_holder.has_value());
  ASSERT_EQ(::kill(*old_holder, SIGTERM), 0);

  auto relaunched = relaunch_after_stop(store_, options(sandbox_.daemon_program()));
  ASSERT_FALSE(relaunched.has_value()) << *relaunched;
  const auto new_holder = store_holder();
  ASSERT_TRUE(new_holder.has_value());
  EXPECT_NE(*new_holder, *old_holder);
  EXPECT_TRUE(connect_daemon_pipe(store_).ok());
}

TEST_F(DaemonClientTest, StopInProgressMakesItWaitInsteadOfStarting) {
  auto marker = daemon::write_maintenance_marker(runtime_dir_, ObjectKey::generate(), "stopping for a test");
  ASSERT_TRUE(marker.ok());
  auto owner = platform::try_lock_file(daemon::maintenance_owner_lock_path(runtime_dir_));
  ASSERT_TRUE(owner.ok() && owner.value());
  expect_it_waits_and_starts_nothing();
  EXPECT_TRUE(daemon::maintenance_marker_exists(runtime_dir_));
}

// A daemon on its way out no longer answers, yet holds the store until its
// process is gone: a daemon started then would fail on the taken store.
TEST_F(DaemonClientTest, AStoreStillHeldMakesItWaitInsteadOfStarting) {
  auto held = platform::try_lock_file(store_ / ".tavelquorn.lock");
  ASSERT_TRUE(held.ok() && held.value());
  // The time-out names what kept it waiting.
  expect_it_waits_and_starts_nothing(std::string(kTimedOut) + ": another process holds this store but nothing "
                                     "answers at " + pipe_description(store_) +
                                     ", and it has not recorded where it listens: it is still starting, or it was "
                                     "started with another runtime folder (XDG_RUNTIME_DIR) than this program's; stop "
                                     "it and start TavelQuorn again");
}

TEST_F(DaemonClientTest, OrphanedMarkerIsClearedAndAFailedStartQuotesTheDaemon) {
  ASSERT_TRUE(daemon::write_maintenance_marker(runtime_dir_, ObjectKey::generate(), "left by a crash").ok());
  // A log from an earlier start must not be quoted.
  write_text(runtime_dir_ / "daemon.stderr.log", "old run\n");
  auto result = ensure_daemon(store_, options(failing_program("Error: store is taken \xc3\xa9", 3)));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "the daemon exited during startup: exit status: 3; daemon stderr (" +
                                (runtime_dir_ / "daemon.stderr.log").string() +
                                "):\nError: store is taken \xc3\xa9");
  EXPECT_FALSE(daemon::maintenance_marker_exists(runtime_dir_));
}

TEST_F(DaemonClientTest, MissingDaemonProgramFailsToSpawn) {
  auto result = ensure_daemon(store_, options(sandbox_.root() / "no-such-daemon"));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().rfind("failed to spawn tavelquorn_daemon: ", 0), 0u) << result.error();
  EXPECT_NE(result.error().find("No such file or directory"), std::string::npos) << result.error();
}

TEST(DaemonStderrTail, KeepsTheLastBytesFromAWholeCharacter) {
  ClientHome home;
  const fs::path log = home.root() / "daemon.stderr.log";
  EXPECT_EQ(daemon_stderr_tail(log), "") << "no log";
  write_text(log, "");
  EXPECT_EQ(daemon_stderr_tail(log), "") << "empty log";

  // 4096 bytes from the end falls on the second byte of "é".
  const std::string end(kStderrTailBytes - 1, 'x');
  write_text(log, "head \xc3\xa9" + end);
  EXPECT_EQ(daemon_stderr_tail(log), "; daemon stderr (" + log.string() + "):\n" + end);

  write_text(log, "bad \xff byte");
  EXPECT_EQ(daemon_stderr_tail(log), "; daemon stderr (" + log.string() + "):\nbad \xef\xbf\xbd byte");
}

}  // namespace
}  // namespace tq::client_config::testing
