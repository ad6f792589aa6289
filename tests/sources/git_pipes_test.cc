// The git pipe readers over real children writing to real pipes: output
// below, at and past the cap, both pipes drained at once as the git history
// reader does, a child left writing past the cap, and the two failure forms.
#include "sources/git_pipes.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <thread>

#include "platform/child_process.h"

namespace tq::sources {
namespace {

using platform::ChildProcess;
using platform::StdioRedirect;

// A shell child with standard output and error as pipes to us.
ChildProcess spawn_shell(const std::string& script) {
  platform::ignore_sigpipe();
  platform::SpawnOptions options;
  options.program = "/bin/sh";
  options.args = {"-c", script};
  options.stdout_redirect = StdioRedirect::pipe();
  options.stderr_redirect = StdioRedirect::pipe();
  auto child = platform::spawn_process(options);
  EXPECT_TRUE(child.ok()) << child.error().message;
  return std::move(child).value();
}

// Writes `count` bytes "x" to standard output.
std::string write_bytes_script(size_t count) { return "head -c " + std::to_string(count) + " /dev/zero | tr '\\0' x"; }

TEST(GitPipes, HoldAtMostOneBytePastTheCap) {
  const struct {
    const char* name;
    size_t written;
    size_t cap;
    size_t held;
  } cases[] = {
      {"empty", 0, 16, 0},
      {"below", 10, 16, 10},
      {"exactly the cap", 16, 16, 16},
      {"one past", 17, 16, 17},
      {"far past, beyond a pipe's buffer", 300000, 16, 17},
      {"zero cap", 5, 0, 1},
  };
  for (const auto& c : cases) {
    ChildProcess child = spawn_shell(write_bytes_script(c.written));
    auto got = read_git_pipe(std::move(child.stdout_pipe()), c.cap);
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().text();
    EXPECT_EQ(*got, std::string(c.held, 'x')) << c.name;
    // The reader closed the pipe, so a child still writing ends instead of
    // blocking on a full pipe forever.
    auto status = child.wait();
    ASSERT_TRUE(status.ok()) << c.name;
  }
}

TEST(GitPipes, StderrCapTellsAFullStreamFromAnOverfullOne) {
  for (size_t written : {kGitStderrCap, kGitStderrCap + 1, kGitStderrCap + 5000}) {
    ChildProcess child = spawn_shell(write_bytes_script(written) + " >&2");
    auto got = read_git_stderr(std::move(child.stderr_pipe()));
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(got->size(), std::min(written, kGitStderrCap + 1)) << written;
    ASSERT_TRUE(child.wait().ok());
  }
}

// Both pipes drained on their own threads while the child writes to both;
// reading one after the other could deadlock on a full pipe.
TEST(GitPipes, BothPipesDrainedTogether) {
  ChildProcess child = spawn_shell("i=0; while [ $i -lt 5000 ]; do echo \"line $i of the log\"; "
                                   "[ $i -lt 500 ] && echo warn $i >&2; i=$((i+1)); done");
  IoResult<std::string> out = std::string();
  IoResult<std::string> err = std::string();
  std::thread out_reader([&] { out = read_git_stdout(std::move(child.stdout_pipe())); });
  std::thread err_reader([&] { err = read_git_stderr(std::move(child.stderr_pipe())); });
  out_reader.join();
  err_reader.join();
  ASSERT_TRUE(out.ok() && err.ok());
  EXPECT_TRUE(out->starts_with("line 0 of the log\n")) << out->substr(0, 40);
  EXPECT_TRUE(out->ends_with("line 4999 of the log\n"));
  EXPECT_TRUE(err->starts_with("warn 0\nwarn 1\n"));
  EXPECT_TRUE(err->ends_with("warn 499\n"));
  auto status = child.wait();
  ASSERT_TRUE(status.ok());
  EXPECT_TRUE(status->success()) << status->describe();
}

// The stdout reader is the capped reader with the cap of the largest log;
// the cap's edge is shown with a cap larger than a pipe's buffer (the
// 256 MiB cap itself would take most of a second per case to fill).
TEST(GitPipes, StdoutCapOfTheLargestLog) {
  EXPECT_EQ(kGitStdoutCap, 268435456u);
  constexpr size_t kCap = 200000;
  for (size_t written : {kCap, kCap + 100}) {
    ChildProcess child = spawn_shell("head -c " + std::to_string(written) + " /dev/zero");
    auto got = read_git_pipe(std::move(child.stdout_pipe()), kCap);
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(got->size(), std::min(written, kCap + 1));
    ASSERT_TRUE(child.wait().ok());
  }
  ChildProcess child = spawn_shell(write_bytes_script(kCap));
  auto whole = read_git_stdout(std::move(child.stdout_pipe()));
  ASSERT_TRUE(whole.ok()) << whole.error().text();
  EXPECT_EQ(whole->size(), kCap);
  ASSERT_TRUE(child.wait().ok());
}

TEST(GitPipes, MissingPipeIsNoBytesAndAnUnreadableOneIsTheReadError) {
  auto missing = read_git_stdout(platform::UniqueFd());
  ASSERT_TRUE(missing.ok());
  EXPECT_TRUE(missing->empty());

  platform::UniqueFd write_only(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(write_only.valid());
  auto unreadable = read_git_stderr(std::move(write_only));
  ASSERT_FALSE(unreadable.ok());
  EXPECT_EQ(unreadable.error().os_code(), EBADF);
  EXPECT_NE(unreadable.error().text().find("(os error " + std::to_string(EBADF) + ")"), std::string::npos)
      << unreadable.error().text();
}

}  // namespace
}  // namespace tq::sources
