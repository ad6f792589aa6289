// A loopback stand-in service of the tests, written in Python apart from the
// client code: started with the path of a file in its own folder, into which
// it writes its port once it listens on 127.0.0.1; ended when dropped.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/atomic_file.h"
#include "common/temp_dir.h"
#include "platform/child_process.h"

namespace tq::testing {

class LoopbackService {
 public:
  // `script` is a path below the source folder; `what` names the service in
  // test failures.
  LoopbackService(const std::string& script, const std::string& what, const std::string& folder_prefix = "tq-test")
      : dir_(folder_prefix) {
    platform::SpawnOptions python;
    python.program = "/usr/bin/python3";
    python.args = {std::string(TQ_SOURCE_DIR) + "/" + script, (dir_.path() / "port").string()};
    python.stdout_redirect = platform::StdioRedirect::null();
    auto started = platform::spawn_process(python);
    if (!started.ok()) {
      ADD_FAILURE() << "could not start " << what << ": " << started.error().message;
      return;
    }
    server_ = std::make_unique<platform::ChildProcess>(std::move(started).value());
    // Python's start with its imports takes well over a second on a busy
    // machine: wait for the port file or for the service to end, with a
    // deadline far beyond either.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!std::filesystem::exists(dir_.path() / "port") && std::chrono::steady_clock::now() < deadline) {
      auto ended = server_->try_wait();
      if (!ended.ok() || ended.value()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    auto port = base::read_file(dir_.path() / "port");
    if (!port.ok()) {
      ADD_FAILURE() << what << " did not start";
      return;
    }
    base_ = "http://127.0.0.1:" + *port;
  }
  ~LoopbackService() { stop(); }
  LoopbackService(const LoopbackService&) = delete;
  LoopbackService& operator=(const LoopbackService&) = delete;

  // Ends the service: its address then refuses connections, as a service
  // out of reach would.
  void stop() {
    if (server_) (void)server_->terminate(std::chrono::milliseconds(2000));
    server_.reset();
  }

  // "http://127.0.0.1:<port>", empty when the service did not start.
  const std::string& base() const { return base_; }
  // The service's own folder, which it may write into.
  const std::filesystem::path& folder() const { return dir_.path(); }

 private:
  TempDir dir_;
  std::unique_ptr<platform::ChildProcess> server_;
  std::string base_;
};

}  // namespace tq::testing
