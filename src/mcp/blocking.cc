#include "mcp/blocking.h"

#include <exception>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tq::mcp {
namespace {

namespace asio = boost::asio;

// The pool thread runs the work and hands the awaiting coroutine straight
// back to its own executor. A coroutine spawned on the pool would cost a
// frame of its own and, since the work never suspends, one more post to the
// pool (waking a second pool thread) before the hand-back.
struct StartOnPool {
  asio::thread_pool& pool;
  const BlockingCall& call;

  template <typename Handler>
  void operator()(Handler handler) const {
    auto resume_on = asio::make_work_guard(asio::get_associated_executor(handler));
    asio::post(pool, [work = call, handler = std::move(handler), resume_on = std::move(resume_on)]() mutable {
      std::exception_ptr failed;
      try {
        work.call(work.work);
      } catch (...) {
        failed = std::current_exception();
      }
      auto executor = resume_on.get_executor();
      asio::dispatch(executor, [handler = std::move(handler), failed]() mutable { std::move(handler)(failed); });
      resume_on.reset();
    });
  }
};

}  // namespace

asio::awaitable<void> run_on_pool(asio::thread_pool& pool, const BlockingCall& call) {
  co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr)>(StartOnPool{pool, call},
                                                                                         asio::use_awaitable);
}

}  // namespace tq::mcp
