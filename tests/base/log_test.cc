/*
 * Checks the text of log lines and that concurrent writers do not mix them. The fixture installs a
 * sink that collects lines in memory, and afterwards clears it and puts the earlier tag back, as
 * both settings outlast a test. The thread test clears the sink itself, points standard error at a
 * temporary file and parses what arrived there.
 */
#include "base/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/atomic_file.h"

namespace tq::base {
namespace {

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_tag_ = log_tag();
    // The sink captures this fixture, so TearDown must clear it before lines_ is destroyed.
    set_log_sink_for_testing([this](std::string_view line) { lines_.emplace_back(line); });
  }
  void TearDown() override {
    set_log_sink_for_testing({});
    set_log_tag(saved_tag_);
  }
  std::string saved_tag_;
  std::vector<std::string> lines_;
};

TEST_F(LogTest, LineForms) {
  set_log_tag("tavelquorn-daemon");
  log_line("listening on {} with {} workers", "the socket", 3);
  log_with_tag("tavelquorn", "store opened");
  log_untagged("tavelquorn: {} is damaged", "sync_meta.json");
  log_text("a {literal} brace");
  // Inner breaks are escaped so that one call stays one line; the break at the end is dropped.
  log_line("two\nlines\r\nand a trailing break\n");
  log_line("a value from outside: \x1b]0;title\x07 and\ta tab");
  EXPECT_EQ(lines_, (std::vector<std::string>{
                        "[tavelquorn-daemon] listening on the socket with 3 workers",
                        "[tavelquorn] store opened",
                        "tavelquorn: sync_meta.json is damaged",
                        "[tavelquorn-daemon] a {literal} brace",
                        "[tavelquorn-daemon] two\\nlines\\r\\nand a trailing break",
                        "[tavelquorn-daemon] a value from outside: \\u{1b}]0;title\\u{7} and\\ta tab",
                    }));
}

// Many threads writing to the real standard error: every line arrives whole.
TEST_F(LogTest, ThreadsWriteWholeLinesToStandardError) {
  set_log_sink_for_testing({});
  set_log_tag("relay-client");
  std::string path = (std::filesystem::temp_directory_path() / "tq-base-log-XXXXXX").string();
  // mkstemp writes the chosen name over the X characters, so path must be writable and is the real
  // file name afterwards.
  const int capture = ::mkstemp(path.data());
  ASSERT_GE(capture, 0);
  const int saved_stderr = ::dup(STDERR_FILENO);
  ASSERT_GE(saved_stderr, 0);
  ::dup2(capture, STDERR_FILENO);

  constexpr int kThreads = 8;
  constexpr int kLines = 300;
  const std::string padding(200, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &padding] {
      for (int i = 0; i < kLines; ++i) log_line("thread {} line {} {}", t, i, padding);
    });
  }
  // Joining comes before standard error is put back; a thread still running would write its lines
  // outside the capture.
  for (auto& th : threads) th.join();

  ::dup2(saved_stderr, STDERR_FILENO);
  ::close(saved_stderr);
  ::close(capture);
  const auto content = read_file(path);
  ::unlink(path.c_str());
  ASSERT_TRUE(content.ok());

  std::istringstream in(content.value());
  std::string line;
  std::vector<int> next(kThreads, 0);
  int count = 0;
  while (std::getline(in, line)) {
    int t = -1, i = -1;
    char rest[256] = {};
    // The width 255 leaves room in rest for the terminating null.
    ASSERT_EQ(std::sscanf(line.c_str(), "[relay-client] thread %d line %d %255s", &t, &i, rest), 3) << line;
    ASSERT_EQ(std::string(rest), padding) << line;
    ASSERT_TRUE(t >= 0 && t < kThreads);
    // Threads may interleave, but the lines of thread t must arrive as 0, 1, 2 and so on.
    EXPECT_EQ(i, next[t]++) << "lines of one thread keep their order";
    ++count;
  }
  EXPECT_EQ(count, kThreads * kLines);
}

}  // namespace
}  // namespace tq::base
