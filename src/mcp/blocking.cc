#include "mcp/blocking.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tq::mcp {

boost::asio::awaitable<void> run_on_pool(boost::asio::thread_pool& pool, const BlockingCall& call) {
  auto work = [&call]() -> boost::asio::awaitable<void> {
    call.call(call.work);
    co_return;
  };
  co_await boost::asio::co_spawn(pool.get_executor(), work, boost::asio::use_awaitable);
}

}  // namespace tq::mcp
