// Measuring sealed segments, the storage report, the tombstone detail and
// the purge rule, on real segment files.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "store/purge_rule.h"
#include "store/segment_file.h"
#include "store/segment_measurement.h"
#include "store/storage_report.h"
#include "store_upkeep_util.h"
#include "workers/worker_pool.h"

namespace tq::store {
namespace {

using testing::key_n;
using testing::kDayMs;
using testing::Memory;
using testing::MiniStore;

// Fixed clock handed to the measurements as the current time, so that ages written as kMeasuredAt
// minus some days are exact and no expectation depends on when the test runs.
constexpr uint64_t kMeasuredAt = 1800000000000ull;

// Puts a chosen creation time into the key, from which the created-age buckets are filled. The tag
// in the last random byte keeps two keys of the same millisecond apart.
ObjectKey measured_key_at(uint64_t ms, uint8_t tag) {
  std::array<uint8_t, 10> random{};
  random[9] = tag;
  return ObjectKey::from_parts(ms, random);
}

// Reads the record back through the index, so expected sizes follow the real encoding instead of
// fixed numbers. Neither the lookup nor the read is checked: the key must be indexed and its
// record still readable, so take the length before damaging the file.
uint64_t framed_length(MiniStore& s, const ObjectKey& key) {
  auto e = s.index.get(key);
  auto rec = read_segment_bytes(s.path(), e->segment_id, e->offset, store::FileSystem::real());
  return rec->bytes.size();
}

// Sets nothing but the clock. The purge check stays off, and a test that needs it, a placement
// plan or a worker pool adds these to the returned options.
MeasureOptions report_options(uint64_t now = kMeasuredAt) {
  MeasureOptions o;
  o.now_ms = now;
  return o;
}

TEST(StorageReportTest, StoreWithOnlyTheActiveSegmentHasNothingSealed) {
  MiniStore s;
  s.put(key_n(1), Memory("only"));
  auto r = measure_store_for_report(s.path(), s.writer.active_segment_id(), s.index, kMeasuredAt,
                                    report_compaction_settings(), std::nullopt, s.documents, store::FileSystem::real());
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  // The active segment is counted in segment_count, but its bytes enter none of the totals below,
  // even though it holds a live record.
  EXPECT_EQ(r->segment_count, 1u);
  EXPECT_EQ(r->sealed_segment_count, 0u);
  EXPECT_EQ(r->payload_bytes, 0u);
  EXPECT_EQ(r->live_bytes, 0u);
  EXPECT_EQ(r->reclaimable_bytes, 0u);
}

TEST(StorageReportTest, FullyLiveSegmentReclaimsExactlyItsCommitRecords) {
  MiniStore s;
  uint64_t live = 0;
  for (uint64_t n = 1; n <= 3; ++n) {
    s.put(key_n(n), Memory("memory " + std::to_string(n) + std::string(400, '.')));
    // The 400 filler characters raise the share of live bytes, which keeps the sealed segment from
    // counting as below the live target further down.
    live += framed_length(s, key_n(n));
  }
  s.seal();
  auto r = measure_store_for_report(s.path(), s.writer.active_segment_id(), s.index, kMeasuredAt,
                                    report_compaction_settings(), std::nullopt, s.documents, store::FileSystem::real());
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  // Sealing closes the segment with the three records and leaves a new active one beside it, hence
  // two segments of which one is sealed.
  EXPECT_EQ(r->segment_count, 2u);
  EXPECT_EQ(r->sealed_segment_count, 1u);
  EXPECT_EQ(r->live_bytes, live);
  // Each put commits on its own, so three puts leave three commit records. With no dead record in
  // the segment, those are all a rewrite could drop. The payload sum below has no term for the
  // segment header.
  EXPECT_EQ(r->reclaimable_bytes, 3 * kCommitRecordBytes);
  EXPECT_EQ(r->payload_bytes, live + 3 * kCommitRecordBytes);
  EXPECT_EQ(r->segments_below_live_target, 0u);
}

TEST(SegmentMeasurementTest, IndexEntryWithoutARecordFrameFailsTheMeasurement) {
  struct Case {
    const char* name;
    int64_t offset_from_end;  // negative: from the file's end; else an absolute offset
    EngineError::Kind kind;
    const char* message;
  };
  // The two ways an indexed offset can miss a frame: too near the end to read a framing prefix at
  // all, which is Truncated, and readable bytes that are not the start of a record, which is
  // Corrupt.
  const Case cases[] = {
      {"three bytes before the end", -3, EngineError::Kind::Truncated,
       "measure_sealed_segments: indexed offset leaves no room for a framing prefix"},
      {"inside a record", static_cast<int64_t>(kSegmentHeaderBytes) + 1, EngineError::Kind::Corrupt,
       "measure_sealed_segments: bad magic at an indexed offset"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MiniStore s;
    auto at = s.put(key_n(1), Memory("a record"));
    s.seal();
    const uint64_t length = fs::file_size(segment_file_path(s.path(), at.segment_id));
    // A case of -3 gives length - 3, while kSegmentHeaderBytes + 1 is used as it stands and falls
    // one byte into the first record.
    const uint64_t offset = c.offset_from_end < 0 ? length - static_cast<uint64_t>(-c.offset_from_end)
                                                  : static_cast<uint64_t>(c.offset_from_end);
    // Key 99 is never written. The file stays intact and the index alone is wrong, so the error
    // must come from checking the offset against the file.
    s.index.insert(key_n(99), IndexEntry{1, at.segment_id, offset, record_type::kMemory, false});
    const uint64_t ids[] = {at.segment_id};
    auto m = measure_sealed_segments(s.path(), ids, s.index, report_options(), s.documents, FileSystem::real());
    ASSERT_FALSE(m.ok());
    EXPECT_EQ(m.error().kind(), c.kind);
    EXPECT_EQ(m.error().message(), c.message);
  }
}

// Measures one segment three times: the first run fills the cache, the second must answer from it
// although the file has changed, and the third, with the cache entry gone, has to read the
// tombstone and meets the damage.
TEST(SegmentMeasurementTest, UnchangedSegmentReadsItsTombstonesOnlyOnce) {
  MiniStore s;
  s.put(key_n(1), Memory("keep"));
  auto at = s.put(key_n(2), Memory("forgotten text that still holds content").forgotten(kMeasuredAt - kDayMs));
  s.seal();
  // Taken before the damage below, because framed_length needs a readable record.
  const uint64_t t = framed_length(s, key_n(2));
  const uint64_t ids[] = {at.segment_id};

  auto first = measure_sealed_segments(s.path(), ids, s.index, report_options(), s.documents, FileSystem::real());
  ASSERT_TRUE(first.ok()) << first.error().to_string();
  EXPECT_EQ(first->at(at.segment_id).forgotten_bytes, t);
  EXPECT_EQ(s.index.segment_stats()->size(), 1u);

  // Damage the tombstone's body (its framing stays intact): a second
  // measurement that read it again would no longer see content.
  const fs::path file = segment_file_path(s.path(), at.segment_id);
  auto bytes = testing::file_bytes(file);
  // Flipping all bits of the byte guarantees a change, whatever it held before.
  bytes[at.offset + 45] ^= 0xFF;
  testing::write_bytes(file, bytes);
  // Drops the open handle, so a later read goes to the changed file and not to what an earlier
  // measurement kept open.
  evict_segment_handle(s.path(), at.segment_id);

  auto second = measure_sealed_segments(s.path(), ids, s.index, report_options(), s.documents, FileSystem::real());
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->at(at.segment_id), first->at(at.segment_id));

  // Without the cached entry the tombstone is read again. Its body can't be read now, so its whole
  // length t moves from forgotten_bytes to stub_bytes, and the result is not kept, which leaves
  // the cache empty.
  s.index.segment_stats()->remove(at.segment_id);
  auto third = measure_sealed_segments(s.path(), ids, s.index, report_options(), s.documents, FileSystem::real());
  ASSERT_TRUE(third.ok());
  EXPECT_EQ(third->at(at.segment_id).forgotten_bytes, 0u);
  EXPECT_EQ(third->at(at.segment_id).stub_bytes, t);
  EXPECT_EQ(s.index.segment_stats()->size(), 0u) << "an unreadable tombstone must not be cached";
}

// Checks sort_in_file_order against std::sort on the bare offsets, and checks that key and lsn
// travel with their offset.
TEST(SegmentMeasurementTest, FileOrderSortsOffsetsOfEveryWidth) {
  // Offsets that share low digits and differ only in high ones, past 32
  // bits, and lists already in order, reversed, or of one entry.
  const std::vector<std::vector<uint64_t>> cases = {
      {},
      {7},
      {5, 40, 41, 9000},
      {9000, 41, 40, 5},
      {uint64_t{1} << 40, 3, (uint64_t{1} << 40) + 3, uint64_t{1} << 22, 2048, 2047, (uint64_t{3} << 33) + 2047},
  };
  std::vector<uint64_t> scrambled;
  // The product is 64 bits wide and does not wrap. For i = 1 the remainder is 54435579 and 2^31 is
  // added, giving 2201919227; for i = 2 it is 8871151 plus 2^32, giving 4303838447. The list
  // therefore mixes offsets below and above 32 bits.
  for (uint64_t i = 0; i < 5000; ++i) scrambled.push_back((i * 2654435761u) % 100'000'007 + (i % 3) * (uint64_t{1} << 31));
  std::vector<std::vector<uint64_t>> all = cases;
  all.push_back(scrambled);
  for (const auto& offsets : all) {
    std::vector<IndexedRecord> records;
    for (uint64_t offset : offsets) {
      IndexedRecord r;
      // Key and lsn are derived from the offset so that a record put together from two others
      // shows up. Offset 9000 gives key byte 40, its low eight bits, and lsn 27000.
      r.key.bytes[0] = static_cast<uint8_t>(offset);
      r.entry.offset = offset;
      r.entry.lsn = offset * 3;
      records.push_back(r);
    }
    sort_in_file_order(records);
    std::vector<uint64_t> expected = offsets;
    std::sort(expected.begin(), expected.end());
    // Must stop the test on a mismatch, since the loop below indexes records by the expected size.
    ASSERT_EQ(records.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ(records[i].entry.offset, expected[i]);
      EXPECT_EQ(records[i].entry.lsn, expected[i] * 3);  // each record moved whole
      EXPECT_EQ(records[i].key.bytes[0], static_cast<uint8_t>(expected[i]));
    }
  }
}

TEST(StorageReportTest, PurgeTimesFollowEachOriginsWindow) {
  MiniStore s;
  // The hand-saved memory has a 30-day window: deleted 29 days ago, it falls due in one day. The
  // piece has a one-day window: deleted two days ago, it fell due yesterday.
  const uint64_t memory_deleted = kMeasuredAt - 29 * kDayMs;
  const uint64_t piece_deleted = kMeasuredAt - 2 * kDayMs;
  s.put(key_n(1), Memory("hand-saved").forgotten(memory_deleted));
  s.put(key_n(2), Memory("piece text").chunk("c1", "notes/a.md").forgotten(piece_deleted));
  s.seal();
  auto r = measure_store_for_report(s.path(), s.writer.active_segment_id(), s.index, kMeasuredAt,
                                    report_compaction_settings(), std::nullopt, s.documents, store::FileSystem::real());
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  // The earliest time lies in the past and is reported as it is, not raised to the time of
  // measuring.
  EXPECT_EQ(r->earliest_purge_unix_ms, std::optional<uint64_t>(kMeasuredAt - kDayMs));
  EXPECT_EQ(r->latest_purge_unix_ms, std::optional<uint64_t>(kMeasuredAt + kDayMs));
  EXPECT_EQ(r->tombstone_count, 2u);
  // Both tombstones still hold their text, so both count in full, whether their window has passed
  // or not.
  EXPECT_EQ(r->segment_forgotten_bytes, framed_length(s, key_n(1)) + framed_length(s, key_n(2)));
}

TEST(StorageReportTest, TombstoneAgesAndDetail) {
  MiniStore s;
  // Created 40 days ago but deleted just now, so the record falls into different buckets by
  // created age and by deleted age.
  const ObjectKey old_key = measured_key_at(kMeasuredAt - 40 * kDayMs, 1);
  s.put(old_key, Memory("made long ago, forgotten now").forgotten(kMeasuredAt));
  // A connector piece's tombstone that lost its content already: a stub
  // for the detail (kinds 3, 4 and 11 only).
  DataBody stub;
  // Built by hand, because forgotten() on a Memory leaves the content in place and would count as
  // forgotten content, not as a stub.
  stub.header.deleted = true;
  stub.header.deleted_at = kMeasuredAt - 10 * kDayMs;
  stub.sections.push_back(Section{kind_byte(SectionKind::Provenance), testing::bytes_of(testing::chunk_json("c", "u"))});
  stub.sections.push_back(Section{kind_byte(SectionKind::EdgesIn), testing::bytes_of("[]")});
  s.put(measured_key_at(kMeasuredAt - 12 * kDayMs, 2), stub);
  s.put(measured_key_at(kMeasuredAt - 3 * kDayMs, 3), Memory("piece").chunk("c", "u").forgotten(kMeasuredAt - 3 * kDayMs));
  s.seal();

  const auto locations = forgotten_record_locations(s.index);
  ASSERT_EQ(locations.size(), 3u);
  // The pairs of segment id and offset come out sorted, so the detail walks each segment from
  // front to back.
  EXPECT_TRUE(std::is_sorted(locations.begin(), locations.end()));
  const TombstoneDetail d = measure_tombstone_detail(s.path(), locations, kMeasuredAt, s.documents, store::FileSystem::real());
  const uint64_t old_len = framed_length(s, old_key);
  const uint64_t piece_len = framed_length(s, measured_key_at(kMeasuredAt - 3 * kDayMs, 3));
  // Content bytes cover both tombstones that kept their text. The next figure is the hand-saved
  // part of that same sum, not an addition to it, and the stub is in neither.
  EXPECT_EQ(d.forgotten_content_bytes, old_len + piece_len);
  EXPECT_EQ(d.forgotten_memory_content_bytes, old_len);
  EXPECT_EQ(d.stub_bytes, framed_length(s, measured_key_at(kMeasuredAt - 12 * kDayMs, 2)));
  // The deleted ages are 0, 3 and 10 days, one for each of the first three buckets.
  EXPECT_EQ(d.tombstones_by_deleted_age, (AgeBuckets{1, 1, 1, 0}));
  EXPECT_FALSE(d.truncated);

  auto r = measure_store_for_report(s.path(), s.writer.active_segment_id(), s.index, kMeasuredAt,
                                    report_compaction_settings(), d, s.documents, store::FileSystem::real());
  ASSERT_TRUE(r.ok());
  // The created ages are 3, 12 and 40 days, which leaves the first bucket empty. The report works
  // these out itself, while the deleted ages, the content bytes and the measuring time are taken
  // over from the detail passed in.
  EXPECT_EQ(r->tombstones_by_created_age, (AgeBuckets{0, 1, 1, 1}));
  EXPECT_EQ(r->tombstones_by_deleted_age, d.tombstones_by_deleted_age);
  EXPECT_EQ(r->forgotten_content_bytes, d.forgotten_content_bytes);
  EXPECT_EQ(r->tombstone_detail_measured_at_unix_ms, kMeasuredAt);
}

TEST(StorageReportTest, DetailReadsAtMostThreeHundredThousandRecords) {
  MiniStore s;
  auto at = s.put(key_n(1), Memory("x").forgotten(kMeasuredAt));
  // One stored record listed once more than the limit allows. Repeated locations are not merged,
  // so a single small record is enough to reach the limit, and the expected total is the limit
  // times its length.
  const std::vector<std::pair<uint64_t, uint64_t>> locations(kTombstoneDetailMaxRecords + 1,
                                                             {at.segment_id, at.offset});
  const TombstoneDetail d = measure_tombstone_detail(s.path(), locations, kMeasuredAt, s.documents, store::FileSystem::real());
  EXPECT_TRUE(d.truncated);
  EXPECT_EQ(d.forgotten_content_bytes, kTombstoneDetailMaxRecords * framed_length(s, key_n(1)));
  EXPECT_EQ(d.tombstones_by_deleted_age[0], kTombstoneDetailMaxRecords);
}

TEST(StorageReportTest, DetailIsDueWhenMissingStaleOrSixHoursOld) {
  TombstoneDetail d;
  d.measured_at_unix_ms = kMeasuredAt;
  EXPECT_TRUE(tombstone_detail_due(std::nullopt, false, kMeasuredAt));
  // The flag alone makes the detail due, even at age zero.
  EXPECT_TRUE(tombstone_detail_due(d, true, kMeasuredAt));
  // Six hours are 6 * 3600000 = 21600000 ms. The limit is inclusive: one millisecond earlier is
  // not due, the exact value is.
  EXPECT_FALSE(tombstone_detail_due(d, false, kMeasuredAt + 21599999));
  EXPECT_TRUE(tombstone_detail_due(d, false, kMeasuredAt + 21600000));
}

TEST(StorageReportTest, SummarySentenceAndSizes) {
  EXPECT_EQ(format_storage_size(1023), "1023 B");
  EXPECT_EQ(format_storage_size(1536), "1.5 KB");
  EXPECT_EQ(format_storage_size(3ull << 20), "3.0 MB");
  // GB is the largest unit, so 5 * 2^40 bytes appear as 5 * 1024 GB and not in a higher unit.
  EXPECT_EQ(format_storage_size(5ull << 40), "5120.0 GB");
  StorageReport r;
  r.forgotten_content_bytes = 2048;
  r.forgotten_memory_content_bytes = 512;
  r.stub_bytes = 100;
  r.reclaimable_bytes = 1536;
  // A truncated detail has counted just part of the tombstones, so its amount is a lower bound and
  // the sentence must say "or more".
  r.tombstone_detail_truncated = true;
  EXPECT_EQ(forgotten_bytes_text(r),
            "Forgotten data waiting to be purged: 2.0 KB or more (512 B of it hand-saved memories). Stubs kept "
            "after purge: 100 B. Space a rewrite frees now: 1.5 KB.");
}

TEST(PurgeRuleTest, ForgottenRecordsPassTheirOriginsWindow) {
  MiniStore s;
  const RetentionWindows windows;  // 30 days, 1 day
  DataBody compressed = Memory("x").forgotten(kMeasuredAt - 2 * kDayMs);
  // This section is what puts the record under the one-day window. Without it the body is a
  // hand-saved memory, and two days would be far inside its 30.
  compressed.sections.push_back(Section{kind_byte(SectionKind::DictCompressed), {1, 2, 3}});
  const ObjectKey target = key_n(50);
  struct Case {
    const char* name;
    DataBody body;
    PurgeCheck::Outcome outcome;
  };
  // The 29-day and 30-day cases pin the limit as inclusive. The deletion in the future guards
  // against an unsigned subtraction, which would wrap to a huge age and make the record purgeable.
  std::vector<Case> cases = {
      {"live memory", Memory("live"), PurgeCheck::Outcome::kNotPurgeable},
      {"memory forgotten 29 days ago", Memory("m").forgotten(kMeasuredAt - 29 * kDayMs), PurgeCheck::Outcome::kNotPurgeable},
      {"memory forgotten 30 days ago", Memory("m").forgotten(kMeasuredAt - 30 * kDayMs), PurgeCheck::Outcome::kPurgeable},
      {"piece forgotten 2 days ago", Memory("p").chunk("c", "u").forgotten(kMeasuredAt - 2 * kDayMs),
       PurgeCheck::Outcome::kPurgeable},
      {"compressed content forgotten 2 days ago", compressed, PurgeCheck::Outcome::kPurgeable},
      {"memory forgotten in the future", Memory("m").forgotten(kMeasuredAt + kDayMs), PurgeCheck::Outcome::kNotPurgeable},
  };
  uint64_t n = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    s.put(key_n(n), c.body);
    // The records are still in the active segment; the check needs just an index entry and does
    // not depend on sealing.
    auto check = tombstone_purge_check(s.path(), *s.index.get(key_n(n)), kMeasuredAt, windows, s.documents, store::FileSystem::real());
    ASSERT_TRUE(check.ok()) << check.error().to_string();
    EXPECT_EQ(check->outcome, c.outcome);
    ++n;
  }

