// Running blocking work (store sections, SQLite, HTTP) on the daemon's
// blocking pool from a coroutine, which resumes on its own executor when
// the work is done. Without a pool the work runs inline (tests).
#pragma once

#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

namespace tq::mcp {

// The work as the pool sees it: a plain function called with the work's
// address. The hand-over to the pool (a spawned coroutine, its completion
// and the resumption) is then compiled once in blocking.cc rather than once
// per kind of work; each caller's own part is this call and its result.
struct BlockingCall {
  void* work;
  void (*call)(void* work);
};

// Runs call on the pool; an exception it throws reaches the awaiting coroutine.
boost::asio::awaitable<void> run_on_pool(boost::asio::thread_pool& pool, const BlockingCall& call);

template <typename F>
void call_blocking_work(void* work) {
  (*static_cast<F*>(work))();
}

template <typename F>
BlockingCall blocking_call(F& work) {
  return BlockingCall{const_cast<void*>(static_cast<const void*>(std::addressof(work))), &call_blocking_work<F>};
}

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
    const BlockingCall call = blocking_call(fn);
    co_await run_on_pool(*pool, call);
  } else {
    if (!pool) co_return fn();
    // The value waits in an optional, as R need not have a default value.
    std::optional<R> out;
    auto fill = [&fn, &out] { out.emplace(fn()); };
    const BlockingCall call = blocking_call(fill);
    co_await run_on_pool(*pool, call);
    co_return std::move(*out);
  }
}

}  // namespace tq::mcp
