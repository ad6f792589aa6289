// Segment compaction on real store folders: what it copies, purges and
// publishes, what survives a reopen, and what a failure at any file
// operation leaves behind.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>

#include "base/log.h"
#include "store/compaction.h"
#include "store/file_names.h"
#include "store/compaction_intent.h"
#include "store/compaction_precompute.h"
#include "store/placement_files.h"
#include "store/segment_deleter.h"
#include "store/segment_file.h"
#include "store/segment_measurement.h"
#include "store/vector_bridge.h"
#include "store_upkeep_util.h"

namespace tq::store {
namespace {

using testing::key_n;
using testing::kDayMs;
using testing::Memory;
using testing::MiniStore;
using testing::reopen;

// Sets nothing but the model and dimension. With `settings` unset the pass picks every sealed
// segment, so tests that want selection, a budget, placement, refit or another purge rule add it
// to this request.
CompactionRequest plain_request() {
  CompactionRequest r;
  r.embedding_model_id = testing::model_id();
  r.embedding_dim = 8;
  return r;
}

// The context borrows everything it is given: `s`, the dictionaries and the file system must
// outlive the pass. A null `fsys` means the real file system. The stop flag, deleter, pool and
// precomputed plan keep their defaults, and a test that needs one assigns it afterwards.
PlanningContext in_memory(MiniStore& s, DictionarySet* dictionaries = nullptr, FileSystem* fsys = nullptr) {
  PlanningContext c;
  c.documents = &s.documents;
  c.use_in_memory = true;
  c.dictionaries = dictionaries;
  c.fsys = fsys ? fsys : &FileSystem::real();
  return c;
}

// Returns a marker instead of failing when there is no text, so a comparison with the expected
// text fails and shows what was found: a body that is not data, or a data record without a text
// section, as a purged stub is.
std::string text_of(const Record& r) {
  const DataBody* d = as_data(r.body);
  if (!d) return "<not data>";
  const Section* t = d->find(SectionKind::Text);
  return t ? testing::text_of(t->bytes) : "<no text>";
}

// Lists through the real file system, so a faulty one handed to the pass has no say in what a test
// sees. The listing is dereferenced unchecked: the folder must be readable.
std::set<uint64_t> segments_on_disk(const fs::path& dir) {
  auto ids = list_segment_files(dir, store::FileSystem::real());
  return std::set<uint64_t>(ids->begin(), ids->end());
}

// Every key of the index reads back with the text and deleted flag that
// `expected` holds for it (texts of tombstones are not compared: a purged
// one has none).
void expect_contents(const fs::path& dir, const KeyIndex& index, const std::map<ObjectKey, std::string>& live,
                     const std::set<ObjectKey>& forgotten, const DictionarySet& dictionaries = {}) {
  // Walks the expected keys, not the index, so it says nothing about further keys. Tests that need
  // two indexes to match exactly compare `entries_of` as well. An ASSERT here leaves this helper
  // only; the calling test goes on.
  for (const auto& [key, text] : live) {
    auto e = index.get(key);
    ASSERT_TRUE(e) << key.to_string();
    EXPECT_FALSE(e->deleted) << key.to_string();
    auto rec = read_record_at(dir, e->segment_id, e->offset, dictionaries, store::FileSystem::real());
    ASSERT_TRUE(rec.ok()) << rec.error().to_string();
    EXPECT_EQ(rec->key, key);
    EXPECT_EQ(text_of(*rec), text);
  }
  // A tombstone's entry must still lead to a record that can be read, whether it was kept whole or
  // cut down to a stub.
  for (const ObjectKey& key : forgotten) {
    auto e = index.get(key);
    ASSERT_TRUE(e) << key.to_string();
    EXPECT_TRUE(e->deleted) << key.to_string();
    auto rec = read_record_at(dir, e->segment_id, e->offset, dictionaries, store::FileSystem::real());
    ASSERT_TRUE(rec.ok()) << rec.error().to_string();
  }
}

// The one segment is never sealed, so it is still the active one and not a candidate for the pass.
TEST(CompactionTest, OnlyTheActiveSegmentLeavesNothingToDo) {
  MiniStore s;
  s.put(key_n(1), Memory("active"));
  auto r = compact_segments(s.path(), s.writer, s.index, plain_request(), in_memory(s));
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  // "Nothing to do" is a success holding an empty optional. Callers therefore test twice: `r.ok()`
  // for failure, then `*r` for whether a pass was made.
  EXPECT_FALSE(*r);
  EXPECT_EQ(segments_on_disk(s.path()), std::set<uint64_t>{1});
}

// Segment 1 ends up fully superseded and segment 2 holds three live records and a fresh tombstone,
// so one pass shows both an input that is dropped whole and one whose records move.
TEST(CompactionTest, WithoutSettingsEverySealedSegmentIsRewrittenAndSurvivesReopen) {
  MiniStore s;
  std::map<ObjectKey, std::string> live;
  for (uint64_t n = 1; n <= 3; ++n) s.put(key_n(n), Memory("first " + std::to_string(n)));
  s.seal();  // segment 1: nothing in it stays live
  for (uint64_t n = 1; n <= 3; ++n) {
    live[key_n(n)] = "second " + std::to_string(n);
    s.put(key_n(n), Memory(live[key_n(n)]));
  }
  s.put(key_n(4), Memory("gone").forgotten(unix_millis_now()));
  s.seal();  // segment 2
  const std::set<uint64_t> before = segments_on_disk(s.path());

  auto r = compact_segments(s.path(), s.writer, s.index, plain_request(), in_memory(s));
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  ASSERT_TRUE(*r);
  EXPECT_EQ((*r)->retired_inputs, (std::vector<uint64_t>{1, 2}));
  ASSERT_EQ((*r)->outputs.size(), 1u);
  // Three second versions and the tombstone of key 4. The three first versions in segment 1 are
  // superseded and not copied, and a tombstone counts as relocated like a live record.
  EXPECT_EQ((*r)->records_relocated, 4u);
  const uint64_t output = (*r)->outputs[0].segment_id;
  // The output's id lies above the active segment's, so id order is not the order in which records
  // were written.
  EXPECT_GT(output, s.writer.active_segment_id());
  EXPECT_EQ(segments_on_disk(s.path()), (std::set<uint64_t>{s.writer.active_segment_id(), output}));
  // The intent file exists just while a pass is under way; one left here would make the next open
  // treat the pass as unfinished.
  EXPECT_TRUE(testing::names_ending(s.path(), kIntentSuffix).empty());
  auto header = read_segment_header_at(s.path(), output, store::FileSystem::real());
  ASSERT_TRUE(header.ok());
  EXPECT_EQ(header->kind, SegmentKind::kCompactionOutput);
  EXPECT_EQ(header->embedding_model_id, testing::model_id());
  expect_contents(s.path(), s.index, live, {key_n(4)});

  // Writes after the pass replay from the publishing checkpoint.
  live[key_n(5)] = "after the pass";
  s.put(key_n(5), Memory(live[key_n(5)]));
  RecoveryResult reopened = reopen(s.path());
  EXPECT_EQ(testing::entries_of(reopened.key_index), testing::entries_of(s.index));
  expect_contents(s.path(), reopened.key_index, live, {key_n(4)});
  // `next_lsn() - 1` is the last LSN handed out. Recovery must have seen at least that far, or a
  // reopened store could hand out an LSN that is already in use.
  EXPECT_GE(reopened.highest_lsn, s.writer.next_lsn() - 1);
  (void)before;
}

// The real file system, with every segment file's removal held at a gate
// until the test opens it, or failed outright.
class GatedRemovals : public testing::FaultyFileSystem {
 public:
  // Read under the gate's lock once the gate is open. The test sets it before a deleter exists, so
  // no removal can see it change.
  bool fail = false;
  // Files without the segment suffix, such as checkpoints and intents, are removed at once;
  // holding them too would stall the pass itself. A segment's removal waits on a predicate, so it
  // does not matter whether the gate opens before or after the wait begins. The lock is kept
  // through the real removal, so segments go one at a time.
  IoStatus remove_file(const fs::path& path) override {
    if (!path.string().ends_with(kSegmentSuffix)) return real().remove_file(path);
    std::unique_lock lock(mu_);
    opened_.wait(lock, [&] { return open_; });
    if (fail) return make_err(IoError::from_os(EIO, "removing " + path.string()));
    return real().remove_file(path);
  }
  // Opens for good: nothing closes the gate again, so removals that come later pass straight
  // through.
  void open_gate() {
    std::lock_guard guard(mu_);
    open_ = true;
    opened_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable opened_;
  bool open_ = false;
};

// Segment 1 holds three superseded records and segment 2 their live versions, which `live` records
// by key. A pass without settings therefore retires exactly 1 and 2 and writes one output.
struct TwoSealedSegments {
  MiniStore s;
  std::map<ObjectKey, std::string> live;
  TwoSealedSegments() {
    for (uint64_t n = 1; n <= 3; ++n) s.put(key_n(n), Memory("first " + std::to_string(n)));
    s.seal();
    for (uint64_t n = 1; n <= 3; ++n) {
      live[key_n(n)] = "second " + std::to_string(n);
      s.put(key_n(n), Memory(live[key_n(n)]));
    }
    s.seal();
  }
};

// Asks the disk directly, since `list_segment_files` leaves out segments that a deleter has
// pending. The two answers differ while a removal is held up, and the tests below rely on that.
bool segment_exists(const fs::path& dir, uint64_t id) { return fs::exists(segment_file_path(dir, id)); }

// Follows a retired input through its whole time in the deleter: present on disk, hidden from
// listings, named retired by a checkpoint, and finally gone.
TEST(CompactionTest, RetiredInputsAreHiddenAndNamedRetiredUntilTheDeleterRemovesThem) {
  TwoSealedSegments t;
  GatedRemovals files;
  // Declared after `files`, so it is destroyed first. Its removals run through `files`, which must
  // still exist then.
  SegmentDeleter deleter;
  PlanningContext context = in_memory(t.s, nullptr, &files);
  context.deleter = &deleter;

  // The pass returns with both removals still held at the gate.
  auto r = compact_segments(t.s.path(), t.s.writer, t.s.index, plain_request(), context);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  ASSERT_TRUE(*r);
  ASSERT_EQ((*r)->retired_inputs, (std::vector<uint64_t>{1, 2}));
  const uint64_t output = (*r)->outputs.at(0).segment_id;
  // Both files are still there although the pass has returned: retirement hands them to the
  // deleter and does not wait for it.
  EXPECT_TRUE(segment_exists(t.s.path(), 1) && segment_exists(t.s.path(), 2));

  // Ascending by id, as the listing returns it: the output's id is above the active segment's.
  const std::vector<uint64_t> served = {t.s.writer.active_segment_id(), output};
  EXPECT_EQ(*list_segment_files(t.s.path(), files), served);
  EXPECT_EQ(segments_pending_deletion(t.s.path(), files), (std::vector<uint64_t>{1, 2}));
  // Another file system's view of the same folder is not this deleter's.
  EXPECT_TRUE(segments_pending_deletion(t.s.path(), FileSystem::real()).empty());

  // A checkpoint written meanwhile (a close) still names them retired, so
  // an open after a crash here deletes them and serves the outputs.
  ASSERT_TRUE(write_store_checkpoint(t.s.path(), t.s.writer, t.s.index, files).ok());
  auto newest = read_newest_checkpoint(t.s.path(), files);
  ASSERT_TRUE(newest.ok() && *newest);
  EXPECT_EQ((*newest)->checkpoint.live_segments, served);
  EXPECT_EQ((*newest)->checkpoint.retired_segments, (std::vector<uint64_t>{1, 2}));
  // The gate is still closed, so if the files are gone after this it was the reopen that deleted
  // them, acting on the checkpoint's retired list and not through the deleter.
  RecoveryResult crashed = reopen(t.s.path());
  EXPECT_FALSE(segment_exists(t.s.path(), 1) || segment_exists(t.s.path(), 2));
  EXPECT_EQ(testing::entries_of(crashed.key_index), testing::entries_of(t.s.index));
  expect_contents(t.s.path(), crashed.key_index, t.live, {});

  // The deleter's removals now run against files that the reopen has already deleted. Its pending
  // list must empty all the same, and the listing must not change.
  files.open_gate();
  deleter.wait_idle();
  EXPECT_TRUE(segments_pending_deletion(t.s.path(), files).empty());
  EXPECT_EQ(*list_segment_files(t.s.path(), files), served);
}

TEST(CompactionTest, RetiredInputsThatWillNotGoAreLeftForTheNextOpen) {
  TwoSealedSegments t;
  GatedRemovals files;
  // Both are set before the pass, so the deleter's removals neither wait nor succeed: each reports
  // an I/O error and the file stays.
  files.fail = true;
  files.open_gate();
  {
    // The inner scope ends the deleter's life while the files still exist, which separates what
    // the deleter hides from what the checkpoint remembers.
    SegmentDeleter deleter;
    PlanningContext context = in_memory(t.s, nullptr, &files);
    context.deleter = &deleter;
    auto r = compact_segments(t.s.path(), t.s.writer, t.s.index, plain_request(), context);
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    ASSERT_TRUE(*r);
    // Returns although both removals failed: idle means that every removal was tried, not that the
    // files are gone.
    deleter.wait_idle();
    // Still hidden, and still named retired, while the deleter lives.
    EXPECT_EQ(segments_pending_deletion(t.s.path(), files), (std::vector<uint64_t>{1, 2}));
    // This checkpoint is what lets the later open delete the two files. It has to be written while
    // the deleter still reports them as pending.
    ASSERT_TRUE(write_store_checkpoint(t.s.path(), t.s.writer, t.s.index, files).ok());
  }
  // With the deleter gone nothing hides the files any more, yet they are still on disk. Now only
  // the checkpoint marks them as retired.
  EXPECT_TRUE(segments_pending_deletion(t.s.path(), files).empty());
  EXPECT_TRUE(segment_exists(t.s.path(), 1) && segment_exists(t.s.path(), 2));
  RecoveryResult reopened = reopen(t.s.path());
  EXPECT_FALSE(segment_exists(t.s.path(), 1) || segment_exists(t.s.path(), 2));
  expect_contents(t.s.path(), reopened.key_index, t.live, {});
}

// Four records on either side of their retention: a memory 31 days forgotten and a piece two days
// forgotten are due, a memory one day forgotten is not, and a live one is never purged.
TEST(CompactionTest, ForgottenRecordsPastTheirRetentionBecomeStubs) {
  MiniStore s;
  const uint64_t now = unix_millis_now();
  s.put(key_n(1), Memory("memory forgotten long ago").forgotten(now - 31 * kDayMs));
  s.put(key_n(2), Memory("piece forgotten two days ago").chunk("c1", "a.md").partition(5).forgotten(now - 2 * kDayMs));
  s.put(key_n(3), Memory("memory forgotten yesterday").forgotten(now - kDayMs));
  s.put(key_n(4), Memory("live"));
  s.seal();
  CompactionRequest req = plain_request();
  // Set for key 2, the one record here made with `chunk`: it is expected to be a stub after two
  // days, an age at which a plain memory keeps its text.
  req.purge.connector_retention_on = true;
  auto r = compact_segments(s.path(), s.writer, s.index, req, in_memory(s));
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  ASSERT_TRUE(*r);

  const DataBody stub1 = *as_data(s.read(key_n(1)).body);
  EXPECT_TRUE(stub1.header.deleted);
  // The stub keeps the original time of the forget, not the time of the purge.
  EXPECT_EQ(stub1.header.deleted_at, now - 31 * kDayMs);
  ASSERT_EQ(stub1.sections.size(), 1u) << "only a zero partition section is left";
  EXPECT_EQ(stub1.sections[0], (Section{kind_byte(SectionKind::Partition), std::vector<uint8_t>(16, 0)}));

  // A piece's stub keeps its provenance besides the partition, and the partition is the record's
  // own: `partition(5)` is stored as sixteen bytes of 5. Key 1 was given none, hence its sixteen
  // zeros.
  const DataBody stub2 = *as_data(s.read(key_n(2)).body);
  ASSERT_EQ(stub2.sections.size(), 2u);
  EXPECT_EQ(stub2.sections[0].kind, kind_byte(SectionKind::Provenance));
  EXPECT_EQ(stub2.sections[1], (Section{kind_byte(SectionKind::Partition), std::vector<uint8_t>(16, 5)}));

  EXPECT_EQ(text_of(s.read(key_n(3))), "memory forgotten yesterday") << "still inside its window";
  EXPECT_EQ(text_of(s.read(key_n(4))), "live");

  // The classification the pass hands to the cache is what measuring the
  // output from scratch finds.
  const OutputMeasurement& out = (*r)->outputs.at(0);
  // The two stubs and key 3, whose text is still there: the count covers forgotten records, purged
  // or not.
  EXPECT_EQ(out.forgotten.records, 3u);
  // Drops the retired inputs from the statistics and adds the outputs, so the next choice of
  // inputs need not measure the new segment.
  update_measurement_cache(*s.index.segment_stats(), (*r)->retired_inputs, (*r)->outputs);
  for (uint64_t id : (*r)->retired_inputs) EXPECT_FALSE(s.index.segment_stats()->get(id));
  ASSERT_TRUE(s.index.segment_stats()->get(out.segment_id));
  // A second index with the same entries, so that the measurement lands in statistics of its own
  // and cannot be answered by the ones just updated above.
  KeyIndex fresh;
  for (const auto& [key, entry] : s.index.entries()) fresh.load_entry(key, entry);
  const uint64_t ids[] = {out.segment_id};
  MeasureOptions options;
  options.now_ms = now;
  auto measured = measure_sealed_segments(s.path(), ids, fresh, options, s.documents, FileSystem::real());
  ASSERT_TRUE(measured.ok());
  EXPECT_EQ(*fresh.segment_stats()->get(out.segment_id), out.forgotten);
  // What a measurement counts as worth keeping in a freshly written output is all of it: the pass
  // wrote no byte that the next one would drop.
  EXPECT_EQ(measured->at(out.segment_id).kept_bytes(), out.bytes_moved);
}

// A record the copy keeps as it is goes out as the bytes it was read with,
// its group LSN and CRC new, and a due forgotten record as the stub planning
// made from the bytes its purge check read: the output must hold, record for
// record and in sequence order, what encoding each input record again (as a
// stub when due) with the output's LSN gives. Through the locked path, the
// one without a key index, and with purge decisions made ahead (so that the
// copy makes the stubs itself) alike, and with the inputs chosen by measuring
// first (so that planning takes the inputs' entries from the measurement);
// the inputs are three segments whose survivors interleave nothing, so that
// the copy's order is theirs merged.
TEST(CompactionTest, OutputRecordsAreTheInputsEncodedWithTheOutputLsn) {
  enum class Path { kLocked, kWithoutIndex, kDecidedAhead, kMeasuredFirst };
  for (const Path path : {Path::kLocked, Path::kWithoutIndex, Path::kDecidedAhead, Path::kMeasuredFirst}) {
    SCOPED_TRACE(path == Path::kLocked         ? "copied under the lock"
                 : path == Path::kWithoutIndex ? "copied without the key index"
                 : path == Path::kDecidedAhead ? "purge decided ahead"
                                               : "inputs chosen by measuring them");
    MiniStore s;
    const uint64_t now = unix_millis_now();
    // Superseded by the second segment's version of key 1, so this copy must not reach the output.
    // Eight keys, and so eight records, are left to move.
    s.put(key_n(1), Memory("kept").embedding({1, 0, 0, 0, 0, 0, 0, 0}).partition(3).body);
    s.put(key_n(2), Memory(std::string(300, 'x')).forgotten(now - 31 * kDayMs));
    s.put(key_n(3), Memory("forgotten yesterday").forgotten(now - kDayMs));
    // A record of another type among the memories: the pass must carry it over by its bytes
    // without knowing its sections.
    DataBody partition;
    partition.header.block_type = 255;
    partition.sections.push_back(Section{kind_byte(SectionKind::PartitionMeta), testing::bytes_of("{}")});
    s.put(key_n(4), partition, record_type::kPartition);
    s.seal();
    s.put(key_n(5), Memory("piece forgotten long ago").chunk("c5", "b.md").partition(7).forgotten(now - 40 * kDayMs));
    s.put(key_n(1), Memory("kept, written again").embedding({0, 1, 0, 0, 0, 0, 0, 0}).body);
    s.put(key_n(6), Memory("second segment"));
    s.seal();
    s.put(key_n(7), Memory(std::string(1000, 'y')).forgotten(now - 35 * kDayMs));
    s.put(key_n(8), Memory("third segment"));
    s.seal();
    // Forgotten 31, 40 and 35 days ago. Key 3, forgotten yesterday, is still inside its window and
    // must be copied with its text.
    const std::set<ObjectKey> due = {key_n(2), key_n(5), key_n(7)};
    // Read before the pass, while the index still points at the inputs; `finish_compaction` moves
    // the entries to the output.
    std::map<ObjectKey, Record> inputs;
    for (const auto& [key, entry] : s.index.entries()) {
      auto read = read_segment_bytes(s.path(), entry.segment_id, entry.offset, FileSystem::real());
      ASSERT_TRUE(read.ok());
      inputs[key] = read->record;
    }

    PlanningContext context = in_memory(s);
    // Outside the branch because the context holds just a pointer to it, which is used until
    // planning is done.
    PrecomputedPlan ahead;
    if (path == Path::kDecidedAhead) {
      // The snapshot takes its own copy of the index, so purge decisions can be made from it
      // without holding up the store.
      CompactionSnapshot snap;
      snap.fsys = &FileSystem::real();
      snap.dir = s.path();
      snap.active_segment_id = s.writer.active_segment_id();
      snap.index = s.index;
      auto pre = precompute_compaction_plan(snap, plain_request(), s.documents, nullptr, now);
      ASSERT_TRUE(pre.ok()) << pre.error().to_string();
      ahead = std::move(*pre);
      context.precomputed = &ahead;
    }
    CompactionRequest request = plain_request();
    if (path == Path::kMeasuredFirst) {
      // Every segment holds a forgotten memory past its window: all three
      // are taken, with no budget.
      CompactionSettings settings;
      settings.selective = 1;
      settings.max_relocated_bytes = 0;
      request.settings = settings;
    }
    auto job = plan_compaction(s.path(), s.writer, s.index, request, context);
    ASSERT_TRUE(job.ok() && *job);
    // On all four paths the three sealed segments are the inputs, so the comparison below covers
    // the same eight records each time.
    EXPECT_EQ((*job)->inputs.size(), 3u);
    size_t stubs_planned = 0;
    for (const PlannedStubs& made : (*job)->stubs) stubs_planned += made.stubs.size();
    // With decisions made ahead, planning has not read the due records and makes no stubs; the
    // copy makes all three. On the other paths planning has the bytes at hand and leaves three
    // stubs ready.
    EXPECT_EQ(stubs_planned, path == Path::kDecidedAhead ? 0u : due.size());
    // A null index is how a caller that does not hold the store's lock copies. Superseded records
    // are then sorted out when the pass is finished, not during the copy.
    ASSERT_TRUE(copy_compaction_outputs(s.path(), path == Path::kWithoutIndex ? nullptr : &s.index, **job).ok());
    // Taken now because the job is moved away in the next step.
    const uint64_t output_lsn = (*job)->outputs.at(0).lsn;
    auto finished = finish_compaction(s.index, std::move(**job));
    ASSERT_TRUE(finished.ok());
    // Nothing was written since planning, so all eight records take effect and none is stale.
    EXPECT_EQ(finished->records_relocated, inputs.size());

    std::map<uint64_t, uint64_t> lsn_at_offset;
    for (auto& [key, input] : inputs) {
      SCOPED_TRACE(key.to_string());
      Record expected = input;
      // Stubs are built anew from the input body, so a stub from planning and one from the copy
      // are held to the same bytes.
      if (due.count(key)) expected.body = stub_of(*as_data(input.body), s.documents);
      expected.group_lsn = output_lsn;
      auto entry = s.index.get(key);
      ASSERT_TRUE(entry);
      EXPECT_EQ(entry->segment_id, finished->outputs.at(0).segment_id);
      // Keyed by offset, so that walking the map later visits the records in file order. The index
      // entry's LSN is the record's own sequence number and survives the move, unlike the group
      // LSN, which becomes the output's.
      lsn_at_offset[entry->offset] = entry->lsn;
      auto written = read_segment_bytes(s.path(), entry->segment_id, entry->offset, FileSystem::real());
      ASSERT_TRUE(written.ok()) << written.error().to_string();
      // Compares the encoded bytes and not the fields, so the new CRC, the section order and the
      // lengths are checked too.
      EXPECT_EQ(written->bytes, expected.encode());
    }
    uint64_t previous = 0;
    for (const auto& [offset, lsn] : lsn_at_offset) {
      EXPECT_GT(lsn, previous) << "written in sequence order, at offset " << offset;
      previous = lsn;
    }
  }
}

// One damaged forgotten record holds back its own segment and no other: segment 1 stays where it
// is, while segment 2 is compacted in the same pass.
TEST(CompactionTest, ForgottenRecordWithABadCrcKeepsItsSegment) {
  MiniStore s;
  auto damaged = s.put(key_n(1), Memory("forgotten, then damaged").forgotten(unix_millis_now() - 40 * kDayMs));
  s.seal();
  s.put(key_n(2), Memory("other segment"));
  s.seal();
  const fs::path file = segment_file_path(s.path(), damaged.segment_id);
  auto bytes = testing::file_bytes(file);
  // XOR with 0xFF flips all eight bits, so the byte is certain to change and the stored CRC no
  // longer fits the record.
  bytes[damaged.offset + 45] ^= 0xFF;
  testing::write_bytes(file, bytes);
  // Drops the handle the store may hold on this file, so that the pass reads the changed bytes.
  evict_segment_handle(s.path(), damaged.segment_id);

  std::vector<std::string> lines;
  // The sink refers to the local `lines`. It is taken out right after the pass and before the
  // first ASSERT, since an early return would leave it pointing at a destroyed vector.
  base::set_log_sink_for_testing([&](std::string_view line) { lines.emplace_back(line); });
  auto r = compact_segments(s.path(), s.writer, s.index, plain_request(), in_memory(s));
  base::set_log_sink_for_testing({});
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  ASSERT_TRUE(*r);
  EXPECT_EQ((*r)->left_in_place, std::vector<uint64_t>{damaged.segment_id});
  EXPECT_EQ((*r)->retired_inputs, std::vector<uint64_t>{2});
  EXPECT_EQ(lines, std::vector<std::string>{"tavelquorn: compaction left segment(s) [1] in place: each holds a "
                                            "forgotten record whose bytes fail their CRC check"});
  EXPECT_TRUE(fs::exists(file));
  // The index entry is untouched: as long as the segment is not retired, the key keeps pointing
  // into it.
  EXPECT_EQ(s.index.get(key_n(1))->segment_id, damaged.segment_id);
  EXPECT_EQ(text_of(s.read(key_n(2))), "other segment");
}

// Runs the pass step by step, so that writes can fall between the copy and the finish, and again
// between the capture and the publish.
TEST(CompactionTest, KeysWrittenOrForgottenDuringTheCopyKeepTheirNewerEntries) {
  MiniStore s;
  for (uint64_t n = 1; n <= 4; ++n) s.put(key_n(n), Memory("old " + std::to_string(n)));
  s.seal();
  auto job = plan_compaction(s.path(), s.writer, s.index, plain_request(), in_memory(s));
  ASSERT_TRUE(job.ok()) << job.error().to_string();
  ASSERT_TRUE(*job);
  // By now the old versions of keys 1 and 2 are in the output. The writes below cannot undo that,
  // so it falls to the finish to notice them.
  ASSERT_TRUE(copy_compaction_outputs(s.path(), nullptr, **job).ok());
  // Meanwhile, without the lock held by the pass: a new version and a forget.
  s.put(key_n(1), Memory("new 1"));
  s.put(key_n(2), Memory("old 2").forgotten(unix_millis_now()));
  auto finished = finish_compaction(s.index, std::move(**job));
  ASSERT_TRUE(finished.ok()) << finished.error().to_string();
  // Keys 1 and 2 have newer entries than the ones planned, so their copies are dead weight in the
  // output and the index keeps the newer ones. Keys 3 and 4 still match and are switched over.
  EXPECT_EQ(finished->stale_records, 2u);
  EXPECT_EQ(finished->records_relocated, 2u);
  // Captured after the finish, so the checkpoint names the outputs. Key 5, written after the
  // capture, is not in it and must come back on reopen by replaying the active log.
  auto state = capture_checkpoint_state(s.writer, s.index);
  ASSERT_TRUE(state.ok());
  s.put(key_n(5), Memory("after the capture"));
  auto published = publish_compaction_with_snapshot(s.path(), *state, *finished, store::FileSystem::real());
  ASSERT_TRUE(published.ok()) << published.error().to_string();

  const std::map<ObjectKey, std::string> live{
      {key_n(1), "new 1"}, {key_n(3), "old 3"}, {key_n(4), "old 4"}, {key_n(5), "after the capture"}};
  expect_contents(s.path(), s.index, live, {key_n(2)});
  RecoveryResult reopened = reopen(s.path());
  EXPECT_EQ(testing::entries_of(reopened.key_index), testing::entries_of(s.index));
  expect_contents(s.path(), reopened.key_index, live, {key_n(2)});
}

TEST(CompactionTest, PoisonedWriteLogIsNeitherPlannedOnNorPublished) {
  // Declared before the store, which writes through it, so that it is destroyed after it.
  testing::FaultyFileSystem faulty;
  MiniStore s(kDefaultSegmentSizeLimit, faulty);
  s.put(key_n(1), Memory("m"));
  s.seal();
  // The context uses the real file system, so the copy's own flushes neither count in `faulty` nor
  // run into the fault armed later.
  auto job = plan_compaction(s.path(), s.writer, s.index, plain_request(), in_memory(s));
  ASSERT_TRUE(job.ok() && *job);
  ASSERT_TRUE(copy_compaction_outputs(s.path(), nullptr, **job).ok());
  // Another writer's flush fails while the pass copies.
  faulty.plan.fail_sync_at = faulty.syncs;
  GroupBuilder g;
  g.add(record_type::kMemory, key_n(2), Memory("lost").body);
  ASSERT_FALSE(s.writer.commit(std::move(g)).ok());
  ASSERT_TRUE(s.writer.poisoned());
  // Finishing changes just the index in memory, so it still succeeds on a poisoned log. The
  // refusal comes from the steps that would make the state durable.
  auto finished = finish_compaction(s.index, std::move(**job));
  ASSERT_TRUE(finished.ok());
  auto published = publish_compaction_live(s.path(), s.writer, s.index, *finished, store::FileSystem::real());
  ASSERT_FALSE(published.ok());
  // After a failed flush it is unknown what reached the disk, so publishing, capturing a
  // checkpoint and planning each refuse until the store has been recovered.
  EXPECT_TRUE(published.error().is(EngineError::Kind::RecoveryRequired));
  EXPECT_FALSE(capture_checkpoint_state(s.writer, s.index).ok());
  auto again = plan_compaction(s.path(), s.writer, s.index, plain_request(), in_memory(s));
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(again.error().is(EngineError::Kind::RecoveryRequired));
  // The open after it finds the store as it was before the pass.
  RecoveryResult reopened = reopen(s.path());
  expect_contents(s.path(), reopened.key_index, {{key_n(1), "m"}}, {});
  EXPECT_TRUE(testing::names_ending(s.path(), kIntentSuffix).empty());
}

// The store-level pass: short steps under the store lock, the copy and the
// publish without it, while another thread keeps writing and reading.
TEST(CompactionTest, LivePassBesideWritersAndReaders) {
  // The small segment size spreads the 300 records over several segments, so the pass has more
  // than one input.
  MiniStore s(8192);
  std::map<ObjectKey, std::string> live;
  for (uint64_t n = 1; n <= 300; ++n) {
    live[key_n(n)] = "before the pass " + std::to_string(n);
    s.put(key_n(n), Memory(live[key_n(n)]));
  }
  s.seal();
  // Guards the store as well as `live` and `forgotten`, so that the expected contents change
  // together with the write they describe. The main thread reads them without the lock only after
  // the join.
  std::mutex store_lock;
  std::atomic<bool> pass_done{false};
  std::set<ObjectKey> forgotten;
  std::atomic<int> read_failures{0};

  std::thread other([&] {
    uint64_t n = 1;
    while (!pass_done.load()) {
      // Taken anew in each round, so the pass gets its turn between two writes. The write and the
      // probing read share one hold, so the entry cannot be moved between looking it up and
      // reading it.
      std::lock_guard lock(store_lock);
      const ObjectKey key = key_n(n);
      if (n % 3 == 0) {
        s.put(key, Memory("forgotten during the pass").forgotten(unix_millis_now()));
        // A key is moved from one set to the other and never left in both, since the final check
        // would otherwise want it both live and deleted.
        live.erase(key);
        forgotten.insert(key);
      } else {
        live[key] = "written during the pass " + std::to_string(n);
        s.put(key, Memory(live[key]));
        forgotten.erase(key);
      }
      // Always a key from 1 to 300, all written before the thread starts, so the entry exists and
      // may be dereferenced. For n = 50: 350 % 300 + 1 = 51.
      const ObjectKey probe = key_n(1 + (n * 7) % 300);
      auto e = s.index.get(probe);
      if (!read_record_at(s.path(), e->segment_id, e->offset, {}, store::FileSystem::real()).ok()) ++read_failures;
      // Runs 1 to 400 and round again: 400 % 400 + 1 = 1. Keys above 300 are new to the store, the
      // others replace records the pass may be copying.
      n = n % 400 + 1;
    }
  });

  // Optionals, because each value is made inside a locked scope and used after the lock is
  // released.
  std::optional<CompactionJob> job;
  {
    std::lock_guard lock(store_lock);
    auto planned = plan_compaction(s.path(), s.writer, s.index, plain_request(), in_memory(s));
    ASSERT_TRUE(planned.ok() && *planned);
    job = std::move(*planned);
  }
  // No lock is held here, hence the null index: reading the shared one would race with the writer.
  ASSERT_TRUE(copy_compaction_outputs(s.path(), nullptr, *job).ok());
  std::optional<FinishedCompaction> finished;
  std::optional<CheckpointState> state;
  {
    std::lock_guard lock(store_lock);
    // Finish and capture happen under one hold of the lock. A write between them would do no harm
    // to the log, but the capture must see the index exactly as the finish left it, with the
    // outputs in place.
    auto f = finish_compaction(s.index, std::move(*job));
    ASSERT_TRUE(f.ok());
    finished = std::move(f).value();
    auto c = capture_checkpoint_state(s.writer, s.index);
    ASSERT_TRUE(c.ok());
    state = std::move(c).value();
  }
  // Works from the captured state and not from the live index, which the other thread is changing
  // at this moment.
  auto published = publish_compaction_with_snapshot(s.path(), *state, *finished, store::FileSystem::real());
  ASSERT_TRUE(published.ok()) << published.error().to_string();
  {
    std::lock_guard lock(store_lock);
    // The statistics belong to the shared index, so updating them needs the lock again.
    update_measurement_cache(*s.index.segment_stats(), published->retired_inputs, published->outputs);
  }
  // Gives the writer time to add records after the publish, which the reopened store then has to
  // replay on top of the checkpoint.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  pass_done = true;
  other.join();

  EXPECT_EQ(read_failures.load(), 0);
  EXPECT_FALSE(published->retired_inputs.empty());
  expect_contents(s.path(), s.index, live, forgotten);
  RecoveryResult reopened = reopen(s.path());
  EXPECT_EQ(testing::entries_of(reopened.key_index), testing::entries_of(s.index));
  expect_contents(s.path(), reopened.key_index, live, forgotten);
}

// Builds a fixed codebook of 2 x 2 x 4 = 16 values, from 0 to 15/16, for dimension 8. Two calls
// with the same version compare equal, so a test can build the expected one again. It aborts on
// failure because an ASSERT needs a function returning void.
vector::Codebook small_codebook(uint32_t version) {
  std::vector<float> centroids(2 * 2 * 4);
  for (size_t i = 0; i < centroids.size(); ++i) centroids[i] = static_cast<float>(i) / 16.0f;
  auto cb = vector::Codebook::from_parts(version, testing::model_id(), 8, 100, 2, 2, centroids);
  if (!cb.ok()) std::abort();
  return std::move(cb).value();
}

TEST(CompactionTest, CodebookRecordOfARetiredSegmentIsCarriedForward) {
  MiniStore s;
  // The codebook is a log record under an empty key, and it lands in segment 1. Retiring that
  // segment would lose it unless the pass writes it again.
  ASSERT_TRUE(s.writer.append_group(record_type::kCodebook, ObjectKey{}, codebook_record_body(small_codebook(3))).ok());
  s.put(key_n(1), Memory("m"));
  s.seal();
  auto r = compact_segments_default(s.path(), s.writer, s.index, plain_request(), s.documents, store::FileSystem::real());
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  ASSERT_TRUE(*r);
  // Carrying a codebook forward is not a change: the flag is for a newly trained one.
  EXPECT_FALSE((*r)->codebook_changed);
  // Segment 1 is gone, so the codebook read below can no longer come from where it was first
  // written.
  EXPECT_FALSE(segments_on_disk(s.path()).count(1));
  auto in_force = read_codebook_in_force(s.path(), store::FileSystem::real());
  ASSERT_TRUE(in_force.ok());
  ASSERT_TRUE(*in_force);
  EXPECT_EQ(**in_force, small_codebook(3));
}

TEST(CompactionTest, RefitTrainsTheFirstCodebookOnceEnoughVectorsExist) {
  MiniStore s;
  for (uint64_t n = 1; n <= 64; ++n) {
    std::vector<float> v(8);
    // A fixed pattern in place of random numbers: each value is a remainder from 0 to 16 less 8,
    // so from -8 to 8. For n = 1, i = 0 it is 3 - 8 = -5.
    for (size_t i = 0; i < 8; ++i) v[i] = static_cast<float>((n * (i + 3)) % 17) - 8.0f;
    s.put(key_n(n), Memory("vector " + std::to_string(n)).embedding(v));
  }
  s.seal();
  CompactionRequest req = plain_request();
  req.refit = vector::RefitOptions{16, 4, 2, 4};
  auto r = compact_segments_default(s.path(), s.writer, s.index, req, s.documents, store::FileSystem::real());
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  ASSERT_TRUE(*r);
  EXPECT_TRUE((*r)->codebook_changed);
  EXPECT_TRUE((*r)->refit_attempted);
  ASSERT_TRUE((*r)->codebook);
  EXPECT_EQ((*r)->codebook->version(), 1u);
  // All 64 vectors of the sealed segment went into the training.
  EXPECT_EQ((*r)->codebook->trained_population(), 64u);
  auto in_force = read_codebook_in_force(s.path(), store::FileSystem::real());
  ASSERT_TRUE(in_force.ok() && *in_force);
  // The codebook handed back and the one read from disk must agree, since vectors encoded with one
  // are compared under the other.
  EXPECT_EQ(**in_force, *(*r)->codebook);

  // With the store's own state: 64 vectors are not above 4 x 64, so no refit.
  s.put(key_n(100), Memory("another"));
  s.seal();
  PlanningContext c = in_memory(s);
  // Borrowed from `in_force`, which has to outlive the pass.
  c.codebook = &**in_force;
  c.vector_count = 64;
  // The refit options are still in the request, so it is the codebook and the vector count in the
  // context that hold the refit back. The pass itself goes ahead, as there are sealed segments to
  // rewrite.
  r = compact_segments(s.path(), s.writer, s.index, req, c);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  ASSERT_TRUE(*r);
  EXPECT_FALSE((*r)->codebook_changed);
  EXPECT_FALSE((*r)->refit_attempted);
  EXPECT_EQ(**read_codebook_in_force(s.path(), store::FileSystem::real()), **in_force);
}

// Purging a memory also touches records that point at it. The `relates_to` edge in the holder is
// dropped, while the successor's `supersedes` edge stays, so that it still says what it replaced.
TEST(CompactionTest, PurgedRecordLeavesTheOutgoingEdgesThatPointedAtIt) {
  MiniStore s;
  const ObjectKey purged = key_n(1), holder = key_n(2), successor = key_n(3), other = key_n(4);
  Memory p("purged memory");
  // The purged record lists its incoming edges, each naming the record at the other end. This is
  // how the pass can find the holder.
  p.edges(SectionKind::EdgesIn, {{holder, "relates_to"}, {successor, "supersedes"}});
  s.put(purged, p.forgotten(unix_millis_now() - 31 * kDayMs));
  s.put(holder, Memory("holder").edges(SectionKind::EdgesOut, {{purged, "relates_to"}, {other, "relates_to"}}));
  s.put(successor, Memory("successor").edges(SectionKind::EdgesOut, {{purged, "supersedes"}}));
  s.seal();
  // A copy, not a reference: the pass changes the entry in the index.
  const IndexEntry successor_before = *s.index.get(successor);
  auto r = compact_segments(s.path(), s.writer, s.index, plain_request(), in_memory(s));
  ASSERT_TRUE(r.ok()) << r.error().to_string();

  const Record h = s.read(holder);
  EXPECT_EQ(text_of(h), "holder");
  EXPECT_EQ(s.documents.decode_edges(as_data(h.body)->find(SectionKind::EdgesOut)->bytes),
            (std::vector<EdgeRef>{{other, "relates_to"}}));
  // Dropping an edge changes the record's content, so it is a new write with a new place in the
  // log and not a copy into the output.
  EXPECT_EQ(s.index.get(holder)->segment_id, s.writer.active_segment_id()) << "rewritten into the active log";
  const Record su = s.read(successor);
  EXPECT_EQ(s.documents.decode_edges(as_data(su.body)->find(SectionKind::EdgesOut)->bytes),
            (std::vector<EdgeRef>{{purged, "supersedes"}}));
  // Same LSN as before: the successor's record was relocated as it was, which gives it a new
  // segment but no new sequence number.
  EXPECT_EQ(s.index.get(successor)->lsn, successor_before.lsn) << "moved, not rewritten";
  RecoveryResult reopened = reopen(s.path());
  EXPECT_EQ(testing::entries_of(reopened.key_index), testing::entries_of(s.index));
}

TEST(CompactionTest, PlacementSplitCompressesTheColdOutputAndReadsBack) {
  MiniStore s;
  const char* topics[] = {"garden", "kitchen", "project alpha", "tax return", "holiday", "bicycle repair"};
  std::map<ObjectKey, std::string> live;
  PlacementPlan plan;
  plan.cold_compression = true;
  for (uint64_t n = 1; n <= 240; ++n) {
    std::string text = "remember the " + std::string(topics[n % 6]) + " plan, step " + std::to_string(n) +
                       ", then tell the " + topics[(n * 7) % 6] + " group what changed";
    live[key_n(n)] = text;
    s.put(key_n(n), Memory(text).chunk("c", "notes/" + std::to_string(n % 13) + ".md"));
    // Multiples of three are hot, the rest cold: of 240 keys, 80 hot and 160 cold, the counts
    // checked on the two outputs below.
    plan.cold[key_n(n)] = n % 3 != 0;
  }
  s.seal();
  // Starts empty. The pass trains a dictionary for the cold output and adds it here, so the set
  // must stay with the store for as long as records use it.
  DictionarySet store_dictionaries;
  CompactionRequest req = plain_request();
  req.placement = &plan;
  auto r = compact_segments(s.path(), s.writer, s.index, req, in_memory(s, &store_dictionaries));
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  ASSERT_TRUE(*r);
  ASSERT_EQ((*r)->outputs.size(), 2u);
  const OutputMeasurement hot = (*r)->outputs[0], cold = (*r)->outputs[1];
  EXPECT_EQ(hot.output_class, OutputClass::kHot);
  EXPECT_EQ(cold.output_class, OutputClass::kCold);
  EXPECT_EQ(hot.records_moved, 80u);
  EXPECT_EQ(cold.records_moved, 160u);
  EXPECT_EQ(placement_manifest_read(s.path(), store::FileSystem::real()), (SegmentClasses{{hot.segment_id, false}, {cold.segment_id, true}}));
  EXPECT_EQ((*r)->placement.size(), 240u);
  ASSERT_EQ(store_dictionaries.size(), 1u) << "the trained dictionary joins the store's set";

  for (const auto& [key, text] : live) {
    auto e = s.index.get(key);
    // Reads the record in its stored form, so the dictionary id in its header can be seen. A
    // decoded read needs the dictionary, as `expect_contents` does further down.
    auto stored = read_segment_bytes(s.path(), e->segment_id, e->offset, store::FileSystem::real());
    ASSERT_TRUE(stored.ok());
    const bool is_cold = plan.cold.at(key);
    EXPECT_EQ(e->segment_id, is_cold ? cold.segment_id : hot.segment_id);
    EXPECT_EQ(as_data(stored->record.body)->header.dict_id, is_cold ? 1 : 0);
  }
  // The cold output holds twice as many records of like length, 160 against 80, so uncompressed it
  // would be about twice as large.
  EXPECT_LT(cold.bytes_moved, hot.bytes_moved * 2) << "the cold records are compressed";

  // Read back from disk, not taken from the set in memory: an open has nothing else to decode the
  // cold records with.
  auto on_disk = read_dictionary_record(s.path(), store::FileSystem::real());
  ASSERT_TRUE(on_disk.ok());
  expect_contents(s.path(), s.index, live, {}, *on_disk);
  RecoveryResult reopened = reopen(s.path());
  EXPECT_EQ(testing::entries_of(reopened.key_index), testing::entries_of(s.index));
  expect_contents(s.path(), reopened.key_index, live, {}, *read_dictionary_record(s.path(), store::FileSystem::real()));

  // A later pass without a plan writes every record plainly again, and the
  // dictionaries still come with the log.
  s.put(key_n(1000), Memory("seal me"));
  s.seal();
  // The dictionaries are still needed, because the cold records have to be decoded before they can
  // be written plainly.
  auto again = compact_segments(s.path(), s.writer, s.index, plain_request(), in_memory(s, &store_dictionaries));
  ASSERT_TRUE(again.ok()) << again.error().to_string();
  for (const auto& [key, text] : live) {
    auto e = s.index.get(key);
    EXPECT_EQ(as_data(read_segment_bytes(s.path(), e->segment_id, e->offset, store::FileSystem::real())->record.body)->header.dict_id, 0);
  }
  auto after = read_dictionary_record(s.path(), store::FileSystem::real());
  ASSERT_TRUE(after.ok());
  // No record uses the dictionary any more, but the pass carries it forward just as it does a
  // codebook.
  EXPECT_EQ(after->size(), 1u);
}

// Each of the three segments starts with ten records, and eight of the ten are then forgotten by
// writes that go to the active segment. That leaves two live records in each, and all three are
// worth compacting.
TEST(CompactionTest, BudgetDefersWhatDoesNotFit) {
  MiniStore s;
  for (uint64_t seg = 0; seg < 3; ++seg) {
    for (uint64_t n = 0; n < 10; ++n) s.put(key_n(seg * 100 + n), Memory(std::string(300, 'a' + seg)));
    s.seal();
  }
  // Forget most of each segment so that all three are sparse.
  for (uint64_t seg = 0; seg < 3; ++seg)
    for (uint64_t n = 0; n < 8; ++n) s.put(key_n(seg * 100 + n), Memory("x").forgotten(unix_millis_now()));
  CompactionSettings settings;
  settings.selective = 0;
  // One byte is less than any segment costs to relocate, yet the first is still taken; otherwise a
  // small budget would block compaction for good.
  settings.max_relocated_bytes = 1;  // one segment per pass
  CompactionRequest req = plain_request();
  req.settings = settings;
  auto r = compact_segments(s.path(), s.writer, s.index, req, in_memory(s));
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  ASSERT_TRUE(*r);
  EXPECT_EQ((*r)->retired_inputs, std::vector<uint64_t>{1});
  // The segments passed over are reported, so the caller can tell that more work is waiting.
  EXPECT_EQ((*r)->deferred, (std::vector<uint64_t>{2, 3}));
}

TEST(CompactionTest, StopRequestDuringTheCopyLeavesNoOutputBehind) {
  MiniStore s;
  for (uint64_t n = 1; n <= 200; ++n) s.put(key_n(n), Memory("m " + std::to_string(n)));
  s.seal();
  const std::set<uint64_t> before = segments_on_disk(s.path());
  std::atomic<bool> stop{false};
  PlanningContext c = in_memory(s);
  // The job watches the flag through this pointer, so `stop` must outlive both the job and the
  // context.
  c.stop = &stop;
  auto job = plan_compaction(s.path(), s.writer, s.index, plain_request(), c);
  ASSERT_TRUE(job.ok() && *job);
  // Set after planning and before the copy, so the copy meets it from the start.
  stop = true;
  // Stopping is not an error: the copy returns success and marks the job as stopped. A caller has
  // to look at `stopped` before going on.
  ASSERT_TRUE(copy_compaction_outputs(s.path(), nullptr, **job).ok());
  EXPECT_TRUE((*job)->stopped);
  // The caller must clear away the partial outputs and the intent itself. The job stays valid for
  // this, and the finish below then refuses it, so a half-made copy can never reach the index.
  discard_compaction_outputs(s.path(), **job);
  EXPECT_EQ(segments_on_disk(s.path()), before);
  EXPECT_TRUE(testing::names_ending(s.path(), kIntentSuffix).empty());
  EXPECT_FALSE(finish_compaction(s.index, std::move(**job)).ok());

  // The flag is still set and the context is used again, so this pass ends before it plans
  // anything.
  auto r = compact_segments(s.path(), s.writer, s.index, plain_request(), c);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(*r) << "a stop request before planning: nothing to do";
}

TEST(CompactionTest, PrecomputedDecisionsAreReusedWhileTheirEntriesHold) {
  MiniStore s;
  const uint64_t now = unix_millis_now();
  const uint64_t forgotten_at = now - 31 * kDayMs;
  s.put(key_n(1), Memory("decided ahead").forgotten(forgotten_at));
  s.put(key_n(2), Memory("forgotten again meanwhile").forgotten(forgotten_at));
  s.put(key_n(3), Memory("live"));
  s.seal();
  CompactionSnapshot snap;
  snap.fsys = &FileSystem::real();
  snap.dir = s.path();
  snap.active_segment_id = s.writer.active_segment_id();
  // A copy of the index as it is now, so the second forget of key 2 further down does not show in
  // the snapshot.
  snap.index = s.index;
  // Ten days after the forget, nothing is due yet.
  auto pre = precompute_compaction_plan(snap, plain_request(), s.documents, nullptr, forgotten_at + 10 * kDayMs);
  ASSERT_TRUE(pre.ok()) << pre.error().to_string();
  EXPECT_EQ(pre->inputs, std::vector<uint64_t>{1});
  // Keys 1 and 2. A decision is kept for each forgotten record; the live key 3 needs none.
  ASSERT_EQ(pre->purge.size(), 2u);
  EXPECT_EQ(pre->purge.at(key_n(1)).check.outcome, PurgeCheck::Outcome::kNotPurgeable);

  // Key 2 is forgotten again, earlier: its entry changed, so it is decided
  // anew (at the same reference time, when it is due).
  s.put(key_n(2), Memory("forgotten again meanwhile").forgotten(forgotten_at - 25 * kDayMs));
  s.seal();
  PlanningContext c = in_memory(s);
  // Just a pointer, so `pre` has to live until the pass is over. Each decision is matched against
  // the key's present entry before it is used.
  c.precomputed = &*pre;
  auto r = compact_segments(s.path(), s.writer, s.index, plain_request(), c);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  // By the real clock key 1 is 31 days old and would be a stub. That it keeps its text shows the
  // decision and its reference time were used.
  EXPECT_EQ(text_of(s.read(key_n(1))), "decided ahead") << "the decision made ahead holds";
  const DataBody two = *as_data(s.read(key_n(2)).body);
  EXPECT_EQ(two.find(SectionKind::Text), nullptr) << "decided anew, at the same reference time: due";
}

// A store whose next pass copies several pieces into each of a hot and a
// cold output: records compressed cold by an earlier pass that now go hot
// (decoded and encoded again), plain records that now go cold (compressed),
// records kept as they are, and forgotten memories past their retention
// (stubs), over two segments.
struct PieceFixture {
  MiniStore s;
  // Filled by the first pass. The next one needs it to decode the records that were compressed
  // then.
  DictionarySet dictionaries;
  // The placement for the next pass, not the one the fixture has already run. A request borrows
  // it, so the fixture must stay alive.
  PlacementPlan plan;
};

// Runs one whole pass to get compressed records, then writes over part of them. Given the same
// `now`, two calls build stores with the same contents, which the comparison of threaded and
// unthreaded passes depends on.
std::unique_ptr<PieceFixture> piece_fixture(uint64_t now) {
  auto f = std::make_unique<PieceFixture>();
  const char* topics[] = {"garden", "kitchen", "project alpha", "tax return", "holiday", "bicycle repair"};
  auto text_of_n = [&](uint64_t n) {
    return "remember the " + std::string(topics[n % 6]) + " plan, step " + std::to_string(n) + ", then tell the " +
           topics[(n * 7) % 6] + " group";
  };
  // Commits in groups of up to 250 records, which saves a commit per record. The inner loop
  // advances `n`, which is why the outer loop has no step; the last group may be smaller.
  auto put_range = [&](uint64_t from, uint64_t to, auto&& body_of) {
    for (uint64_t n = from; n <= to;) {
      GroupBuilder g;
      for (size_t k = 0; k < 250 && n <= to; ++k, ++n) g.add(record_type::kMemory, key_n(n), body_of(n));
      f->s.commit(std::move(g));
    }
  };
  put_range(1, 8000, [&](uint64_t n) { return DataBody(Memory(text_of_n(n)).chunk("c", "notes/a.md")); });
  f->s.seal();
  PlacementPlan first;
  first.cold_compression = true;
  // Every third key goes cold here, and every second one in the next pass. So 2001 was cold and
  // becomes hot, 2002 was hot and becomes cold, and 2004 is cold both times.
  for (uint64_t n = 1; n <= 8000; ++n) first.cold[key_n(n)] = n % 3 == 0;
  CompactionRequest req = plain_request();
  req.placement = &first;
  auto r = compact_segments(f->s.path(), f->s.writer, f->s.index, req, in_memory(f->s, &f->dictionaries));
  // An EXPECT, since an ASSERT cannot be used in a function that returns a value.
  EXPECT_TRUE(r.ok() && *r);
  // Forgets keys 1 to 1142, as 8000 / 7 rounds down, 40 days back and so past their retention.
  // These become stubs in the next pass.
  put_range(1, 8000 / 7, [&](uint64_t n) { return Memory(text_of_n(n * 7)).forgotten(now - 40 * kDayMs); });
  put_range(8001, 9000, [&](uint64_t n) { return DataBody(Memory(text_of_n(n))); });
  f->s.seal();
  f->plan.cold_compression = true;
  // Splits the 9000 keys evenly, 4500 to each output, which is more than two pieces of 2048
  // records.
  for (uint64_t n = 1; n <= 9000; ++n) f->plan.cold[key_n(n)] = n % 2 == 0;
  return f;
}

// Every file of the folder by name; a segment without its header, which
// holds the time it was made.
std::map<std::string, std::vector<uint8_t>> files_of(const fs::path& dir) {
  // Sorted by name, so two folders can be compared entry by entry. A segment too short to hold a
  // header is kept as it is.
  std::map<std::string, std::vector<uint8_t>> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    std::vector<uint8_t> bytes = tq::testing::file_bytes(e.path());
    if (e.path().filename().string().ends_with(kSegmentSuffix) && bytes.size() >= kSegmentHeaderBytes)
      bytes.erase(bytes.begin(), bytes.begin() + kSegmentHeaderBytes);
    out[e.path().filename().string()] = std::move(bytes);
  }
  return out;
}

// The copy prepares pieces on the pool and writes them in order: with
// threads or without, the folder holds byte for byte the same files after a
// pass, after a write that fails in a middle piece, and after a stop asked
// for in the middle of the copy.
TEST(CompactionTest, ACopyOnThePoolWritesWhatOneThreadWrites) {
  enum class Upset { kNone, kFailedWrite, kStop };
  const struct {
    const char* name;
    Upset upset;
  } cases[] = {{"a whole pass", Upset::kNone},
               {"an output's second piece fails to write", Upset::kFailedWrite},
               {"a stop asked for once an output's first piece is written", Upset::kStop}};
  const uint64_t now = unix_millis_now();
  workers::WorkerPool pool(3, 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, std::vector<uint8_t>> folders[2];
    std::string outcomes[2];
    // Round 0 runs without a pool, round 1 with one. Each round gets a store of its own, built
    // alike, because a pass changes the store it runs on.
    for (int threads = 0; threads < 2; ++threads) {
      std::unique_ptr<PieceFixture> f = piece_fixture(now);
      // The first output takes the id after the active segment's. The fault must know the file
      // name before the pass starts; a check further down confirms the guess when the pass
      // completes.
      const uint64_t first_output = f->s.writer.active_segment_id() + 1;
      std::atomic<bool> stop{false};
      testing::FaultyFileSystem faulty;
      // Called for each write with the file and offset. The first piece starts right at the end of
      // the header, so `>` lets it through and catches those that follow. For the stop case the
      // write itself succeeds and just the flag is raised.
      faulty.fail_write_when = [&](const fs::path& path, uint64_t offset) {
        // Writes into the output after its header and its first piece.
        const bool later_piece = path.filename() == numbered_file_name(first_output, kSegmentSuffix) &&
                                 offset > kSegmentHeaderBytes;
        if (later_piece && c.upset == Upset::kStop) stop = true;
        return later_piece && c.upset == Upset::kFailedWrite;
      };
      PlanningContext context = in_memory(f->s, &f->dictionaries, &faulty);
      context.stop = &stop;
      if (threads) context.pool = &pool;
      CompactionRequest req = plain_request();
      req.placement = &f->plan;
      auto r = compact_segments(f->s.path(), f->s.writer, f->s.index, req, context);
      // Each way a pass can end is turned into a string, so one comparison covers errors, stops
      // and the counts of a complete pass.
      if (!r.ok()) {
        outcomes[threads] = r.error().to_string();
      } else if (!*r) {
        outcomes[threads] = "nothing published";
      } else {
        const PublishResult& done = **r;
        ASSERT_EQ(done.outputs.size(), 2u);
        EXPECT_EQ(done.outputs[0].segment_id, first_output);
        EXPECT_GT(done.outputs[0].records_moved, 2 * 2048u) << "more than two pieces";
        EXPECT_GT(done.outputs[1].records_moved, 2 * 2048u) << "more than two pieces";
        outcomes[threads] = "relocated " + std::to_string(done.records_relocated) + " records, " +
                            std::to_string(done.bytes_relocated) + " bytes, " +
                            std::to_string(done.outputs[0].forgotten.records + done.outputs[1].forgotten.records) +
                            " forgotten";
        // Every key has one current record, live or forgotten, and each is moved exactly once.
        EXPECT_EQ(done.records_relocated, 9000u);
      }
      folders[threads] = files_of(f->s.path());
    }
    EXPECT_EQ(outcomes[0], outcomes[1]);
    // Makes sure the fault or the stop took effect: without this, two undisturbed passes would
    // compare equal and prove nothing.
    EXPECT_EQ(outcomes[0].starts_with("relocated"), c.upset == Upset::kNone) << outcomes[0];
    // Equal sizes together with the lookup of each name below show that both folders hold the same
    // set of files.
    ASSERT_EQ(folders[0].size(), folders[1].size());
    for (const auto& [name, bytes] : folders[0]) {
      SCOPED_TRACE(name);
      ASSERT_TRUE(folders[1].count(name));
      EXPECT_TRUE(bytes == folders[1].at(name)) << "the file differs";
    }
  }
}

// What a planned and copied pass leaves that must not depend on how many
// threads planned it.
struct PassOutcome {
  std::vector<uint64_t> inputs, deferred, left_in_place;
  std::vector<std::tuple<IndexEntry, uint32_t>> stubs;  // entry, length
  // Every stub's bytes in the order of the stubs, wherever each was made.
  std::vector<uint8_t> stub_bytes;
  // The stub is given as a running number and not as piece and position, since the split into
  // pieces depends on the number of threads.
  std::vector<std::tuple<ObjectKey, IndexEntry, uint32_t>> planned;  // key, entry, stub
  std::vector<std::vector<uint8_t>> output_records;  // each output's bytes after its header
  std::map<ObjectKey, IndexEntry> entries;
  std::vector<EdgeRef> holder_edges;