  // A purgeable record names the records that point at it, except its
  // supersedes chain.
  Memory with_edges("m");
  // The loop used keys 1 to 6, so this record gets key 7. Of its two incoming edges, the one from
  // key 50 is a supersedes edge and is left out, and the one from key 60 remains.
  with_edges.edges(SectionKind::EdgesIn, {{target, "supersedes"}, {key_n(60), "relates_to"}});
  s.put(key_n(n), with_edges.forgotten(kMeasuredAt - 31 * kDayMs));
  auto check = tombstone_purge_check(s.path(), *s.index.get(key_n(n)), kMeasuredAt, windows, s.documents, store::FileSystem::real());
  ASSERT_TRUE(check.ok());
  EXPECT_EQ(check->outcome, PurgeCheck::Outcome::kPurgeable);
  EXPECT_EQ(check->incoming_edges, (std::vector<EdgeRef>{{key_n(60), "relates_to"}}));

  // A damaged record is unreadable: its segment must stay as it is.
  auto at = s.put(key_n(n + 1), Memory("damaged").forgotten(kMeasuredAt - 31 * kDayMs));
  const fs::path file = segment_file_path(s.path(), at.segment_id);
  auto bytes = testing::file_bytes(file);
  // The record is 31 days past deletion, so were it readable it would be purgeable. The changed
  // body byte is all that alters the outcome.
  bytes[at.offset + 45] ^= 0xFF;
  testing::write_bytes(file, bytes);
  evict_segment_handle(s.path(), at.segment_id);
  auto damaged = tombstone_purge_check(s.path(), *s.index.get(key_n(n + 1)), kMeasuredAt, windows, s.documents, store::FileSystem::real());
  // Damage comes back as an outcome, not as an error, so a caller has to look at the outcome as
  // well as ok().
  ASSERT_TRUE(damaged.ok());
  EXPECT_EQ(damaged->outcome, PurgeCheck::Outcome::kUnreadable);
}

TEST(SegmentMeasurementTest, PurgeCheckMakesAnUnreadableForgottenMemoryFatal) {
  MiniStore s;
  s.put(key_n(1), Memory("old").forgotten(kMeasuredAt - 40 * kDayMs));
  auto at = s.put(key_n(2), Memory("cut short").forgotten(kMeasuredAt));
  s.seal();
  // Cut the sealed segment inside the last tombstone: its framing bytes are
  // still there, its body is not.
  const fs::path file = segment_file_path(s.path(), at.segment_id);
  // Twenty bytes into the record keeps the framing prefix, so the offset still passes the framing
  // checks and the failure comes from reading the body.
  fs::resize_file(file, at.offset + 20);
  evict_segment_handle(s.path(), at.segment_id);
  const uint64_t ids[] = {at.segment_id};

  MeasureOptions o = report_options();
  // With the purge check off, the unreadable tombstone is counted as a stub and the measurement
  // goes on. The 40-day-old tombstone is past its window, yet purge_due stays false.
  auto lenient = measure_sealed_segments(s.path(), ids, s.index, o, s.documents, FileSystem::real());
  ASSERT_TRUE(lenient.ok()) << lenient.error().to_string();
  EXPECT_GT(lenient->at(at.segment_id).stub_bytes, 0u);
  EXPECT_FALSE(lenient->at(at.segment_id).purge_due) << "computed only with the purge check on";

  o.purge_check = true;
  // With the check on, the same record stops the measurement, although the other tombstone in the
  // segment is already due.
  auto strict = measure_sealed_segments(s.path(), ids, s.index, o, s.documents, FileSystem::real());
  ASSERT_FALSE(strict.ok());
  EXPECT_TRUE(strict.error().is(EngineError::Kind::Truncated));
}

TEST(SegmentMeasurementTest, PurgeDueAndMisplacedBytes) {
  MiniStore s;
  s.put(key_n(1), Memory("hot one"));
  s.put(key_n(2), Memory("cold one"));
  s.put(key_n(3), Memory("forgotten").forgotten(kMeasuredAt - 31 * kDayMs));
  // Read before sealing, because afterwards the writer has a different active segment.
  const uint64_t seg = s.writer.active_segment_id();
  s.seal();
  // In both maps true means cold. Key 3 is left out of the plan on purpose: a record without an
  // entry counts as hot.
  ColdFlags plan{{key_n(1), false}, {key_n(2), true}};
  SegmentClasses classes{{seg, true}};
  MeasureOptions o = report_options();
  o.plan = &plan;
  o.segment_classes = &classes;
  o.purge_check = true;
  const uint64_t ids[] = {seg};
  auto m = measure_sealed_segments(s.path(), ids, s.index, o, s.documents, FileSystem::real());
  ASSERT_TRUE(m.ok()) << m.error().to_string();
  // Key 1 is hot in a cold segment; key 3 has no plan entry in a cold segment.
  EXPECT_EQ(m->at(seg).misplaced_bytes, framed_length(s, key_n(1)) + framed_length(s, key_n(3)));
  EXPECT_TRUE(m->at(seg).purge_due);
  EXPECT_EQ(m->at(seg).indexed_records, 3u);

  // The options hold a pointer to this map, so the change reaches the next call without setting
  // them again. In a hot segment just the cold key 2 is misplaced, and the unplanned key 3 now
  // belongs there.
  classes[seg] = false;
  m = measure_sealed_segments(s.path(), ids, s.index, o, s.documents, FileSystem::real());
  EXPECT_EQ(m->at(seg).misplaced_bytes, framed_length(s, key_n(2)));
}

// Several sealed segments of live memories and forgotten ones that still
// hold content, a placement plan over them, and an index
// with room enough that a walk split by bucket ranges has several pieces.
struct PooledFixture {
  MiniStore s;
  std::vector<uint64_t> ids;
  ColdFlags plan;
  SegmentClasses classes;

