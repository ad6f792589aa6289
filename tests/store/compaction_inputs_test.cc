// The compaction input rule on measurements: classes and the budget.
#include <gtest/gtest.h>

#include "store/compaction_inputs.h"

namespace tq::store {
namespace {

constexpr uint64_t kMiB = 1 << 20;

// A segment that keeps nothing also gets no indexed records, so it counts as unindexed unless the
// caller sets indexed_records afterwards.
SegmentMeasurement segment(uint64_t payload, uint64_t kept, uint64_t misplaced = 0, bool purge_due = false) {
  SegmentMeasurement m;
  m.payload_bytes = payload;
  m.live_bytes = kept;
  m.indexed_records = kept > 0 ? 1 : 0;
  m.misplaced_bytes = misplaced;
  m.purge_due = purge_due;
  return m;
}

std::vector<uint64_t> ids_of(const SegmentMeasurements& m) {
  std::vector<uint64_t> ids;
  for (const auto& [id, x] : m) ids.push_back(id);
  return ids;
}

TEST(CompactionInputsTest, SmallSegmentsAreMergedOnlyWhenThereAreEnough) {
  const CompactionSettings settings;
  for (uint64_t count : {7u, 8u}) {
    SCOPED_TRACE(count);
    SegmentMeasurements m;
    // Keeps 80 % of each segment, which is too much to be sparse, so their small size and number
    // are the only reason to pick them. Seven are left alone, eight are all taken.
    for (uint64_t id = 1; id <= count; ++id) m[id] = segment(kMiB, kMiB * 8 / 10);
    auto classed = choose_compaction_inputs(ids_of(m), m, settings);
    if (count == 7) {
      EXPECT_TRUE(classed.empty());
    } else {
      ASSERT_EQ(classed.size(), 8u);
      for (const auto& [id, c] : classed) EXPECT_EQ(c, InputClass::kManySmall);
    }
  }
}

TEST(CompactionInputsTest, ClassOfOneSegment) {
  const CompactionSettings settings;
  const uint64_t big = 64 * kMiB;
  struct Case {
    const char* name;
    SegmentMeasurement m;
    std::optional<InputClass> expected;
  };
  SegmentMeasurement unindexed = segment(big, 0);
  // No payload and nothing kept, but with index entries, so it is neither unindexed nor may the 0
  // of 0 bytes pass for a low share kept.
  SegmentMeasurement nothing_kept = segment(0, 0);
  nothing_kept.indexed_records = 3;
  // Pins the edges: sparse means strictly below 70 % kept, while misplaced already starts at
  // exactly 30 %.
  const Case cases[] = {
      {"69 % kept is sparse", segment(100 * kMiB, 69 * kMiB), InputClass::kSparse},
      {"70 % kept is not", segment(100 * kMiB, 70 * kMiB), std::nullopt},
      {"29 % misplaced is not", segment(100 * kMiB, 100 * kMiB, 29 * kMiB), std::nullopt},
      {"30 % misplaced is", segment(100 * kMiB, 100 * kMiB, 30 * kMiB), InputClass::kMisplaced},
      {"purge due", segment(big, big, 0, true), InputClass::kPurgeDue},
      {"no index entry", unindexed, InputClass::kUnindexed},
      {"empty, indexed, nothing kept", nothing_kept, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SegmentMeasurements m{{1, c.m}};
    EXPECT_EQ(classify_compaction_input(1, m, settings, false), c.expected);
  }
  SegmentMeasurements none;
  // A segment without a measurement is classed as unindexed instead of being skipped.
  EXPECT_EQ(classify_compaction_input(9, none, settings, false), InputClass::kUnindexed) << "unmeasured";
  CompactionSettings not_selective = settings;
  // Turning selective off drops the purge-due class: the same measurement that was picked in the
  // table now gives no class.
  not_selective.selective = 0;
  SegmentMeasurements due{{1, segment(big, big, 0, true)}};
  EXPECT_EQ(classify_compaction_input(1, due, not_selective, false), std::nullopt);
}

TEST(CompactionInputsTest, BudgetTakesByRankThenIdAndSkipsWhatDoesNotFit) {
  SegmentMeasurements m;
  m[1] = segment(100, 10);                 // sparse
  m[2] = segment(100, 50);                 // sparse
  m[3] = segment(100, 100, 0, true);       // purge due: first, whatever its id
  m[4] = segment(100, 0);                  // unindexed: second
  m[5] = segment(100, 30);                 // sparse, fits after 1 is deferred
  std::vector<std::pair<uint64_t, InputClass>> classed = {{1, InputClass::kSparse},
                                                          {2, InputClass::kSparse},
                                                          {3, InputClass::kPurgeDue},
                                                          {4, InputClass::kUnindexed},
                                                          {5, InputClass::kSparse}};
  // Order: 3 (100), 4 (0), 1 (10), 2 (50), 5 (30); budget 145.
  auto choice = apply_relocation_budget(classed, m, 145);
  // The running total goes 100, 100, 110; segment 2 would make it 160 and is deferred, then
  // segment 5 brings it to 140 and fits. Both lists come back in id order, not in the order of
  // choice.
  EXPECT_EQ(choice.taken, (std::vector<uint64_t>{1, 3, 4, 5}));
  EXPECT_EQ(choice.deferred, (std::vector<uint64_t>{2}));

  // The first segment is taken even when it alone exceeds the budget.
  choice = apply_relocation_budget(classed, m, 20);
  EXPECT_EQ(choice.taken, (std::vector<uint64_t>{3}));
  // Segment 4 costs nothing but is deferred all the same, because the total of 100 is already over
  // the budget of 20.
  EXPECT_EQ(choice.deferred, (std::vector<uint64_t>{1, 2, 4, 5}));

  // No budget: everything classed.
  choice = apply_relocation_budget(classed, m, 0);
  EXPECT_EQ(choice.taken, (std::vector<uint64_t>{1, 2, 3, 4, 5}));
  EXPECT_TRUE(choice.deferred.empty());
}

TEST(CompactionInputsTest, RelocationCostSaturates) {
  SegmentMeasurements m;
  m[1] = segment(UINT64_MAX, UINT64_MAX / 2);
  m[2] = segment(UINT64_MAX, UINT64_MAX / 2);
  // Forgotten bytes add to the cost, which brings segment 2 to UINT64_MAX - 1. Added to the cost
  // of segment 1, the sum would wrap to a small number and seem to fit; held at UINT64_MAX it
  // exceeds the budget by one.
  m[2].unsorted_forgotten_bytes = UINT64_MAX / 2;
  std::vector<std::pair<uint64_t, InputClass>> classed = {{1, InputClass::kSparse}, {2, InputClass::kSparse}};
  auto choice = apply_relocation_budget(classed, m, UINT64_MAX - 1);
  EXPECT_EQ(choice.taken, (std::vector<uint64_t>{1}));
  EXPECT_EQ(choice.deferred, (std::vector<uint64_t>{2}));
}

TEST(CompactionInputsTest, WithoutSettingsEverySealedSegmentIsTaken) {
  const uint64_t sealed[] = {4, 2, 9};
  // With no settings, neither classes nor measurements matter: all ids are taken, sorted, and none
  // is deferred.
  auto choice = select_compaction_inputs(sealed, {}, std::nullopt);
  EXPECT_EQ(choice.taken, (std::vector<uint64_t>{2, 4, 9}));
  EXPECT_TRUE(choice.deferred.empty());
}

TEST(CompactionInputsTest, UnmeasuredSegmentsCountAsSmall) {
  CompactionSettings settings;
  settings.min_small_segments = 3;
  const uint64_t sealed[] = {1, 2, 3};
  // The measurements are empty, so the three segments reach the minimum of 3 only because
  // unmeasured ones count as small. A size limit of 0 switches this off, even for them.
  EXPECT_TRUE(many_small_segments(sealed, {}, settings));
  settings.small_segment_bytes = 0;
  EXPECT_FALSE(many_small_segments(sealed, {}, settings));
}

}  // namespace
}  // namespace tq::store
