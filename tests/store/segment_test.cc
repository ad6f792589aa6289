// Segment files: header, names, scans that stop at torn or corrupt records,
// reads by location through the handle cache, and the two probes.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "store/coding.h"
#include "store/segment_file.h"
#include "store/segment_reader.h"
#include "store/segment_scan.h"
#include "store_test_util.h"

namespace tq::store {
namespace {

using testing::key_n;
using testing::TempDir;
using Kind = EngineError::Kind;

// Builds a header whose fields are fixed except the id and kind, so two headers from this helper
// differ just where a test asks. The format version keeps its default, and a test that needs
// another one sets it afterwards.
SegmentHeader header_for(uint64_t id, SegmentKind kind = SegmentKind::kForeground) {
  SegmentHeader h;
  h.embedding_model_id = testing::model_id();
  h.embedding_dim = 8;
  h.segment_id = id;
  h.created_unix_ms = 1700000000000ull;
  h.kind = kind;
  return h;
}

// The one number n feeds both numeric fields and the key, so a test can recognise a record either
// by key_n(n) or by its origin_lsn. The text sets the record's size and nothing else that the
// tests rely on.
std::vector<uint8_t> record_bytes(uint64_t n, const std::string& text = "hello") {
  return Record{record_type::kMemory, n, n, key_n(n), testing::text_body(text)}.encode();
}

// A segment file made by hand: a header and the given bytes.
fs::path write_segment(const fs::path& dir, uint64_t id, const std::vector<uint8_t>& after_header,
                      SegmentKind kind = SegmentKind::kForeground) {
  // The check below is EXPECT and not ASSERT because gtest's ASSERT macros return without a value,
  // which does not compile in a function that returns a path. A failed create is therefore
  // reported, but the helper carries on.
  auto file = create_segment_file(dir, header_for(id, kind), store::FileSystem::real());
  EXPECT_TRUE(file.ok());
  fs::path p = segment_file_path(dir, id);
  // The bytes are appended through the path exactly as given, with no check that they form
  // records. That lets callers plant torn, zeroed or damaged tails behind a valid header.
  testing::append_bytes(p, after_header);
  return p;
}

std::vector<uint8_t> concat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Encoding and parsing must give back an equal header, and each refusal must carry its own exact
// text. The edits show part of the layout: the magic starts at byte 0, the version at byte 4, and
// the kind is byte 40, the last of 41.
TEST(SegmentHeaderTest, RoundTripAndRefusals) {
  auto h = header_for(7, SegmentKind::kCompactionOutput);
  auto bytes = h.encode();
  auto parsed = SegmentHeader::parse(bytes);
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(*parsed, h);

  // The length is kept apart from the edit so that a header can be cut short without changing its
  // bytes: the "short" case passes 40 of 41 otherwise valid bytes.
  struct Case {
    std::string name;
    std::function<void(std::array<uint8_t, 41>&)> edit;
    size_t length;
    std::string text;
  };
  const Case cases[] = {
      {"short", [](auto&) {}, 40, "segment header truncated"},
      {"magic", [](auto& b) { b[0] = 'X'; }, 41, "bad segment magic"},
      {"version 0", [](auto& b) { b[4] = 0; }, 41, "segment format_version is not one this build understands"},
      {"kind 2", [](auto& b) { b[40] = 2; }, 41, "unknown segment kind byte"},
  };
  for (const Case& c : cases) {
    // Each case edits a fresh copy of the valid header. Without the copy, the damage of earlier
    // cases would pile up and a later case could fail for the wrong reason.
    auto b = bytes;
    c.edit(b);
    auto r = SegmentHeader::parse(std::span<const uint8_t>(b.data(), c.length));
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().text(), c.text) << c.name;
  }
}

// A leading plus sign is accepted, so "+12" counts as 12, and the padded name counts as 3. Refused
// are a name with no digits, a minus sign, letters, another suffix, and twenty nines, which is
// above the 64-bit maximum of 18446744073709551615.
TEST(SegmentFileTest, ListingAcceptsOnlyNumberedNames) {
  TempDir dir;
  for (const char* name : {"+12.tqseg", "00000000000000000003.tqseg", ".tqseg", "-1.tqseg", "x.tqseg",
                           "99999999999999999999.tqseg", "5.tqseg.torn", "7.tqckpt"})
    testing::write_bytes(dir / name, {});
  auto ids = list_segment_files(dir.path(), store::FileSystem::real());
  ASSERT_TRUE(ids.ok());
  // The ids come back in ascending order, although the file for 12 was written before the one for
  // 3. A missing folder, checked next, is an empty listing and not an error.
  EXPECT_EQ(*ids, (std::vector<uint64_t>{3, 12}));
  EXPECT_TRUE(list_segment_files(dir / "missing", store::FileSystem::real())->empty());
}

TEST(SegmentFileTest, CreateRefusesAnExistingFileAndIsPrivate) {
  TempDir dir;
  // Neither "a" nor "a/b" exists yet, so the first create has to make the folders as well. The
  // second create with the same id must fail, which keeps an existing segment from being
  // overwritten.
  fs::path nested = dir / "a/b";
  ASSERT_TRUE(create_segment_file(nested, header_for(1), store::FileSystem::real()).ok());
  EXPECT_FALSE(create_segment_file(nested, header_for(1), store::FileSystem::real()).ok());
  // Masking with perms::all leaves the plain permission bits, so the comparison demands exactly
  // 0700 for the folder and 0600 for the file, with nothing for group or others.
  EXPECT_EQ(fs::status(nested).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(segment_file_path(nested, 1)).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // The id is padded with zeros to twenty digits, the width of the largest 64-bit number, so
  // sorting names as text gives the same order as sorting ids.
  EXPECT_EQ(segment_file_path(nested, 7).filename(), "00000000000000000007.tqseg");
}

// Damage that belongs to one file is reported as a state, while a newer format or a missing file
// is an error. A caller has to check for the error before it looks at the state.
TEST(SegmentFileTest, OpenCheckedSortsFiles) {
  TempDir dir;
  write_segment(dir.path(), 1, {});
  // Twenty bytes are fewer than the 41 of a header, so this file is kShort whatever the bytes
  // hold.
  testing::write_bytes(segment_file_path(dir.path(), 2), std::vector<uint8_t>(20, 1));
  // The header is well formed but names id 9 inside the file for id 3. That mismatch alone makes
  // the file kBad.
  auto wrong_id = header_for(9).encode();
  testing::write_bytes(segment_file_path(dir.path(), 3), std::vector<uint8_t>(wrong_id.begin(), wrong_id.end()));
  auto newer = header_for(4);
  newer.format_version = 2;
  auto nb = newer.encode();
  testing::write_bytes(segment_file_path(dir.path(), 4), std::vector<uint8_t>(nb.begin(), nb.end()));

  EXPECT_EQ(open_segment_checked(dir.path(), 1, store::FileSystem::real())->state, SegmentCheck::State::kValid);
  EXPECT_EQ(open_segment_checked(dir.path(), 2, store::FileSystem::real())->state, SegmentCheck::State::kShort);
  EXPECT_EQ(open_segment_checked(dir.path(), 3, store::FileSystem::real())->state, SegmentCheck::State::kBad);
  auto v2 = open_segment_checked(dir.path(), 4, store::FileSystem::real());
  ASSERT_FALSE(v2.ok());
  EXPECT_EQ(v2.error().kind(), Kind::RequiresNewerEngine);
  // No file was written for id 5, so opening it gives an Io error and not one of the check states.
  EXPECT_EQ(open_segment_checked(dir.path(), 5, store::FileSystem::real()).error().kind(), Kind::Io);

  auto versions = newest_segment_version(dir.path(), store::FileSystem::real());
  ASSERT_TRUE(versions.has_value());
  EXPECT_EQ(versions->first, 1);
  EXPECT_EQ(versions->second, 2);
}

// Each body is placed after a valid header and scanned with default options. A tail that could be
// an unfinished write is kTorn, and bytes that cannot be one are kCorrupt. The records before the
// stop are returned in both cases.
TEST(SegmentScanTest, StopsWhereTheFileStopsMakingSense) {
  const auto r1 = record_bytes(1);
  const auto r2 = record_bytes(2);
  auto missing_last = r2;
  missing_last.pop_back();
  auto bad_crc = r2;
  // Byte 50 lies well behind the magic byte and the four length bytes, so the record can still be
  // measured and it is the checksum that fails.
  bad_crc[50] ^= 1;
  struct Case {
    std::string name;
    std::vector<uint8_t> body;
    size_t records;
    std::optional<StopKind> stop;
    // Compared only when a stop is expected, so the 0 in the first two cases is a filler.
    uint64_t stop_offset;
  };
  // A stop is reported at the start of the record that failed, not at the byte where reading broke
  // off. With one good record before it, that is the 41 header bytes plus the size of r1.
  const uint64_t second = 41 + r1.size();
  // A tail of 100 zeros is torn, but five zeros followed by 0x07 are corrupt, so one nonzero byte
  // decides between the two. In "length too small" the record declares a length of 41 and has just
  // 7 bytes behind it, which counts as torn.
  const std::vector<Case> cases = {
      {"header only", {}, 0, std::nullopt, 0},
      {"two records", concat({r1, r2}), 2, std::nullopt, 0},
      {"last byte missing", concat({r1, missing_last}), 1, StopKind::kTorn, second},
      {"four bytes left", concat({r1, {0xDB, 1, 2, 3}}), 1, StopKind::kTorn, second},
      {"zero tail", concat({r1, std::vector<uint8_t>(100, 0)}), 1, StopKind::kTorn, second},
      {"stray byte", concat({r1, {0x00, 0x00, 0x00, 0x00, 0x00, 0x07}}), 1, StopKind::kCorrupt, second},
      {"length too small", concat({r1, {0xDB, 41, 0, 0, 0, 9, 9}}), 1, StopKind::kTorn, second},
      {"crc failure", concat({r1, bad_crc}), 1, StopKind::kCorrupt, second},
  };
  for (const Case& c : cases) {
    TempDir dir;
    write_segment(dir.path(), 1, c.body);
    auto scan = iter_segment_records(dir.path(), {}, store::FileSystem::real());
    ASSERT_TRUE(scan.ok()) << c.name;
    EXPECT_EQ(scan->records.size(), c.records) << c.name;
    // Asserted before the stop is dereferenced below, because reading an empty optional is
    // undefined.
    ASSERT_EQ(scan->stop.has_value(), c.stop.has_value()) << c.name;
    if (c.stop) {
      EXPECT_EQ(scan->stop->kind, *c.stop) << c.name;
      EXPECT_EQ(scan->stop->offset, c.stop_offset) << c.name;
    }
  }
}

// Segments 1 and 2 hold the same damaged record in the middle. In segment 1 the scan notes it and
// goes on to record 3; in segment 2, the protected one, it stops there, so record 5 is not
// returned.
TEST(SegmentScanTest, SkipsDamageOnlyWhereAllowed) {
  TempDir dir;
  auto bad = record_bytes(2);
  bad[50] ^= 1;
  write_segment(dir.path(), 1, concat({record_bytes(1), bad, record_bytes(3)}));
  write_segment(dir.path(), 2, concat({record_bytes(4), bad, record_bytes(5)}));
  // Being compaction output, this segment adds nothing to the first scan, so record 6 is absent
  // from the count of three.
  write_segment(dir.path(), 3, {record_bytes(6)}, SegmentKind::kCompactionOutput);
  ScanOptions opts;
  opts.skip_damaged = true;
  opts.protected_segment = 2;
  auto scan = iter_segment_records(dir.path(), opts, store::FileSystem::real());
  ASSERT_TRUE(scan.ok());
  ASSERT_EQ(scan->damaged.size(), 1u);
  EXPECT_EQ(scan->damaged[0].segment_id, 1u);
  EXPECT_EQ(scan->records.size(), 3u);  // 1, 3, 4
  ASSERT_TRUE(scan->stop.has_value());
  EXPECT_EQ(scan->stop->segment_id, 2u);
  EXPECT_EQ(scan->stop->kind, StopKind::kCorrupt);

  // Compaction output is read only when named; a start position skips ahead.
  ScanOptions outputs;
  // Offset 41 is the first byte after the header of segment 3. Starting there passes over segments
  // 1 and 2, so their damage cannot stop this scan.
  outputs.start = LogPosition{3, 41};
  outputs.include_outputs = {3};
  auto third = iter_segment_records(dir.path(), outputs, store::FileSystem::real());
  ASSERT_TRUE(third.ok());
  ASSERT_EQ(third->records.size(), 1u);
  EXPECT_EQ(third->records[0].record.key, key_n(6));
}

TEST(SegmentScanTest, HeaderNamingAnotherIdStopsTheScan) {
  TempDir dir;
  write_segment(dir.path(), 1, record_bytes(1));
  auto other = header_for(5).encode();
  testing::write_bytes(segment_file_path(dir.path(), 2), std::vector<uint8_t>(other.begin(), other.end()));
  auto scan = iter_segment_records(dir.path(), {}, store::FileSystem::real());
  ASSERT_TRUE(scan.ok());
  // The fault lies in the header and not in a record, so the stop is at offset 0 of segment 2.
  // Record 1 of segment 1 comes before it in the log.
  EXPECT_EQ(scan->stop, (ScanStop{2, 0, StopKind::kCorrupt}));
}

TEST(SegmentReaderTest, ReadOneRefusals) {
  TempDir dir;
  auto r1 = record_bytes(1);
  write_segment(dir.path(), 1, r1);
  auto file = open_segment_file(dir.path(), 1, store::FileSystem::real());
  ASSERT_TRUE(file.ok());
  // The header plus the single record, which is the length of the whole file. The refusals below
  // are all measured against it.
  const uint64_t len = 41 + r1.size();
  struct Case {
    uint64_t length;
    uint64_t offset;
    Kind kind;
    std::string message;
  };
  // At len - 3 there are three bytes left, fewer than the five of magic and length. At UINT64_MAX
  // - 2, adding those five would wrap round to 2 and look in range, so the bounds check must not
  // overflow. Offset 42 is one byte into the record. The last case passes a length one byte short
  // of the file, which shows that the given length is the limit.
  const Case cases[] = {
      {len, len - 3, Kind::Truncated, "read_one: offset leaves no room for the record's framing prefix"},
      {len, UINT64_MAX - 2, Kind::Truncated, "read_one: offset leaves no room for the record's framing prefix"},
      {len, 42, Kind::Corrupt, "read_one: bad magic at the given offset"},
      {len - 1, 41, Kind::Truncated, "read_one: record body cut off before its declared total_length"},
  };
  for (const Case& c : cases) {
    auto r = read_one(**file, c.length, 1, c.offset);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_EQ(r.error().message(), c.message);
    // Reading from the mapped segment refuses the same way.
    auto mapped = (*file)->map_read_only(c.length);
    ASSERT_NE(mapped, nullptr);
    auto m = read_one_mapped(*mapped, 1, c.offset);
    ASSERT_FALSE(m.ok());
    EXPECT_EQ(m.error().kind(), c.kind);
    EXPECT_EQ(m.error().message(), c.message);
  }
  auto ok = read_one(**file, len, 1, 41);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->bytes, r1);
  // A mapping longer than the file is refused rather than made.
  EXPECT_EQ((*file)->map_read_only(len + 1), nullptr);
}

TEST(SegmentReaderTest, MappedSegmentStaysReadableAfterItsFileIsRemoved) {
  TempDir dir;
  auto r1 = record_bytes(1, "kept in the mapping");
  write_segment(dir.path(), 1, r1);
  auto file = open_segment_file(dir.path(), 1, store::FileSystem::real());
  ASSERT_TRUE(file.ok());
  auto mapped = (*file)->map_read_only(41 + r1.size());
  ASSERT_NE(mapped, nullptr);
  // With the name removed and the handle dropped, the mapping is the one remaining way to the
  // bytes. On POSIX systems mapped pages stay valid after the file is unlinked and closed, until
  // they are unmapped.
  fs::remove(segment_file_path(dir.path(), 1));
  file->reset();
  auto read = read_one_mapped(*mapped, 1, 41);
  ASSERT_TRUE(read.ok()) << read.error().to_string();
  EXPECT_EQ(read->bytes, r1);
  EXPECT_EQ(read->record.key, key_n(1));
}

TEST(SegmentReaderTest, AppendedRecordReadsThroughTheLengthRefresh) {
  // Both read paths must behave alike, since each caches something that goes stale when the file
  // grows: the length, and for the mapped path also the view.
  for (const ReadPath path : {ReadPath::kCopied, ReadPath::kMapped}) {
    SCOPED_TRACE(path == ReadPath::kMapped ? "mapped" : "copied");
    TempDir dir;
    write_segment(dir.path(), 1, record_bytes(1));
    // Caches the handle, its length and (mapped) the mapping of that length.
    ASSERT_TRUE(read_segment_bytes(dir.path(), 1, 41, FileSystem::real(), path).ok());
    auto r2 = record_bytes(2);
    testing::append_bytes(segment_file_path(dir.path(), 1), r2);
    // This offset equals the file length that was cached before the append. The read would be
    // refused as past the end if the cache did not look at the file's length again.
    auto second = read_segment_bytes(dir.path(), 1, 41 + record_bytes(1).size(), FileSystem::real(), path);
    ASSERT_TRUE(second.ok()) << second.error().to_string();
    EXPECT_EQ(second->record.key, key_n(2));
    EXPECT_EQ(second->bytes, r2);
    auto full = read_record_at(dir.path(), 1, 41, DictionarySet{}, FileSystem::real(), path);
    ASSERT_TRUE(full.ok());
    EXPECT_EQ(full->key, key_n(1));
    // The reads above go through the process-wide cache, whose entries would otherwise outlast the
    // test. Eviction by folder must drop the entry of segment 1.
    evict_store_handles(dir.path());
    EXPECT_FALSE(SegmentHandleCache::instance().contains(dir.path(), 1));
  }
}

// A segment appended to while mapped grows into its mapping: the reads of
// the new record and the old ones come from the same mapped pages, and a
// reader still holding the shorter view keeps reading what it covered.
TEST(SegmentReaderTest, AppendedSegmentGrowsIntoItsMapping) {
  TempDir dir;
  const auto r1 = record_bytes(1, "there before the mapping");
  write_segment(dir.path(), 1, r1);
  ASSERT_TRUE(read_segment_bytes(dir.path(), 1, 41, FileSystem::real(), ReadPath::kMapped).ok());
  auto before = SegmentHandleCache::instance().mapping(dir.path(), 1, FileSystem::real());
  ASSERT_TRUE(before.ok());
  ASSERT_NE(*before, nullptr);
  // The view ends where the first record ends, so this is also the offset of the first record
  // appended below.
  const size_t short_size = (*before)->size();
  for (uint64_t n = 2; n <= 4; ++n) {
    testing::append_bytes(segment_file_path(dir.path(), 1), record_bytes(n));
    // The appended records have equal sizes, so record n starts n - 2 records behind the old end:
    // record 2 at short_size itself and record 4 two records further on.
    auto read = read_segment_bytes(dir.path(), 1, short_size + (n - 2) * record_bytes(n).size(), FileSystem::real(),
                                   ReadPath::kMapped);
    ASSERT_TRUE(read.ok()) << read.error().to_string();
    EXPECT_EQ(read->record.key, key_n(n));
  }
  auto after = SegmentHandleCache::instance().mapping(dir.path(), 1, FileSystem::real());
  ASSERT_TRUE(after.ok());
  ASSERT_NE(*after, nullptr);
  // An equal address shows that the view grew in place. A fresh mapping would have to lie
  // elsewhere, because the old view is still held here.
  EXPECT_EQ((*after)->data(), (*before)->data());
  EXPECT_EQ((*after)->size(), short_size + 3 * record_bytes(2).size());
  EXPECT_EQ((*before)->size(), short_size);
  auto old = read_one_mapped(**before, 1, 41);
  ASSERT_TRUE(old.ok()) << old.error().to_string();
  EXPECT_EQ(old->bytes, r1);
  // Record 2 now sits at this address in the shared pages, but the old view's size ends just
  // before it. The read must be bounded by the view and not by what is mapped.
  auto past = read_one_mapped(**before, 1, short_size);
  EXPECT_FALSE(past.ok());
  // A view never shrinks, nor grows past the room it was mapped with.
  EXPECT_EQ((*after)->extended_to(short_size), nullptr);
  EXPECT_EQ((*after)->extended_to(SIZE_MAX), nullptr);
  evict_store_handles(dir.path());
}

// A read through a window answers as the single-record read does.
void expect_same_read(const EngineResult<SegmentRecord>& want, const EngineResult<SegmentRecord>& got) {
  // A failed ASSERT in a void helper returns from the helper alone, so the caller's loop goes on
  // to the next offset. Stopping here also keeps the code below from reading a record out of an
  // error.
  ASSERT_EQ(want.ok(), got.ok());
  if (!want.ok()) {
    EXPECT_EQ(want.error().kind(), got.error().kind());
    EXPECT_EQ(want.error().message(), got.error().message());
    return;
  }
  EXPECT_EQ(want->bytes, got->bytes);
  EXPECT_EQ(want->segment_id, got->segment_id);
  EXPECT_EQ(want->offset, got->offset);
  EXPECT_EQ(want->record.key, got->record.key);
}

// The window reader answers every location as the single-record read does:
// whole records (smaller and larger than the window, straddling its
// borders), a damaged one, offsets inside records and past the end, a torn
// tail, and a segment that is not there; in ascending order as the open's
// pass reads, and also out of order.
TEST(SegmentReaderTest, WindowReaderAnswersAsTheSingleRecordRead) {
  TempDir dir;
  std::vector<uint8_t> bytes;
  std::vector<uint64_t> offsets;
  const size_t sizes[] = {5, 300, 70, 5000, 1, 64, 200000, 9};
  uint64_t n = 0;
  for (size_t size : sizes) {
    offsets.push_back(kSegmentHeaderBytes + bytes.size());
    ++n;
    // Each record is filled with its own letter, so bytes served from the wrong part of a window
    // show up as a difference. The flip in record 4 lands in the middle of its 5000 letters and
    // leaves the length readable.
    auto rec = record_bytes(n, std::string(size, static_cast<char>('a' + n)));
    if (n == 4) rec[rec.size() / 2] ^= 0x40;  // fails its checksum
    bytes.insert(bytes.end(), rec.begin(), rec.end());
    offsets.push_back(offsets.back() + 3);  // inside the record
  }
  auto torn = record_bytes(99, std::string(900, 't'));
  offsets.push_back(kSegmentHeaderBytes + bytes.size());
  // Only the first 400 bytes of a record with 900 letters are kept, so its framing is intact but
  // its declared length runs past the end of the file.
  bytes.insert(bytes.end(), torn.begin(), torn.begin() + 400);
  const uint64_t end = kSegmentHeaderBytes + bytes.size();
  // These offsets cover two bytes left, which is too few for the framing, then exactly the end,
  // then beyond it.
  for (uint64_t past : {end - 2, end, end + 10}) offsets.push_back(past);
  write_segment(dir.path(), 1, bytes);

  // This is the exact reverse of the file order, so nearly every read steps backwards and cannot
  // profit from a window that only moves forward.
  std::vector<uint64_t> shuffled(offsets.rbegin(), offsets.rend());
  for (ReadPath path : {ReadPath::kCopied, ReadPath::kMapped}) {
    // A window of 5 bytes is smaller than any record, 100 and 4096 fall between the record sizes,
    // and 1 MiB holds the whole file of roughly 200 KB.
    for (size_t window : {size_t{5}, size_t{100}, size_t{4096}, size_t{1} << 20}) {
      for (const auto* order : {&offsets, &shuffled}) {
        SCOPED_TRACE(::testing::Message() << (path == ReadPath::kMapped ? "mapped, " : "") << "window " << window
                                          << (order == &offsets ? "" : ", out of order"));
        SegmentWindowReader reader(dir.path(), 1, FileSystem::real(), window, path);
        for (uint64_t offset : *order) {
          SCOPED_TRACE(offset);
          // The expected answer is read without naming a path, so the copied and the mapped reader
          // are held to the same results, error messages included.
          expect_same_read(read_segment_bytes(dir.path(), 1, offset, store::FileSystem::real()), reader.read(offset));
        }
      }
    }
    // Segment 7 was not written, so the reader can be constructed for a missing file, and the
    // failure comes from read() with the same error as the single read.
    SegmentWindowReader missing(dir.path(), 7, store::FileSystem::real(), 256 * 1024, path);
    expect_same_read(read_segment_bytes(dir.path(), 7, kSegmentHeaderBytes, store::FileSystem::real()),
                     missing.read(kSegmentHeaderBytes));
  }
}

// A record first seen cut short is read whole once the file holds it, as
// the single-record read's length refresh does, and the window of the
// shorter file is not served again.
TEST(SegmentReaderTest, WindowReaderReadsARecordCompletedAfterItsFirstRead) {
  for (ReadPath path : {ReadPath::kCopied, ReadPath::kMapped}) {
    SCOPED_TRACE(path == ReadPath::kMapped ? "mapped" : "copied");
    TempDir dir;
    auto r1 = record_bytes(1);
    auto r2 = record_bytes(2, std::string(500, 'x'));
    // The second record has 500 letters and only its first 100 bytes are in the file, so the first
    // read of it has to fail as truncated.
    write_segment(dir.path(), 1, concat({r1, std::vector<uint8_t>(r2.begin(), r2.begin() + 100)}));
    SegmentWindowReader reader(dir.path(), 1, FileSystem::real(), 256 * 1024, path);
    const uint64_t second_at = kSegmentHeaderBytes + r1.size();
    auto torn = reader.read(second_at);
    ASSERT_FALSE(torn.ok());
    EXPECT_EQ(torn.error().kind(), Kind::Truncated);
    // The append continues at byte 100, so the record is completed in place at the same offset.
    // The same reader must now drop what it holds of the shorter file.
    testing::append_bytes(segment_file_path(dir.path(), 1), std::vector<uint8_t>(r2.begin() + 100, r2.end()));
    auto whole = reader.read(second_at);
    ASSERT_TRUE(whole.ok()) << whole.error().to_string();
    EXPECT_EQ(whole->bytes, r2);
    // Going back to an earlier offset checks that replacing the window did not lose the records
    // before it.
    auto first = reader.read(kSegmentHeaderBytes);
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(first->bytes, r1);
  }
}

// Readers of several segments at once answer as the single-record read
// does when a pass moves between segments, with fewer readers open than
// segments read (so readers are dropped and opened again), and for a
// segment that is not there.
TEST(SegmentReaderTest, ReadersOfSeveralSegmentsAnswerAsTheSingleRecordRead) {
  TempDir dir;
  std::vector<std::pair<uint64_t, uint64_t>> locations;
  for (uint64_t id = 1; id <= 3; ++id) {
    std::vector<uint8_t> bytes;
    for (uint64_t n = 1; n <= 5; ++n) {
      // Five locations are stored per segment, one segment after another. The interleaving below
      // relies on this: record i of segment s + 1 is at index s * 5 + i.
      locations.emplace_back(id, kSegmentHeaderBytes + bytes.size());
      // The number id * 10 + n differs across the segments, for instance 23 for the third record
      // of segment 2, so an answer from the wrong segment has the wrong key.
      auto rec = record_bytes(id * 10 + n, std::string(100 * n, static_cast<char>('a' + n)));
      if (id == 2 && n == 3) rec[rec.size() / 2] ^= 0x40;  // fails its checksum
      bytes.insert(bytes.end(), rec.begin(), rec.end());
    }
    write_segment(dir.path(), id, bytes);
  }
  locations.emplace_back(9, kSegmentHeaderBytes);
  // Round robin over the segments, as a copy by sequence number may read.
  std::vector<std::pair<uint64_t, uint64_t>> interleaved;
  // The order becomes indexes 0, 5, 10, then 1, 6, 11, and so on, so each read is in another
  // segment than the one before it.
  for (size_t i = 0; i < 5; ++i)
    for (size_t s = 0; s < 3; ++s) interleaved.push_back(locations[s * 5 + i]);
  interleaved.push_back(locations.back());
  // With 1, each step has to close one reader and open another; with 2, the three segments still
  // do not fit; with 8, all of them stay open, the absent segment 9 included.
  for (size_t max_open : {size_t{1}, size_t{2}, size_t{8}}) {
    SCOPED_TRACE(max_open);
    SegmentWindowReaders reads(dir.path(), FileSystem::real(), max_open);
    for (const auto& [id, offset] : interleaved) {
      SCOPED_TRACE(::testing::Message() << id << ":" << offset);
      expect_same_read(read_segment_bytes(dir.path(), id, offset, FileSystem::real()), reads.read(id, offset));
    }
  }
}

TEST(SegmentReaderTest, CacheCapacityRules) {
  EXPECT_EQ(segment_handle_cache_capacity_from(nullptr), 64u);
  // The fallback is 64 for text that is not a whole number in range, while "0" is a valid
  // capacity. White space around the number is ignored, Unicode white space included. The literals
  // are split after the hex escapes because a digit that follows directly, as in \xA05, would be
  // read as part of the escape.
  const struct {
    const char* value;
    size_t capacity;
  } cases[] = {
      {" +2 ", 2},
      {"0", 0},
      {"-1", 64},
      {"many", 64},
      {"8 handles", 64},
      {"18446744073709551616", 64},  // one past the 64-bit range
      {"", 64},
      {"\t7\n", 7},
      {"\xC2\xA0" "5" "\xE3\x80\x80", 5},       // no-break space, ideographic space
      {"\xE2\x80\xA8" "9" "\xC2\x85", 9},       // line separator, next line
      {"\xE2\x80\x8B" "3", 64},                // zero-width space is not white space
      {"\xA0" "5", 64},                          // not valid UTF-8
      {"5\xFF", 64},
  };
  for (const auto& c : cases)
    EXPECT_EQ(segment_handle_cache_capacity_from(c.value), c.capacity) << ::testing::PrintToString(c.value);

  TempDir dir;
  for (uint64_t id = 1; id <= 3; ++id) write_segment(dir.path(), id, record_bytes(id));
  // Reads of 1, 2, 1, 3: the read of 3 evicts 2, used longest ago, and not
  // 1, which came in first.
  SegmentHandleCache two(2);
  for (uint64_t id : {1, 2, 1, 3}) ASSERT_TRUE(two.read_through(dir.path(), id, 41, store::FileSystem::real()).ok());
  EXPECT_TRUE(two.contains(dir.path(), 1));
  EXPECT_FALSE(two.contains(dir.path(), 2));
  EXPECT_TRUE(two.contains(dir.path(), 3));

  // Capacity 0 turns caching off but not reading: the read succeeds and leaves no entry behind.
  SegmentHandleCache none(0);
  ASSERT_TRUE(none.read_through(dir.path(), 1, 41, store::FileSystem::real()).ok());
  EXPECT_EQ(none.size(), 0u);

  // Folders below the evicted one go too; a folder that merely shares a
  // name prefix stays.
  TempDir other;
  fs::path sub = dir / "sub";
  // The sibling path is the temporary folder's own path with an "x" added, so a plain text prefix
  // test would match it by mistake. It lies outside the temporary folder, so the test removes it
  // by hand further down.
  fs::path sibling = dir.path().string() + "x";
  write_segment(sub, 1, record_bytes(1));
  write_segment(sibling, 1, record_bytes(1));
  SegmentHandleCache cache(8);
  ASSERT_TRUE(cache.read_through(dir.path(), 1, 41, store::FileSystem::real()).ok());
  ASSERT_TRUE(cache.read_through(sub, 1, 41, store::FileSystem::real()).ok());
  ASSERT_TRUE(cache.read_through(sibling, 1, 41, store::FileSystem::real()).ok());
  cache.evict_dir(dir.path());
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_TRUE(cache.contains(sibling, 1));
  fs::remove_all(sibling);

  // Every spelling of one folder is one entry.
  const std::string plain = dir.path().string();
  const std::string base_name = dir.path().filename().string();
  SegmentHandleCache spellings(8);
  // The "sub" folder exists from the step above, so the spellings through "sub/.." name a real
  // path. The size is checked after each read: if the cache used the text as given for its key,
  // the second spelling would already raise it to 2.
  for (const std::string& spelling :
       {plain, plain + "/", plain + "//", plain + "/.", plain + "/./", plain + "/sub/..", plain + "/sub/../",
        dir.path().parent_path().string() + "//" + base_name, dir.path().parent_path().string() + "/./" + base_name}) {
    SCOPED_TRACE(spelling);
    ASSERT_TRUE(spellings.read_through(spelling, 1, 41, store::FileSystem::real()).ok());
    EXPECT_EQ(spellings.size(), 1u);
    EXPECT_TRUE(spellings.contains(dir.path(), 1));
  }
}

// Threads reading side by side through one cache smaller than the folder
// (hits, misses that evict, mappings made on a cached handle, copied and
// mapped reads mixed) each get the record they asked for.
TEST(SegmentReaderTest, CacheServesThreadsReadingSideBySide) {
  TempDir dir;
  constexpr uint64_t kSegments = 6;
  for (uint64_t id = 1; id <= kSegments; ++id) write_segment(dir.path(), id, record_bytes(id, "segment text"));
  // Four entries for six segments, so the threads keep evicting handles that others may be reading
  // through at that moment.
  SegmentHandleCache cache(4);
  std::vector<std::thread> readers;
  // Each thread counts in its own element and the vector is not resized while they run, so no lock
  // is needed. The counts are read after the joins.
  std::vector<int> wrong(4, 0);
  for (size_t t = 0; t < wrong.size(); ++t) {
    readers.emplace_back([&, t] {
      for (uint64_t n = 0; n < 600; ++n) {
        // The threads walk the segments in different strides: thread 0 takes 1 to 6 in turn,
        // thread 1 takes 2, 4, 6, thread 2 takes 3 and 6, and thread 3 takes 4, 2, 6. Segment 6 is
        // common to all four, so they collide there.
        const uint64_t id = 1 + (n * (t + 1) + t) % kSegments;
        // Every third read of a thread is copied, shifted by the thread number, so both kinds of
        // read meet on the same cached handles.
        const ReadPath path = (n + t) % 3 == 0 ? ReadPath::kCopied : ReadPath::kMapped;
        auto read = cache.read_through(dir.path(), id, 41, store::FileSystem::real(), path);
        if (!read.ok() || read->record.key != key_n(id) || read->bytes != record_bytes(id, "segment text")) ++wrong[t];
      }
    });
  }
  for (std::thread& reader : readers) reader.join();
  for (size_t t = 0; t < wrong.size(); ++t) EXPECT_EQ(wrong[t], 0) << "reader " << t;
  EXPECT_LE(cache.size(), 4u);
}

// Scans read the file through a window of about a mebibyte; records larger
// than it and records straddling its borders must come out whole, and the
// streaming lookups must agree with a scan that collects every record.
TEST(SegmentScanTest, RecordsStraddlingReadWindowBorders) {
  TempDir dir;
  auto codebook = [](uint64_t n, size_t size) {
    DataBody b;
    b.sections.push_back(Section{kind_byte(SectionKind::CodebookPayload), std::vector<uint8_t>(size, static_cast<uint8_t>(n))});
    return Record{record_type::kCodebook, n, n, ObjectKey{}, b}.encode();
  };
  std::vector<uint8_t> bytes;
  std::vector<uint64_t> offsets;
  // The mix has records of a few bytes next to some close to a mebibyte, one whose text alone is
  // exactly a mebibyte, and one of 2500000 bytes that spans more than two windows.
  const size_t sizes[] = {300000, 700001, 1 << 20, 5, 2500000, 123457, 999999, 17, 1048000, 64};
  uint64_t n = 0;
  for (size_t size : sizes) {
    offsets.push_back(kSegmentHeaderBytes + bytes.size());
    ++n;
    // Records 3, 6 and 9 are codebooks and the rest are text, so the newest codebook is the ninth,
    // with a text record behind it.
    auto rec = (n % 3 == 0) ? codebook(n, size) : record_bytes(n, std::string(size, static_cast<char>('a' + n)));
    bytes.insert(bytes.end(), rec.begin(), rec.end());
  }
  const uint64_t torn_at = kSegmentHeaderBytes + bytes.size();
  auto torn = record_bytes(100, std::string(400000, 'z'));
  // Half of the last record is missing, so the scan must stop at its start. It carries the number
  // 100, which must not reach the highest sequence number found below.
  torn.resize(torn.size() / 2);
  bytes.insert(bytes.end(), torn.begin(), torn.end());
  write_segment(dir.path(), 1, bytes);
  // Guards the test's own premise: above 4 MiB the file takes several windows, and without that
  // the borders would not be exercised.
  ASSERT_GT(bytes.size(), 4u << 20);

  auto scan = iter_segment_records(dir.path(), {}, store::FileSystem::real());
  ASSERT_TRUE(scan.ok());
  ASSERT_EQ(scan->records.size(), std::size(sizes));
  for (size_t i = 0; i < std::size(sizes); ++i) {
    EXPECT_EQ(scan->records[i].offset, offsets[i]);
    EXPECT_EQ(scan->records[i].record.origin_lsn, i + 1);
  }
  EXPECT_EQ(scan->stop, (ScanStop{1, torn_at, StopKind::kTorn}));

  auto max_lsn = max_origin_lsn(dir.path(), store::FileSystem::real());
  ASSERT_TRUE(max_lsn.ok());
  // The result is 10, the number of whole records, and not 100, because the torn record does not
  // count.
  EXPECT_EQ(*max_lsn, std::size(sizes));
  auto newest = find_newest_record_of_type(dir.path(), record_type::kCodebook, store::FileSystem::real());
  ASSERT_TRUE(newest.ok());
  ASSERT_TRUE(newest->has_value());
  EXPECT_EQ((*newest)->record.origin_lsn, 9u);
  EXPECT_EQ((*newest)->offset, offsets[8]);
  auto one = read_segment_records(dir.path(), 1, store::FileSystem::real());
  ASSERT_TRUE(one.ok());
  ASSERT_EQ(one->size(), std::size(sizes));
  EXPECT_EQ(one->back().bytes, scan->records.back().bytes);
}

TEST(SegmentScanTest, NewestRecordOfTypeAndRecordStarts) {
  TempDir dir;
  auto codebook = [](uint64_t n) {
    DataBody b;
    b.sections.push_back(Section{kind_byte(SectionKind::CodebookPayload), {static_cast<uint8_t>(n)}});
    return Record{record_type::kCodebook, n, n, ObjectKey{}, b}.encode();
  };
  // The codebooks are 1, 3 and 4, and the last segment has none. The search must therefore pass
  // over segment 3 and then take the later of the two in segment 2, which is 4.
  write_segment(dir.path(), 1, concat({codebook(1), record_bytes(2)}));
  write_segment(dir.path(), 2, concat({codebook(3), codebook(4), record_bytes(5)}));
  write_segment(dir.path(), 3, record_bytes(6));
  auto found = find_newest_record_of_type(dir.path(), record_type::kCodebook, store::FileSystem::real());
  ASSERT_TRUE(found.ok());
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->record.origin_lsn, 4u);
  // A type that occurs nowhere gives a successful result holding an empty optional, not an error.
  EXPECT_FALSE(find_newest_record_of_type(dir.path(), record_type::kPartition, store::FileSystem::real())->has_value());

