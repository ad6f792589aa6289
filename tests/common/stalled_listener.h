// A daemon that has stalled with its connection queue full: a Unix socket
// that listens with a backlog of 0 and never accepts, and one connection
// that fills the queue, so that the next connect would wait for room that
// never comes. The socket file is removed when the listener goes.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

namespace tq::testing {

class StalledListener {
 public:
  explicit StalledListener(const std::filesystem::path& path) : path_(path) {
    std::filesystem::create_directories(path.parent_path());
    std::filesystem::permissions(path.parent_path(), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    EXPECT_LT(path.native().size(), sizeof address.sun_path) << "too long for a socket address: " << path;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << path;
    EXPECT_EQ(::listen(listener_, 0), 0);
    filler_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(::connect(filler_, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  }
  ~StalledListener() {
    ::close(filler_);
    ::close(listener_);
    std::error_code ec;
    std::filesystem::remove(path_, ec);
  }
  StalledListener(const StalledListener&) = delete;
  StalledListener& operator=(const StalledListener&) = delete;

 private:
  std::filesystem::path path_;
  int listener_ = -1;
  int filler_ = -1;
};

}  // namespace tq::testing
