// Finishing, publishing and discarding a compaction job, and the whole job
// in one call.
#include <algorithm>
#include <functional>
#include <set>

#include "store/compaction.h"
#include "store/compaction_intent.h"
#include "store/segment_deleter.h"
#include "store/placement_files.h"
#include "store/segment_file.h"
#include "store/segment_measurement.h"

namespace tq::store {

namespace {

// Succeeds while the write log is healthy. Both capture_checkpoint_state and
// publish_compaction_live call it before they read the log's end offset, since that offset goes
// into the checkpoint.
EngineStatus refuse_poisoned(const Writer& writer) {
  if (!writer.poisoned()) return {};
  return make_err(EngineError::recovery_required(
      "compaction cannot publish: the write log of " + writer.dir().string() +
      " is poisoned by a previous write failure (" + writer.poison().value_or("") +
      "), so its end offset cannot be recorded in a checkpoint. Reopen the store to recover."));
}

}  // namespace

// Copies the index entries and the log position into one value, which
// publish_compaction_with_snapshot can later write out without access to the writer or the index.
// The two must describe the same moment, so neither may change during the call.
EngineResult<CheckpointState> capture_checkpoint_state(const Writer& writer, const KeyIndex& index) {
  TQ_TRY(refuse_poisoned(writer));
  CheckpointState state;
  state.entries = index.snapshot();
  state.active_segment_id = writer.active_segment_id();
  state.active_offset = writer.end_offset();
  // The last LSN used is one below the next: a next LSN of 5 gives 4. Zero stays zero, because
  // subtracting from it would wrap to the largest value.
  state.last_lsn = writer.next_lsn() == 0 ? 0 : writer.next_lsn() - 1;
  return state;
}

// How many moved records ahead finish asks for the index entries it will change.
constexpr size_t kPlacesAhead = 16;

// Points the index at the copied records and adds up what moved. It consumes the job, and the
// result carries what publishing needs. On success the index already refers to the output
// segments, although no checkpoint names them yet, so publishing has to follow.
EngineResult<FinishedCompaction> finish_compaction(KeyIndex& index, CompactionJob job) {
  if (job.stopped) return make_err(EngineError::corrupt("a stopped compaction job cannot be finished; discard it"));
  FinishedCompaction f;
  f.inputs = job.inputs;
  f.deferred = job.deferred;
  f.left_in_place = job.left_in_place;
  f.codebook = std::move(job.codebook);
  f.codebook_changed = job.codebook_changed;
  f.refit_attempted = job.refit_attempted;
  f.placement_split = job.placement_split;
  f.manifest = std::move(job.manifest);
  f.deleter = job.deleter;
  bool any_dropped = false;
  uint64_t highest_lsn = 0;
  // Nothing changed since planning: every moved record's entry is still the
  // planned one, at the place planning saw it.
  const bool unchanged = job.index_stamp == index.change_stamp();
  for (CompactionOutput& out : job.outputs) {
    out.file.reset();
    f.stale_records += out.stale;
    // No entry is moved to a dropped output, so its records are still served from the inputs. One
    // such output is enough to keep all the inputs from being retired.
    if (out.dropped) {
      any_dropped = true;
      continue;
    }
    highest_lsn = std::max(highest_lsn, out.lsn);
    OutputMeasurement m;
    m.segment_id = out.segment_id;
    m.output_class = out.output_class;
    // The origins are a sparse list in the order of the moved records, walked in step with them.
    // With origins for records 2 and 5, the iterator waits at the first until i is 2, then at the
    // second until i is 5. It has to advance even for a record that turns out stale below, or it
    // would stay stuck there and later records would lose their origin.
    auto origin = out.origins.begin();
    for (size_t i = 0; i < out.moved.size(); ++i) {
      const MovedRecord& moved = out.moved[i];
      const PlannedRecord& p = out.planned[moved.planned];
      // The index's entries lie scattered over its nodes: ask for the ones
      // a few records on while this one is moved.
      if (unchanged && i + kPlacesAhead < out.moved.size())
        __builtin_prefetch(out.planned[out.moved[i + kPlacesAhead].planned].place, 1);
      std::optional<RecordOriginClass> origin_class;
      if (origin != out.origins.end() && origin->moved == i) origin_class = (origin++)->origin;
      // Only the segment and offset are new; the LSN, type and deleted flag stay as planned, since
      // moving a record is not a new write.
      const IndexEntry now_at{p.entry.lsn, out.segment_id, moved.offset, p.entry.record_type, p.entry.deleted};
      // A remembered place may be used only while the index has not changed since planning.
      // Otherwise the key is looked up and its entry replaced only if it still equals the planned
      // one.
      if (unchanged && p.place) {
        index.replace_at(p.key, p.place, now_at);
      } else if (!index.replace_if_unchanged(p.key, p.entry, now_at)) {
        // The key was changed after planning, so the newer entry wins. The copy in the output is
        // left unreferenced and is counted as stale, not as moved.
        ++f.stale_records;
        continue;
      }
      ++m.records_moved;
      m.bytes_moved += moved.framed_length;
      if (p.entry.deleted) {
        ++m.forgotten.records;
        add_forgotten_record(m.forgotten, moved.framed_length, origin_class);
      }
      if (job.placement_split) f.placement.push_back(PlacementMark{out.output_class, p.key, moved.framed_length});
    }
    f.records_relocated += m.records_moved;
    f.bytes_relocated += m.bytes_moved;
    f.outputs.push_back(std::move(m));
  }
  index.raise_highest_lsn(highest_lsn);
  f.inputs_retired = !any_dropped;
  return f;
}

namespace {

// The checkpoint's writer, given the segments that stay and those retired.
using CheckpointWrite =
    std::function<EngineResult<WrittenCheckpoint>(std::span<const uint64_t> live, std::span<const uint64_t> retired)>;

// Writes the checkpoint first and removes files only afterwards. If listing or writing fails, it
// returns with the intents and the input segments still in place, so whatever the previous
// checkpoint refers to is not deleted.
EngineResult<PublishResult> publish_through(const fs::path& dir, const FinishedCompaction& finished, FileSystem& fsys,
                                            const CheckpointWrite& write) {
  auto listed = list_segment_files(dir, fsys);
  if (!listed.ok()) return make_err(EngineError::io(listed.error()));
  std::set<uint64_t> inputs(finished.inputs.begin(), finished.inputs.end());
  std::set<uint64_t> outputs;
  for (const OutputMeasurement& out : finished.outputs) outputs.insert(out.segment_id);
  // Inputs and outputs are left out of the scan and added below, so that no segment is named
  // twice. With files 1, 2, 3 and 4, inputs 1 and 2 and output 4, live becomes 3, 4 and retired 1,
  // 2. If the inputs are not retired, live becomes 3, 4, 1, 2 and retired stays empty.
  std::vector<uint64_t> live;
  for (uint64_t id : *listed)
    if (!inputs.count(id) && !outputs.count(id)) live.push_back(id);
  live.insert(live.end(), outputs.begin(), outputs.end());
  std::vector<uint64_t> retired;
  if (finished.inputs_retired)
    retired = finished.inputs;
  else
    live.insert(live.end(), finished.inputs.begin(), finished.inputs.end());

  TQ_ASSIGN_OR_RETURN(WrittenCheckpoint checkpoint, write(live, retired));
  // The intents go only once the checkpoint lists the outputs as live.
  for (uint64_t id : outputs) remove_compaction_intent(dir, id, fsys);
  if (finished.deleter) {
    finished.deleter->retire(dir, retired, fsys);
  } else {
    for (uint64_t id : retired) delete_segment_file(dir, id, fsys);
  }
  // Carries over the classes of segments that stay live, which drops retired inputs, then sets
  // those of the new outputs. The checkpoint is already written by now, so a failed manifest write
  // does not fail the publish.
  if (finished.placement_split) {
    const std::set<uint64_t> live_set(live.begin(), live.end());
    SegmentClasses classes;
    for (const auto& [id, cold] : finished.manifest)
      if (live_set.count(id)) classes[id] = cold;
    for (const OutputMeasurement& out : finished.outputs) classes[out.segment_id] = out.output_class == OutputClass::kCold;
    (void)placement_manifest_write(dir, classes, fsys);
  }

  PublishResult r;
  r.retired_inputs = std::move(retired);
  r.outputs = finished.outputs;
  r.deferred = finished.deferred;
  r.left_in_place = finished.left_in_place;
  r.records_relocated = finished.records_relocated;
  r.bytes_relocated = finished.bytes_relocated;
  r.stale_records = finished.stale_records;
  r.checkpoint = std::move(checkpoint);
  if (finished.codebook_changed) r.codebook = finished.codebook;
  r.codebook_changed = finished.codebook_changed;
  r.refit_attempted = finished.refit_attempted;
  r.placement = finished.placement;
  return r;
}

}  // namespace

// Publishes from entries and log positions supplied by the caller. The lambda may capture them by
// reference because it runs before this call returns.
EngineResult<PublishResult> publish_compaction(const fs::path& dir, uint64_t active_segment_id,
                                               uint64_t active_offset, uint64_t last_lsn,
                                               CheckpointEntries entries, const FinishedCompaction& finished,
                                               FileSystem& fsys) {
  return publish_through(dir, finished, fsys, [&](std::span<const uint64_t> live, std::span<const uint64_t> retired) {
    return write_checkpoint(dir, active_segment_id, active_offset, last_lsn, live, retired, entries, fsys);
  });
}

// Takes the log position from the writer at the time the checkpoint is written, so the writer and
// the index must stay unchanged until this returns.
EngineResult<PublishResult> publish_compaction_live(const fs::path& dir, const Writer& writer, const KeyIndex& index,
                                                    const FinishedCompaction& finished, FileSystem& fsys,
                                                    workers::WorkerPool* pool) {
  TQ_TRY(refuse_poisoned(writer));
  const uint64_t last_lsn = writer.next_lsn() == 0 ? 0 : writer.next_lsn() - 1;
  // Encoded straight from the index: the lock is held, so no copy of it is
  // needed.
  return publish_through(dir, finished, fsys, [&](std::span<const uint64_t> live, std::span<const uint64_t> retired) {
    return write_checkpoint(dir, writer.active_segment_id(), writer.end_offset(), last_lsn, live, retired, index,
                            fsys, pool);
  });
}

// Needs no check for a poisoned log, because capture_checkpoint_state made it when it took the
// state.
EngineResult<PublishResult> publish_compaction_with_snapshot(const fs::path& dir, const CheckpointState& state,
                                                             const FinishedCompaction& finished, FileSystem& fsys) {
  return publish_compaction(dir, state.active_segment_id, state.active_offset, state.last_lsn, state.entries, finished,
                            fsys);
}

// Undoes the copying of a job that will not be finished. Each file is deleted before its intent,
// so an interruption between the two leaves an intent without a file and not the reverse. Marking
// the output as dropped keeps a second call from deleting the file again.
void discard_compaction_outputs(const fs::path& dir, CompactionJob& job) {
  FileSystem& fsys = *job.fsys;
  for (CompactionOutput& out : job.outputs) {
    out.file.reset();
    if (!out.dropped) delete_segment_file(dir, out.segment_id, fsys);
    remove_compaction_intent(dir, out.segment_id, fsys);
    out.dropped = true;
  }
}

// Runs plan, copy, finish and publish in turn. An empty result means that nothing was published,
// either because there was no plan or because the job was stopped. A failed or stopped copy has
// its outputs discarded, which is possible because the index does not refer to them yet.
EngineResult<std::optional<PublishResult>> compact_segments(const fs::path& dir, Writer& writer, KeyIndex& index,
                                                            const CompactionRequest& request,
                                                            const PlanningContext& context) {
  using Nothing = std::optional<PublishResult>;
  TQ_ASSIGN_OR_RETURN(std::optional<CompactionJob> job, plan_compaction(dir, writer, index, request, context));
  if (!job) return Nothing();
  if (auto st = copy_compaction_outputs(dir, &index, *job); !st.ok()) {
    discard_compaction_outputs(dir, *job);
    return make_err(std::move(st).error());
  }
  if (job->stopped) {
    discard_compaction_outputs(dir, *job);
    return Nothing();
  }
  // Both are read before the job is moved into finish_compaction, after which it must not be used.
  FileSystem& fsys = *job->fsys;
  workers::WorkerPool* pool = job->pool;
  TQ_ASSIGN_OR_RETURN(FinishedCompaction finished, finish_compaction(index, std::move(*job)));
  // The index now points into the outputs, so a failure here returns the error and does not
  // discard them.
  TQ_ASSIGN_OR_RETURN(PublishResult published, publish_compaction_live(dir, writer, index, finished, fsys, pool));
  return Nothing(std::move(published));
}

// Fills in only the documents and the file system and leaves the rest of the context at its
// defaults. The context holds pointers to both, which need to last only for this call.
EngineResult<std::optional<PublishResult>> compact_segments_default(const fs::path& dir, Writer& writer,
                                                                    KeyIndex& index, const CompactionRequest& request,
                                                                    const RecordDocuments& documents,
                                                                    FileSystem& fsys) {
  PlanningContext context;
  context.documents = &documents;
  context.fsys = &fsys;
  return compact_segments(dir, writer, index, request, context);
}

// Passes on the forgotten-record figures that finish_compaction counted while moving records, so
// the new outputs are not measured here.
void update_measurement_cache(SegmentStatsCache& cache, std::span<const uint64_t> retired,
                              const std::vector<OutputMeasurement>& outputs) {
  std::vector<std::pair<uint64_t, ForgottenSegmentStats>> added;
  added.reserve(outputs.size());
  for (const OutputMeasurement& out : outputs) added.emplace_back(out.segment_id, out.forgotten);
  cache.update(retired, added);
}

}  // namespace tq::store