  // The records stepped over are still checked: a damaged one ends its
  // segment's walk, so a codebook behind it is not taken.
  {
    TempDir damaged;
    auto bad = record_bytes(8);
    bad[bad.size() / 2] ^= 0x40;
    write_segment(damaged.path(), 1, codebook(1));
    // Codebook 9 lies behind the damaged record, so segment 2 yields nothing and the answer falls
    // back to codebook 1 in segment 1.
    write_segment(damaged.path(), 2, concat({record_bytes(7), bad, codebook(9)}));
    auto behind = find_newest_record_of_type(damaged.path(), record_type::kCodebook, store::FileSystem::real());
    ASSERT_TRUE(behind.ok());
    ASSERT_TRUE(behind->has_value());
    EXPECT_EQ((*behind)->record.origin_lsn, 1u);
  }

  // An offset inside a record or far past the end is answered with false and not with an error, so
  // a caller can test any position.
  EXPECT_TRUE(*record_starts_at(dir.path(), 3, 41, store::FileSystem::real()));
  EXPECT_FALSE(*record_starts_at(dir.path(), 3, 42, store::FileSystem::real()));
  EXPECT_FALSE(*record_starts_at(dir.path(), 3, 10000, store::FileSystem::real()));
  auto max_lsn = max_origin_lsn(dir.path(), store::FileSystem::real());
  ASSERT_TRUE(max_lsn.ok());
  EXPECT_EQ(*max_lsn, 6u);
}

