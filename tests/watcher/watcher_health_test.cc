// The watcher's health record: empty until the watcher first reports, then
// read as one copy; a report that ends abnormally leaves nothing to read.
#include "watcher/watcher_health.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

namespace tq::watcher {
namespace {

TEST(WatcherHealthTest, EmptyUntilStoredThenACopyInOnePiece) {
  WatcherHealthRecord record;
  EXPECT_FALSE(record.snapshot());
  record.update([](WatcherHealth& h) { h.watch_errors += 1; });
  auto first = record.snapshot();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->mode, "");
  EXPECT_EQ(first->watch_errors, 1u);
  record.update([](WatcherHealth& h) {
    h.mode = "polling";
    h.unwatched_connectors = {"c1"};
    h.last_event_unix_ms = 5;
  });
  auto second = record.snapshot();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->mode, "polling");
  EXPECT_EQ(second->unwatched_connectors, std::vector<std::string>{"c1"});
  EXPECT_EQ(second->watch_errors, 1u);
}

TEST(WatcherHealthTest, AChangeThatEndsAbnormallyLeavesNothingToRead) {
  WatcherHealthRecord record;
  record.update([](WatcherHealth& h) { h.mode = "native"; });
  std::thread([&] {
    try {
      record.update([](WatcherHealth& h) {
        h.mode = "half-written";
        throw std::runtime_error("watcher thread died");
      });
    } catch (const std::runtime_error&) {
    }
  }).join();
  EXPECT_FALSE(record.snapshot());
}

}  // namespace
}  // namespace tq::watcher
