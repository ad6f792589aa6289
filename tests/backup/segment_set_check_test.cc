// Which sets of segments a snapshot's checkpoint vouches for: the ids that
// compaction, its reserved ids and rolls at start skip, accepted where the
// checkpoint names them; a segment missing, a segment the checkpoint does
// not know among older ones, a compaction output after it and a gap after
// it refused; without a checkpoint, any gap refused.
#include "backup/segment_set_check.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tq::backup {
namespace {

using store::SegmentKind;

constexpr SegmentKind kPlain = SegmentKind::kForeground;
constexpr SegmentKind kOutput = SegmentKind::kCompactionOutput;

store::Checkpoint checkpoint_of(std::vector<uint64_t> live, uint64_t active, uint64_t active_offset = 500) {
  store::Checkpoint c;
  c.live_segments = std::move(live);
  c.active_segment_id = active;
  c.active_offset = active_offset;
  return c;
}

struct SetCase {
  std::string name;
  std::vector<SnapshotSegment> segments;
  std::optional<store::Checkpoint> checkpoint;
  std::string refusal_begins;  // empty: accepted
};

TEST(SnapshotSegmentSet, WhatTheCheckpointVouchesFor) {
  const std::string not_contiguous = "restored segment ids are not contiguous";
  const std::vector<SetCase> cases = {
      {"consecutive, no checkpoint", {{1, kPlain}, {2, kPlain}, {3, kPlain}}, std::nullopt, ""},
      {"a gap with nothing to vouch for it", {{1, kPlain}, {3, kPlain}}, std::nullopt,
       not_contiguous + ": segment 1 is immediately followed by segment 3, not 2"},
      // Reclaims with nothing forgotten: segments retired without an output.
      {"gaps the checkpoint names", {{1, kPlain}, {4, kPlain}, {5, kPlain}}, checkpoint_of({1, 4, 5}, 5), ""},
      {"outputs and the survivors, then rolls after it",
       {{3, kPlain}, {7, kOutput}, {6, kPlain}, {8, kPlain}, {9, kPlain}}, checkpoint_of({6, 3, 7}, 6), ""},
      {"one of its segments missing", {{1, kPlain}, {5, kPlain}}, checkpoint_of({1, 4, 5}, 5),
       "the snapshot's checkpoint lists segment 4 as live, but the restored set holds no segment 4"},
      {"a segment it does not know among those it lists", {{1, kPlain}, {2, kPlain}, {4, kPlain}, {5, kPlain}},
       checkpoint_of({1, 4, 5}, 5),
       "restored segment 2 is not among the segments the snapshot's checkpoint lists as live, yet older than "
       "segment 5"},
      {"a compaction output newer than it", {{1, kPlain}, {4, kPlain}, {5, kOutput}}, checkpoint_of({1, 4}, 4),
       "restored compaction-output segment 5 is newer than the snapshot's checkpoint"},
      {"a gap after it", {{1, kPlain}, {4, kPlain}, {6, kPlain}}, checkpoint_of({1, 4}, 4),
       not_contiguous + " after the snapshot's checkpoint: segment 4 is immediately followed by segment 6, not 5"},
      {"a checkpoint of an empty store", {{2, kPlain}, {3, kPlain}}, checkpoint_of({}, 0), ""},
  };
  for (const SetCase& c : cases) {
    SCOPED_TRACE(c.name);
    const EngineStatus checked = check_snapshot_segments(c.segments, c.checkpoint ? &*c.checkpoint : nullptr);
    if (c.refusal_begins.empty()) {
      EXPECT_TRUE(checked.ok()) << checked.error().message();
      continue;
    }
    ASSERT_FALSE(checked.ok());
    EXPECT_EQ(checked.error().kind(), EngineError::Kind::Backup);
    EXPECT_EQ(checked.error().message().rfind(c.refusal_begins, 0), 0u) << checked.error().message();
    EXPECT_NE(checked.error().message().find("this looks like a mis-assembled restore set"), std::string::npos);
  }
}

// The restore writes the checkpoint's active segment back when it held only
// its header and nothing of the snapshot comes at or after it; the set is
// then whole.
TEST(SnapshotSegmentSet, HeaderOnlyActiveSegmentCompletesTheSet) {
  const std::vector<SnapshotSegment> sealed = {{1, kPlain}, {4, kPlain}};
  const store::Checkpoint bare = checkpoint_of({1, 4, 5}, 5, store::kSegmentHeaderBytes);
  EXPECT_EQ(header_only_active_segment(sealed, &bare), std::optional<uint64_t>(5));
  std::vector<SnapshotSegment> whole = sealed;
  whole.push_back({5, kPlain});
  EXPECT_TRUE(check_snapshot_segments(whole, &bare).ok());
  EXPECT_FALSE(check_snapshot_segments(sealed, &bare).ok());

  const store::Checkpoint written_to = checkpoint_of({1, 4, 5}, 5, 900);
  EXPECT_EQ(header_only_active_segment(sealed, &written_to), std::nullopt);
  const store::Checkpoint unlisted = checkpoint_of({1, 4}, 5, store::kSegmentHeaderBytes);
  EXPECT_EQ(header_only_active_segment(sealed, &unlisted), std::nullopt);
  EXPECT_EQ(header_only_active_segment(whole, &bare), std::nullopt);
  // A compaction output after it does not stand for the active segment.
  const std::vector<SnapshotSegment> with_output = {{1, kPlain}, {6, kOutput}};
  EXPECT_EQ(header_only_active_segment(with_output, &bare), std::optional<uint64_t>(5));
  EXPECT_EQ(header_only_active_segment(sealed, nullptr), std::nullopt);
}

}  // namespace
}  // namespace tq::backup
