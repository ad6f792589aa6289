// The accept loop's set of running connection tasks: each admitted client
// becomes one task on a strand of the runtime; when a task ends, its end is
// handed back to the loop's own thread, in order, with the exception that
// ended it if any. Touched only on the loop's thread.
#pragma once

#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>

#include "mount.h"
#include "platform/unique_fd.h"

namespace tq::daemon_app {

class ConnectionTasks {
 public:
  // `wake` runs on the loop's thread after each task's end was queued.
  ConnectionTasks(boost::asio::io_context& loop, boost::asio::io_context& runtime, McpMount& mount,
                  std::function<void()> wake);

  size_t running() const { return tasks_.size(); }
  void spawn(platform::UniqueFd socket, ConnectionPeer peer);
  // The next ended task: the exception that ended it, or null for a normal
  // end; none when no end is waiting.
  std::optional<std::exception_ptr> take_ended();
  // Asks every running task to stop at its next suspension point.
  void cancel_all();

 private:
  struct Task {
    boost::asio::any_io_executor strand;
    std::shared_ptr<boost::asio::cancellation_signal> cancel;
  };

  boost::asio::io_context& loop_;
  boost::asio::io_context& runtime_;
  McpMount& mount_;
  std::function<void()> wake_;
  uint64_t next_id_ = 0;
  std::map<uint64_t, Task> tasks_;
  std::deque<std::pair<uint64_t, std::exception_ptr>> ended_;
};

}  // namespace tq::daemon_app
