// Segment compaction: gives back the space that superseded versions,
// evicted keys, commit records and forgotten memories hold in sealed
// segments. It copies the newest record of every key the key index still
// places in the chosen segments into one new segment (two, hot and cold,
// under a placement plan), cuts forgotten records past their retention down
// to stubs, carries the codebook and the dictionaries forward into the
// active log, publishes the result through a checkpoint and only then
// deletes the chosen segments.
//
// The work is split so that a live store's pass can run the slow steps
// without the store lock:
//   plan_compaction           under the lock (writes codebook, dictionary
//                             and edge fix-up groups, creates the outputs)
//   copy_compaction_outputs   without the lock when given no key index
//   finish_compaction         under the lock (moves index entries that are
//                             still the planned ones)
//   publish_compaction_live   under the lock, or
//   publish_compaction_with_snapshot  without it, from captured state
//   discard_compaction_outputs  after a failed or stopped copy
// compact_segments runs them all in a row under the caller's lock.
//
// A live store's pass: under the lock, take a CompactionSnapshot
// (compaction_precompute.h); without it, precompute_compaction_plan; under
// the lock, plan_compaction with the precomputed plan; without it, copy with
// no key index; under the lock, finish_compaction and
// capture_checkpoint_state; without it, publish_compaction_with_snapshot;
// under the lock, update_measurement_cache and the in-memory follow-up
// (codebook and sidecar, access tracker marks). No other checkpoint may be
// written between planning and publishing (compaction intents exist then).
//
// Owns the output segment files and their compaction intents from creation
// to publication, and deletes retired inputs. Writes through a FileSystem so
// that tests can inject faults; reads records through the shared reader.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/unfilled_allocator.h"
#include "store/checkpoint.h"
#include "store/compaction_inputs.h"
#include "store/dictionary.h"
#include "base/engine_error.h"
#include "store/file_system.h"
#include "store/key_index.h"
#include "store/placement_plan.h"
#include "store/purge_rule.h"
#include "store/record_documents.h"
#include "store/segment_deleter.h"
#include "store/write_log.h"
#include "vector/codebook.h"
#include "workers/worker_pool.h"
#include "vector/training_vectors.h"

namespace tq::store {

// Level of the zstd compressor of cold outputs.
inline constexpr int kColdCompressionLevel = 9;

// What to compact and how.
struct CompactionRequest {
  std::array<uint8_t, 16> embedding_model_id{};
  uint16_t embedding_dim = 0;
  std::optional<vector::RefitOptions> refit;
  PurgeParameters purge;
  // None: every sealed segment is an input, without measuring or budget.
  std::optional<CompactionSettings> settings;
  // Splits the output hot and cold; must outlive the job.
  const PlacementPlan* placement = nullptr;
};

// A purge decision about one forgotten memory record, valid while its key's
// entry is still `entry`.
struct PurgeDecision {
  IndexEntry entry;
  PurgeCheck check;
};
using PurgeDecisions = std::unordered_map<ObjectKey, PurgeDecision, ObjectKeyHash>;

// A codebook fit made ahead, against the codebook version then in force
// (none: no codebook).
struct PrecomputedFit {
  std::optional<uint32_t> against_version;
  vector::RefitOutcome outcome;
};

// What a pass works out without the store lock (compaction_precompute.h):
// planning reuses whatever is still valid.
struct PrecomputedPlan {
  uint64_t reference_time_ms = 0;
  std::vector<uint64_t> inputs;
  std::optional<PrecomputedFit> fit;
  PurgeDecisions purge;
};

struct PlanningContext {
  const RecordDocuments* documents = nullptr;  // required
  // Use the store's codebook, vector count and dictionaries; otherwise the
  // codebook and dictionaries are read from the segments.
  bool use_in_memory = false;
  const vector::Codebook* codebook = nullptr;
  uint64_t vector_count = 0;
  DictionarySet* dictionaries = nullptr;  // the store's; new dictionaries are merged in
  const std::atomic<bool>* stop = nullptr;
  const PrecomputedPlan* precomputed = nullptr;
  FileSystem* fsys = nullptr;  // required
  // Deletes the retired inputs after the publishing checkpoint; without
  // one the publish deletes them itself before it returns.
  SegmentDeleter* deleter = nullptr;
  // Lends threads to the steps that look at many records at once; none:
  // the pass works on the calling thread alone. Outputs are the same either way.
  workers::WorkerPool* pool = nullptr;
};

enum class OutputClass : uint8_t { kHot = 0, kCold = 1 };

inline constexpr uint32_t kNoPlannedStub = UINT32_MAX;

// Where a planned record's stub is: the piece of purge checks that made it
// (kNoPlannedStub: it has none) and its place among that piece's stubs.
struct StubPlace {
  uint32_t piece = kNoPlannedStub;
  uint32_t at = 0;

