// The clock every wait of the relay client goes through: the reconnect
// loop's delays, the ping period, the connect and idle limits, the daemon
// probe and the bridge's grace. The program uses the steady clock; tests
// hand in a clock they move themselves, so no test sleeps through a delay.
#pragma once

#include <chrono>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace tq::relay {

class RelayClock {
 public:
  using duration = std::chrono::milliseconds;
  using time_point = std::chrono::steady_clock::time_point;

  virtual ~RelayClock() = default;
  virtual time_point now() const = 0;
  // Resumes once the clock reads `when` or later; cancellable like any
  // Asio operation (the awaiting coroutine then sees operation_aborted).
  virtual boost::asio::awaitable<void> sleep_until(time_point when) = 0;

  boost::asio::awaitable<void> sleep_for(duration d);
};

// The steady clock, with an Asio timer for each wait.
RelayClock& steady_relay_clock();

// "1s", "30s", "60s": whole seconds, as the client's lines write waits.
std::string wait_text(RelayClock::duration d);

}  // namespace tq::relay
