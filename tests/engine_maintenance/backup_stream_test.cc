// Backup snapshots that read the store's files one at a time and seal them
// straight into their blob files: a store of several segments comes back
// byte for byte, the writer takes each file only after the previous one is
// sealed on disk, a read that fails midway leaves the destination's manifest
// as it was and no blob of the run behind, and blobs sealed piece by piece
// open under the one-shot AEAD.
#include <gtest/gtest.h>

#include <fstream>

#include "common/file_contents.h"
#include "engine/store_test_peer.h"
#include "backup/blob_reader.h"
#include "backup/blob_seal.h"
#include "backup/manifest.h"
#include "backup/snapshot_writer.h"
#include "maintenance_test_util.h"
#include "store/checkpoint.h"
#include "store/file_system_wrapper.h"
#include "store/segment_file.h"
#include "base/random.h"

namespace tq::engine {
namespace {

using testing::key_n;
using testing::live_text;
using testing::text_of_key;

backup::BackupCipherKey test_key() {
  backup::BackupCipherKey key{};
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(7 * i + 5);
  return key;
}

using tq::testing::file_bytes;

size_t blob_files(const fs::path& destination) {
  const fs::path blobs = destination / "blobs";
  if (!fs::exists(blobs)) return 0;
  return static_cast<size_t>(std::distance(fs::directory_iterator(blobs), fs::directory_iterator()));
}

// The real file system, except that reads of one chosen file fail past its
// first 41 bytes (a segment's header still reads, its records do not).
class UnreadableFileSystem final : public store::FileSystemWrapper {
 public:
  UnreadableFileSystem() : FileSystemWrapper(real()) {}

  fs::path unreadable;

  IoResult<std::shared_ptr<store::ReadableFile>> open_readable(const fs::path& path) override {
    auto opened = target().open_readable(path);
    if (!opened.ok() || path != unreadable) return opened;
    return std::shared_ptr<store::ReadableFile>(std::make_shared<FailingReads>(std::move(opened).value()));
  }

 private:
  class FailingReads final : public store::ReadableFile {
   public:
    explicit FailingReads(std::shared_ptr<store::ReadableFile> inner) : inner_(std::move(inner)) {}
    IoResult<size_t> read_at(uint64_t offset, uint8_t* out, size_t n) const override {
      if (offset + n <= store::kSegmentHeaderBytes) return inner_->read_at(offset, out, n);
      return make_err(IoError::from_os(EIO, "reading"));
    }
    IoResult<uint64_t> length() const override { return inner_->length(); }