TEST(SegmentProbeTest, TornSpanFindsCompleteRecordsAfterATear) {
  TempDir dir;
  auto torn = record_bytes(1, std::string(200, 'x'));
  // The record declares more than 200 bytes but 100 remain, so stepping ahead by its length would
  // miss the start of record 2. The probe has to find the records behind the tear by other means.
  torn.resize(100);
  write_segment(dir.path(), 1, concat({torn, record_bytes(2), record_bytes(3)}));
  auto probe = probe_torn_span(dir.path(), 1, 41, store::FileSystem::real());
  ASSERT_TRUE(probe.ok());
  EXPECT_FALSE(probe->exceeded);
  ASSERT_EQ(probe->records.size(), 2u);
  // The header's 41 bytes plus the 100 torn bytes put record 2 at 141. The bytes after are counted
  // from the probed offset 41 to the end of the file, so they include the torn part.
  EXPECT_EQ(probe->first_good_offset, 141u);
  EXPECT_EQ(probe->bytes_after, 100 + 2 * record_bytes(2).size());

  // This is the last byte of the file, where no record can fit. The probe then succeeds with an
  // empty list.
  auto nothing = probe_torn_span(dir.path(), 1, 41 + 100 + 2 * record_bytes(2).size() - 1, store::FileSystem::real());
  ASSERT_TRUE(nothing.ok());
  EXPECT_TRUE(nothing->records.empty());
  EXPECT_FALSE(nothing->exceeded);
}

TEST(SegmentProbeTest, LengthProbeRecognisesADamagedLengthField) {
  TempDir dir;
  auto damaged = record_bytes(1);
  // The four length bytes sit right behind the magic byte. The body itself is left whole, so only
  // the length is wrong.
  set_u32(damaged.data() + 1, 100000);  // runs past the end of the file
  auto next = record_bytes(2);
  // Cut to 20 bytes, the follower is no complete record, so the probe must reach its answer
  // without one behind the damage.
  next.resize(20);  // a torn follower
  write_segment(dir.path(), 1, concat({damaged, next}));
  EXPECT_TRUE(*probe_damaged_length(dir.path(), 1, 41, store::FileSystem::real()));

  TempDir plain;
  auto half = record_bytes(1);
  // Here the length field is right and the last 10 bytes are missing. That is a plain tear, and
  // the probe must answer false so that the two cases stay apart.
  half.resize(half.size() - 10);
  write_segment(plain.path(), 1, half);
  EXPECT_FALSE(*probe_damaged_length(plain.path(), 1, 41, store::FileSystem::real()));
}

}  // namespace
}  // namespace tq::store
