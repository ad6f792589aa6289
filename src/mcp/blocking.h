// Running blocking work (store sections, SQLite, HTTP) on the daemon's
// blocking pool from a coroutine, which resumes on its own executor when
// the work is done. Without a pool the work runs inline (tests).
#pragma once

#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tq::mcp {

// Exceptions thrown by fn reach the awaiting coroutine. `fn` is taken by
// reference and must be a named object that outlives the co_await: closures
// passed by value into coroutines are miscompiled by GCC 12.
template <typename F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(const std::shared_ptr<boost::asio::thread_pool>& pool,
                                                              F& fn) {
  using R = std::invoke_result_t<F&>;
  if constexpr (std::is_void_v<R>) {
    if (!pool) {
      fn();
      co_return;
    }
    auto work = [&fn]() -> boost::asio::awaitable<void> {
      fn();
      co_return;
    };
    co_await boost::asio::co_spawn(pool->get_executor(), work, boost::asio::use_awaitable);
  } else {
    if (!pool) co_return fn();
    // The value travels in an optional: the hand-over needs a default value.
    auto work = [&fn]() -> boost::asio::awaitable<std::optional<R>> { co_return std::optional<R>(fn()); };
    std::optional<R> out = co_await boost::asio::co_spawn(pool->get_executor(), work, boost::asio::use_awaitable);
    co_return std::move(*out);
  }
}

}  // namespace tq::mcp
