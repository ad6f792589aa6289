// Checkpoint files: names, the format's refusals, keeping the two newest,
// falling back past an unusable newest one, and faults while writing.
#include <gtest/gtest.h>

#include "base/crc32c.h"
#include "store/checkpoint.h"
#include "store/coding.h"
#include "store/file_names.h"
#include "common/file_contents.h"
#include "store_test_util.h"
#include "workers/worker_pool.h"

namespace tq::store {
namespace {

using testing::key_n;
using testing::TempDir;
using Kind = EngineError::Kind;

// Covers both states of an entry, one live and one deleted, in different segments, so a round trip
// that mixes up fields or loses the deleted flag changes what the index gives back.
KeyIndex sample_index() {
  KeyIndex index;
  index.insert(key_n(1), IndexEntry{3, 2, 41, record_type::kMemory, false});
  index.insert(key_n(2), IndexEntry{4, 2, 99, record_type::kPartition, true});
  return index;
}

// Appends the CRC of everything before it as the last four bytes. A test that wants to get past
// the CRC check has to edit the body first and call this afterwards.
std::vector<uint8_t> with_crc(std::vector<uint8_t> body) {
  put_u32(body, base::crc32c(body.data(), body.size()));
  return body;
}

// Builds by hand the smallest body with one live segment and one entry: 50 bytes up to and
// including the entry count, then 42 for the entry, 92 in all without the CRC. The parameters
// exist so that a refusal can be provoked by one wrong field while all the others stay good.
std::vector<uint8_t> valid_body(uint16_t version = 1, uint8_t entry_type = record_type::kMemory) {
  std::vector<uint8_t> b = {'T', 'Q', 'C', 'P'};
  put_u16(b, version);
  put_u64(b, 2);
  put_u64(b, 41);
  put_u64(b, 5);
  // Each list is preceded by its u32 count: one live segment with id 2, no retired segments, one
  // entry.
  put_u32(b, 1);
  put_u64(b, 2);
  put_u32(b, 0);
  put_u32(b, 1);
  ObjectKey k = key_n(1);
  b.insert(b.end(), k.bytes.begin(), k.bytes.end());
  // The entry's lsn, segment id and offset follow its key, then one byte each for the type and the
  // deleted flag.
  put_u64(b, 5);
  put_u64(b, 2);
  put_u64(b, 41);
  b.push_back(entry_type);
  b.push_back(7);  // any nonzero byte reads as deleted
  return b;
}

TEST(CheckpointTest, WriteReadRoundTrip) {
  TempDir dir;
  KeyIndex index = sample_index();
  // Deliberately not in ascending order: the list has to come back in the order it was given, not
  // sorted.
  std::vector<uint64_t> live = {2, 1};
  std::vector<uint64_t> retired = {7};
  auto written = write_checkpoint(dir.path(), 2, 141, 4, live, retired, index, store::FileSystem::real());
  ASSERT_TRUE(written.ok()) << written.error().to_string();
  // Numbering starts at 1 in an empty folder, and the id is padded to 20 digits in the name.
  EXPECT_EQ(written->id, 1u);
  EXPECT_EQ(written->path.filename(), "00000000000000000001.tqckpt");
  // Masking with perms::all compares the whole mode, so a group or other bit would fail the test
  // as surely as a missing owner bit.
  EXPECT_EQ(fs::status(written->path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  auto newest = read_newest_checkpoint(dir.path(), store::FileSystem::real());
  ASSERT_TRUE(newest.ok());
  ASSERT_TRUE(newest->has_value());
  const Checkpoint& cp = (*newest)->checkpoint;
  EXPECT_EQ(cp.active_segment_id, 2u);
  EXPECT_EQ(cp.active_offset, 141u);
  EXPECT_EQ(cp.lsn, 4u);
  EXPECT_EQ(cp.live_segments, live);
  EXPECT_EQ(cp.retired_segments, retired);
  ASSERT_EQ(cp.entries.size(), 2u);
  // Looks each entry up by key instead of comparing positions, so the test does not depend on the
  // order in which the index is written.
  for (const auto& [key, entry] : cp.entries) EXPECT_EQ(index.get(key), entry);
}

TEST(CheckpointTest, KeepsTheTwoNewest) {
  TempDir dir;
  KeyIndex index = sample_index();
  // The three writes get ids 1, 2 and 3, and the third one has to remove number 1, since the list
  // below holds just 2 and 3.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(write_checkpoint(dir.path(), 1, 41, 0, {}, {}, index, store::FileSystem::real()).ok());
  EXPECT_EQ(*list_checkpoint_ids(dir.path(), store::FileSystem::real()), (std::vector<uint64_t>{2, 3}));
  // No temporary file is left behind.
  for (const auto& e : fs::directory_iterator(dir.path()))
    EXPECT_FALSE(e.path().string().ends_with(".tmp")) << e.path();
}

TEST(CheckpointTest, ListingAcceptsOnlyNumberedNames) {
  TempDir dir;
  // A folder that does not exist is an empty listing, not an error.
  EXPECT_TRUE(list_checkpoint_ids(dir / "missing", store::FileSystem::real())->empty());
  // The number is read by value, so missing padding, a plus sign and short zero padding are
  // accepted as 7, 8 and 9. A name without digits, with a letter or minus sign in front, or ending
  // in .tmp is passed over.
  for (const char* name : {"7.tqckpt", "+8.tqckpt", "0009.tqckpt", ".tqckpt", "x7.tqckpt", "-7.tqckpt",
                           "7.tqckpt.tmp", "00000000000000000010.1234.tqckpt.tmp"})
    testing::write_bytes(dir / name, {});
  EXPECT_EQ(*list_checkpoint_ids(dir.path(), store::FileSystem::real()), (std::vector<uint64_t>{7, 8, 9}));
}

TEST(CheckpointTest, ParseRefusals) {
  struct Case {
    std::string name;
    std::vector<uint8_t> bytes;
    Kind kind;
    std::string message_start;
  };
  auto trailing = valid_body();
  trailing.push_back(0);
  auto wrong_magic = valid_body();
  wrong_magic[0] = 'X';
  // The CRC is computed before the bit is flipped, so it no longer matches. The wrong magic and
  // the trailing byte go the other way: they are sealed with a fresh CRC in the table, which lets
  // parsing reach the check that is meant to refuse them.
  auto bad_crc = with_crc(valid_body());
  bad_crc[10] ^= 1;
  // Three bytes cannot even hold the four-byte CRC. The empty body passes the CRC and then lacks
  // its magic, and the five-byte body has the magic but just half of the two-byte version. A
  // version above the known one asks for a newer engine, while version 0 counts as corruption.
  const std::vector<Case> cases = {
      {"three bytes", {1, 2, 3}, Kind::Truncated, "checkpoint shorter than its trailer"},
      {"crc", bad_crc, Kind::CrcMismatch, ""},
      {"empty body", with_crc({}), Kind::Truncated, "checkpoint body truncated"},
      {"five byte body", with_crc({'T', 'Q', 'C', 'P', 1}), Kind::Truncated, "checkpoint body truncated"},
      {"magic", with_crc(wrong_magic), Kind::Corrupt, "bad checkpoint magic"},
      {"version 2", with_crc(valid_body(2)), Kind::RequiresNewerEngine, "a checkpoint uses format version 2"},
      {"version 0", with_crc(valid_body(0)), Kind::Corrupt,
       "checkpoint format_version is not one this build understands"},
      {"type 0", with_crc(valid_body(1, 0)), Kind::Corrupt, "unknown record_type byte"},
      {"type 9", with_crc(valid_body(1, 9)), Kind::Corrupt, "unknown record_type byte"},
      {"trailing", with_crc(trailing), Kind::Corrupt, "checkpoint has trailing garbage before its CRC"},
      {"count past the end",
       [] {
         auto b = valid_body();
         // Drops the single entry, 16 key bytes + 3 * 8 + 2 = 42, so that the body ends with its
         // entry count, which the next line overwrites. The parser has to report truncation and
         // not trust the count.
         b.resize(b.size() - 42);
         set_u32(b.data() + b.size() - 4, 0xFFFFFFFF);  // a huge entry count with no entries
         return with_crc(b);
       }(),
       Kind::Truncated, "checkpoint body truncated"},
  };
  for (const Case& c : cases) {
    auto r = Checkpoint::parse(c.bytes);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().kind(), c.kind) << c.name;
    EXPECT_TRUE(r.error().message().starts_with(c.message_start)) << c.name << ": " << r.error().to_string();
  }
  // The unedited body parses, which shows that the refusals above come from the edits and not from
  // a mistake in the hand-made layout.
  auto ok = Checkpoint::parse(with_crc(valid_body()));
  ASSERT_TRUE(ok.ok());
  EXPECT_TRUE(ok->entries[0].second.deleted);
}

TEST(CheckpointTest, NewestFallsBackPastUnusableFiles) {
  TempDir dir;
  KeyIndex index = sample_index();
  ASSERT_TRUE(write_checkpoint(dir.path(), 1, 41, 9, {}, {}, index, store::FileSystem::real()).ok());
  // File 2 is intact apart from its version, so it is refused for being too new, not for damage.
  testing::write_bytes(checkpoint_file_path(dir.path(), 2), with_crc(valid_body(2)));
  auto newest = read_newest_checkpoint(dir.path(), store::FileSystem::real());
  ASSERT_TRUE(newest->has_value());
  EXPECT_EQ((*newest)->id, 1u);
  EXPECT_EQ((*newest)->checkpoint.lsn, 9u);
  // Unlike the read above, this does not fall back: it reports version 2 from file 2, although the
  // usable checkpoint is file 1.
  auto version = newest_checkpoint_version(dir.path(), store::FileSystem::real());
  ASSERT_TRUE(version.has_value());
  EXPECT_TRUE(version->has_magic);
  EXPECT_EQ(version->format_version, 2);

  // Now neither file can be used. The result is still a success holding no checkpoint, so callers
  // must test for both.
  testing::write_bytes(checkpoint_file_path(dir.path(), 1), {9, 9, 9, 9, 9});
  EXPECT_FALSE(read_newest_checkpoint(dir.path(), store::FileSystem::real())->has_value());
}

TEST(CheckpointTest, FailedWriteLeavesThePreviousCheckpoint) {
  TempDir dir;
  KeyIndex index = sample_index();
  ASSERT_TRUE(write_checkpoint(dir.path(), 1, 41, 1, {}, {}, index, store::FileSystem::real()).ok());
  testing::FaultyFileSystem faulty;
  // Fault positions count from 0, so this hits the first sync of the write. The checks afterwards
  // use the real file system, which keeps the fault out of them.
  faulty.plan.fail_sync_at = 0;
  auto r = write_checkpoint(dir.path(), 1, 41, 2, {}, {}, index, faulty);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), Kind::Io);
  EXPECT_EQ(*list_checkpoint_ids(dir.path(), store::FileSystem::real()), (std::vector<uint64_t>{1}));
  EXPECT_EQ((*read_newest_checkpoint(dir.path(), store::FileSystem::real()))->checkpoint.lsn, 1u);
  for (const auto& e : fs::directory_iterator(dir.path()))
    EXPECT_FALSE(e.path().string().ends_with(".tmp")) << e.path();
}

// An index whose checkpoint takes several writes: the file written from the
// index and the one written from a captured list of its entries are the same
// bytes, read back whole, and a write failing part way (or short writes)
// leaves the previous checkpoint in force and no half-written file.
TEST(CheckpointTest, LargeCheckpointsAreWrittenWholeInSeveralWrites) {
  TempDir dir;
  KeyIndex index;
  constexpr uint64_t kEntries = 60000;  // about 2.5 MB
  // Varies every field with n. For n = 15 the entry has lsn 15, segment 2, offset 195, type
  // kSource and is deleted.
  for (uint64_t n = 1; n <= kEntries; ++n)
    index.insert(key_n(n), IndexEntry{n, 1 + n % 7, n * 13, n % 3 ? record_type::kMemory : record_type::kSource, n % 5 == 0});
  const std::vector<uint64_t> live = {1, 2, 3, 4, 5, 6, 7};
  auto from_index = write_checkpoint(dir.path(), 7, 999, kEntries, live, {}, index, FileSystem::real());
  ASSERT_TRUE(from_index.ok()) << from_index.error().to_string();
  const auto from_index_bytes = testing::file_bytes(from_index->path);
  // Copies the entries in the index's own iteration order; the byte comparison below relies on
  // both writes going through them in the same order.
  const std::vector<std::pair<ObjectKey, IndexEntry>> captured(index.entries().begin(), index.entries().end());
  auto from_list = write_checkpoint(dir.path(), 7, 999, kEntries, live, {}, captured, FileSystem::real());
  ASSERT_TRUE(from_list.ok()) << from_list.error().to_string();
  // The two files differ in id, but the id is part of the name only and not of the contents.
  EXPECT_EQ(testing::file_bytes(from_list->path), from_index_bytes);
  // Byte for byte the format, across the chunks it is written in.
  std::vector<uint8_t> expected = {'T', 'Q', 'C', 'P'};
  put_u16(expected, kCheckpointFormatVersion);
  put_u64(expected, 7);
  put_u64(expected, 999);
  put_u64(expected, kEntries);
  put_u32(expected, static_cast<uint32_t>(live.size()));
  for (uint64_t id : live) put_u64(expected, id);
  put_u32(expected, 0);
  put_u32(expected, kEntries);
  for (const auto& [key, e] : captured) {
    expected.insert(expected.end(), key.bytes.begin(), key.bytes.end());
    put_u64(expected, e.lsn);
    put_u64(expected, e.segment_id);
    put_u64(expected, e.offset);
    expected.push_back(e.record_type);
    expected.push_back(e.deleted ? 1 : 0);
  }
  // With seven live segments the fixed part takes 98 bytes, the entries 60000 * 42 = 2520000 and
  // the CRC 4, so 2520102 bytes are compared.
  EXPECT_TRUE(with_crc(expected) == from_index_bytes) << "the checkpoint is not the format's bytes";

  auto newest = read_newest_checkpoint(dir.path(), FileSystem::real());
  ASSERT_TRUE(newest.ok() && newest->has_value());
  const Checkpoint& cp = (*newest)->checkpoint;
  EXPECT_EQ(cp.lsn, kEntries);
  ASSERT_EQ(cp.entries.size(), kEntries);
  for (const auto& [key, entry] : cp.entries) ASSERT_EQ(index.get(key), entry) << key.to_string();

  // The failing write has to come first: it expects lsn kEntries to be still in force, and the
  // short-write pass then replaces that checkpoint with one at kEntries + 1.
  for (const bool short_writes : {false, true}) {
    SCOPED_TRACE(short_writes ? "short writes" : "the second write fails");
    testing::FaultyFileSystem faulty;
    if (short_writes) {
      faulty.plan.short_writes = true;
    } else {
      faulty.plan.fail_write_at = 1;
    }
    auto r = write_checkpoint(dir.path(), 7, 999, kEntries + 1, live, {}, index, faulty);
    auto now = read_newest_checkpoint(dir.path(), FileSystem::real());
    ASSERT_TRUE(now.ok() && now->has_value());
    if (short_writes) {
      ASSERT_TRUE(r.ok()) << r.error().to_string();
      EXPECT_EQ((*now)->checkpoint.lsn, kEntries + 1);
      EXPECT_EQ((*now)->checkpoint.entries.size(), kEntries);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().kind(), Kind::Io);
      EXPECT_EQ((*now)->checkpoint.lsn, kEntries);
    }
    for (const auto& e : fs::directory_iterator(dir.path()))
      EXPECT_FALSE(e.path().string().ends_with(".tmp")) << e.path();
  }
}

