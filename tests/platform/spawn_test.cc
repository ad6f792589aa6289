/*
 * Starts real children through spawn_process and checks what they receive, how their streams are
 * connected and how they end. The children that do start are this test program run again in a
 * helper mode. With pipes on its input and output, a test can feed a child, read its reports and
 * let it go by closing its input. Each handle owns its child until a wait reaps it, the handle is
 * dropped or the child is detached, and the tests go through all three.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/child_process.h"
#include "platform/file_lock.h"
#include "common/file_contents.h"
#include "common/scoped_env.h"
#include "test_support.h"

namespace tq::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ScratchDir;

using tq::testing::file_text;

// Hands the child over to the caller. It uses EXPECT because ASSERT returns without a value, which
// a function with a result cannot do.
ChildProcess must_spawn(const SpawnOptions& options) {
  auto child = spawn_process(options);
  EXPECT_TRUE(child.ok()) << child.error().message;
  return std::move(child).value();
}

// Both pipes stay open in the returned child's handle, so a mode that runs until its input ends
// needs stdin_pipe() reset before the test waits for it.
SpawnOptions piped(const std::string& mode, std::vector<std::string> args = {}) {
  auto options = testing::helper(mode, std::move(args));
  options.stdin_redirect = StdioRedirect::pipe();
  options.stdout_redirect = StdioRedirect::pipe();
  return options;
}

TEST(Spawn, PipesCarryDataBothWays) {
  // More than the pipes buffer, written while the reply is read.
  std::string data;
  // A Linux pipe holds 65536 bytes by default, so 300000 cannot fit into the two pipes together.
  for (int i = 0; data.size() < 300000; ++i) data += "line " + std::to_string(i) + "\n";

  ChildProcess child = must_spawn(piped("echo"));
  // Writing needs its own thread: if this one wrote everything first, the child would block on its
  // full output pipe and stop reading, and both sides would hang.
  std::thread writer([&] {
    testing::write_all(child.stdin_pipe().get(), data);
    // This gives the child its end of input. Without it the child would keep waiting for more, and
    // read_all would never see the output close.
    child.stdin_pipe().reset();
  });
  std::string echoed = testing::read_all(child.stdout_pipe().get());
  writer.join();
  EXPECT_EQ(echoed, data);
  auto status = child.wait();
  ASSERT_TRUE(status.ok());
  EXPECT_TRUE(status->success());
}

TEST(Spawn, ArgumentsAndEnvironmentArriveExactly) {
  auto options = testing::helper("args", {"two words", "", "ünïcode", "--flag=x"});
  options.stdout_redirect = StdioRedirect::pipe();
  // The list replaces the whole environment instead of adding to it, which is why the child
  // reports its path as unset.
  options.env = std::vector<std::string>{"TQ_PLATFORM_TEST_VALUE=given"};
  ChildProcess child = must_spawn(options);
  EXPECT_EQ(testing::read_all(child.stdout_pipe().get()),
            "two words\n\nünïcode\n--flag=x\nvalue=given\npath=(unset)\n");
  EXPECT_TRUE(child.wait()->success());

  // Without an explicit environment the child gets ours.
  tq::testing::ScopedEnv value("TQ_PLATFORM_TEST_VALUE", "inherited");
  auto inherit = testing::helper("args");
  inherit.stdout_redirect = StdioRedirect::pipe();
  ChildProcess second = must_spawn(inherit);
  // The rest of the output depends on the environment the tests run in, so only this line is
  // looked for.
  EXPECT_NE(testing::read_all(second.stdout_pipe().get()).find("value=inherited\n"),
            std::string::npos);
  EXPECT_TRUE(second.wait()->success());
}

TEST(Spawn, StreamsGoToFilesNullOrPipes) {
  ScratchDir scratch;
  const fs::path log = scratch.path() / "child.stderr.log";
  auto options = testing::helper("streams");
  options.stdout_redirect = StdioRedirect::null();
  options.stderr_redirect = StdioRedirect::to_file(log);
  for (int run = 0; run < 2; ++run) ASSERT_TRUE(must_spawn(options).wait()->success());
  EXPECT_EQ(file_text(log), "to-stderr\n") << "a truncating redirect keeps only the last run";

  // The file still holds one line from the runs above, so appending makes two.
  options.stderr_redirect = StdioRedirect::to_file(log, /*append=*/true);
  ASSERT_TRUE(must_spawn(options).wait()->success());
  EXPECT_EQ(file_text(log), "to-stderr\nto-stderr\n");

  const fs::path input = scratch.path() / "input.txt";
  std::ofstream(input) << "from a file\n";
  auto from_file = testing::helper("echo");
  from_file.stdin_redirect = StdioRedirect::to_file(input);
  from_file.stdout_redirect = StdioRedirect::pipe();
  ChildProcess reader = must_spawn(from_file);
  EXPECT_EQ(testing::read_all(reader.stdout_pipe().get()), "from a file\n");
  EXPECT_TRUE(reader.wait()->success());

  auto null_input = testing::helper("echo");
  // Null input is at its end from the first read, so the echo finishes without output.
  null_input.stdin_redirect = StdioRedirect::null();
  null_input.stdout_redirect = StdioRedirect::pipe();
  ChildProcess empty = must_spawn(null_input);
  EXPECT_EQ(testing::read_all(empty.stdout_pipe().get()), "");
  EXPECT_TRUE(empty.wait()->success());
}