  // Defaulted, so a field added to the struct is compared without further work.
  bool operator==(const PassOutcome&) const = default;
};

// Four sealed segments: three with forgotten memories due for purge among
// live ones (one of them also holding a forgotten memory whose bytes fail
// their CRC, one a forgotten memory whose incoming edge its holder must
// lose), and a sparse fourth that the budget leaves for a later pass.
PassOutcome pass_planned_with(workers::WorkerPool* pool, uint64_t now) {
  // Returned half filled if planning fails; the EXPECT before that return has then already failed
  // the test.
  PassOutcome got;
  MiniStore s;
  const ObjectKey purged = key_n(9001), holder = key_n(9002), other = key_n(9003);
  MemberLocation damaged;
  for (uint64_t seg = 0; seg < 3; ++seg) {
    GroupBuilder g;
    // In each segment the 100 records with n divisible by 4 stay live. Of the other 300, the 27
    // divisible by 11 were forgotten a day ago and the remaining 273 were forgotten 31 days ago.
    // The varying lengths, chunks and partitions make stubs differ in size and content.
    for (uint64_t n = 0; n < 400; ++n) {
      const ObjectKey key = key_n(seg * 1000 + n);
      Memory m("memory " + std::to_string(seg * 1000 + n) + std::string(n % 50, 'z'));
      if (n % 3 == 0) m.chunk("c" + std::to_string(n % 7), "f" + std::to_string(n) + ".md");
      // Keeps the low eight bits, so from 256 on the values repeat: 260 gives partition 4.
      if (n % 5 == 0) m.partition(static_cast<uint8_t>(n));
      if (n % 4 == 0)
        g.add(record_type::kMemory, key, m.body);
      else
        g.add(record_type::kMemory, key, m.forgotten(now - (n % 11 == 0 ? 1 : 31) * kDayMs));
    }
    s.commit(std::move(g));
    // The holder sits in segment 1 and the purged memory in segment 3, so the edge to be dropped
    // crosses from one input to another.
    if (seg == 0)
      s.put(holder, Memory("holder").edges(SectionKind::EdgesOut, {{purged, "relates_to"}, {other, "relates_to"}}));
    if (seg == 1) damaged = s.put(key_n(9004), Memory("forgotten, then damaged").forgotten(now - 40 * kDayMs));
    if (seg == 2) {
      Memory p("purged memory");
      p.edges(SectionKind::EdgesIn, {{holder, "relates_to"}});
      s.put(purged, p.forgotten(now - 31 * kDayMs));
    }
    s.seal();
  }
  // Segment 4 gets 40 records, and 30 of them are then forgotten through the active segment. It is
  // a candidate with ten live records left, and the budget alone keeps it out.
  for (uint64_t n = 0; n < 40; ++n) s.put(key_n(5000 + n), Memory(std::string(200, 'a')));
  s.seal();
  for (uint64_t n = 0; n < 30; ++n) s.put(key_n(5000 + n), Memory("again").forgotten(now));
  const fs::path file = segment_file_path(s.path(), damaged.segment_id);
  auto bytes = testing::file_bytes(file);
  // Changes one byte of the forgotten record in segment 2, which then fails its CRC and makes the
  // pass leave that segment in place.
  bytes[damaged.offset + 45] ^= 0xFF;
  testing::write_bytes(file, bytes);
  evict_segment_handle(s.path(), damaged.segment_id);

  // The budget takes the three segments due for purge and no more.
  MeasureOptions measure;
  measure.now_ms = now;
  const uint64_t due_ids[] = {1, 2, 3};
  auto measured = measure_sealed_segments(s.path(), due_ids, s.index, measure, s.documents, FileSystem::real());
  EXPECT_TRUE(measured.ok());
  CompactionSettings settings;
  settings.max_relocated_bytes = 0;
  // The sum of exactly what the three segments cost, so the fourth does not fit.
  for (const auto& [id, m] : *measured) settings.max_relocated_bytes += m.relocation_cost();
  CompactionRequest request = plain_request();
  request.settings = settings;
  PlanningContext context = in_memory(s);
  context.pool = pool;
  // Swallows the message about the segment left in place, which is expected here. The sink is
  // reset right after planning.
  base::set_log_sink_for_testing([](std::string_view) {});
  auto job = plan_compaction(s.path(), s.writer, s.index, request, context);
  base::set_log_sink_for_testing({});
  EXPECT_TRUE(job.ok() && *job);
  if (!job.ok() || !*job) return got;
  CompactionJob& j = **job;
  got.inputs = j.inputs;
  got.deferred = j.deferred;
  got.left_in_place = j.left_in_place;
  // Stubs are numbered across the pieces that made them, in order.
  std::vector<uint32_t> first_of_piece;
  size_t buffered = 0;
  for (const PlannedStubs& made : j.stubs) {
    first_of_piece.push_back(static_cast<uint32_t>(got.stubs.size()));
    buffered += made.bytes.size();
    for (const PlannedStub& stub : made.stubs) {
      got.stubs.emplace_back(stub.entry, stub.length);
      const std::span<const uint8_t> bytes = made.bytes_of(stub);
      got.stub_bytes.insert(got.stub_bytes.end(), bytes.begin(), bytes.end());
    }
  }
  // The buffers hold the stubs and nothing else.
  EXPECT_EQ(buffered, got.stub_bytes.size());
  auto stub_number = [&](StubPlace place) {
    // Records that are not stubs keep the marker value, so they never pass for stub number 0.
    return place.none() ? kNoPlannedStub : first_of_piece.at(place.piece) + place.at;
  };
  for (const CompactionOutput& out : j.outputs)
    for (const PlannedRecord& p : out.planned) got.planned.emplace_back(p.key, p.entry, stub_number(p.stub));
  EXPECT_TRUE(copy_compaction_outputs(s.path(), &s.index, j).ok());
  std::vector<uint64_t> output_ids;
  // The ids are collected before the job is moved into the finish; afterwards its outputs may not
  // be read.
  for (const CompactionOutput& out : j.outputs) output_ids.push_back(out.segment_id);
  auto finished = finish_compaction(s.index, std::move(j));
  EXPECT_TRUE(finished.ok());
  for (uint64_t id : output_ids) {
    // The header is cut off because it holds the time the segment was made, which differs between
    // runs.
    auto written = testing::file_bytes(segment_file_path(s.path(), id));
    got.output_records.emplace_back(written.begin() + kSegmentHeaderBytes, written.end());
  }
  got.entries = testing::entries_of(s.index);
  const Record held = s.read(holder);
  got.holder_edges = s.documents.decode_edges(as_data(held.body)->find(SectionKind::EdgesOut)->bytes);
  return got;
}

TEST(CompactionTest, PurgeChecksOnSeveralThreadsPlanWhatOneThreadPlans) {
  // One reference time for all the runs, so each forgotten record has the same age in every store.
  const uint64_t now = unix_millis_now();
  const PassOutcome alone = pass_planned_with(nullptr, now);
  // Segment 2 is missing from the inputs because of its damaged record, and segment 4 because of
  // the budget.
  EXPECT_EQ(alone.inputs, (std::vector<uint64_t>{1, 3}));
  EXPECT_EQ(alone.left_in_place, std::vector<uint64_t>{2});
  EXPECT_EQ(alone.deferred, std::vector<uint64_t>{4});
  // The two inputs hold 273 memories each that were forgotten 31 days ago, 546 together, besides
  // the one with the edge. That is enough work to be split between threads.
  EXPECT_GT(alone.stubs.size(), 500u);
  EXPECT_EQ(alone.holder_edges, (std::vector<EdgeRef>{{key_n(9003), "relates_to"}}));
  for (size_t threads : {1, 3, 7}) {
    SCOPED_TRACE(std::to_string(threads) + " helper threads");
    workers::WorkerPool pool(threads, 1);
    const PassOutcome shared = pass_planned_with(&pool, now);
    // The parts are compared before the whole, so a failure names the part that differs. The large
    // ones use EXPECT_TRUE, because EXPECT_EQ would print both buffers in full.
    EXPECT_EQ(shared.stubs, alone.stubs);
    EXPECT_TRUE(shared.stub_bytes == alone.stub_bytes);
    EXPECT_TRUE(shared.planned == alone.planned);
    EXPECT_TRUE(shared.output_records == alone.output_records) << "output segments differ";
    EXPECT_TRUE(shared == alone);
  }
}

// A forgotten memory that cannot be read for another reason than its CRC
// fails the planning, whichever piece it falls in, as it does on one thread.
TEST(CompactionTest, PurgeCheckFailureOnSeveralThreadsFailsThePlanAsOnOne) {
  // Returns the error text, or "planned" on success, so that the runs with and without a pool can
  // be compared as strings.
  auto plan_with = [](workers::WorkerPool* pool) -> std::string {
    MiniStore s;
    GroupBuilder g;
    const uint64_t forgotten_at = unix_millis_now() - 31 * kDayMs;
    for (uint64_t n = 0; n < 1200; ++n)
      g.add(record_type::kMemory, key_n(n), Memory("forgotten " + std::to_string(n)).forgotten(forgotten_at));
    s.commit(std::move(g));
    s.seal();
    const IndexEntry cut = *s.index.get(key_n(1000));
    const fs::path file = segment_file_path(s.path(), cut.segment_id);
    // Cuts the file 20 bytes into the record of key 1000. The thousand before it stay whole and
    // the rest are gone, so the failure first shows well inside the input and not in its first
    // piece.
    fs::resize_file(file, cut.offset + 20);
    evict_segment_handle(s.path(), cut.segment_id);
    PlanningContext context = in_memory(s);
    context.pool = pool;
    auto job = plan_compaction(s.path(), s.writer, s.index, plain_request(), context);
    if (job.ok()) return "planned";
    return job.error().to_string();
  };
  const std::string alone = plan_with(nullptr);
  EXPECT_NE(alone, "planned");
  workers::WorkerPool pool(5, 1);
  // Records after key 1000 cannot be read either. A thread that reaches one of those first must
  // not change which error is reported.
  EXPECT_EQ(plan_with(&pool), alone);
}

// A compaction run whose file operations fail at step `k`, against the same
// store each time.
struct FaultCase {
  const char* name;
  // Arms one kind of fault in a plan so that it strikes the operation with the given index,
  // counted from zero.
  std::function<void(testing::FaultyFileSystem::Plan&, int)> arm;
};

// Moves the fault one operation further in each round until the pass completes untouched, so each
// write, flush and create of the pass has failed once. After every round both the live index and a
// fresh open must still find all the data.
TEST(CompactionFaultTest, AFailureAtAnyFileOperationLosesNothing) {
  const FaultCase cases[] = {
      {"failed write", [](auto& p, int k) { p.fail_write_at = k; }},
      {"failed flush", [](auto& p, int k) { p.fail_sync_at = k; }},
      {"short write, then failure", [](auto& p, int k) { p.partial_then_fail_at = k; }},
      {"failed create", [](auto& p, int k) { p.fail_create_new_at = k; }},
  };
  for (const FaultCase& fc : cases) {
    bool succeeded = false;
    for (int k = 0; k < 40 && !succeeded; ++k) {
      SCOPED_TRACE(std::string(fc.name) + " at " + std::to_string(k));
      // A new store each round: a failed pass may leave files behind, and the operation count
      // would then no longer line up with `k`.
      MiniStore s;
      std::map<ObjectKey, std::string> live;
      PlacementPlan plan;
      for (uint64_t n = 1; n <= 12; ++n) {
        live[key_n(n)] = "memory " + std::to_string(n) + std::string(n * 40, 'q');
        s.put(key_n(n), Memory(live[key_n(n)]));
        plan.cold[key_n(n)] = n % 2 == 0;
        // Seals after keys 4, 8 and 12, which gives three segments; the forgotten key 20 gets a
        // fourth. With the placement plan the pass writes both a hot and a cold output and makes a
        // stub.
        if (n % 4 == 0) s.seal();
      }
      s.put(key_n(20), Memory("forgotten").forgotten(unix_millis_now() - 40 * kDayMs));
      s.seal();
      testing::FaultyFileSystem faulty;
      fc.arm(faulty.plan, k);
      CompactionRequest req = plain_request();
      req.placement = &plan;
      auto r = compact_segments(s.path(), s.writer, s.index, req, in_memory(s, nullptr, &faulty));
      // Ends the loop: a pass that succeeds has fewer operations of this kind than `k`, and larger
      // values would not be reached either.
      succeeded = r.ok();
      if (!r.ok()) {
        // The live index still reads: a failed publish keeps the outputs.
        expect_contents(s.path(), s.index, live, {key_n(20)});
      }
      // Opens the folder as it was left, the way a start after a crash would. It has to clear away
      // the intent and still find every key, whether the pass was published or not.
      RecoveryResult reopened = reopen(s.path());
      expect_contents(s.path(), reopened.key_index, live, {key_n(20)});
      EXPECT_TRUE(testing::names_ending(s.path(), kIntentSuffix).empty());
      // Compared on success alone. After a failure the live index may point at outputs while the
      // reopened one points at the inputs; the contents agree, the places need not.
      if (succeeded) {
        EXPECT_EQ(testing::entries_of(reopened.key_index), testing::entries_of(s.index));
      }
    }
    // Guards the limit of 40 rounds: if the pass ever needs more operations than that, the loop
    // would end without having tried them all, and this says so.
    EXPECT_TRUE(succeeded) << fc.name << ": the pass never got past its faults";
  }
}

// A write may take fewer bytes than it was given without being an error. The writer has to go on
// with the rest, or the output would have gaps that show up on reopen.
TEST(CompactionFaultTest, ShortWritesAreCompleted) {
  MiniStore s;
  for (uint64_t n = 1; n <= 8; ++n) s.put(key_n(n), Memory("m" + std::to_string(n)));
  s.seal();
  testing::FaultyFileSystem faulty;
  faulty.plan.short_writes = true;
  auto r = compact_segments(s.path(), s.writer, s.index, plain_request(), in_memory(s, nullptr, &faulty));
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  RecoveryResult reopened = reopen(s.path());
  EXPECT_EQ(testing::entries_of(reopened.key_index), testing::entries_of(s.index));
}

}  // namespace
}  // namespace tq::store
