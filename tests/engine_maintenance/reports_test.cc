// The storage report with its one-minute reuse of a pass's figures and its
// switch, and the live breakdown of diagnostics.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "maintenance_test_util.h"
#include "engine/store_test_peer.h"

namespace tq::engine {
namespace {

using testing::key_n;

// Holds an environment variable at a value, or unset for a null value, until the end of the scope.
// The destructor unsets the variable and does not bring back an earlier value. The environment
// belongs to the whole process, so the setting reaches all code that reads it meanwhile.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  ~ScopedEnv() { ::unsetenv(name_); }

 private:
  // The pointer is kept without copying the characters, so the name must outlive the object; a
  // string literal does.
  const char* name_;
};

TEST(StorageReportTest, SwitchIsOffOnlyForATrimmedZero) {
  testing::TempDir dir;
  auto s = testing::store_with(dir.path(), {.memories = 5, .sealed = true});
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->request_storage_report().ok());
  ASSERT_TRUE(s->storage_reports().requested());
  // A copy to compare with: a request made while the switch is off must leave the requested report
  // exactly as it was.
  const store::StorageReport kept = *s->storage_reports().requested();

  struct Case {
    const char* value;
    bool disabled;
  };
  // Blanks around the zero are ignored, but the rest must be exactly "0": "00" is not read as a
  // number nor "false" as a boolean, so both leave the report on.
  for (const Case& c : {Case{" 0 ", true}, Case{"0", true}, Case{"00", false}, Case{"false", false}}) {
    ScopedEnv env("TAVELQUORN_STORAGE_REPORT", c.value);
    // The store takes the switch at its open: this one's as if opened now.
    StoreTestPeer(*s).settings() = store_settings_from_environment();
    // A report that is switched off is an ok result without a value, so success and presence are
    // checked separately.
    auto report = s->storage_report();
    ASSERT_TRUE(report.ok()) << report.error().to_string();
    EXPECT_EQ(!report->has_value(), c.disabled) << "'" << c.value << "'";
    // An enabled round replaces the requested report, so each round puts the kept one back. The
    // memory committed next changes the store's figures, so a measurement made despite the switch
    // would no longer equal the kept report.
    s->storage_reports().set_requested(kept);
    testing::remember_range(*s, 100, 1);
    ASSERT_TRUE(s->request_storage_report().ok());
    if (c.disabled) {
      EXPECT_EQ(*s->storage_reports().requested(), kept) << "'" << c.value << "'";
    }
  }
}

TEST(StorageReportTest, PassFiguresAreUsedOnceWhileYoungerThanAMinute) {
  testing::TempDir dir;
  auto s = testing::store_with(dir.path(), {.memories = 5, .sealed = true});
  ASSERT_TRUE(s);
  const uint64_t now = base::now_unix_ms();
  struct Case {
    uint64_t age_ms;
    bool reused;
  };
  // The ages lie one second on either side of 60000 ms. The clock is read once before the loop, so
  // the true age at the report is slightly above the one listed, and the margin keeps 59000 under
  // the limit.
  for (const Case& c : {Case{0, true}, Case{59000, true}, Case{61000, false}}) {
    store::StorageReport planted;
    // The store has two segments, so a count of 999 can come only from the planted figures.
    planted.segment_count = 999;
    s->storage_reports().with_cache([&](StorageReportCache& cache) { cache.latest.emplace(planted, now - c.age_ms); });
    auto first = s->storage_report();
    ASSERT_TRUE(first.ok() && first->has_value());
    EXPECT_EQ((*first)->segment_count == 999, c.reused) << c.age_ms;
    // The first report used up or passed over the planted figures, so this one must measure the
    // store, even right after a case in which they were young enough.
    auto second = s->storage_report();
    ASSERT_TRUE(second.ok() && second->has_value());
    EXPECT_EQ((*second)->segment_count, 2u);  // one sealed segment and the active one
  }
}

