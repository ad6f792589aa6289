// Capped reads of a real child's output pipe: below, at and above the cap,
// with output larger than the pipe's buffer so the child is still writing
// when the reader stops.
#include "platform/read_capped.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "platform/child_process.h"
#include "test_support.h"

namespace tq::platform {
namespace {

// The child prints its one long argument, so its output is known in advance.
const std::string kLongArg(100000, 'q');

ChildProcess spawn_printer() {
  auto options = testing::helper("args", {kLongArg});
  options.stdout_redirect = StdioRedirect::pipe();
  auto child = spawn_process(options);
  EXPECT_TRUE(child.ok()) << child.error().message;
  return std::move(child).value();
}

TEST(ReadCapped, StopsAtTheCapAndSaysWhetherMoreWasWaiting) {
  ignore_sigpipe();
  ChildProcess whole = spawn_printer();
  auto all = read_capped(whole.stdout_pipe(), 1 << 20);
  ASSERT_TRUE(all.ok()) << all.error().message;
  EXPECT_FALSE(all->truncated);
  ASSERT_EQ(all->data.substr(0, kLongArg.size() + 1), kLongArg + "\n");
  ASSERT_TRUE(whole.wait().ok());
  const std::string& full = all->data;

  const struct {
    const char* name;
    std::size_t cap;
    bool truncated;
  } cases[] = {
      {"far below", 10, true},
      {"one below", full.size() - 1, true},
      {"exactly", full.size(), false},
      {"above", full.size() + 1, false},
      {"zero", 0, true},
  };
  for (const auto& c : cases) {
    ChildProcess child = spawn_printer();
    auto got = read_capped(child.stdout_pipe(), c.cap);
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message;
    EXPECT_EQ(got->truncated, c.truncated) << c.name;
    EXPECT_EQ(got->data, full.substr(0, c.cap)) << c.name;
    // Closing our end lets a child blocked on a full pipe finish.
    child.stdout_pipe().reset();
    EXPECT_TRUE(child.wait().ok()) << c.name;
  }
}

TEST(ReadCapped, ReportsAnUnreadableDescriptor) {
  auto got = read_capped(-1, 16);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().code, EBADF);
}

}  // namespace
}  // namespace tq::platform