   private:
    std::shared_ptr<store::ReadableFile> inner_;
  };
};

// Five sealed segments, a checkpoint, and more records after it.
void fill_several_segments(Store& s, const fs::path& dir) {
  for (uint64_t round = 0; round < 5; ++round) {
    testing::remember_range(s, 1 + round * 10, 10);
    testing::seal(s);
  }
  ASSERT_TRUE(store::write_store_checkpoint(dir, engine::StoreTestPeer(s).writer(), engine::StoreTestPeer(s).key_index(), store::FileSystem::real()).ok());
  testing::remember_range(s, 51, 5);
}

TEST(BackupStreamTest, SeveralSegmentsRestoreByteForByte) {
  testing::TempDir dir;
  testing::TempDir destination;
  testing::TempDir fresh;
  auto s = testing::open_or_die(dir.path());
  ASSERT_TRUE(s);
  fill_several_segments(*s, dir.path());

  auto outcome = s->backup_snapshot(destination.path(), test_key(), 7);
  ASSERT_TRUE(outcome.ok()) << outcome.error().to_string();
  const uint64_t active = engine::StoreTestPeer(*s).writer().active_segment_id();

  auto manifest = backup::read_backup_manifest(destination.path());
  ASSERT_TRUE(manifest.ok());
  ASSERT_EQ(manifest->snapshots.size(), 1u);
  auto blobs = backup::snapshot_blobs(*manifest, manifest->snapshots.back());
  ASSERT_TRUE(blobs.ok());
  size_t segments = 0;
  for (const auto& [name, entry] : *blobs) {
    auto plain = backup::read_backup_blob(destination.path(), test_key(), entry);
    ASSERT_TRUE(plain.ok()) << name;
    const bool segment = entry.kind == backup::BlobKind::kSegment;
    segments += segment;
    const fs::path original = segment ? store::segment_file_path(dir.path(), entry.segment_id_or_checkpoint_id)
                                      : store::checkpoint_file_path(dir.path(), entry.segment_id_or_checkpoint_id);
    EXPECT_EQ(*plain, file_bytes(original)) << name;
    std::ofstream(fresh.path() / original.filename(), std::ios::binary)
        .write(reinterpret_cast<const char*>(plain->data()), static_cast<std::streamsize>(plain->size()));
  }
  // Every segment file but the new active one.
  EXPECT_EQ(segments, testing::names_with_suffix(dir.path(), ".tqseg").size() - 1);
  EXPECT_GE(segments, 6u);
  EXPECT_FALSE(fs::exists(store::segment_file_path(fresh.path(), active)));

  auto reopened = testing::open_or_die(fresh.path());
  ASSERT_TRUE(reopened);
  for (uint64_t n = 1; n <= 55; ++n) EXPECT_EQ(text_of_key(*reopened, key_n(n)), live_text(n)) << n;
  testing::expect_indexes_agree(*reopened);
}

TEST(BackupStreamTest, WriterTakesEachFileOnlyAfterThePreviousIsSealed) {
  testing::TempDir destination;
  backup::StreamedSnapshotContents contents;
  for (uint64_t id = 1; id <= 4; ++id)
    contents.files.push_back({backup::BlobKind::kSegment, id, store::SegmentKind::kForeground});
  contents.files.push_back({backup::BlobKind::kCheckpoint, 9, {}});
  std::vector<uint64_t> order;
  std::vector<size_t> blobs_on_disk;
  contents.read = [&](const backup::SnapshotFileRef& ref) -> EngineResult<backup::Bytes> {
    order.push_back(ref.id);
    blobs_on_disk.push_back(blob_files(destination.path()));
    return backup::Bytes(1000 + ref.id, static_cast<uint8_t>(ref.id));
  };
  auto outcome = backup::write_backup_snapshot(destination.path(), test_key(), 7, contents, store::FileSystem::real());
  ASSERT_TRUE(outcome.ok()) << outcome.error().to_string();
  EXPECT_EQ(order, (std::vector<uint64_t>{1, 2, 3, 4, 9}));
  EXPECT_EQ(blobs_on_disk, (std::vector<size_t>{0, 1, 2, 3, 4}));
  EXPECT_EQ(outcome->blobs_written, 5u);

  // A second run reads every file again (to name its blob) and reuses them all.
  order.clear();
  blobs_on_disk.clear();
  auto again = backup::write_backup_snapshot(destination.path(), test_key(), 7, contents, store::FileSystem::real());
  ASSERT_TRUE(again.ok()) << again.error().to_string();
  EXPECT_EQ(again->blobs_written, 0u);
  EXPECT_EQ(again->blobs_reused, 5u);
  EXPECT_EQ(order.size(), 5u);
}

TEST(BackupStreamTest, ReadFailingMidwayLeavesTheDestinationAsItWas) {
  testing::TempDir dir;
  testing::TempDir destination;
  UnreadableFileSystem files;
  StoreEnvironment env = default_environment();
  env.file_system = &files;
  auto s = testing::open_or_die(dir.path(), testing::fixed_embedder(), env);
  ASSERT_TRUE(s);
  fill_several_segments(*s, dir.path());

  // A first snapshot gives the destination a manifest to keep.
  auto first = s->backup_snapshot(destination.path(), test_key(), 7);
  ASSERT_TRUE(first.ok()) << first.error().to_string();
  const auto manifest_before = file_bytes(destination.path() / "manifest.json");
  const size_t blobs_before = blob_files(destination.path());

  // New records make new segments, so the failing run writes blobs of its
  // own before it meets the unreadable file.
  testing::remember_range(*s, 61, 5);
  testing::seal(*s);
  testing::remember_range(*s, 66, 5);
  testing::seal(*s);
  ASSERT_TRUE(store::write_store_checkpoint(dir.path(), engine::StoreTestPeer(*s).writer(), engine::StoreTestPeer(*s).key_index(), store::FileSystem::real()).ok());
  // The newest sealed segment is read last of the new ones.
  files.unreadable = store::segment_file_path(dir.path(), engine::StoreTestPeer(*s).writer().active_segment_id() - 1);

  auto failed = s->backup_snapshot(destination.path(), test_key(), 7);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind(), EngineError::Kind::Io) << failed.error().to_string();
  EXPECT_EQ(file_bytes(destination.path() / "manifest.json"), manifest_before);
  EXPECT_EQ(blob_files(destination.path()), blobs_before);

  // The destination still restores the first snapshot, and works again.
  files.unreadable.clear();
  auto retried = s->backup_snapshot(destination.path(), test_key(), 7);
  ASSERT_TRUE(retried.ok()) << retried.error().to_string();
  EXPECT_GE(retried->blobs_written, 3u);
}

TEST(BackupStreamTest, BlobsSealedInPiecesOpenAndAuthenticate) {
  const backup::BackupCipherKey key = test_key();
  // Incompressible text, so the sealed form spans several pieces, and sizes
  // on either side of a ChaCha20 block and a piece.
  backup::Bytes noise(3 * backup::kSealPieceBytes + 77);
  base::fill_random(noise.data(), noise.size());
  for (size_t size : {size_t{0}, size_t{1}, size_t{63}, size_t{64}, size_t{65}, backup::kSealPieceBytes - 40,
                      backup::kSealPieceBytes + 1, noise.size()}) {
    const std::span<const uint8_t> plaintext(noise.data(), size);
    backup::Bytes sealed;
    size_t largest_piece = 0;
    auto length = backup::seal_blob_streamed(key, plaintext, [&](std::span<const uint8_t> piece) -> EngineStatus {
      largest_piece = std::max(largest_piece, piece.size());
      sealed.insert(sealed.end(), piece.begin(), piece.end());
      return {};
    });
    ASSERT_TRUE(length.ok()) << length.error().to_string();
    EXPECT_EQ(*length, sealed.size()) << size;
    EXPECT_LE(largest_piece, backup::kSealPieceBytes) << size;
    auto opened = backup::open_blob(key, sealed);
    ASSERT_TRUE(opened.ok()) << size << ": " << opened.error().to_string();
    EXPECT_TRUE(std::equal(opened->begin(), opened->end(), plaintext.begin(), plaintext.end())) << size;

    sealed[sealed.size() / 2] ^= 0x01;
    EXPECT_FALSE(backup::open_blob(key, sealed).ok()) << size;
  }

  // A sink's failure ends the seal with that failure.
  int calls = 0;
  auto refused = backup::seal_blob_streamed(key, noise, [&](std::span<const uint8_t>) -> EngineStatus {
    if (++calls == 3) return make_err(EngineError::backup("sink full"));
    return {};
  });
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "sink full");
  EXPECT_EQ(calls, 3);
}

}  // namespace
}  // namespace tq::engine
