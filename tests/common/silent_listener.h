// A daemon that takes connections and never answers: a Unix socket at a
// store's endpoint that listens, so a connect succeeds and the handshake
// waits for ever. Its folders are made private first, as the daemon's own
// runtime folder is, since clients refuse an endpoint in an open folder.
// The socket file is removed when the listener goes.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

namespace tq::testing {

class SilentListener {
 public:
  explicit SilentListener(const std::filesystem::path& path) : path_(path) {
    std::filesystem::create_directories(path.parent_path());
    ::chmod(path.parent_path().c_str(), 0700);
    ::chmod(path.parent_path().parent_path().c_str(), 0700);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    EXPECT_LT(path.native().size(), sizeof address.sun_path) << "too long for a socket address: " << path;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bound_ = ::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
             ::listen(listener_, 4) == 0;
    EXPECT_TRUE(bound_) << path;
  }
  ~SilentListener() {
    ::close(listener_);
    std::error_code ec;
    std::filesystem::remove(path_, ec);
  }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  bool listening() const { return bound_; }

 private:
  std::filesystem::path path_;
  int listener_ = -1;
  bool bound_ = false;
};

}  // namespace tq::testing
