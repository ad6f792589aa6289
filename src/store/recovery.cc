/*
 * Rebuilds the key index at open by replaying the segment log onto the newest usable checkpoint,
 * then cuts torn tails. open_restored_state calls recover, which settles compaction outputs,
 * sweeps leftovers, replays, repairs the tail and deletes retired segments last. Repair is split
 * in two: plan_tail_repair decides every cut or refuses, and carry_out copies and truncates
 * afterwards, so a refusal in planning leaves the segments uncut. The checkpoint's live and
 * retired lists decide which compaction outputs may stay on disk. Damage that cannot be explained
 * as a crash tail becomes a RecoveryRequired error whose text names the segment.
 */
#include "store/recovery.h"

#include <algorithm>
#include <set>

#include "base/text.h"
#include "store/checkpoint.h"
#include "store/compaction_intent.h"
#include "store/file_names.h"
#include "store/group_replay.h"
#include "store/segment_file.h"

namespace tq::store {

namespace {

// 64 MiB. The header comment on RecoveryLoss and the text built by format_recovery_loss both state
// this size, so they must change together with it.
constexpr uint64_t kTornCopyMaxBytes = 67108864;
constexpr int kMaxTornCopyNumber = 1000;

const std::string kRestoreAdvice =
    "Restore this data directory from a backup, or get engineering help before modifying it further.";

// The folder as messages show it: a name cannot break the text it sits in.
std::string d(const fs::path& dir) { return base::displayable_text(dir.string()); }

// Raised by list_foreground_segments for a kBad header. A header that is merely too short is a
// different state and does not lead here.
EngineError undecodable_header(const fs::path& dir, uint64_t id) {
  return EngineError::recovery_required(
      d(dir) + " has segment " + std::to_string(id) +
      " whose header is present but fails to decode, or whose embedded segment_id doesn't match its filename. "
      "This cannot be distinguished from genuine corruption (a crash mid-write only ever produces a missing or "
      "truncated header, never a well-formed one with the wrong identity), so recovery refuses to guess which "
      "segments are safe to treat as the log's current tail. Nothing has been touched. " + kRestoreAdvice);
}

// The text offers a newer writer as one cause because an unknown record section and real damage
// look alike to this reader, and restoring a backup would be the wrong answer to the first.
EngineError corrupt_record(const fs::path& dir, uint64_t id, uint64_t offset) {
  return EngineError::recovery_required(
      d(dir) + " has a corrupt record in segment " + std::to_string(id) + " at offset " + std::to_string(offset) +
      "; its bytes were all present but its CRC or magic byte didn't check out. This is not the ordinary shape of "
      "a crash mid-write (that shows up as a plain truncation at the very end of the newest segment), so nothing "
      "has been touched automatically. One ordinary cause: the store was written by a newer TavelQuorn than this "
      "one, which this version reads as an unknown record section rather than as data; then nothing is damaged, "
      "and installing that newer version opens the store as it was. Otherwise restore this data directory from a "
      "backup, or get engineering help before modifying it further.");
}

// later_id is the segment where the scan after the tear stopped on corruption, which need not be
// the one directly after torn_id.
EngineError torn_and_corrupt(const fs::path& dir, uint64_t torn_id, uint64_t later_id) {
  return EngineError::recovery_required(
      d(dir) + " has a torn record in segment " + std::to_string(torn_id) + ", and segment " +
      std::to_string(later_id) +
      " (or a later one) has a corrupt record rather than a clean end or an ordinary torn tail of its own. This "
      "combination isn't the ordinary shape of a crash mid-write, so nothing has been touched. " + kRestoreAdvice);
}

EngineError truncated_before_committed(const fs::path& dir, uint64_t id, uint64_t offset) {
  return EngineError::recovery_required(
      d(dir) + " has a truncated record in segment " + std::to_string(id) + " at offset " + std::to_string(offset) +
      ", and at least one Foreground segment after it holds a validated commit group of its own. Ordinary "
      "single-writer operation never leaves a torn segment behind while a later one already has durably "
      "committed data, so this can only mean an earlier recovery already accepted writes without first repairing "
      "this tear. Nothing has been touched now, rather than guess which segment is authoritative; restore this "
      "data directory from a backup, or get engineering help before modifying it further.");
}

// Used when the probe gave up at its byte or candidate limit. Not having found a commit within the
// limit is no proof that none follows, so the tail is not cut.
EngineError could_not_prove(const fs::path& dir, uint64_t id, uint64_t offset) {
  return EngineError::recovery_required(
      d(dir) + " has a record in segment " + std::to_string(id) + " at offset " + std::to_string(offset) +
      " whose declared length runs past the end of the file, and more than " + std::to_string(kProbeMaxBytes) +
      " bytes or " + std::to_string(kProbeMaxCandidates) +
      " candidate records follow it, so recovery could not prove that nothing committed lies past that point. "
      "Nothing has been touched. " + kRestoreAdvice);
}

// groups and lsn describe only what the probe found behind the tear in the same segment, not the
// log as a whole.
EngineError damaged_length(const fs::path& dir, uint64_t id, uint64_t offset, uint64_t groups, uint64_t lsn) {
  return EngineError::recovery_required(
      d(dir) + " has a record in segment " + std::to_string(id) + " at offset " + std::to_string(offset) +
      " whose declared length runs past the end of the file, but " + std::to_string(groups) +
      " validated commit group(s) follow it in the same segment (newest commit LSN " + std::to_string(lsn) +
      "). This is a damaged length field in the middle of committed data, not a crash-torn tail; truncating "
      "there would discard those committed groups, so nothing has been touched. " + kRestoreAdvice);
}

EngineError copy_failed(const fs::path& dir, uint64_t id, uint64_t offset, uint64_t records, const std::string& e) {
  return EngineError::recovery_required(
      d(dir) + " has a torn span in segment " + std::to_string(id) + " at offset " + std::to_string(offset) +
      " that holds " + std::to_string(records) + " complete record(s), and the copy of that span to a .torn file "
      "failed (" + e + "). Nothing has been truncated: the copy is what makes the discarded bytes recoverable. "
      "Free space or fix permissions in the data directory and reopen.");
}

// checkpoint_id is empty when no checkpoint was read. The live list then holds the outputs a
// restore certified, and the message says "none verified".
EngineError missing_live_segment(const fs::path& dir, std::optional<uint64_t> checkpoint_id, uint64_t id) {
  std::string which = checkpoint_id ? " (id " + std::to_string(*checkpoint_id) + ")" : " (none verified)";
  return EngineError::recovery_required(
      d(dir) + " has a checkpoint" + which + " whose manifest claims segment " + std::to_string(id) +
      " is live, but it no longer exists on disk. A checkpoint's own live segment only ever disappears when a "
      "later compaction publishes a later checkpoint and then deletes it for real, so this checkpoint cannot prove "
      "it describes the complete store. Nothing has been touched. " + kRestoreAdvice);
}

EngineError unaccounted_output(const fs::path& dir, std::optional<uint64_t> checkpoint_id, uint64_t id) {
  std::string which = checkpoint_id ? "checkpoint " + std::to_string(*checkpoint_id)
                                    : std::string("no checkpoint that verified here");
  return EngineError::recovery_required(
      d(dir) + " has a compaction-output segment (" + std::to_string(id) + ") on disk that " + which +
      " does not account for as either live or retired, and its compaction-intent marker (if any) doesn't prove "
      "it's safe to discard automatically. File existence elsewhere on disk does not establish that this segment "
      "was never published; only the checkpoint that actually published it could prove that, and it isn't the "
      "one available here. Nothing has been touched. " + kRestoreAdvice);
}

// Goes out as requires_newer_engine instead of RecoveryRequired, so that the user is told to
// update and not to restore a backup.
const std::string kNewerCheckpointText =
    "this store has a checkpoint written by a newer TavelQuorn than this one, and the older state it fell back to "
    "cannot be certified. Update TavelQuorn (or keep using the newer app) to open it; nothing has been changed and "
    "it is not damaged, so do not restore from a backup.";

// Keeps a failed read or write apart from RecoveryRequired: open_restored_state looks for a newer
// checkpoint format only on the latter.
Err<EngineError> io_err(const IoError& e) { return make_err(EngineError::io(e)); }

// Deletes intents that no longer guard anything and unfinished checkpoint
// temporaries. Every failure here is ignored.
void sweep(const fs::path& dir, const std::vector<uint64_t>& live, FileSystem& fsys) {
  // An intent stays while its output exists and is neither live nor Foreground, because
  // recover_compaction_output may need it on a later open to prove that the output can go.
  if (auto intents = list_compaction_intent_ids(dir, fsys); intents.ok()) {
    for (uint64_t id : *intents) {
      bool remove = false;
      auto info = fsys.stat(segment_file_path(dir, id));
      // Only a successful stat that finds no file counts as absence. A failed stat falls through
      // to the other tests, so an I/O error alone does not drop an intent.
      if (info.ok() && !info->exists) {
        remove = true;
      } else if (std::find(live.begin(), live.end(), id) != live.end()) {
        // A live output has been published or certified, so there is nothing left for the intent
        // to prove.
        remove = true;
      } else if (auto header = read_segment_header_at(dir, id, fsys); header.ok()) {
        remove = header->kind == SegmentKind::kForeground;
      }
      if (remove) remove_compaction_intent(dir, id, fsys);
    }
  }
  if (auto names = fsys.list_dir(dir); names.ok())
    for (const std::string& name : *names)
      if (name.ends_with(kCheckpointTempSuffix)) (void)fsys.remove_file(dir / name);
}

// Whether the checkpoint's position can still be trusted as a record boundary.
bool checkpoint_position_valid(const fs::path& dir, const Checkpoint& cp, FileSystem& fsys) {
  // Each failure here answers false, not an error. The caller then replays from the start of the
  // log and filters by LSN, which is slower but does not depend on this position.
  auto file = open_segment_file(dir, cp.active_segment_id, fsys);
  if (!file.ok()) return false;
  auto len = (*file)->length();
  if (!len.ok()) return false;
  uint64_t o = cp.active_offset;
  if (o < kSegmentHeaderBytes || o > *len) return false;
  // A checkpoint taken with nothing written after it points exactly at the end of the file. There
  // is no byte to inspect, and the replay goes on from there.
  if (o == *len) return true;
  uint8_t b = 0;
  if (!read_exact_at(**file, o, &b, 1).ok()) return false;
  // One byte is enough to reject most positions that no longer fall on a boundary. Zero is
  // accepted beside the record magic; what follows is left for the scan to judge.
  return b == kRecordMagic || b == 0x00;
}

// With a checkpoint, exactly one of start and min_origin_exclusive is set. Without one both stay
// empty, and the whole log is replayed unfiltered.
struct ReplayPlan {
  std::optional<LogPosition> start;
  std::optional<uint64_t> min_origin_exclusive;  // keep only records with origin LSN above this
  std::set<uint64_t> include_outputs;            // compaction outputs the replay reads
};

// A stop in the scan does not make the outcome useless: the index then holds the groups replayed
// before it, and the caller decides whether the stop can be repaired.
struct ReplayOutcome {
  ScanResult scan;
  KeyIndex index;
  uint64_t highest_lsn = 0;
  uint64_t complete = 0;
  uint64_t incomplete = 0;
};

// Replays onto `base`, which it takes over: a large checkpoint's index is
// not copied.
EngineResult<ReplayOutcome> replay(const fs::path& dir, const ReplayPlan& plan, KeyIndex base,
                                   uint64_t base_lsn, bool tolerant, std::optional<uint64_t> protected_segment, FileSystem& fsys) {
  ScanOptions opts;
  opts.start = plan.start;
  opts.include_outputs = plan.include_outputs;
  opts.skip_damaged = tolerant;
  opts.protected_segment = protected_segment;
  ReplayOutcome out;
  out.index = std::move(base);
  // The replayer writes through this pointer, so out.index must be filled from the base beforehand
  // and must not be moved until finish() has run.
  GroupReplayer replayer(&out.index);
  const std::optional<uint64_t> floor = plan.min_origin_exclusive;
  auto stop = visit_segment_records(
      dir, opts,
      [&](SegmentRecord&& r) {
        // With a floor of 500, a record of origin LSN 500 is already in the checkpoint's index and
        // is skipped, while 501 is fed. The origin LSN is compared, not the record's place in the
        // log.
        if (!floor || r.record.origin_lsn > *floor) replayer.feed(r);
      },
      out.scan.damaged, fsys);
  if (!stop.ok()) return io_err(stop.error());
  out.scan.stop = *stop;
  // Must come before the counters and the highest LSN are read, since the end of the input can
  // leave a group open.
  replayer.finish();
  // If nothing follows the checkpoint, the replayer has seen no LSN and the checkpoint's own must
  // stand. With a base of 500 and a replayed maximum of 520 the result is 520; with no records it
  // is 500.
  out.highest_lsn = std::max(base_lsn, replayer.highest_lsn());
  out.index.raise_highest_lsn(out.highest_lsn);
  out.complete = replayer.complete_groups();
  out.incomplete = replayer.incomplete_groups();
  return out;
}

struct PlannedCut {
  uint64_t segment_id = 0;
  uint64_t offset = 0;
  uint64_t valid_records = 0;  // > 0: copy the span first and report a loss
  uint64_t bytes_discarded = 0;
};

// Plans every cut for a torn stop, changing nothing; refuses whatever is not
// the shape of a crash-torn tail.
EngineResult<std::vector<PlannedCut>> plan_tail_repair(const fs::path& dir, ScanStop stop, uint64_t highest_lsn, FileSystem& fsys) {
  // The loop handles one tear a pass. s and o are the current tear, and h is the highest LSN known
  // from the replay and from the later segments scanned so far.
  std::vector<PlannedCut> cuts;
  uint64_t h = highest_lsn;
  uint64_t s = stop.segment_id;
  uint64_t o = stop.offset;
  for (;;) {
    TQ_ASSIGN_OR_RETURN(std::vector<uint64_t> fg, list_foreground_segments(dir, fsys));
    // A tear is ordinary only in the newest Foreground segment. An older one is accepted just when
    // the segments after it hold no complete group, as when a crash follows an open that had not
    // yet committed anything.
    const bool newest = fg.empty() || s == fg.back();
    auto next_after = [&](uint64_t id) -> std::optional<uint64_t> {
      // Relies on fg being ascending. With segments 3, 7 and 9, id 7 gives 9 and id 9 gives
      // nothing; an id missing from the list, such as 5, gives 7.
      auto it = std::upper_bound(fg.begin(), fg.end(), id);
      if (it == fg.end()) return std::nullopt;
      return *it;
    };

    if (!newest) {
      if (auto later = next_after(s)) {
        ScanOptions opts;
        opts.start = LogPosition{*later, kSegmentHeaderBytes};
        // A replayer without an index only counts groups and tracks LSNs, so later segments can be
        // examined without changing the recovered state.
        GroupReplayer scratch(nullptr);
        std::vector<DamagedRecord> unused;
        auto stop = visit_segment_records(
            dir, opts, [&scratch](SegmentRecord&& r) { scratch.feed(r); }, unused, fsys);
        if (!stop.ok()) return io_err(stop.error());
        if (*stop && (*stop)->kind == StopKind::kCorrupt)
          return make_err(torn_and_corrupt(dir, s, (*stop)->segment_id));
        scratch.finish();
        // Cutting here would keep later commits while dropping records written before them, so the
        // log's order could no longer be relied on.
        if (scratch.complete_groups() > 0) return make_err(truncated_before_committed(dir, s, o));
      }
    }

    // Looks behind the tear for whole records. A crash leaves an unfinished record at the end,
    // whereas a damaged length field can hide good records that still follow it.
    auto probe = probe_torn_span(dir, s, o, fsys);
    if (!probe.ok()) return io_err(probe.error());
    if (probe->exceeded) return make_err(could_not_prove(dir, s, o));
    GroupReplayer span(nullptr);
    for (const SegmentRecord& r : probe->records) span.feed(r);
    span.finish();
    // Only groups newer than h count as hidden commits. With h at 40, a complete group at LSN 41
    // refuses the open; one at 40 does not, and its records are copied before the cut.
    if (span.complete_groups() > 0 && span.highest_complete_lsn() > h)
      return make_err(damaged_length(dir, s, o, span.complete_groups(), span.highest_complete_lsn()));

    uint64_t n = probe->records.size();
    if (n == 0) {
      // No whole record follows, but the torn record itself may be complete with only its length
      // damaged. Counting it as one makes carry_out copy the span and report a loss where it would
      // otherwise cut without a word.
      auto intact = probe_damaged_length(dir, s, o, fsys);
      if (!intact.ok()) return io_err(intact.error());
      if (*intact) n = 1;
    }
    cuts.push_back(PlannedCut{s, o, n, probe->bytes_after});

    if (newest) return cuts;
    auto later = next_after(s);
    if (!later) return cuts;
    ScanOptions opts;
    opts.start = LogPosition{*later, kSegmentHeaderBytes};
    GroupReplayer scratch(nullptr);
    std::vector<DamagedRecord> unused;
    auto scan_stop = visit_segment_records(
        dir, opts, [&scratch](SegmentRecord&& r) { scratch.feed(r); }, unused, fsys);
    if (!scan_stop.ok()) return io_err(scan_stop.error());
    scratch.finish();
    // The next pass compares its hidden groups with this value, so it must include LSNs from the
    // segments just scanned, even those of commits that completed no group.
    h = std::max(h, scratch.highest_lsn());
    const std::optional<ScanStop>& stop_at = *scan_stop;
    if (!stop_at) return cuts;
    if (stop_at->kind == StopKind::kCorrupt)
      return make_err(corrupt_record(dir, stop_at->segment_id, stop_at->offset));
    // The scan began after s, so the segment number rises with each pass and the loop ends. For
    // example, a tear in 3 followed by one in 7 gives two cuts, listed in that order.
    s = stop_at->segment_id;
    o = stop_at->offset;
  }
}

// Works in two passes: each copy is on disk before the first truncation. A copy that fails halfway
// therefore leaves all segments at their full length.
EngineResult<std::vector<RecoveryLoss>> carry_out(const fs::path& dir, const std::vector<PlannedCut>& cuts,
                                                  FileSystem& fsys) {
  std::vector<RecoveryLoss> losses;
  std::vector<fs::path> made;
  for (const PlannedCut& cut : cuts) {
    // A span without a complete record is the plain remainder of an interrupted write. It is cut
    // with neither a copy nor a reported loss.
    if (cut.valid_records == 0) continue;
    auto copy = copy_torn_tail(dir, cut.segment_id, cut.offset, fsys);
    if (!copy.ok()) {
      // Nothing has been cut yet, so the segments still hold these bytes. Removing the earlier
      // copies keeps repeated attempts from piling up numbered files.
      for (const fs::path& p : made) (void)fsys.remove_file(p);
      return make_err(copy_failed(dir, cut.segment_id, cut.offset, cut.valid_records, copy.error().to_string()));
    }
    made.push_back(copy->path);
    losses.push_back(RecoveryLoss{cut.segment_id, cut.offset, cut.bytes_discarded, cut.valid_records, copy->path,
                                  copy->truncated});
  }
  // From here on the copies stay even when a truncation fails, because an earlier cut may already
  // have made one of them the last place holding its bytes.
  for (const PlannedCut& cut : cuts)
    if (auto st = truncate_segment_file(dir, cut.segment_id, cut.offset, fsys); !st.ok()) return io_err(st.error());
  return losses;
}

// The order matters: outputs are settled before anything is replayed, and retired segments go only
// after replay and tail repair have succeeded, so a refused open still has them.
EngineResult<RecoveryResult> recover(const fs::path& dir, const std::vector<uint64_t>& certified, FileSystem& fsys) {
  TQ_ASSIGN_OR_RETURN(std::optional<CheckpointFile> cp, read_newest_checkpoint(dir, fsys));
  // A checkpoint's list takes precedence, and certified outputs count only when there is none.
  // These are references into cp, which must outlive their use.
  const std::vector<uint64_t>& live = cp ? cp->checkpoint.live_segments : certified;
  const std::vector<uint64_t> no_ids;
  const std::vector<uint64_t>& retired = cp ? cp->checkpoint.retired_segments : no_ids;
  TQ_TRY(recover_compaction_output(dir, cp ? std::optional<uint64_t>(cp->id) : std::nullopt, live, retired, fsys));
  sweep(dir, live, fsys);

  RecoveryResult result;
  uint64_t base_lsn = 0;
  ReplayPlan plan;
  // Without a checkpoint index, the data in certified outputs can only come from reading them.
  // With a checkpoint its entries are loaded instead, and no outputs are added to the replay.
  if (!cp) plan.include_outputs.insert(certified.begin(), certified.end());
  // The index the log is replayed onto: the checkpoint's, made afresh for
  // each replay (a second, tolerant replay is rare).
  auto base = [&] {
    // replay() consumes the index it is given, so the tolerant replay cannot reuse the first one
    // and starts again from the checkpoint's entries.
    KeyIndex index;
    if (!cp) return index;
    index.load_entries(cp->checkpoint.entries);
    index.raise_highest_lsn(cp->checkpoint.lsn);
    return index;
  };
  if (cp) {
    base_lsn = cp->checkpoint.lsn;
    result.checkpoint_id = cp->id;
    result.checkpoint_position = LogPosition{cp->checkpoint.active_segment_id, cp->checkpoint.active_offset};
    // An unusable position does not discard the checkpoint: its entries still form the base, and
    // the LSN filter keeps the replay from applying older records over them.
    if (checkpoint_position_valid(dir, cp->checkpoint, fsys))
      plan.start = LogPosition{cp->checkpoint.active_segment_id, cp->checkpoint.active_offset};
    else
      plan.min_origin_exclusive = cp->checkpoint.lsn;
  }

  TQ_ASSIGN_OR_RETURN(ReplayOutcome outcome, replay(dir, plan, base(), base_lsn, false, std::nullopt, fsys));
  if (outcome.scan.stop && outcome.scan.stop->kind == StopKind::kCorrupt) {
    // Damage inside sealed history (the record's magic is intact) is skipped
    // and reported rather than taken for the end of the log.
    TQ_ASSIGN_OR_RETURN(std::vector<uint64_t> fg, list_foreground_segments(dir, fsys));
    const ScanStop stop = *outcome.scan.stop;
    // Segments before the newest Foreground one are sealed. Corruption in the newest is not
    // skipped, because there it cannot be told apart from the log's end.
    bool sealed = !fg.empty() && stop.segment_id != fg.back();
    if (sealed) {
      auto starts = record_starts_at(dir, stop.segment_id, stop.offset, fsys);
      if (!starts.ok()) return io_err(starts.error());
      if (*starts) {
        // Replaces the first outcome completely, index and counters included. The newest segment
        // is passed as protected, and any stop that remains goes through the same checks below.
        TQ_ASSIGN_OR_RETURN(outcome, replay(dir, plan, base(), base_lsn, true, fg.back(), fsys));
        result.degraded_records = outcome.scan.damaged;
      }
    }
  }

  result.scan_stop = outcome.scan.stop;
  if (outcome.scan.stop) {
    const ScanStop stop = *outcome.scan.stop;
    if (stop.kind == StopKind::kCorrupt) {
      // A stop at offset 0 lies in the header. Listing the segments returns the more exact error
      // if the header is undecodable; if the listing succeeds, the general error below is used.
      if (stop.offset == 0) TQ_TRY(list_foreground_segments(dir, fsys));  // names an undecodable header
      return make_err(corrupt_record(dir, stop.segment_id, stop.offset));
    }
    // The LSN passed on covers the checkpoint and all replayed records, which lets the plan tell
    // groups already counted from commits hidden behind the tear.
    TQ_ASSIGN_OR_RETURN(std::vector<PlannedCut> cuts, plan_tail_repair(dir, stop, outcome.highest_lsn, fsys));
    TQ_ASSIGN_OR_RETURN(result.losses, carry_out(dir, cuts, fsys));
  }

  if (cp) {
    // The checkpoint no longer needs these segments. Deletion is not checked for failure: a file
    // that stays is still listed as retired, so the next open with this checkpoint accepts it and
    // tries again.
    for (uint64_t id : cp->checkpoint.retired_segments) {
      auto info = fsys.stat(segment_file_path(dir, id));
      if (info.ok() && info->exists) delete_segment_file(dir, id, fsys);
    }
  }

  result.key_index = std::move(outcome.index);
  result.highest_lsn = outcome.highest_lsn;
  result.complete_groups = outcome.complete;
  result.incomplete_groups = outcome.incomplete;
  return result;
}

}  // namespace

EngineStatus scan_store_dir(const fs::path& dir, FileSystem& fsys) {
  auto ids = list_segment_files(dir, fsys);
  if (!ids.ok()) return io_err(ids.error());
  bool deleted = false;
  // Only kShort files are deleted. A kBad header is left in place, for list_foreground_segments to
  // refuse.
  for (uint64_t id : *ids) {
    TQ_ASSIGN_OR_RETURN(SegmentCheck check, open_segment_checked(dir, id, fsys));
    if (check.state != SegmentCheck::State::kShort) continue;
    delete_segment_file(dir, id, fsys);
    remove_compaction_intent(dir, id, fsys);
    deleted = true;
  }
  if (deleted) fsync_dir(dir, fsys);
  return {};
}

EngineResult<std::vector<uint64_t>> list_foreground_segments(const fs::path& dir, FileSystem& fsys) {
  auto ids = list_segment_files(dir, fsys);
  if (!ids.ok()) return io_err(ids.error());
  std::vector<uint64_t> fg;
  // Callers take fg.back() as the newest segment, so the order of the listing must be kept. Short
  // files and compaction outputs are passed over without an error.
  for (uint64_t id : *ids) {
    TQ_ASSIGN_OR_RETURN(SegmentCheck check, open_segment_checked(dir, id, fsys));
    if (check.state == SegmentCheck::State::kBad) return make_err(undecodable_header(dir, id));
    if (check.state == SegmentCheck::State::kValid && check.header.kind == SegmentKind::kForeground)
      fg.push_back(id);
  }
  return fg;
}

EngineStatus recover_compaction_output(const fs::path& dir, std::optional<uint64_t> checkpoint_id,
                                       const std::vector<uint64_t>& live, const std::vector<uint64_t>& retired, FileSystem& fsys) {
  auto listed = list_segment_files(dir, fsys);
  if (!listed.ok()) return io_err(listed.error());
  const std::set<uint64_t> on_disk(listed->begin(), listed->end());
  // Checked before the loop below deletes anything, so a checkpoint that cannot describe the whole
  // store stops recovery with the outputs still in place.
  for (uint64_t id : live)
    if (!on_disk.count(id)) return make_err(missing_live_segment(dir, checkpoint_id, id));

  const std::set<uint64_t> accounted = [&] {
    std::set<uint64_t> s(live.begin(), live.end());
    s.insert(retired.begin(), retired.end());
    return s;
  }();
  for (uint64_t id : *listed) {
    if (accounted.count(id)) continue;
    auto header = read_segment_header_at(dir, id, fsys);
    // Foreground segments need no accounting, and an unreadable header gives no proof that the
    // file is an output, so both are left alone.
    if (!header.ok() || header->kind != SegmentKind::kCompactionOutput) continue;
    auto intent = read_compaction_intent(dir, id, fsys);
    // As long as all inputs exist, the output holds nothing that they lack. If the intent for 12
    // names inputs 5 and 7, segment 12 is deleted when both are on disk; if 5 is gone, 12 may be
    // the only copy and the open is refused.
    bool provable = intent.ok() && intent->output_segment_id == id &&
                    std::all_of(intent->input_segment_ids.begin(), intent->input_segment_ids.end(),
                                [&](uint64_t in) { return on_disk.count(in) > 0; });
    if (!provable) return make_err(unaccounted_output(dir, checkpoint_id, id));
    // The segment goes before its intent. A crash in between leaves an intent without a file,
    // which sweep removes; the other order would leave an output that nothing explains, and the
    // next open would refuse it.
    delete_segment_file(dir, id, fsys);
    remove_compaction_intent(dir, id, fsys);
  }
  return {};
}

EngineResult<TornCopy> copy_torn_tail(const fs::path& dir, uint64_t segment_id, uint64_t offset, FileSystem& fsys) {
  evict_segment_handle(dir, segment_id);
  auto file = open_segment_file(dir, segment_id, fsys);
  if (!file.ok()) return io_err(file.error());
  auto len = (*file)->length();
  if (!len.ok()) return io_err(len.error());
  // An offset past the end gives an empty copy; the unsigned subtraction would otherwise wrap to a
  // huge span.
  uint64_t span = offset > *len ? 0 : *len - offset;
  TornCopy copy;
  // A span of 70,000,000 bytes is copied up to 67,108,864 and marked truncated, while one of
  // exactly 67,108,864 is copied whole and is not.
  copy.truncated = span > kTornCopyMaxBytes;
  std::vector<uint8_t> bytes(static_cast<size_t>(std::min(span, kTornCopyMaxBytes)));
  if (auto st = read_exact_at(**file, offset, bytes.data(), bytes.size()); !st.ok()) return io_err(st.error());

  const std::string base_name = numbered_file_name(segment_id, kSegmentSuffix) + std::string(kTornSuffix);
  std::unique_ptr<WritableFile> out;
  // Tries ".torn", then ".torn.1" up to ".torn.1000", 1001 names in all. kCreateNew makes an
  // existing file fail the open, so a copy from an earlier recovery is not overwritten.
  for (int n = 0; n <= kMaxTornCopyNumber && !out; ++n) {
    fs::path candidate = dir / (n == 0 ? base_name : base_name + "." + std::to_string(n));
    auto opened = fsys.open_writable(candidate, OpenMode::kCreateNew);
    if (opened.ok()) {
      out = std::move(opened).value();
      copy.path = candidate;
    } else if (opened.error().kind() != IoErrorKind::AlreadyExists) {
      return io_err(opened.error());
    }
  }
  if (!out)
    return io_err(IoError(IoErrorKind::AlreadyExists, "too many .torn copies already exist for this segment"));
  auto fail = [&](const IoError& e) {
    // Closes the file before removing it, since some platforms refuse to delete an open file.
    out.reset();
    (void)fsys.remove_file(copy.path);
    return io_err(e);
  };
  if (auto st = write_all_at(*out, 0, bytes); !st.ok()) return fail(st.error());
  // The caller truncates the original next, so the copy's bytes must have reached the disk first;
  // the directory sync that follows does the same for its name.
  if (auto st = out->sync(); !st.ok()) return fail(st.error());
  fsync_dir(dir, fsys);
  return copy;
}

std::string format_recovery_loss(const RecoveryLoss& loss) {
  return "recovery discarded " + std::to_string(loss.bytes_discarded) + " bytes at offset " +
         std::to_string(loss.offset) + " of segment " + std::to_string(loss.segment_id) + " (" +
         std::to_string(loss.valid_records_discarded) +
         " complete record(s) were inside that span, so it was more than a torn partial record); the bytes are "
         "kept at " + loss.torn_copy.string() + (loss.torn_copy_truncated ? " (copy cut at 64 MiB)" : "") +
         ". If a memory saved or forgotten just before the crash is missing, save or forget it again.";
}

EngineResult<RecoveryResult> open_checkpoint_state(const fs::path& dir, FileSystem& fsys) {
  return open_restored_state(dir, {}, fsys);
}

EngineResult<RecoveryResult> open_restored_state(const fs::path& dir, const std::vector<uint64_t>& certified_outputs,
                                                 FileSystem& fsys) {
  auto result = recover(dir, certified_outputs, fsys);
  // A failed recovery may only mean that this version fell back past a checkpoint it cannot read.
  // Other error kinds are returned unchanged, and a success stands even if a newer format is
  // present.
  if (!result.ok() && result.error().is(EngineError::Kind::RecoveryRequired)) {
    if (auto v = newest_checkpoint_version(dir, fsys); v && v->has_magic && v->format_version > kCheckpointFormatVersion)
      return make_err(EngineError::requires_newer_engine(kNewerCheckpointText));
  }
  return result;
}

}  // namespace tq::store
