/*
 * Runs each client's serve coroutine on its own runtime strand and carries its end back to the
 * loop thread by a post, which queues it and wakes the loop. A task stays counted until take_ended
 * removes it.
 */
#include "connection_tasks.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

namespace tq::daemon_app {

namespace asio = boost::asio;

ConnectionTasks::ConnectionTasks(asio::io_context& loop, asio::io_context& runtime, McpMount& mount,
                                 std::function<void()> wake)
    : loop_(loop), runtime_(runtime), mount_(mount), wake_(std::move(wake)) {}

void ConnectionTasks::spawn(platform::UniqueFd fd, ConnectionPeer peer) {
  const uint64_t id = next_id_++;
  Task task{asio::make_strand(runtime_), std::make_shared<asio::cancellation_signal>()};
  asio::local::stream_protocol::socket socket(task.strand);
  boost::system::error_code ec;
  socket.assign(asio::local::stream_protocol(), fd.release(), ec);
  if (ec) return;  // the descriptor is closed with the socket
  asio::co_spawn(task.strand, mount_.serve(std::move(socket), std::move(peer)),
                 asio::bind_cancellation_slot(task.cancel->slot(), [this, id](std::exception_ptr error) {
                   asio::post(loop_, [this, id, error] {
                     ended_.emplace_back(id, error);
                     wake_();
                   });
                 }));
  // Even a task that ends at once is stored before its end is queued, since that post waits for
  // the loop thread, which is still in here.
  tasks_.emplace(id, std::move(task));
}

std::optional<std::exception_ptr> ConnectionTasks::take_ended() {
  if (ended_.empty()) return std::nullopt;
  auto [id, error] = ended_.front();
  ended_.pop_front();
  tasks_.erase(id);
  return error;
}

void ConnectionTasks::cancel_all() {
  for (auto& [id, task] : tasks_) {
    // A signal must not be emitted while its coroutine runs, so the strand does it; the copied
    // pointer keeps the signal alive if the task is erased first.
    asio::post(task.strand, [cancel = task.cancel] { cancel->emit(asio::cancellation_type::terminal); });
  }
}

}  // namespace tq::daemon_app
