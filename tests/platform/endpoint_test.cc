/*
 * Checks how a store's path turns into the path of a Unix socket, and how listeners and clients
 * behave at that path. The naming tests compare paths and hashes, while the fixture's tests point
 * XDG_RUNTIME_DIR at a private folder and open real sockets there. A store path is made canonical
 * first, then hashed into the endpoint's name, which both listen and connect use. Failures are
 * mostly told apart by errno value, since a caller must know whether nobody is listening or the
 * endpoint is taken.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <future>
#include <thread>

#include "platform/identity.h"
#include "platform/local_endpoint.h"
#include "platform/store_naming.h"
#include "common/scoped_env.h"
#include "common/stalled_listener.h"
#include "common/temp_dir.h"
#include "test_support.h"

namespace tq::platform {
namespace {

namespace fs = std::filesystem;
using tq::testing::ScopedEnv;
using testing::ScratchDir;

// Gives the permission bits of the path itself, as lstat does not follow a symbolic link. The mask
// drops the file type, so results compare directly with values such as 0700.
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(StoreNaming, HashIsXxh64OfThePathBytesInSixteenLowerHexDigits) {
  // XXH64 of empty input with seed 0 is the published 0xEF46DB3751D8E999.
  EXPECT_EQ(store_path_hash_hex(""), "ef46db3751d8e999");
  // A hash below 2^60 keeps its leading zeros.
  EXPECT_EQ(store_path_hash_hex("/srv/store-165"), "00a8a98240382dfc");
}

TEST(StoreNaming, EndpointIsStableAndDiffersByStoreAndUser) {
  const fs::path runtime = "/run/user/1000";
  const auto a = endpoint_path(runtime, "1000", "/home/u/store-a");
  EXPECT_EQ(a, endpoint_path(runtime, "1000", "/home/u/store-a"));
  EXPECT_NE(a, endpoint_path(runtime, "1000", "/home/u/store-b"));
  EXPECT_NE(a, endpoint_path(runtime, "1001", "/home/u/store-a"));
  EXPECT_EQ(a.parent_path(), runtime / "tavelquorn");
  const std::string name = a.filename().string();
  const std::string prefix = "tavelquorn-1000-";
  // The prefix has 16 characters, the hash 16 and ".sock" 5, so the whole name has 37.
  ASSERT_EQ(name.size(), prefix.size() + 16 + 5) << name;
  EXPECT_EQ(name.substr(0, prefix.size()), prefix);
  // The first character that is not a lower-case hex digit must be the dot right after the 16th
  // digit, so this checks the alphabet and the length of the hash together.
  EXPECT_EQ(name.find_first_not_of("0123456789abcdef", prefix.size()), prefix.size() + 16) << name;
  EXPECT_EQ(name.substr(prefix.size() + 16), ".sock");
  // The store's runtime folder is named by the same 16 digits.
  const auto hash = store_path_hash_hex("/home/u/store-a");
  EXPECT_EQ(store_runtime_dir(runtime, "/home/u/store-a"), runtime / "tavelquorn" / hash);
  EXPECT_EQ(endpoint_name("1000", "/home/u/store-a"), "tavelquorn-1000-" + hash);
}

TEST(StoreNaming, OtherSpellingsOfTheSameFolderShareOneEndpoint) {
  ScratchDir scratch;
  fs::create_directories(scratch.path() / "store");
  fs::create_symlink(scratch.path() / "store", scratch.path() / "link");
  // The hash is taken over the bytes of the path, so two spellings would give two endpoints unless
  // they are first resolved to one.
  auto direct = canonical_path(scratch.path() / "store");
  auto via_link = canonical_path(scratch.path() / "link");
  auto via_dots = canonical_path(scratch.path() / "store" / ".." / "store" / ".");
  ASSERT_TRUE(direct.ok() && via_link.ok() && via_dots.ok());
  EXPECT_EQ(*direct, *via_link);
  EXPECT_EQ(*direct, *via_dots);

  // Resolving needs a folder that exists, so a store must be created before its endpoint can be
  // worked out.
  auto missing = canonical_path(scratch.path() / "absent");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().code, ENOENT);
}

// The socket address of `path`; a path too long for it fails the test (and
// is cut, never written past the address).
sockaddr_un address_of(const fs::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string& text = path.native();
  EXPECT_LT(text.size(), sizeof address.sun_path) << "too long for a socket address: " << text;
  // The copy stops one byte short of the field, and the address starts out zeroed, so the path
  // always ends in a NUL.
  std::memcpy(address.sun_path, text.data(), std::min(text.size(), sizeof address.sun_path - 1));
  return address;
}

// Leaves a socket file at `path` with nobody listening, as a daemon that
// died leaves it.
void bind_and_abandon(const fs::path& path) {
  int raw = ::socket(AF_UNIX, SOCK_STREAM, 0);
  const sockaddr_un address = address_of(path);
  // bind creates the socket file, and closing the descriptor does not remove it. Later connects
  // find a file with no listener.
  ASSERT_EQ(::bind(raw, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ::close(raw);
}

// A store folder and a private runtime folder for one test, under the
// tests' short folder for sockets.
class EndpointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(scratch_.path() / "store");
    auto canonical = canonical_path(scratch_.path() / "store");
    ASSERT_TRUE(canonical.ok());
    // Keeps the resolved path, because the temporary folder may itself be reached through a link
    // and the endpoint's hash depends on the exact bytes.
    store_ = *canonical;
    fs::create_directories(scratch_.path() / "run");
    // The runtime folder is made private to its owner whatever the umask, as a real one is.
    fs::permissions(scratch_.path() / "run", fs::perms::owner_all, fs::perm_options::replace);
  }

  // Works out the endpoint from the environment that runtime_ has set. The call also leaves the
  // parent folder in place, which bind_and_abandon relies on because it creates no folder.
  fs::path endpoint() {
    auto path = store_endpoint_path(store_);
    EXPECT_TRUE(path.ok()) << path.error().message;
    return path.ok() ? *path : fs::path();
  }

  // Must be declared before runtime_, whose initialiser reads its path. Members are destroyed in
  // reverse, so runtime_ goes before the folder does.
  ScratchDir scratch_{tq::testing::socket_temp_directory()};
  ScopedEnv runtime_{"XDG_RUNTIME_DIR", (scratch_.path() / "run").string()};
  fs::path store_;
};

TEST_F(EndpointTest, ClientAndServerExchangeBytesThroughPrivateFiles) {
  const fs::path path = endpoint();
  EXPECT_EQ(path, endpoint_path(scratch_.path() / "run", current_user_id_text(), store_.native()));
  auto listener = EndpointListener::listen(path);
  ASSERT_TRUE(listener.ok()) << listener.error().message;

  // The folder and the socket file are both closed to other users.
  EXPECT_EQ(mode_of(path.parent_path()), 0700u);
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_TRUE(S_ISSOCK(([&] { struct stat st {}; ::lstat(path.c_str(), &st); return st.st_mode; })()));

  // One thread is enough here: the kernel queues the connection on the listening socket, so
  // connect returns before accept is called.
  auto client = connect_store_endpoint(store_);
  ASSERT_TRUE(client.ok()) << client.error().message;
  auto server = listener->accept();
  ASSERT_TRUE(server.ok()) << server.error().message;

  testing::write_all(client->get(), "{\"tavelquorn_role\":\"local\"}\n");
  EXPECT_EQ(testing::read_line(server->get()), "{\"tavelquorn_role\":\"local\"}");
  testing::write_all(server->get(), "pong\n");
  EXPECT_EQ(testing::read_line(client->get()), "pong");

  // Both ends are close-on-exec.
  EXPECT_TRUE(::fcntl(client->get(), F_GETFD) & FD_CLOEXEC);
  EXPECT_TRUE(::fcntl(server->get(), F_GETFD) & FD_CLOEXEC);
  EXPECT_TRUE(::fcntl(listener->native_handle(), F_GETFD) & FD_CLOEXEC);

  client->reset();
  // Once the client has closed its end, the server reads an end of input with no bytes left over.
  EXPECT_EQ(testing::read_all(server->get()), "");
}

TEST_F(EndpointTest, SecondListenerIsRefusedAndTheFirstCleansUp) {
  const fs::path path = endpoint();
  {
    auto first = EndpointListener::listen(path);
    ASSERT_TRUE(first.ok()) << first.error().message;
    // The refusal must come without harm to the first listener: an attempt that cleared the path
    // before checking would cut off its clients.
    auto second = EndpointListener::listen(path);
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().code, EADDRINUSE);
    // The refused attempt left the live listener's socket in place.
    EXPECT_TRUE(connect_endpoint(path).ok());
  }
  // The first listener is gone with its scope and must have removed its socket file.
  // symlink_status looks at the entry itself.
  EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
  auto again = EndpointListener::listen(path);
  EXPECT_TRUE(again.ok()) << again.error().message;
}

TEST_F(EndpointTest, NobodyListeningCountsAsNotRunning) {
  const fs::path path = endpoint();
  // With no socket file at all the connect fails, and the caller is to read that as "not running".
  auto absent = connect_store_endpoint(store_);
  ASSERT_FALSE(absent.ok());
  EXPECT_TRUE(is_not_running_error(absent.error())) << absent.error().message;

  // A socket file left behind by a daemon that died.
  bind_and_abandon(path);
  ASSERT_TRUE(fs::exists(fs::symlink_status(path)));
  auto stale = connect_endpoint(path);
  ASSERT_FALSE(stale.ok());
  // Here the file exists but no socket listens behind it, which the kernel reports as
  // ECONNREFUSED. This has to count as not running as well.
  EXPECT_EQ(stale.error().code, ECONNREFUSED);
  EXPECT_TRUE(is_not_running_error(stale.error()));
}

// A blocking connect to a full queue would wait for ever; it gives up at
// its limit instead, and a listener in that state still counts as taken.
TEST_F(EndpointTest, AStalledListenerWithAFullQueueFailsTheConnectAtItsLimit) {
  const fs::path path = endpoint();
  tq::testing::StalledListener stalled(path);
  auto attempt = std::async(std::launch::async, [&] { return connect_endpoint(path, std::chrono::milliseconds(200)); });
  // The connect has its own limit of 200 ms. The 60 seconds are only the test's bound for noticing
  // that it did not end.
  ASSERT_EQ(attempt.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the connect did not end";
  auto connected = attempt.get();
  ASSERT_FALSE(connected.ok());
  EXPECT_EQ(connected.error().code, EAGAIN) << connected.error().message;
  // A stalled listener is still there. Taking it for "not running" would tell the caller that the
  // endpoint is free.
  EXPECT_FALSE(is_not_running_error(connected.error()));
  EXPECT_NE(connected.error().message.find("may be stalled"), std::string::npos) << connected.error().message;
}

TEST_F(EndpointTest, StaleSocketFileIsReplaced) {
  const fs::path path = endpoint();
  bind_and_abandon(path);
  auto listener = EndpointListener::listen(path);
  ASSERT_TRUE(listener.ok()) << listener.error().message;
  // listen succeeding is not enough; a connect shows that the path now leads to the new listener
  // and not to the dead file.
  EXPECT_TRUE(connect_endpoint(path).ok());
}

TEST_F(EndpointTest, ForeignListenerOrFileIsNeverRemoved) {
  const fs::path path = endpoint();
  // Something listens there without holding our lock file.
  int raw = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_un address = address_of(path);
  ASSERT_EQ(::bind(raw, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(raw, 4), 0);
  // No lock is held here, so the lock alone would let this listener through. It has to find out
  // that something answers on the socket before it may treat the file as stale.
  auto refused = EndpointListener::listen(path);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code, EADDRINUSE);
  EXPECT_TRUE(connect_endpoint(path).ok()) << "the live listener's file was removed";
  ::close(raw);
  // Closing the socket left its file behind, so it is removed by hand to make room for the plain
  // file.
  fs::remove(path);

  // A plain file in the socket's place is not ours to delete.
  std::ofstream(path) << "keep me";
  auto not_socket = EndpointListener::listen(path);
  ASSERT_FALSE(not_socket.ok());
  EXPECT_NE(not_socket.error().message.find("not a socket"), std::string::npos);
  // The refusal must leave the file where it is, since only a dead socket may be replaced.
  EXPECT_TRUE(fs::exists(path));
}

TEST_F(EndpointTest, OverlongPathIsAClearError) {
  // The file name has 125 characters, more than the 108 bytes Linux gives a socket path, so the
  // path is too long wherever the scratch folder lies.
  const fs::path path = scratch_.path() / "run" / "tavelquorn" / (std::string(120, 'x') + ".sock");
  auto listener = EndpointListener::listen(path);
  ASSERT_FALSE(listener.ok());
  EXPECT_EQ(listener.error().code, ENAMETOOLONG);
  // The client reports the same code as the listener, so a path that is too long is not mistaken
  // for a daemon that is not running.
  auto client = connect_endpoint(path);
  ASSERT_FALSE(client.ok());
  EXPECT_EQ(client.error().code, ENAMETOOLONG);
}

TEST_F(EndpointTest, LooseEndpointFolderIsRefused) {
  const fs::path folder = scratch_.path() / "run" / "open";
  fs::create_directories(folder);
  // These bits add up to 0755: others can list and enter the folder but not write to it, and that
  // is already enough for a refusal.
  fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec,
                  fs::perm_options::replace);
  auto listener = EndpointListener::listen(folder / "x.sock");
  ASSERT_FALSE(listener.ok());
  EXPECT_EQ(listener.error().code, EPERM);
  // The message gives the mode that was found, so the user can see what to change.
  EXPECT_NE(listener.error().message.find("0755"), std::string::npos) << listener.error().message;

  // The product folder under the private runtime folder is tightened instead
  // (a create_directories of the stores' runtime folders may make it first).
  fs::create_directories(scratch_.path() / "run" / "tavelquorn");
  fs::permissions(scratch_.path() / "run" / "tavelquorn", fs::perms::all, fs::perm_options::replace);
  // No listener is opened in this part: working out the endpoint is enough to bring the folder
  // from 0777 to 0700.
  const fs::path path = endpoint();
  EXPECT_EQ(mode_of(path.parent_path()), 0700u);
}

}  // namespace
}  // namespace tq::platform
