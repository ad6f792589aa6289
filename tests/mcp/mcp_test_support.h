// The protocol tests' own tool router, and the daemon on a real socket
// whose connections route to it.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

#include "common/mcp_daemon.h"
#include "mcp/tool_router.h"

namespace tq::mcp::testing {

// Answers calls of catalogue tools without any store: remember records its
// arguments, counts one hit and answers a RememberResult; recall waits
// until released; expand fails with an error that has no data;
// list_memories answers an argument decoding failure; every other tool
// answers {"status": "ok"}.
class TestRouter : public ToolRouter {
 public:
  boost::asio::awaitable<ToolOutcome> call_tool(TavelQuornServer& server, const ToolCall& call) override;

  // recall calls that are waiting now.
  std::atomic<int> holding{0};
  std::atomic<bool> release{false};
  std::atomic<int> calls{0};
  // The arguments of the last remember call.
  std::optional<Json> last_arguments() const {
    std::lock_guard lock(mutex_);
    return last_arguments_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<Json> last_arguments_;
};

using TestDaemonOptions = SocketDaemonOptions;

// A daemon whose connections route to a TestRouter (unless the options
// name another router).
class TestDaemon : public SocketDaemon {
 public:
  explicit TestDaemon(TestDaemonOptions options = {}) : TestDaemon(std::make_shared<TestRouter>(), std::move(options)) {}
  ~TestDaemon() { router->release = true; }

  std::shared_ptr<TestRouter> router;

 private:
  TestDaemon(std::shared_ptr<TestRouter> test_router, TestDaemonOptions options)
      : SocketDaemon(routed(std::move(options), test_router)), router(std::move(test_router)) {}
  static TestDaemonOptions routed(TestDaemonOptions options, const std::shared_ptr<TestRouter>& test_router) {
    if (!options.router) options.router = test_router;
    return options;
  }
};

}  // namespace tq::mcp::testing
