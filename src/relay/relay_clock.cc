/*
 * Waits for a point in time with an Asio steady timer; sleep_for adds its duration to now() and
 * hands over to sleep_until, so another clock supplies just those two.
 */
#include "relay/relay_clock.h"

#include <string>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tq::relay {
namespace {

class SteadyRelayClock final : public RelayClock {
 public:
  time_point now() const override { return std::chrono::steady_clock::now(); }
  boost::asio::awaitable<void> sleep_until(time_point when) override {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, when);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
};

}  // namespace

boost::asio::awaitable<void> RelayClock::sleep_for(duration d) { co_await sleep_until(now() + d); }

RelayClock& steady_relay_clock() {
  static SteadyRelayClock clock;
  return clock;
}

// Cuts toward zero: 1999 ms gives "1s" and 999 ms gives "0s".
std::string wait_text(RelayClock::duration d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count()) + "s";
}

}  // namespace tq::relay