  bool none() const { return piece == kNoPlannedStub; }
};

struct PlannedRecord {
  ObjectKey key;
  IndexEntry entry;  // as the key index held it at planning
  const IndexEntry* place = nullptr;  // where the key index holds it (KeyIndex::replace_at)
  StubPlace stub;                     // its stub in CompactionJob::stubs
};

// The stub of a purge-due forgotten record, made while planning from the
// bytes its purge check read: the record as the copy writes it, with group
// LSN 0 (the copy stamps its output's), and its origin class.
struct PlannedStub {
  IndexEntry entry;  // the record it stands for
  uint64_t at = 0;   // its bytes in its PlannedStubs::bytes
  uint32_t length = 0;
  // A stub holds provenance and partition sections only, so it never has an
  // origin class of its own.
  static constexpr std::optional<RecordOriginClass> origin{};
};

// Planned records, filled on several threads at once when a pool is lent.
using PlannedRecords = std::vector<PlannedRecord, base::UnfilledAllocator<PlannedRecord>>;

// The stubs one piece of purge checks made, in file order, and their bytes,
// one after another, in the buffer they were made into.
struct PlannedStubs {
  std::vector<PlannedStub> stubs;
  base::AppendedBytes bytes;

  std::span<const uint8_t> bytes_of(const PlannedStub& stub) const { return {bytes.data() + stub.at, stub.length}; }
};

// A planned record as the copy wrote it; kept small, as a pass notes one for
// every record it moves.
struct MovedRecord {
  uint32_t planned = 0;  // its place in CompactionOutput::planned
  uint32_t framed_length = 0;
  uint64_t offset = 0;   // in the output
};

// Where a moved forgotten record's content came from. Kept apart from the
// moves: most moved records have none (live records and stubs).
struct MovedOrigin {
  uint32_t moved = 0;  // its place in CompactionOutput::moved
  RecordOriginClass origin;
};

struct CompactionOutput {
  OutputClass output_class = OutputClass::kHot;
  uint64_t segment_id = 0;
  uint64_t lsn = 0;  // the write group LSN reserved for it
  std::unique_ptr<WritableFile> file;
  PlannedRecords planned;  // by lsn ascending
  std::vector<MovedRecord> moved;
  std::vector<MovedOrigin> origins;  // by `moved` ascending
  uint64_t stale = 0;    // skipped at copy because the key changed meanwhile
  bool dropped = false;  // nothing was written; the file is gone
};

// The result of planning; owned by the caller until finish or discard.
struct CompactionJob {
  std::vector<uint64_t> inputs;         // ascending
  std::vector<uint64_t> deferred;       // ascending; wait for a later pass
  std::vector<uint64_t> left_in_place;  // hold a forgotten record failing its CRC
  std::vector<CompactionOutput> outputs;
  // By the piece of purge checks that made them, pieces in file order: kept
  // where they were made, never gathered into one list.
  std::vector<PlannedStubs> stubs;
  // The key index when the planned records were taken from it: while it
  // still shows this stamp, every planned entry is unchanged.
  IndexStamp index_stamp;
  std::optional<vector::Codebook> codebook;  // in force after the job
  bool codebook_changed = false;
  bool refit_attempted = false;
  DictionarySet dictionaries;
  std::unique_ptr<SectionCompressor> cold_compressor;
  PurgeParameters purge;
  uint64_t reference_time_ms = 0;
  bool placement_split = false;
  SegmentClasses manifest;  // read at planning when split
  std::array<uint8_t, 16> embedding_model_id{};
  uint16_t embedding_dim = 0;
  const RecordDocuments* documents = nullptr;
  const std::atomic<bool>* stop = nullptr;
  FileSystem* fsys = nullptr;  // the planning context's
  SegmentDeleter* deleter = nullptr;  // the planning context's
  workers::WorkerPool* pool = nullptr;   // the planning context's
  bool stopped = false;  // the copy saw the stop flag; discard the job
};

// What one output holds after finish, for the measurement cache.
struct OutputMeasurement {
  uint64_t segment_id = 0;
  OutputClass output_class = OutputClass::kHot;
  uint64_t records_moved = 0;
  uint64_t bytes_moved = 0;
  ForgottenSegmentStats forgotten;
};

// One moved key for the access tracker, after a split pass.
struct PlacementMark {
  OutputClass output_class = OutputClass::kHot;
  ObjectKey key;
  uint32_t framed_length = 0;
};

struct FinishedCompaction {
  std::vector<uint64_t> inputs;
  bool inputs_retired = false;  // no output was dropped
  std::vector<uint64_t> deferred;
  std::vector<uint64_t> left_in_place;
  std::vector<OutputMeasurement> outputs;  // outputs that hold records
  uint64_t records_relocated = 0;
  uint64_t bytes_relocated = 0;
  uint64_t stale_records = 0;
  std::optional<vector::Codebook> codebook;
  bool codebook_changed = false;
  bool refit_attempted = false;
  bool placement_split = false;
  SegmentClasses manifest;
  std::vector<PlacementMark> placement;
  SegmentDeleter* deleter = nullptr;  // the job's
};

struct PublishResult {
  std::vector<uint64_t> retired_inputs;
  std::vector<OutputMeasurement> outputs;
  std::vector<uint64_t> deferred;
  std::vector<uint64_t> left_in_place;
  uint64_t records_relocated = 0;
  uint64_t bytes_relocated = 0;
  uint64_t stale_records = 0;
  WrittenCheckpoint checkpoint;
  std::optional<vector::Codebook> codebook;  // when changed
  bool codebook_changed = false;
  bool refit_attempted = false;
  std::vector<PlacementMark> placement;
};

// The state a checkpoint records, captured under the lock for a publish
// without it.
struct CheckpointState {
  std::vector<std::pair<ObjectKey, IndexEntry>> entries;
  uint64_t active_segment_id = 0;
  uint64_t active_offset = 0;
  uint64_t last_lsn = 0;
};
// RecoveryRequired when the writer is poisoned: its end offset can no longer
// be trusted as the point the log is replayed from.
EngineResult<CheckpointState> capture_checkpoint_state(const Writer& writer, const KeyIndex& index);

// None: nothing to do. Needs the store lock: it appends to the write log,
// changes the key index (edge fix-ups) and merges new dictionaries into the
// store's set. A poisoned writer is refused with RecoveryRequired.
EngineResult<std::optional<CompactionJob>> plan_compaction(const fs::path& dir, Writer& writer, KeyIndex& index,
                                                           const CompactionRequest& request,
                                                           const PlanningContext& context);

// Copies every output. With a key index (under the lock) records whose entry
// changed since planning are skipped; without one (no lock) everything
// planned is copied and finish sorts it out.
EngineStatus copy_compaction_outputs(const fs::path& dir, const KeyIndex* index, CompactionJob& job);

// Moves each copied record's index entry when it is still the planned one.
// Needs the store lock. Consumes the job (its files are closed).
EngineResult<FinishedCompaction> finish_compaction(KeyIndex& index, CompactionJob job);

// Writes the publishing checkpoint, then removes the intents, deletes the
// retired inputs (or hands them to the job's deleter) and rewrites the placement manifest. A checkpoint failure
// is returned with everything left on disk for open-time recovery. The live
// form refuses a poisoned writer, as capture_checkpoint_state does, and
// encodes the checkpoint on `pool`'s threads when one is lent.
EngineResult<PublishResult> publish_compaction(const fs::path& dir, uint64_t active_segment_id,
                                               uint64_t active_offset, uint64_t last_lsn,
                                               CheckpointEntries entries, const FinishedCompaction& finished,
                                               FileSystem& fsys);
EngineResult<PublishResult> publish_compaction_live(const fs::path& dir, const Writer& writer, const KeyIndex& index,
                                                    const FinishedCompaction& finished, FileSystem& fsys,
                                                    workers::WorkerPool* pool = nullptr);
EngineResult<PublishResult> publish_compaction_with_snapshot(const fs::path& dir, const CheckpointState& state,
                                                             const FinishedCompaction& finished,
                                                             FileSystem& fsys);

// Deletes every output of the job and its intent; errors are ignored.
void discard_compaction_outputs(const fs::path& dir, CompactionJob& job);

// Plan, copy (with the key index), finish and publish under the caller's
// lock; a failed or stopped copy discards the outputs. None: nothing to do.
// The caller then applies the result to its in-memory state.
EngineResult<std::optional<PublishResult>> compact_segments(const fs::path& dir, Writer& writer, KeyIndex& index,
                                                            const CompactionRequest& request,
                                                            const PlanningContext& context);
// The same without in-memory state: codebook and dictionaries come from the
// segments, and a refit is always attempted when refit options are given.
EngineResult<std::optional<PublishResult>> compact_segments_default(const fs::path& dir, Writer& writer,
                                                                    KeyIndex& index, const CompactionRequest& request,
                                                                    const RecordDocuments& documents,
                                                                    FileSystem& fsys);

// Keeps the key index's classification cache in step with a published pass.
void update_measurement_cache(SegmentStatsCache& cache, std::span<const uint64_t> retired,
                              const std::vector<OutputMeasurement>& outputs);

// A purge-due forgotten memory record reduced to what outlives its content:
// its header and its provenance and partition sections (a zero partition
// section when neither names where it belonged).
DataBody stub_of(const DataBody& forgotten, const RecordDocuments& documents);

}  // namespace tq::store
