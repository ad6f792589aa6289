/*
 * Checks that each end of a local socket learns which process is at the other end, and refuses one
 * run by a different user. The same-user test spawns a helper that connects to a listener here;
 * the two other-user tests need root, because they fork a child that becomes nobody and plays the
 * client or the server. Pipes keep the processes in step: the parent touches the socket only after
 * the child has reported, and the child leaves only once the parent hangs up or closes a pipe. The
 * last test looks up program paths by pid.
 */
#include <gtest/gtest.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/temp_dir.h"
#include "platform/identity.h"
#include "platform/local_endpoint.h"
#include "platform/peer_identity.h"
#include "test_support.h"

namespace tq::platform {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDir;

constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;

// Ends a forked child and gives its exit code (-1 when it did not exit).
int reap(pid_t pid) {
  int status = 0;
  // A signal can interrupt the wait while the child is still running, so EINTR alone repeats it.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// In a forked child: become nobody. Only async-signal-safe calls.
void drop_to_nobody() {
  // The order matters: after setuid has given up root, the process may no longer change its
  // groups. The supplementary groups are emptied so that none of root's groups opens a path for
  // the child.
  if (::setgroups(0, nullptr) != 0 || ::setgid(kNogroup) != 0 || ::setuid(kNobody) != 0) {
    ::_exit(90);
  }
}

TEST(PeerIdentity, SameUserPeerPassesWithItsPidAndProgram) {
  ScratchDir scratch(tq::testing::socket_temp_directory());
  const fs::path path = scratch.path() / "ep" / "peer.sock";
  auto listener = EndpointListener::listen(path);
  ASSERT_TRUE(listener.ok()) << listener.error().message;

  auto options = testing::helper("connect", {path.string()});
  options.stdin_redirect = StdioRedirect::pipe();
  options.stdout_redirect = StdioRedirect::pipe();
  auto child = spawn_process(options);
  ASSERT_TRUE(child.ok()) << child.error().message;
  // Holds the test back until the helper reports its connection, so the accept below has one to
  // take.
  ASSERT_EQ(testing::read_line(child->stdout_pipe().get()), "connected");

  auto connection = listener->accept();
  ASSERT_TRUE(connection.ok());
  auto peer = require_same_user_peer(connection->get());
  ASSERT_TRUE(peer.ok()) << peer.error().message;
  EXPECT_EQ(peer->pid, child->pid());
  EXPECT_EQ(peer->uid, current_uid());
  ASSERT_TRUE(peer->exe_path.has_value());
  // The helper is this same test program started again, so both paths must be equal.
  EXPECT_EQ(*peer->exe_path, *current_program_path());

  child->stdin_pipe().reset();
  auto status = child->wait();
  ASSERT_TRUE(status.ok());
  EXPECT_TRUE(status->success());
}

// The daemon side: a process of another user that reaches the socket is
// refused before anything is read from it.
TEST(PeerIdentity, PeerOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a process as another user";
  // /tmp itself, so that every folder above the socket lets nobody through.
  ScratchDir scratch("/tmp");
  const fs::path folder = scratch.path() / "ep";
  const fs::path path = folder / "peer.sock";
  auto listener = EndpointListener::listen(path);
  ASSERT_TRUE(listener.ok()) << listener.error().message;
  // Open the way for this test only; the endpoint itself never does this.
  ASSERT_EQ(::chmod(scratch.path().c_str(), 0711), 0);
  ASSERT_EQ(::chmod(folder.c_str(), 0711), 0);
  // Connecting needs write permission on the socket file and search permission on each folder
  // above it: 0666 gives the first, 0711 the second without letting others list the folder.
  ASSERT_EQ(::chmod(path.c_str(), 0666), 0);

  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // Each step that fails leaves with its own code: 90 for changing user, 91 for connecting, 92 for
  // reporting. _exit also skips the exit handlers and unflushed output copied from the parent.
  if (pid == 0) {
    ::close(ready[0]);
    drop_to_nobody();
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(91);
    char byte = 'c';
    if (::write(ready[1], &byte, 1) != 1) ::_exit(92);
    // Wait for the daemon side to hang up.
    while (::read(fd, &byte, 1) > 0) {
    }
    ::_exit(0);
  }
  ::close(ready[1]);
  char byte = 0;
  // With the parent's own write end closed above, a child that dies early makes this read return
  // 0, so the test fails instead of hanging.
  ASSERT_EQ(::read(ready[0], &byte, 1), 1) << "the unprivileged child could not connect";
  ::close(ready[0]);

  auto connection = listener->accept();
  ASSERT_TRUE(connection.ok());
  auto refused = require_same_user_peer(connection->get());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code, EPERM);
  EXPECT_NE(refused.error().message.find("uid 65534"), std::string::npos) << refused.error().message;
  // Reading the identity alone does not refuse the peer, so the test can confirm whom the kernel
  // named.
  auto seen = peer_info(connection->get());
  ASSERT_TRUE(seen.ok());
  EXPECT_EQ(seen->uid, kNobody);
  EXPECT_EQ(seen->pid, pid);

  // This hang-up ends the child's read loop. Reaping first would leave each process waiting for
  // the other.
  connection->reset();
  EXPECT_EQ(reap(pid), 0);
}

// The client side: an endpoint served by another user is not talked to.
TEST(PeerIdentity, ClientRefusesAServerOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a process as another user";
  ScratchDir scratch("/tmp");
  const fs::path folder = scratch.path() / "theirs";
  const fs::path path = folder / "server.sock";
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  // The folder must change owner before the child binds, because creating the socket file needs
  // write permission there and 0700 gives it to the owner alone.
  ASSERT_EQ(::chown(folder.c_str(), kNobody, kNogroup), 0);
  ASSERT_EQ(::chmod(scratch.path().c_str(), 0711), 0);

  int ready[2];
  // No byte ever goes through this pipe; closing its write end is what lets the child go.
  int release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(ready[0]);
    ::close(release[1]);
    drop_to_nobody();
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(91);
    // bind creates the socket file, so its mode can be set only from here on. The byte to the
    // parent follows listen, so the parent cannot connect too early.
    if (::chmod(path.c_str(), 0666) != 0 || ::chmod(folder.c_str(), 0711) != 0) ::_exit(92);
    if (::listen(fd, 4) != 0) ::_exit(93);
    char byte = 'r';
    if (::write(ready[1], &byte, 1) != 1) ::_exit(94);
    while (::read(release[0], &byte, 1) > 0) {
    }
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(release[0]);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1) << "the unprivileged child could not listen";
  ::close(ready[0]);

  auto client = connect_endpoint(path);
  ASSERT_FALSE(client.ok());
  EXPECT_EQ(client.error().code, EPERM);
  // A refused server is alive, so the error must not pass for one that says nothing is running.
  EXPECT_FALSE(is_not_running_error(client.error()));

  ::close(release[1]);
  EXPECT_EQ(reap(pid), 0);
}

TEST(PeerIdentity, ProgramPathOfAnEndedProcessIsUnknown) {
  EXPECT_FALSE(process_exe_path(0).has_value());
  auto child = spawn_process(testing::helper("exit", {"0"}));
  ASSERT_TRUE(child.ok());
  pid_t pid = child->pid();
  // The wait must come first: until it is reaped, an ended child keeps its pid as a zombie.
  ASSERT_TRUE(child->wait().ok());
  EXPECT_FALSE(process_exe_path(pid).has_value());
  EXPECT_EQ(process_exe_path(::getpid()), *current_program_path());
}

}  // namespace
}  // namespace tq::platform
