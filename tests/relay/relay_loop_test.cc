// The reconnect loop on the client's clock with dials the test scripts: the
// growing delay and what resets it, the 60-second wait for a person, the
// mode line, and a relay that ends sessions at once, which must not make a
// hot loop.
#include <gtest/gtest.h>

#include <deque>
#include <fstream>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/log_capture.h"
#include "common/scoped_env.h"
#include "common/temp_dir.h"
#include "manual_clock.h"
#include "relay/relay_loop.h"
#include "state/account_state.h"

namespace tq::relay::standin {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

DialOutcome failed(std::string text) { return DialOutcome{std::move(text), std::nullopt}; }
DialOutcome clean(milliseconds lasted) { return DialOutcome{std::nullopt, lasted}; }

// Runs the loop over the scripted outcomes; after the last one the loop's
// next dial never ends, so the waits it chose can be read off the clock.
class LoopRun {
 public:
  LoopRun(std::vector<DialOutcome> script, std::vector<RelayAuthMode> modes = {})
      : script_(script.begin(), script.end()), modes_(modes.begin(), modes.end()) {
    hooks_.clock = &clock_;
    hooks_.auth_mode = [this] {
      if (modes_.empty()) return RelayAuthMode::kDevice;
      const RelayAuthMode m = modes_.front();
      if (modes_.size() > 1) modes_.pop_front();
      return m;
    };
    hooks_.dial = [this](RelayAuthMode) { return next(); };
    boost::asio::co_spawn(io_, relay_reconnect_loop(hooks_), boost::asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~LoopRun() {
    io_.stop();
    thread_.join();
  }

  // Moves the clock through every wait until the script is used up, and
  // gives each wait's length in order.
  std::vector<milliseconds> waits() {
    std::vector<milliseconds> out;
    for (;;) {
      const auto until = std::chrono::steady_clock::now() + 10s;
      std::optional<RelayClock::time_point> next;
      while (std::chrono::steady_clock::now() < until && !(next = clock_.next_deadline()) && !exhausted_) {
        std::this_thread::sleep_for(1ms);
      }
      if (!next) return out;
      out.push_back(std::chrono::duration_cast<milliseconds>(*next - clock_.now()));
      clock_.advance_to(*next);
      while (clock_.next_deadline() == next) std::this_thread::sleep_for(1ms);
    }
  }
  tq::testing::LogCapture& log() { return log_; }

 private:
  boost::asio::awaitable<DialOutcome> next() {
    if (script_.empty()) {
      exhausted_ = true;
      boost::asio::steady_timer forever(co_await boost::asio::this_coro::executor,
                                        boost::asio::steady_timer::time_point::max());
      co_await forever.async_wait(boost::asio::use_awaitable);
    }
    DialOutcome o = script_.front();
    script_.pop_front();
    co_return o;
  }

  tq::testing::LogCapture log_;
  ManualClock clock_;
  std::deque<DialOutcome> script_;
  std::deque<RelayAuthMode> modes_;
  std::atomic<bool> exhausted_{false};
  RelayLoopHooks hooks_;
  boost::asio::io_context io_;
  std::thread thread_;
};

TEST(RelayLoop, FailuresWaitLongerEachTimeUpTo30SecondsAndOnlyALongSessionResets) {
  std::vector<DialOutcome> script(7, failed("cannot reach relay at x: refused"));
  script.push_back(clean(10min));
  script.push_back(clean(10min));
  script.push_back(failed("cannot reach relay at x: refused"));
  LoopRun run(script);
  EXPECT_EQ(run.waits(), (std::vector<milliseconds>{1s, 2s, 4s, 8s, 16s, 30s, 30s, 1s}));
  EXPECT_EQ(run.log().count_containing("[relay-client] cannot reach relay at x: refused; retrying in 30s"), 2u);
  EXPECT_EQ(run.log().count_containing("[relay-client] session ended cleanly; reconnecting"), 2u);
}

TEST(RelayLoop, WaitingForAPersonTakes60SecondsAndKeepsTheDelay) {
  const std::string needs = "needs-account: the relay needs this computer signed in to a TavelQuorn account";
  LoopRun run({failed("a"), failed("b"), failed("c"), failed(needs), failed("d")});
  EXPECT_EQ(run.waits(), (std::vector<milliseconds>{1s, 2s, 4s, 60s, 8s}));
  EXPECT_EQ(run.log().count_containing("[relay-client] " + needs + "; checking again in 60s"), 1u);
  EXPECT_EQ(run.log().count_containing(R"([relay-client] {"status":"needs_sign_in"})"), 1u);
}

// A relay that accepts and closes at once would otherwise be dialled again
// and again without pause.
TEST(RelayLoop, SessionsThatEndAtOnceBackOffLikeFailures) {
  LoopRun run({clean(0ms), clean(2s), clean(9999ms), clean(10s), clean(0ms)});
  EXPECT_EQ(run.waits(), (std::vector<milliseconds>{1s, 2s, 4s, 1s}));
  EXPECT_EQ(run.log().count_containing("session ended cleanly but at once; reconnecting in 4s"), 1u);
}

TEST(RelayLoop, TheModeLineComesFirstAndAgainOnlyWhenTheModeChanges) {
  LoopRun run({failed("a"), failed("b"), failed("c")},
              {RelayAuthMode::kDevice, RelayAuthMode::kDevice, RelayAuthMode::kAccount});
  run.waits();
  EXPECT_EQ(run.log().count_containing("[relay-client] authenticating as Device"), 1u);
  EXPECT_EQ(run.log().count_containing("[relay-client] authenticating as Account"), 1u);
}

TEST(RelayLoop, TheModeIsForcedOnlyByTheWordDevice) {
  tq::testing::TempDir account("tq-relay-account");
  // A signed-in account folder.
  state::AccountState signed_in;
  signed_in.api_base = "https://api.example";
  signed_in.account_id = "01J0000000000000000000ACCT";
  ASSERT_TRUE(state::save_account_state_file(account.path(), signed_in).ok());
  {
    tq::testing::ScopedEnv forced("TAVELQUORN_RELAY_AUTH", "DEVICE");
    EXPECT_EQ(relay_auth_mode(account.path()), RelayAuthMode::kDevice);
  }
  {
    tq::testing::ScopedEnv other("TAVELQUORN_RELAY_AUTH", "account");
    EXPECT_EQ(relay_auth_mode(account.path()), RelayAuthMode::kAccount);
  }
  tq::testing::TempDir empty("tq-relay-account");
  EXPECT_EQ(relay_auth_mode(empty.path()), RelayAuthMode::kDevice);
}

}  // namespace
}  // namespace tq::relay::standin
