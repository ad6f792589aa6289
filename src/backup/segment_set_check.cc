/*
 * Decides from ids, kinds and the decoded checkpoint whether a set of segments is complete. With a
 * checkpoint, its live list is compared with the held ids first, and what it does not list must
 * then form a gapless run after the newest listed id; with none, the whole set must be one run.
 * header_only_active_segment belongs before the check: the segment it returns has to be added to
 * the set, or the check reports that live segment as missing.
 */
#include "backup/segment_set_check.h"

#include <algorithm>
#include <set>
#include <string>

namespace tq::backup {

namespace {

constexpr const char* kNoCrcCanTell = "which per-record CRCs alone cannot detect";

EngineError mis_assembled(const std::string& what, const char* example) {
  return EngineError::backup(what + "; this looks like a mis-assembled restore set (e.g. " + example + "), " +
                             kNoCrcCanTell);
}

// The first break in a run of ids that must follow on one from another.
EngineStatus check_consecutive(const std::vector<uint64_t>& sorted, const std::string& where) {
  // An empty or one-element list passes, as there is no pair to compare. Duplicates fail: 4, 4
  // breaks because the second 4 is not 5.
  for (size_t i = 1; i < sorted.size(); ++i) {
    if (sorted[i] == sorted[i - 1] + 1) continue;
    return make_err(mis_assembled("restored segment ids are not contiguous" + where + ": segment " +
                                      std::to_string(sorted[i - 1]) + " is immediately followed by segment " +
                                      std::to_string(sorted[i]) + ", not " + std::to_string(sorted[i - 1] + 1),
                                  "segments spliced together from two different snapshots, or one segment missing"));
  }
  return {};
}

}  // namespace

std::optional<uint64_t> header_only_active_segment(std::span<const SnapshotSegment> segments,
                                                   const store::Checkpoint* checkpoint) {
  if (segments.empty() || !checkpoint || checkpoint->active_offset != store::kSegmentHeaderBytes) return std::nullopt;
  const uint64_t active = checkpoint->active_segment_id;
  const auto& live = checkpoint->live_segments;
  if (std::find(live.begin(), live.end(), active) == live.end()) return std::nullopt;
  // With live segments 3, 5 and 7, active 7 and held segments 3 and 5, the answer is 7. A held
  // ordinary segment 7 or 8 turns it into none, while a compaction output numbered 8 does not
  // count.
  const bool later_ordinary = std::any_of(segments.begin(), segments.end(), [&](const SnapshotSegment& s) {
    return s.id >= active && s.kind == store::SegmentKind::kForeground;
  });
  if (later_ordinary) return std::nullopt;
  return active;
}

EngineStatus check_snapshot_segments(std::span<const SnapshotSegment> segments, const store::Checkpoint* checkpoint) {
  std::vector<uint64_t> sorted;
  for (const SnapshotSegment& s : segments) sorted.push_back(s.id);
  std::sort(sorted.begin(), sorted.end());
  if (!checkpoint) return check_consecutive(sorted, "");

  const std::set<uint64_t> live(checkpoint->live_segments.begin(), checkpoint->live_segments.end());
  const std::set<uint64_t> held(sorted.begin(), sorted.end());
  for (uint64_t id : live) {
    if (held.count(id)) continue;
    return make_err(mis_assembled("the snapshot's checkpoint lists segment " + std::to_string(id) +
                                      " as live, but the restored set holds no segment " + std::to_string(id),
                                  "one segment missing"));
  }
  // Everything the checkpoint did not know of was rolled after it: plain
  // segments, newer than all it lists, one after another.
  const uint64_t newest_listed = live.empty() ? 0 : *live.rbegin();
  // The newest listed id starts the run, so a gap right after the checkpoint shows too: listed 2
  // and 5 with held 2, 5, 7 gives 5, 7, which is refused, while held 2, 5, 6, 7 gives 5, 6, 7 and
  // passes.
  std::vector<uint64_t> after = {newest_listed};
  for (const SnapshotSegment& s : segments) {
    if (live.count(s.id)) continue;
    if (s.id < newest_listed) {
      return make_err(mis_assembled(
          "restored segment " + std::to_string(s.id) +
              " is not among the segments the snapshot's checkpoint lists as live, yet older than segment " +
              std::to_string(newest_listed) + ", which it lists",
          "segments spliced together from two different snapshots"));
    }
    if (s.kind != store::SegmentKind::kForeground) {
      return make_err(mis_assembled("restored compaction-output segment " + std::to_string(s.id) +
                                        " is newer than the snapshot's checkpoint, the only thing that could have "
                                        "published it",
                                    "segments spliced together from two different snapshots"));
    }
    after.push_back(s.id);
  }
  // With nothing listed, the 0 stands for no segment and has to go; left in, held ids 4 and 5
  // would be refused for not starting at 1.
  if (live.empty()) after.erase(after.begin());
  std::sort(after.begin(), after.end());
  return check_consecutive(after, " after the snapshot's checkpoint");
}

}  // namespace tq::backup
