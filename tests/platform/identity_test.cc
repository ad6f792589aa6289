#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "platform/identity.h"
#include "test_support.h"

namespace tq::platform {
namespace {

// A child of this test reports its parent: it must name this very process
// and this test program, which is what the stdio bridge tells the daemon
// about the AI client that started it.
TEST(Identity, ChildSeesThisProcessAsItsParent) {
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(out[0]);
    const auto program = parent_program_path();
    const std::string report =
        std::to_string(parent_process_id()) + "\n" + (program ? program->string() : std::string("none")) + "\n";
    testing::write_all(out[1], report);
    ::_exit(0);
  }
  ::close(out[1]);
  const std::string pid_line = testing::read_line(out[0]);
  const std::string program_line = testing::read_line(out[0]);
  ::close(out[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);

  EXPECT_EQ(pid_line, std::to_string(::getpid()));
  auto self = current_program_path();
  ASSERT_TRUE(self.ok());
  EXPECT_EQ(program_line, self->string());
}

}  // namespace
}  // namespace tq::platform