TEST(StorageReportTest, NotWarrantedPassLeavesFiguresForTheNextReport) {
  testing::TempDir dir;
  auto shared = testing::shared_with(dir.path(), {.memories = 5, .sealed = true});
  ASSERT_TRUE(shared);
  std::atomic<bool> stop{false};
  CompactionPassOptions options;
  options.settings = store::CompactionSettings{};
  options.settings->selective = 0;  // a fully live segment warrants nothing
  auto r = Store::compaction_pass(*shared, options, stop);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  // The pass ends without an error yet reports that it did nothing, and its figures must still be
  // in the cache for the next report.
  EXPECT_FALSE(*r);
  auto held = shared->blocking_write_as(HolderKind::admin());
  bool cached = false;
  held->storage_reports().with_cache([&](StorageReportCache& c) { cached = c.latest.has_value(); });
  EXPECT_TRUE(cached);
  auto report = held->storage_report();
  ASSERT_TRUE(report.ok() && report->has_value());
  EXPECT_EQ((*report)->sealed_segment_count, 1u);
  // Taking the figures must also empty the cache, so that no later report repeats them.
  held->storage_reports().with_cache([&](StorageReportCache& c) { cached = c.latest.has_value(); });
  EXPECT_FALSE(cached);
}

// The report counts segments below a 70 % live target, whatever target the
// compaction that runs beside it uses; a pass's figures and a fresh
// measurement must agree. The sealed segment holds `sealed` memories of
// which the first is rewritten into the active segment.
double kept_share_after_rewrite(Store& s, uint64_t sealed) {
  testing::remember_range(s, 1, sealed);
  testing::seal(s);
  // Committing key 1 again puts its newest record in the active segment, which turns the copy in
  // the sealed segment into dead bytes.
  testing::remember_range(s, 1, 1);
  auto report = s.storage_report();
  // The value -1 lies below both ranges the callers assert, so a failed or absent report stops the
  // test there.
  if (!report.ok() || !report->has_value()) return -1;
  return 100.0 * static_cast<double>((*report)->live_bytes) / static_cast<double>((*report)->payload_bytes);
}

TEST(StorageReportTest, FreshMeasurementCountsBelowASeventyPercentLiveTarget) {
  testing::TempDir dir;
  auto s = testing::open_or_die(dir.path());
  ASSERT_TRUE(s);
  const double share = kept_share_after_rewrite(*s, 5);
  ASSERT_GE(share, 70.0);
  // The window makes the count telling: a share of 75, for example, is not below 70 and gives 0,
  // whereas a target of 77 or more would count the segment and give 1.
  ASSERT_LT(share, 77.0);
  ASSERT_TRUE(s->request_storage_report().ok());
  ASSERT_TRUE(s->storage_reports().requested());
  EXPECT_EQ(s->storage_reports().requested()->segments_below_live_target, 0u) << share;
}

TEST(StorageReportTest, PassFiguresCountBelowASeventyPercentLiveTarget) {
  testing::TempDir dir;
  auto shared = testing::shared_or_die(dir.path());
  ASSERT_TRUE(shared);
  {
    // The block ends the exclusive access before the pass is started on the same shared store.
    auto held = shared->blocking_write_as(HolderKind::admin());
    const double share = kept_share_after_rewrite(*held, 4);
    ASSERT_GE(share, 60.0);
    // A share between 60 and 70 separates the two targets: at 65, say, the segment is not sparse
    // for a pass with target 60, but the report has to count it against 70.
    ASSERT_LT(share, 70.0);
  }
  std::atomic<bool> stop{false};
  CompactionPassOptions options;
  options.settings = store::CompactionSettings{};
  options.settings->live_target_percent = 60;  // the segment is not sparse for the pass
  options.settings->selective = 0;
  auto r = Store::compaction_pass(*shared, options, stop);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  ASSERT_FALSE(*r);
  auto held = shared->blocking_write_as(HolderKind::admin());
  bool cached = false;
  held->storage_reports().with_cache([&](StorageReportCache& c) { cached = c.latest.has_value(); });
  // Without this check a fresh measurement could supply the figures below, and the count made by
  // the pass would go untested.
  ASSERT_TRUE(cached);
  auto report = held->storage_report();
  ASSERT_TRUE(report.ok() && report->has_value());
  EXPECT_EQ((*report)->segments_below_live_target, 1u);
}