TEST(Spawn, BadProgramsFailBeforeOrAtStart) {
  SpawnOptions relative;
  relative.program = "bin/true";
  auto refused = spawn_process(relative);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code, EINVAL);

  SpawnOptions missing;
  missing.program = "/nonexistent/tavelquorn_daemon";
  // A program that cannot be started is an error of spawn_process itself, not a child with a
  // failing status. ENOENT is 2 on Linux, hence the number in the message.
  auto absent = spawn_process(missing);
  ASSERT_FALSE(absent.ok());
  EXPECT_EQ(absent.error().code, ENOENT);
  EXPECT_NE(absent.error().message.find("(os error 2)"), std::string::npos);

  auto unopenable = testing::helper("streams");
  // The program is a good one, so ENOENT here speaks of the log's missing folder.
  unopenable.stderr_redirect = StdioRedirect::to_file("/nonexistent/dir/log");
  auto no_log = spawn_process(unopenable);
  ASSERT_FALSE(no_log.ok());
  EXPECT_EQ(no_log.error().code, ENOENT);
}

TEST(Spawn, ExitStatusIsReportedAndWorded) {
  struct Case {
    ExitStatus status;
    const char* text;
    bool success;
  };
  // The kind decides what the number means, an exit code or a signal, and of these cases only exit
  // code 0 counts as success.
  for (const Case& c : {Case{{ExitStatus::Kind::kExited, 0}, "exit status: 0", true},
                        Case{{ExitStatus::Kind::kExited, 3}, "exit status: 3", false},
                        Case{{ExitStatus::Kind::kSignaled, SIGKILL}, "signal: 9 (SIGKILL)", false},
                        Case{{ExitStatus::Kind::kSignaled, SIGTERM}, "signal: 15 (SIGTERM)", false}}) {
    EXPECT_EQ(c.status.describe(), c.text);
    EXPECT_EQ(c.status.success(), c.success);
  }

  auto status = must_spawn(testing::helper("exit", {"3"})).wait();
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status->kind, ExitStatus::Kind::kExited);
  EXPECT_EQ(status->code, 3);
}

