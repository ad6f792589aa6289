// Backup snapshots of a live store: restored into a fresh folder they give
// back the same files byte for byte and a store that opens with every
// memory; damaged and cut-short segment files; the daily backup section.
#include <gtest/gtest.h>

#include <fstream>

#include "common/file_contents.h"
#include "engine/store_test_peer.h"
#include "backup/blob_reader.h"
#include "backup/manifest.h"
#include "backup/snapshot_writer.h"
#include "engine/blocking_sections.h"
#include "maintenance_test_util.h"
#include "records/daemon_state.h"
#include "store/checkpoint.h"
#include "store/segment_file.h"

namespace tq::engine {
namespace {

using testing::key_n;
using testing::live_text;
using testing::text_of_key;

// Stores are built in one temporary folder, backed up into a second and, for the full round trip,
// decrypted into a third that is opened as a store. The fixed key made here serves both sealing
// and opening. Taking a snapshot closes the active segment and starts a new one, so the records
// written last are included and only the new active segment is absent. The last two tests go
// through daily_backup_section, which obtains the key from a callback, puts the snapshot in a
// subfolder, records the last backup beside it and gives the store back on success and on failure.
backup::BackupCipherKey snapshot_test_key() {
  backup::BackupCipherKey key{};
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(3 * i + 1);
  return key;
}

using tq::testing::file_bytes;

// The file is opened in binary mode and truncated, so it holds exactly the given bytes. The
// comparison of restored files depends on that, and so do the planted damaged segments.
void write_bytes(const fs::path& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Writes every blob of the destination's newest snapshot into `into` under
// its store file name; the names written.
std::vector<fs::path> restore_newest(const fs::path& destination, const backup::BackupCipherKey& key,
                                     const fs::path& into) {
  std::vector<fs::path> written;
  auto manifest = backup::read_backup_manifest(destination);
  EXPECT_TRUE(manifest.ok());
  // Without a readable manifest or a snapshot the list stays empty, which callers have to check: a
  // loop over no files would compare nothing and pass.
  if (!manifest.ok() || manifest->snapshots.empty()) return written;
  auto blobs = backup::snapshot_blobs(*manifest, manifest->snapshots.back());
  EXPECT_TRUE(blobs.ok());
  if (!blobs.ok()) return written;
  for (const auto& [name, entry] : *blobs) {
    auto plain = backup::read_backup_blob(destination, key, entry);
    EXPECT_TRUE(plain.ok()) << name;
    // A blob that cannot be opened is recorded as a failure and skipped, so the remaining ones are
    // still restored and reported.
    if (!plain.ok()) continue;
    // Segments and checkpoints keep their id in the same field, so the blob's kind has to choose
    // which file name the id stands for.
    const fs::path path = entry.kind == backup::BlobKind::kSegment
                              ? store::segment_file_path(into, entry.segment_id_or_checkpoint_id)
                              : store::checkpoint_file_path(into, entry.segment_id_or_checkpoint_id);
    write_bytes(path, *plain);
    written.push_back(path);
  }
  return written;
}

TEST(BackupSnapshotTest, RestoredSnapshotIsByteForByteAndOpens) {
  testing::TempDir dir;
  testing::TempDir destination;
  testing::TempDir fresh;
  auto s = testing::store_with(dir.path(), {.memories = 30});
  ASSERT_TRUE(s);
  testing::forget_at(*s, 4, base::now_unix_ms());
  // The order spreads the records over three places: 1 to 30 and the forget of 4 in a sealed
  // segment, 31 to 40 after it but covered by the checkpoint, and 41 to 50 after the checkpoint,
  // where reopening has to find them in the segment itself.
  testing::seal(*s);
  testing::remember_range(*s, 31, 10);
  ASSERT_TRUE(store::write_store_checkpoint(dir.path(), engine::StoreTestPeer(*s).writer(), engine::StoreTestPeer(*s).key_index(), store::FileSystem::real()).ok());
  testing::remember_range(*s, 41, 10);  // after the checkpoint, in the active segment

  auto outcome = s->backup_snapshot(destination.path(), snapshot_test_key(), 7);
  ASSERT_TRUE(outcome.ok()) << outcome.error().to_string();
  EXPECT_GT(outcome->bytes_written, 0u);
  EXPECT_FALSE(fs::exists(store::segment_file_path(destination.path(), engine::StoreTestPeer(*s).writer().active_segment_id())));

  const auto restored = restore_newest(destination.path(), snapshot_test_key(), fresh.path());
  ASSERT_FALSE(restored.empty());
  bool had_checkpoint = false;
  for (const fs::path& path : restored) {
    had_checkpoint |= path.extension() == ".tqckpt";
    // The store is still open, but the files in the snapshot are no longer written to, so
    // comparing them with the live folder after the backup is sound.
    EXPECT_EQ(file_bytes(path), file_bytes(dir.path() / path.filename())) << path.filename();
  }
  EXPECT_TRUE(had_checkpoint);
  // Every sealed segment is there, the new active one is not.
  for (const auto& name : testing::names_with_suffix(dir.path(), ".tqseg")) {
    // The active id is asked for after the backup, so it names the segment started by the snapshot
    // and not the one that holds 41 to 50.
    const bool active = name == store::segment_file_path(dir.path(), engine::StoreTestPeer(*s).writer().active_segment_id()).filename();
    EXPECT_EQ(fs::exists(fresh.path() / name), !active) << name;
  }

  auto reopened = testing::open_or_die(fresh.path());
  ASSERT_TRUE(reopened);
  for (uint64_t n = 1; n <= 50; ++n) {
    // Memory 4 has to come back as an entry marked deleted. If it were merely missing, the forget
    // itself would have been lost in the backup.
    if (n == 4)
      EXPECT_TRUE(engine::StoreTestPeer(*reopened).key_index().get(key_n(n))->deleted);
    else
      EXPECT_EQ(text_of_key(*reopened, key_n(n)), live_text(n)) << n;
  }
  testing::expect_indexes_agree(*reopened);
}

TEST(BackupSnapshotTest, FirstStartWithoutCheckpointSucceeds) {
  testing::TempDir dir;
  testing::TempDir destination;
  auto s = testing::store_with(dir.path(), {.memories = 3});
  ASSERT_TRUE(s);
  auto outcome = s->backup_snapshot(destination.path(), snapshot_test_key(), 7);
  ASSERT_TRUE(outcome.ok()) << outcome.error().to_string();
  auto manifest = backup::read_backup_manifest(destination.path());
  ASSERT_TRUE(manifest.ok());
  ASSERT_EQ(manifest->snapshots.size(), 1u);
  // The snapshot brings the checkpoint written for it, naming every segment
  // it holds.
  std::vector<uint64_t> segments;
  std::optional<store::Checkpoint> checkpoint;
  for (const auto& [name, entry] : manifest->blobs) {
    if (entry.kind == backup::BlobKind::kSegment) {
      segments.push_back(entry.segment_id_or_checkpoint_id);
      continue;
    }
    // A second checkpoint blob would find the value already set, so this also holds the snapshot
    // to a single checkpoint.
    EXPECT_FALSE(checkpoint) << name;
    auto plain = backup::read_backup_blob(destination.path(), snapshot_test_key(), entry);
    ASSERT_TRUE(plain.ok()) << name;
    auto parsed = store::Checkpoint::parse(*plain);
    ASSERT_TRUE(parsed.ok()) << name;
    checkpoint = std::move(parsed).value();
  }
  ASSERT_TRUE(checkpoint);
  ASSERT_FALSE(segments.empty());
  // Neither the order of the blobs nor that of the checkpoint's list matters, so both are sorted
  // and compared as sets. A segment missing from either side makes them differ.
  std::sort(segments.begin(), segments.end());
  std::vector<uint64_t> live = checkpoint->live_segments;
  std::sort(live.begin(), live.end());
  EXPECT_EQ(live, segments);
}

TEST(BackupSnapshotTest, DamagedHeaderRefusesAndWritesNothingWhileShortFileIsLeftOut) {
  testing::TempDir dir;
  testing::TempDir destination;
  auto s = testing::store_with(dir.path(), {.memories = 3});
  ASSERT_TRUE(s);
  // Ten bytes are too few for a segment header, which is how a file cut short at its creation
  // looks, so the backup passes over it and succeeds.
  write_bytes(store::segment_file_path(dir.path(), 90), std::vector<uint8_t>(10, 0x11));

  auto short_only = s->backup_snapshot(destination.path(), snapshot_test_key(), 7);
  ASSERT_TRUE(short_only.ok()) << short_only.error().to_string();

  testing::TempDir other;
  // A hundred bytes are enough for a header, but these do not decode as one, so the backup must
  // refuse. The short segment 90 is still there and was accepted before, so the refusal is due to
  // 91 alone.
  write_bytes(store::segment_file_path(dir.path(), 91), std::vector<uint8_t>(100, 0x22));
  auto refused = s->backup_snapshot(other.path(), snapshot_test_key(), 7);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), EngineError::Kind::Backup);
  EXPECT_EQ(refused.error().message(),
            "segment 91 in " + dir.path().string() +
                " has a header that fails to decode; refusing to back up a store with a segment in this state; this "
                "looks like genuine corruption, not the ordinary shape of a crash");
  // A separate destination is used for this run, so an empty folder shows that the refusal came
  // before any blob or manifest was written.
  EXPECT_TRUE(fs::is_empty(other.path()));
}

TEST(DailyBackupSectionTest, SnapshotsUnderHolderBackupAndRecordsTheLastBackup) {
  testing::TempDir dir;
  testing::TempDir folder;
  auto shared = testing::shared_with(dir.path(), {.memories = 5});
  ASSERT_TRUE(shared);
  auto prepare = [&](const fs::path&) -> EngineResult<backup::BackupCipherKey> { return snapshot_test_key(); };
  auto result = daily_backup_section(folder.path(), *shared, prepare);
  ASSERT_TRUE(result.ok()) << result.error();
  // No holder may remain once the section returns, or later users of the shared store would wait
  // for a backup that has ended.
  EXPECT_FALSE(LockHolders::held_for(shared->identity()));
  auto last = records::read_last_backup(folder.path());
  ASSERT_TRUE(last);
  EXPECT_EQ(last->snapshot_id, result->snapshot_id);
  EXPECT_EQ(last->bytes_written, result->bytes_written);
  // The record has to agree with the returned result in id, size and time, since it is what later
  // readers learn about the backup.
  EXPECT_EQ(last->at_unix_ms, result->at_unix_ms);
  EXPECT_TRUE(fs::exists(folder.path() / "snapshots" / "manifest.json"));
}

TEST(DailyBackupSectionTest, FailuresComeBackAsTextAndTheStoreIsGivenBack) {
  testing::TempDir dir;
  testing::TempDir folder;
  auto shared = testing::shared_with(dir.path(), {.memories = 5});
  ASSERT_TRUE(shared);
  auto refuse = [](const fs::path&) -> EngineResult<backup::BackupCipherKey> {
    return make_err(EngineError::backup("no key here"));
  };
  auto unprepared = daily_backup_section(folder.path(), *shared, refuse);
  ASSERT_FALSE(unprepared.ok());
  EXPECT_EQ(unprepared.error(), EngineError::backup("no key here").to_string());
  // The key is asked for before anything is written, so a failing callback leaves no snapshot
  // folder behind.
  EXPECT_FALSE(fs::exists(folder.path() / "snapshots"));

  // The last-backup record cannot be written where a folder stands.
  fs::create_directories(folder.path() / records::kLastBackupFile);
  auto key = [](const fs::path&) -> EngineResult<backup::BackupCipherKey> { return snapshot_test_key(); };
  auto unrecorded = daily_backup_section(folder.path(), *shared, key);
  ASSERT_FALSE(unrecorded.ok());
  // The snapshot is written before its record, so it stands complete on disk although the section
  // reports a failure.
  EXPECT_TRUE(fs::exists(folder.path() / "snapshots" / "manifest.json"));
  EXPECT_FALSE(LockHolders::held_for(shared->identity()));
  auto held = shared->blocking_write_as(HolderKind::admin());  // given back: this does not block
  EXPECT_FALSE(engine::StoreTestPeer(*held).compaction_running());
}

}  // namespace
}  // namespace tq::engine