  PooledFixture() {
    s.index.reserve(200000);
    uint64_t n = 0;
    for (int seg = 0; seg < 5; ++seg) {
      ids.push_back(s.writer.active_segment_id());
      // The second and fourth segments are cold, the other three hot.
      classes[ids.back()] = seg % 2 == 1;
      for (int group = 0; group < 4; ++group) {
        GroupBuilder g;
        // n runs on across groups and segments, so 5 segments of 4 groups of 40 give 800 records
        // with keys 1 to 800, 160 in each segment.
        for (int i = 0; i < 40; ++i, ++n) {
          const std::string text = "memory " + std::to_string(n) + std::string(n % 97, '.');
          // A third of the records are tombstones aged 0 to 49 days, on both sides of the 30-day
          // window: n = 3 is 3 days old, n = 33 is 33.
          if (n % 3 == 0)
            g.add(record_type::kMemory, key_n(n + 1), Memory(text).forgotten(kMeasuredAt - (n % 50) * kDayMs));
          else
            g.add(record_type::kMemory, key_n(n + 1), Memory(text));
          // One record in five has a plan entry, cold when n is even: n = 10 is cold, n = 15 hot,
          // n = 11 has none. Cold and hot segments thus both get misplaced records.
          if (n % 5 == 0) plan[key_n(n + 1)] = n % 2 == 0;
        }
        s.commit(std::move(g));
      }
      s.seal();
    }
    // Measured in an order other than the ids'.
    std::reverse(ids.begin(), ids.end());
    // Numbering the segments 0 to 4 as written, the reversal gives 4 3 2 1 0 and the swap 4 1 2 3
    // 0, which neither rises nor falls throughout.
    std::swap(ids[1], ids[3]);
  }
};

struct PooledRun {
  // Starts out as an error, so a run that was never measured can't pass for a success.
  EngineResult<SegmentMeasurements> measured = make_err(EngineError::corrupt("not run"));
  // The slot pointers are compared too, so the index must not change between two runs that are to
  // be compared.
  std::map<uint64_t, std::vector<std::tuple<ObjectKey, IndexEntry, const IndexSlot*>>> entries;
  std::map<uint64_t, std::optional<ForgottenSegmentStats>> cached;
};

PooledRun measure_pooled(PooledFixture& f, workers::WorkerPool* pool, bool purge_check) {
  // Cached stats and open handles of an earlier run must go first. Otherwise the pooled run would
  // take its answers from the serial run's cache and compare equal without having read the
  // tombstones.
  for (uint64_t id : f.ids) f.s.index.segment_stats()->remove(id);
  for (uint64_t id : f.ids) evict_segment_handle(f.s.path(), id);
  SegmentEntries entries;
  MeasureOptions o = report_options();
  o.windows = RetentionWindows{};
  o.plan = &f.plan;
  o.segment_classes = &f.classes;
  o.purge_check = purge_check;
  o.entries = &entries;
  o.pool = pool;
  PooledRun run;
  run.measured = measure_sealed_segments(f.s.path(), f.ids, f.s.index, o, f.s.documents, FileSystem::real());
  for (auto& [id, list] : entries)
    for (const IndexedRecord& r : list) run.entries[id].emplace_back(r.key, r.entry, r.slot);
  // An empty optional records that the segment was not cached, so a run that caches too much or
  // too little differs as well.
  for (uint64_t id : f.ids) run.cached[id] = f.s.index.segment_stats()->get(id);
  return run;
}

// Compares result or error, the entries in their order within each segment, and what was cached. A
// failing ASSERT leaves this helper but not the calling test.
void expect_same_runs(const PooledRun& serial, const PooledRun& pooled) {
  ASSERT_EQ(pooled.measured.ok(), serial.measured.ok());
  if (serial.measured.ok()) {
    EXPECT_EQ(*pooled.measured, *serial.measured);
  } else {
    EXPECT_EQ(pooled.measured.error().kind(), serial.measured.error().kind());
    EXPECT_EQ(pooled.measured.error().message(), serial.measured.error().message());
  }
  EXPECT_EQ(pooled.entries, serial.entries);
  EXPECT_EQ(pooled.cached, serial.cached);
}

TEST(SegmentMeasurementTest, PoolMeasuresAsOneThreadDoes) {
  PooledFixture f;
  const PooledRun serial = measure_pooled(f, nullptr, true);
  ASSERT_TRUE(serial.measured.ok()) << serial.measured.error().to_string();
  ASSERT_EQ(serial.measured->size(), f.ids.size());
  // Shows that the serial run has something to compare, since two empty results would match as
  // well.
  for (uint64_t id : f.ids) {
    EXPECT_EQ(serial.entries.at(id).size(), 160u);
    EXPECT_TRUE(serial.cached.at(id).has_value());
    EXPECT_GT(serial.measured->at(id).forgotten_bytes, 0u);
    EXPECT_GT(serial.measured->at(id).misplaced_bytes, 0u);
  }
  // Pools smaller and larger than the five segments, so work is both queued and spread thinner
  // than one segment per helper.
  for (size_t helpers : {1u, 4u, 7u}) {
    SCOPED_TRACE(helpers);
    workers::WorkerPool pool(helpers, 1);
    expect_same_runs(serial, measure_pooled(f, &pool, true));
  }
}

TEST(SegmentMeasurementTest, PoolFailsOnTheSegmentOneThreadFailsOn) {
  // Damage is done to segments by their place in the measuring order; the
  // first damaged one in that order decides the error, and only the
  // segments before it are handed over and cached.
  enum class Damage { kBadMagic, kCutBeforeFraming, kTombstoneCutShort };
  struct Case {
    const char* name;
    // Places index f.ids, not the order of writing. They must be listed in ascending order,
    // because the first one gives the expected number of segments handed over.
    std::vector<std::pair<size_t, Damage>> damaged;
    EngineError::Kind kind;
  };
  const Case cases[] = {
      {"bad magic in the middle", {{2, Damage::kBadMagic}}, EngineError::Kind::Corrupt},
      {"framing cut short first", {{1, Damage::kCutBeforeFraming}, {3, Damage::kBadMagic}},
       EngineError::Kind::Truncated},
      {"bad magic before a cut", {{0, Damage::kBadMagic}, {4, Damage::kCutBeforeFraming}}, EngineError::Kind::Corrupt},
      {"forgotten record cut short", {{3, Damage::kTombstoneCutShort}}, EngineError::Kind::Truncated},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture for each case, since the damage to index or file stays.
    PooledFixture f;
    for (const auto& [place, damage] : c.damaged) {
      const uint64_t id = f.ids[place];
      const fs::path file = segment_file_path(f.s.path(), id);
      const uint64_t length = fs::file_size(file);
      switch (damage) {
        case Damage::kBadMagic:
          // Keys from 900000 up can't collide with the fixture's 1 to 800, so the planted entry
          // replaces no real one.
          f.s.index.insert(key_n(900000 + place), IndexEntry{1, id, kSegmentHeaderBytes + 1, record_type::kMemory, false});
          break;
        case Damage::kCutBeforeFraming:
          f.s.index.insert(key_n(900000 + place), IndexEntry{1, id, length - 3, record_type::kMemory, false});
          break;
        case Damage::kTombstoneCutShort: {
          uint64_t last = 0;
          // Finds the tombstone furthest into the file, so that the cut leaves the earlier ones
          // whole. Zero means none was found.
          for (const IndexSlot& slot : f.s.index.entries())
            if (slot.second.segment_id == id && slot.second.deleted) last = std::max(last, slot.second.offset);
          ASSERT_GT(last, 0u);
          // The open handle needs no eviction here, as measure_pooled drops it before measuring.
          fs::resize_file(file, last + 20);
          break;
        }
      }
    }
    // The purge check has to be on for the last case; without it a tombstone cut short counts as a
    // stub and the measurement succeeds.
    const PooledRun serial = measure_pooled(f, nullptr, true);
    ASSERT_FALSE(serial.measured.ok());
    EXPECT_EQ(serial.measured.error().kind(), c.kind);
    // Damage at place 2 leaves places 0 and 1 handed over; damage at place 0 leaves none.
    EXPECT_EQ(serial.entries.size(), c.damaged.front().first);
    workers::WorkerPool pool(4, 1);
    // A helper may reach a later damaged segment first. With damage at places 1 and 3, the pool
    // must still report the Truncated error of place 1 and hand over place 0 alone.
    expect_same_runs(serial, measure_pooled(f, &pool, true));
  }
}

}  // namespace
}  // namespace tq::store