TEST(Spawn, ChildInheritsNoDescriptorAndNoLock) {
  ScratchDir scratch;
  const fs::path lock_path = scratch.path() / ".tavelquorn.lock";
  auto lock = try_lock_file(lock_path);
  ASSERT_TRUE(lock.ok() && lock->has_value());
  // A descriptor some library opened without O_CLOEXEC.
  const fs::path stray_path = scratch.path() / "stray";
  int stray = ::open(stray_path.c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(stray, 0);

  auto options = piped("fds");
  ChildProcess lister = must_spawn(options);
  std::string fds = testing::read_all(lister.stdout_pipe().get());
  ASSERT_TRUE(lister.wait()->success());
  std::istringstream lines(fds);
  std::string line;
  std::vector<int> numbers;
  while (std::getline(lines, line)) numbers.push_back(std::stoi(line));
  // stoi takes the number at the head of a line and leaves the rest, so the checks for the two
  // paths search the raw text instead.
  EXPECT_EQ(numbers, (std::vector<int>{0, 1, 2})) << fds;
  EXPECT_EQ(fds.find(lock_path.string()), std::string::npos) << fds;
  EXPECT_EQ(fds.find(stray_path.string()), std::string::npos) << fds;

  // A child alive while the lock is let go must not keep it held.
  ChildProcess alive = must_spawn(piped("wait"));
  lock->reset();
  // An ok result with an empty value means that the lock is still held elsewhere, so both levels
  // are checked.
  auto relock = try_lock_file(lock_path);
  ASSERT_TRUE(relock.ok());
  EXPECT_TRUE(relock->has_value()) << "the child kept the lock alive";
  ::close(stray);
  alive.stdin_pipe().reset();
  EXPECT_TRUE(alive.wait()->success());
}

TEST(Spawn, ChildGetsDefaultSigpipeWhileWeIgnoreIt) {
  ignore_sigpipe();
  // Passing no new action makes sigaction only read the current one.
  struct sigaction ours {};
  ::sigaction(SIGPIPE, nullptr, &ours);
  EXPECT_EQ(ours.sa_handler, SIG_IGN);

  // An ignored signal stays ignored across exec, unlike one with a handler, so the spawn has to
  // restore the default for the child.
  auto options = testing::helper("sigpipe");
  options.stdout_redirect = StdioRedirect::pipe();
  ChildProcess child = must_spawn(options);
  EXPECT_EQ(testing::read_all(child.stdout_pipe().get()), "default\n");
  EXPECT_TRUE(child.wait()->success());

  // Writing to a child that has gone is an error, not our death.
  ChildProcess gone = must_spawn(piped("exit", {"0"}));
  ASSERT_TRUE(gone.wait().ok());
  gone.stdout_pipe().reset();
  // The child was the only reader, so this write finds a pipe without one. Had SIGPIPE not been
  // ignored above, it would end the test program.
  EXPECT_LT(::write(gone.stdin_pipe().get(), "x", 1), 0);
  EXPECT_EQ(errno, EPIPE);
}

TEST(Spawn, WaitingWithALimitAndTerminating) {
  ChildProcess waiting = must_spawn(piped("wait"));
  auto early = waiting.wait_for(20ms);
  ASSERT_TRUE(early.ok());
  // Ok with no value means that the child is still running, which is not a failure.
  EXPECT_FALSE(early->has_value());
  auto polled = waiting.try_wait();
  ASSERT_TRUE(polled.ok());
  EXPECT_FALSE(polled->has_value());

  auto ended = waiting.terminate(10s);
  ASSERT_TRUE(ended.ok());
  EXPECT_EQ(ended->kind, ExitStatus::Kind::kSignaled);
  // SIGTERM here shows that the first signal was enough and no SIGKILL had to follow.
  EXPECT_EQ(ended->code, SIGTERM);
  // Once reaped, further signals and waits are harmless.
  EXPECT_TRUE(waiting.kill().ok());
  // The status outlives the reaping, so a later wait gives the same answer.
  EXPECT_EQ(waiting.wait()->code, SIGTERM);

  // A child that ignores SIGTERM is killed after the grace period.
  ChildProcess stubborn = must_spawn(piped("ignore-term"));
  // Without this line SIGTERM could arrive before the child ignores it, and the child would end by
  // that signal instead of SIGKILL.
  ASSERT_EQ(testing::read_line(stubborn.stdout_pipe().get()), "ready");
  auto killed = stubborn.terminate(50ms);
  ASSERT_TRUE(killed.ok());
  EXPECT_EQ(killed->kind, ExitStatus::Kind::kSignaled);
  EXPECT_EQ(killed->code, SIGKILL);
}

TEST(Spawn, NewSessionLeavesOurProcessGroup) {
  auto options = piped("wait");
  options.new_session = true;
  ChildProcess child = must_spawn(options);
  // The leader of a new session has its own pid as the session id.
  EXPECT_EQ(::getsid(child.pid()), child.pid());
  EXPECT_NE(::getpgid(child.pid()), ::getpgid(0));
  child.stdin_pipe().reset();
  EXPECT_TRUE(child.wait()->success());
}

// True once /proc no longer lists `pid`: ended and reaped, not a zombie.
bool gone_within(pid_t pid, std::chrono::seconds limit) {
  // The steady clock keeps a change of the system time from stretching or cutting the limit.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const fs::path entry = "/proc/" + std::to_string(pid);
  while (std::chrono::steady_clock::now() < deadline) {
    if (!fs::exists(entry)) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

TEST(Spawn, DroppedHandlesLeaveNoZombies) {
  // A worker that ends when its input closes: dropping the handle ends it.
  pid_t worker_pid;
  {
    ChildProcess worker = must_spawn(piped("wait"));
    // Copied while the handle exists, since the check comes after it is gone.
    worker_pid = worker.pid();
  }
  EXPECT_TRUE(gone_within(worker_pid, 10s));

  // A detached child keeps running on its own and is reaped when it ends.
  ChildProcess stubborn = must_spawn(piped("ignore-term"));
  ASSERT_EQ(testing::read_line(stubborn.stdout_pipe().get()), "ready");
  // Taken before the detach, which leaves -1 in the handle.
  pid_t stubborn_pid = stubborn.pid();
  stubborn.detach();
  EXPECT_EQ(stubborn.pid(), -1);
  // Signal 0 delivers nothing and only tests that the process exists.
  EXPECT_EQ(::kill(stubborn_pid, 0), 0) << "detaching must not end the child";
  ASSERT_EQ(::kill(stubborn_pid, SIGKILL), 0);
  EXPECT_TRUE(gone_within(stubborn_pid, 10s));
}

}  // namespace
}  // namespace tq::platform
