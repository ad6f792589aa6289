// Whether the segments of one snapshot are the whole log its checkpoint
// vouches for: the check a restore makes before it trusts the assembled
// set, and the one a snapshot makes before it reports itself as made, so
// that every snapshot reported as made restores. The checkpoint names every
// segment file the store held when it was written (compaction outputs, a
// sealed segment left in place, the active one), so segment ids may skip
// wherever compaction retired segments or used up ids before it; only the
// segments rolled after it must follow on without a gap. Without a
// checkpoint nothing vouches for a gap, and the ids must be consecutive.
// Pure: looks at ids, header kinds and the decoded checkpoint only.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/engine_error.h"
#include "store/checkpoint.h"
#include "store/segment_file.h"

namespace tq::backup {

// One segment file of a snapshot, as its header names it.
struct SnapshotSegment {
  uint64_t id = 0;
  store::SegmentKind kind = store::SegmentKind::kForeground;
};

// The checkpoint's active segment when the restore writes it back as a bare
// header: the checkpoint found it holding no record, lists it as live, and
// no ordinary segment of the snapshot is at or after it (a snapshot leaves
// out a segment that is only a header).
std::optional<uint64_t> header_only_active_segment(std::span<const SnapshotSegment> segments,
                                                   const store::Checkpoint* checkpoint);

// Refuses (kind Backup) a set that is not the one the checkpoint vouches
// for: a live segment of the checkpoint missing; a segment the checkpoint
// does not list that is not newer than all it lists, or is a compaction
// output; a gap among the segments newer than the checkpoint. Without a
// checkpoint, a gap anywhere. `segments` holds the restored set, a
// header-only active segment included, in any order.
EngineStatus check_snapshot_segments(std::span<const SnapshotSegment> segments, const store::Checkpoint* checkpoint);

}  // namespace tq::backup