// Written with a pool's threads, a checkpoint of the index is byte for byte
// the one written by the calling thread alone, for indexes from empty to
// many pieces, and a write failing part way still leaves the previous
// checkpoint in force and no half-written file.
TEST(CheckpointTest, CheckpointsWrittenOnAPoolAreTheBytesOneThreadWrites) {
  for (const uint64_t entries : {0u, 1u, 2u, 30000u}) {
    SCOPED_TRACE(std::to_string(entries) + " entries");
    KeyIndex index;
    for (uint64_t n = 1; n <= entries; ++n)
      index.insert(key_n(n), IndexEntry{n, 1 + n % 5, n * 7, n % 4 ? record_type::kMemory : record_type::kSource,
                                        n % 6 == 0});
    const std::vector<uint64_t> live = {1, 2, 3, 4, 5};
    TempDir dir;
    auto alone = write_checkpoint(dir.path(), 5, 77, entries, live, {}, index, FileSystem::real());
    ASSERT_TRUE(alone.ok()) << alone.error().to_string();
    // Read into memory at once, because only the two newest checkpoints are kept and the later
    // writes of the loop remove this file.
    const auto alone_bytes = testing::file_bytes(alone->path);
    for (const size_t helpers : {1u, 3u, 7u}) {
      SCOPED_TRACE(std::to_string(helpers) + " helper threads");
      workers::WorkerPool pool(helpers, 1);
      auto shared = write_checkpoint(dir.path(), 5, 77, entries, live, {}, index, FileSystem::real(), &pool);
      ASSERT_TRUE(shared.ok()) << shared.error().to_string();
      EXPECT_TRUE(testing::file_bytes(shared->path) == alone_bytes) << "the checkpoint differs";
    }
  }

  KeyIndex index;
  for (uint64_t n = 1; n <= 60000; ++n) index.insert(key_n(n), IndexEntry{n, 1, n * 13, record_type::kMemory, false});
  TempDir dir;
  ASSERT_TRUE(write_checkpoint(dir.path(), 1, 41, 1, {}, {}, index, FileSystem::real()).ok());
  workers::WorkerPool pool(3, 1);
  testing::FaultyFileSystem faulty;
  // Lets two writes through and fails the third, so part of the new file is already out when the
  // error comes.
  faulty.plan.fail_write_at = 2;
  auto r = write_checkpoint(dir.path(), 1, 41, 2, {}, {}, index, faulty, &pool);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), Kind::Io);
  auto now = read_newest_checkpoint(dir.path(), FileSystem::real());
  ASSERT_TRUE(now.ok() && now->has_value());
  // The attempted checkpoint carried lsn 2, so reading 1 proves that the earlier file is the one
  // in force.
  EXPECT_EQ((*now)->checkpoint.lsn, 1u);
  EXPECT_EQ((*now)->checkpoint.entries.size(), 60000u);
  for (const auto& e : fs::directory_iterator(dir.path()))
    EXPECT_FALSE(e.path().string().ends_with(".tmp")) << e.path();
}

}  // namespace
}  // namespace tq::store