// Builds memory n with the incoming half of a supersede edge added as a section of its own. The
// outgoing half belongs in the record of `from`, and the test commits both in one group so that
// the two ends agree.
store::DataBody with_incoming_supersede(uint64_t n, const ObjectKey& from) {
  store::DataBody body = testing::memory_body(testing::plain_memory(n));
  body.sections.push_back(
      store::Section{kind_byte(SectionKind::EdgesIn), encode_edges_section({Edge{from, std::string(kSupersedes)}})});
  return body;
}

TEST(LiveBreakdownTest, SupersededMemoryIsHiddenUntilItsSuccessorIsForgotten) {
  testing::TempDir dir;
  auto s = testing::open_or_die(dir.path());
  ASSERT_TRUE(s);
  testing::MemoryDraft second = testing::plain_memory(2);
  second.edges_out = {Edge{key_n(1), std::string(kSupersedes)}};
  store::GroupBuilder group;
  group.add(store::record_type::kMemory, key_n(1), with_incoming_supersede(1, key_n(2)));
  group.add(store::record_type::kMemory, key_n(2), testing::memory_body(second));
  ASSERT_TRUE(StoreTestPeer(*s).commit(std::move(group)).ok());

  auto before = s->live_breakdown(ObjectKey{});
  ASSERT_TRUE(before.ok()) << before.error().to_string();
  EXPECT_EQ(*before, (LiveBreakdown{2, 1, 1, 0, 0, 1}));

  store::GroupBuilder forget;
  // Only the successor becomes a tombstone. The record of key 1 keeps its incoming edge, so the
  // breakdown has to look at the state of the superseding memory and not just at whether an edge
  // exists.
  forget.add(store::record_type::kMemory, key_n(2), testing::tombstone_body());
  ASSERT_TRUE(StoreTestPeer(*s).commit(std::move(forget)).ok());
  auto after = s->live_breakdown(ObjectKey{});
  ASSERT_TRUE(after.ok()) << after.error().to_string();
  // Against the first breakdown, the leading figure falls from 2 to 1 and the third from 1 to 0,
  // while the last stays 1: a different memory is visible now, but still one.
  EXPECT_EQ(*after, (LiveBreakdown{1, 1, 0, 0, 0, 1}));
}

TEST(LiveBreakdownTest, PendingMemoryInAnArchivedPartitionCountsTwiceButIsNotListable) {
  testing::TempDir dir;
  auto s = testing::open_or_die(dir.path());
  ASSERT_TRUE(s);
  auto work = s->partitions().create("work");
  ASSERT_TRUE(work.ok()) << work.error().to_string();
  testing::MemoryDraft pending = testing::plain_memory(1);
  // Memory 1 is both pending and in the partition to be archived, memory 2 only in the partition,
  // and memory 3 neither.
  pending.partition = work->id;
  pending.pending = true;
  testing::MemoryDraft plain = testing::plain_memory(2);
  plain.partition = work->id;
  store::GroupBuilder group;
  group.add(store::record_type::kMemory, key_n(1), testing::memory_body(pending));
  group.add(store::record_type::kMemory, key_n(2), testing::memory_body(plain));
  group.add(store::record_type::kMemory, key_n(3), testing::memory_body(testing::plain_memory(3)));
  ASSERT_TRUE(StoreTestPeer(*s).commit(std::move(group)).ok());
  ASSERT_TRUE(s->partitions().archive(work->id).ok());

  auto split = s->live_breakdown(work->id);
  ASSERT_TRUE(split.ok()) << split.error().to_string();
  // One pending memory and two archived ones add up to three, though only memories 1 and 2 are
  // meant, because memory 1 is in both figures. Memory 3 alone remains listable, so subtracting
  // the figures from the total would give 0 instead of 1.
  EXPECT_EQ(*split, (LiveBreakdown{3, 2, 0, 1, 2, 1}));
}

}  // namespace
}  // namespace tq::engine
