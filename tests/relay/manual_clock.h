// A relay clock that moves only when the test moves it: every wait the
// client starts is recorded with its deadline and ends once the test has
// advanced the clock to it, so the tests see each delay and period without
// sleeping through it.
#pragma once

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "relay/relay_clock.h"

namespace tq::relay::standin {

class ManualClock final : public RelayClock {
 public:
  ManualClock() : now_(std::chrono::steady_clock::time_point{} + std::chrono::hours(1000)) {}

  time_point now() const override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  time_point start() const { return std::chrono::steady_clock::time_point{} + std::chrono::hours(1000); }

  boost::asio::awaitable<void> sleep_until(time_point when) override {
    auto timer = std::make_shared<boost::asio::steady_timer>(co_await boost::asio::this_coro::executor,
                                                             boost::asio::steady_timer::time_point::max());
    auto waiter = std::make_shared<Waiter>(Waiter{when, timer, false});
    {
      std::lock_guard lock(mutex_);
      if (when <= now_) co_return;
      waiters_.push_back(waiter);
      history_.push_back(when);
    }
    co_await timer->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    std::lock_guard lock(mutex_);
    std::erase(waiters_, waiter);
    if (!waiter->released) throw boost::system::system_error(boost::asio::error::operation_aborted);
  }

  // Moves the clock forward and ends every wait that is now due.
  void advance(duration d) {
    std::lock_guard lock(mutex_);
    now_ += d;
    for (auto& w : waiters_) {
      if (w->deadline <= now_ && !w->released) {
        w->released = true;
        if (auto timer = w->timer.lock()) {
          boost::asio::post(timer->get_executor(), [weak = w->timer] {
            if (auto t = weak.lock()) t->cancel();
          });
        }
      }
    }
  }
  void advance_to(time_point t) {
    const time_point at = now();
    if (t > at) advance(std::chrono::duration_cast<duration>(t - at));
  }

  // Waits (in real time, briefly) until some wait ends at `deadline`.
  bool wait_for_sleeper(time_point deadline, std::chrono::seconds limit = std::chrono::seconds(10)) const {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      {
        std::lock_guard lock(mutex_);
        for (const auto& w : waiters_)
          if (w->deadline == deadline && !w->released) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }
  // The earliest pending wait, if any.
  std::optional<time_point> next_deadline() const {
    std::lock_guard lock(mutex_);
    std::optional<time_point> out;
    for (const auto& w : waiters_)
      if (!w->released && (!out || w->deadline < *out)) out = w->deadline;
    return out;
  }
  std::vector<time_point> history() const {
    std::lock_guard lock(mutex_);
    return history_;
  }

 private:
  struct Waiter {
    time_point deadline;
    // Owned by the waiting coroutine alone: a wait the test leaves pending
    // ends with its event loop, never after it.
    std::weak_ptr<boost::asio::steady_timer> timer;
    bool released;
  };
  mutable std::mutex mutex_;
  time_point now_;
  std::vector<std::shared_ptr<Waiter>> waiters_;
  std::vector<time_point> history_;
};

}  // namespace tq::relay::standin
