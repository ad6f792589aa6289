// Recovery at open: turns a store folder, as a crash or an interrupted
// compaction left it, into a consistent starting state: the key index as of
// the last complete write group, the highest LSN ever used, and Foreground
// segments that end cleanly. It repairs only the one shape of damage a
// crashed single writer leaves (a torn tail), copying any complete records it
// cuts off to a numbered ".torn" file first, and refuses everything else with
// RecoveryRequired without touching anything. Runs once per open, on the
// opening thread, with the store lock held.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/engine_error.h"
#include "store/file_system.h"
#include "store/key_index.h"
#include "store/segment_scan.h"

namespace tq::store {

// One span of complete records cut off a segment.
struct RecoveryLoss {
  uint64_t segment_id = 0;
  uint64_t offset = 0;
  uint64_t bytes_discarded = 0;
  uint64_t valid_records_discarded = 0;
  fs::path torn_copy;
  bool torn_copy_truncated = false;  // the copy holds only the first 64 MiB
};

struct RecoveryResult {
  KeyIndex key_index;
  // Largest commit LSN of every applied group, every stray commit record and
  // the checkpoint.
  uint64_t highest_lsn = 0;
  uint64_t complete_groups = 0;
  uint64_t incomplete_groups = 0;
  // Records skipped in sealed segments because their CRC failed.
  std::vector<DamagedRecord> degraded_records;
  std::vector<RecoveryLoss> losses;
  // Where the log scan stopped early, if it did.
  std::optional<ScanStop> scan_stop;
  // The checkpoint the state started from.
  std::optional<uint64_t> checkpoint_id;
  std::optional<LogPosition> checkpoint_position;
};

// Deletes segment files shorter than a header (a crash while creating them)
// with the compaction intent of the same id.
EngineStatus scan_store_dir(const fs::path& dir, FileSystem& fsys);

// Every recovery step in order: newest usable checkpoint, interrupted
// compactions, sweep, replay, tail repair, retired segments.
EngineResult<RecoveryResult> open_checkpoint_state(const fs::path& dir, FileSystem& fsys);

// The same for a folder a restore just rebuilt from a snapshot, which holds
// no checkpoint: the listed compaction-output segments were certified by
// the restore against the snapshot's own checkpoint, so they count as live
// and the replay from the start of the log reads them.
EngineResult<RecoveryResult> open_restored_state(const fs::path& dir, const std::vector<uint64_t>& certified_outputs,
                                                 FileSystem& fsys);

// Ids of the Foreground segments, ascending; RecoveryRequired when a header is
// present but undecodable or names another id.
EngineResult<std::vector<uint64_t>> list_foreground_segments(const fs::path& dir, FileSystem& fsys);

// Checks the checkpoint's live segments exist and deletes unpublished
// compaction outputs that their intent proves safe to discard; refuses any
// output nobody accounts for.
EngineStatus recover_compaction_output(const fs::path& dir, std::optional<uint64_t> checkpoint_id,
                                       const std::vector<uint64_t>& live_segments,
                                       const std::vector<uint64_t>& retired_segments, FileSystem& fsys);

struct TornCopy {
  fs::path path;
  bool truncated = false;
};
// Copies at most 64 MiB from the offset to the end of the segment into a new
// "<segment file>.torn" (or ".torn.N") beside it.
EngineResult<TornCopy> copy_torn_tail(const fs::path& dir, uint64_t segment_id, uint64_t offset,
                                      FileSystem& fsys);

std::string format_recovery_loss(const RecoveryLoss& loss);

}  // namespace tq::store
