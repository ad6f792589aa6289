/*
 * Raises real signals in the test process and checks that a ConsoleSignalWaiter turns them into
 * console events in the order they arrived. Signal handlers belong to the whole process, so only
 * one waiter can be installed at a time, and a signal may be raised only while it lives. Its end
 * puts the earlier handlers back.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>

#include "platform/console_signals.h"

namespace tq::platform {
namespace {

using namespace std::chrono_literals;

TEST(ConsoleSignals, SignalsMapToConsoleEvents) {
  struct Case {
    int signal_number;
    ConsoleEvent event;
    const char* name;
  };
  for (const Case& c : {Case{SIGINT, ConsoleEvent::kInterrupt, "interrupt"},
                        Case{SIGHUP, ConsoleEvent::kHangup, "hangup"},
                        Case{SIGTERM, ConsoleEvent::kTerminate, "terminate"}}) {
    EXPECT_EQ(console_event_of_signal(c.signal_number), c.event);
    EXPECT_EQ(console_event_name(c.event), c.name);
  }
  // A signal outside the three gives no event instead of a default one.
  EXPECT_FALSE(console_event_of_signal(SIGUSR1).has_value());
  EXPECT_EQ(console_signal_numbers(), (std::array<int, 3>{SIGINT, SIGHUP, SIGTERM}));
}

TEST(ConsoleSignals, EventsArriveInOrderAndHandlersAreRestored) {
  struct sigaction before {};
  struct sigaction ignore {};
  // SIGHUP is set to be ignored first, so that a true restore can be told from a reset to the
  // default action.
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGHUP, &ignore, &before), 0);
  {
    auto waiter = ConsoleSignalWaiter::install();
    ASSERT_TRUE(waiter.ok()) << waiter.error().message;

    auto second = ConsoleSignalWaiter::install();
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().code, EBUSY);

    auto nothing = (*waiter)->wait_for(10ms);
    ASSERT_TRUE(nothing.ok());
    EXPECT_FALSE(nothing->has_value());

    ASSERT_EQ(::raise(SIGHUP), 0);
    ASSERT_EQ(::raise(SIGTERM), 0);
    ASSERT_EQ(::raise(SIGINT), 0);
    // The order is that of the raises and not of the signal numbers, where SIGINT would come
    // before SIGTERM.
    EXPECT_EQ((*waiter)->wait().value(), ConsoleEvent::kHangup);
    EXPECT_EQ((*waiter)->wait_for(1s).value(), ConsoleEvent::kTerminate);
    EXPECT_EQ((*waiter)->wait().value(), ConsoleEvent::kInterrupt);
    // Left unread when this waiter goes.
    ASSERT_EQ(::raise(SIGINT), 0);
  }
  struct sigaction after {};
  // A null new action only reads the current handler.
  ASSERT_EQ(::sigaction(SIGHUP, nullptr, &after), 0);
  EXPECT_EQ(after.sa_handler, SIG_IGN);
  ASSERT_EQ(::sigaction(SIGHUP, &before, nullptr), 0);

  // Events from an earlier waiter's life do not leak into the next one.
  auto again = ConsoleSignalWaiter::install();
  ASSERT_TRUE(again.ok());
  // A limit of 0 ms only polls, so the SIGINT left unread above would show up here at once.
  auto quiet = (*again)->wait_for(0ms);
  ASSERT_TRUE(quiet.ok());
  EXPECT_FALSE(quiet->has_value());
}

}  // namespace
}  // namespace tq::platform
