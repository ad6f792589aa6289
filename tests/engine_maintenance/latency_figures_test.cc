// The recall latency window and the nearest-rank figures it reports.
#include <gtest/gtest.h>

#include "engine/engine_test_util.h"
#include "engine/store_test_peer.h"

namespace tq::engine {
namespace {

// Sets just the total and the selective mark. The other measures keep their defaults, which is why
// a report over such samples shows zero for embed.
RecallSample total_of(uint64_t total, bool selective = false) {
  RecallSample s;
  s.total = total;
  s.selective = selective;
  return s;
}

TEST(LatencyFiguresTest, EmptyWindowReportsNothing) {
  testing::TempDir dir;
  auto s = testing::open_or_die(dir.path());
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->latency().recall_report());
}

TEST(LatencyFiguresTest, TwentyTotalsGiveTenthAndNineteenth) {
  testing::TempDir dir;
  auto s = testing::open_or_die(dir.path());
  ASSERT_TRUE(s);
  // Totals go in from 20 down to 1, so the figures come out right only if the window is ranked by
  // value and not by arrival. With 20 samples the nearest ranks are 0.50 * 20 = 10 and 0.95 * 20 =
  // 19, and each value equals its rank. Totals 5, 10, 15 and 20 are the four selective ones.
  for (uint64_t t = 20; t >= 1; --t) s->latency().record_recall(total_of(t, t % 5 == 0));
  auto report = s->latency().recall_report();
  ASSERT_TRUE(report);
  EXPECT_EQ(report->count, 20u);
  EXPECT_EQ(report->selective_count, 4u);
  EXPECT_EQ(report->total, (LatencyPair{10, 19}));
  EXPECT_EQ(report->embed, (LatencyPair{0, 0}));
}

TEST(LatencyFiguresTest, OneSampleIsEveryFigure) {
  testing::TempDir dir;
  auto s = testing::open_or_die(dir.path());
  ASSERT_TRUE(s);
  RecallTimings timings;
  // Each timing gets a different value so that a swapped field shows up. The report uses other
  // names for some: lead_value comes back as embed, text_us as fts and load_us as expand.
  timings.lead_value = 11;
  timings.vector_us = 22;
  timings.text_us = 33;
  timings.fuse_us = 44;
  timings.load_us = 55;
  // The total is cut to whole microseconds, not rounded: 1,234,999 ns is reported as 1234.
  s->latency().record_recall(std::chrono::microseconds(7), timings, std::chrono::nanoseconds(1'234'999));
  auto report = s->latency().recall_report();
  ASSERT_TRUE(report);
  EXPECT_EQ(report->count, 1u);
  EXPECT_EQ(report->selective_count, 0u);
  EXPECT_EQ(report->lock_wait, (LatencyPair{7, 7}));
  EXPECT_EQ(report->embed, (LatencyPair{11, 11}));
  EXPECT_EQ(report->vector, (LatencyPair{22, 22}));
  EXPECT_EQ(report->fts, (LatencyPair{33, 33}));
  EXPECT_EQ(report->fuse, (LatencyPair{44, 44}));
  EXPECT_EQ(report->expand, (LatencyPair{55, 55}));
  EXPECT_EQ(report->total, (LatencyPair{1234, 1234}));
}

TEST(LatencyFiguresTest, WindowKeepsTheNewest512) {
  testing::TempDir dir;
  auto s = testing::open_or_die(dir.path());
  ASSERT_TRUE(s);
  // The first sample is far above the rest; once it drops out the maximum
  // figure falls.
  s->latency().record_recall(total_of(1'000'000, true));
  for (uint64_t i = 0; i < 512; ++i) s->latency().record_recall(total_of(1 + i % 10));
  RecallTimings selective;
  // A nonzero selected_keys makes this overload count the sample as selective. It is the 514th
  // recorded, so the first two have left the window, and the selective count is 1 rather than 2.
  selective.selected_keys = 3;
  s->latency().record_recall({}, selective, std::chrono::microseconds(2));
  auto report = s->latency().recall_report();
  ASSERT_TRUE(report);
  EXPECT_EQ(report->count, 512u);
  EXPECT_EQ(report->selective_count, 1u);
  EXPECT_LE(report->total.p95, 10u);
}

TEST(LatencyFiguresTest, RememberReportGivesMedianHighAndMaximumOfEachMeasure) {
  testing::TempDir dir;
  auto s = testing::open_or_die(dir.path());
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->latency().remember_report());
  for (uint64_t i = 1; i <= 20; ++i) {
    RememberLatencySample r;
    r.lock1_wait_us = i;
    r.total_us = 100 * i;
    // Over 1 to 20 this gives six zeros, seven ones and seven twos. In sorted order rank 10 is a 1
    // and rank 19 a 2, hence the chunk_count figures 1, 2, 2.
    r.pieces = i % 3;
    s->latency().record_remember(r);
  }
  // Remember samples alone give no recall report.
  EXPECT_FALSE(s->latency().recall_report());
  auto report = s->latency().remember_report();
  ASSERT_TRUE(report);
  EXPECT_EQ(report->count, 20u);
  EXPECT_EQ(report->lock1_wait, (LatencyTriple{10, 19, 20}));
  EXPECT_EQ(report->total, (LatencyTriple{1000, 1900, 2000}));
  EXPECT_EQ(report->chunk_count, (LatencyTriple{1, 2, 2}));
  EXPECT_EQ(report->commit, (LatencyTriple{0, 0, 0}));
}

TEST(LatencyFiguresTest, DurationsBecomeWholeMicroseconds) {
  EXPECT_EQ(duration_micros(std::chrono::nanoseconds(999)), 0u);
  // 1999 ns adds one whole microsecond and the remaining 999 ns are dropped.
  EXPECT_EQ(duration_micros(std::chrono::seconds(2) + std::chrono::nanoseconds(1999)), 2'000'001u);
  EXPECT_EQ(duration_micros(std::chrono::nanoseconds(-5)), 0u);
}

}  // namespace
}  // namespace tq::engine
