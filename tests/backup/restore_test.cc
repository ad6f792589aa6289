// A snapshot of a real store folder, restored blob by blob, gives back every
// file byte for byte.
#include <gtest/gtest.h>

#include "backup/blob_reader.h"
#include "backup/snapshot_writer.h"
#include "backup_test_util.h"
#include "store/checkpoint.h"
#include "store/key_index.h"
#include "store/segment_file.h"
#include "store/write_log.h"

namespace tq::backup {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

store::DataBody text_body(const std::string& text) {
  store::DataBody body;
  body.header.block_type = 0;
  body.sections.push_back(store::Section{store::kind_byte(store::SectionKind::Text), Bytes(text.begin(), text.end())});
  return body;
}

ObjectKey key_n(uint64_t n) {
  ObjectKey k;
  const uint64_t ms = 1700000000000ull + n;
  for (int i = 0; i < 6; ++i) k.bytes[static_cast<size_t>(i)] = static_cast<uint8_t>(ms >> (8 * (5 - i)));
  for (int i = 0; i < 8; ++i) k.bytes[static_cast<size_t>(8 + i)] = static_cast<uint8_t>(n >> (8 * (7 - i)));
  return k;
}

// Writes groups into a store folder, sealing a segment every few groups,
// and a checkpoint at the end; gives the contents a store backup gathers.
SnapshotContents fill_store(const fs::path& dir, uint64_t first_key, int groups) {
  std::array<uint8_t, 16> model{};
  model.fill(0x3c);
  auto writer = store::Writer::create_new(dir, model, 8, 4096, 0, store::FileSystem::real());
  EXPECT_TRUE(writer.ok());
  store::KeyIndex index;
  for (int g = 0; g < groups; ++g) {
    const uint64_t n = first_key + static_cast<uint64_t>(g);
    auto committed = writer->append_one(store::record_type::kMemory, key_n(n),
                                        text_body("memory number " + std::to_string(n) + std::string(200, 'x')));
    EXPECT_TRUE(committed.ok());
    const store::MemberLocation& at = committed->second;
    index.insert(at.key, store::IndexEntry{committed->first, at.segment_id, at.offset, at.record_type, at.deleted});
    if (g % 7 == 6) {
      EXPECT_TRUE(writer->force_roll().ok());
    }
  }
  EXPECT_TRUE(writer->force_roll().ok());
  auto checkpoint = store::write_store_checkpoint(dir, *writer, index, store::FileSystem::real());
  EXPECT_TRUE(checkpoint.ok());

  SnapshotContents contents;
  contents.embedding_model_id = model;
  contents.embedding_dim = 8;
  auto ids = store::list_segment_files(dir, store::FileSystem::real());
  EXPECT_TRUE(ids.ok());
  for (uint64_t id : *ids) {
    if (id == writer->active_segment_id()) continue;
    auto header = store::read_segment_header_at(dir, id, store::FileSystem::real());
    EXPECT_TRUE(header.ok());
    contents.segments.push_back({id, header->kind, testing::file_bytes(store::segment_file_path(dir, id))});
  }
  contents.checkpoint = CheckpointItem{checkpoint->id, testing::file_bytes(checkpoint->path)};
  return contents;
}

TEST(SnapshotRestore, EveryFileComesBackByteForByte) {
  TempDir dir;
  const fs::path store_dir = dir / "store";
  const fs::path dest = dir / "backup";
  const BackupKey key = testing::key_filled(0x6b);

  SnapshotContents before = fill_store(store_dir, 1, 20);
  ASSERT_GE(before.segments.size(), 3u);
  ASSERT_TRUE(write_backup_snapshot(dest, key, 5, before).ok());
  // More writes, and a second snapshot that shares the old segments.
  SnapshotContents after = fill_store(store_dir, 100, 10);
  auto second = write_backup_snapshot(dest, key, 5, after);
  ASSERT_TRUE(second.ok()) << second.error().to_string();
  EXPECT_GE(second->blobs_reused, before.segments.size());

  auto manifest = read_backup_manifest(dest);
  ASSERT_TRUE(manifest.ok());
  ASSERT_EQ(manifest->snapshots.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    const SnapshotContents& source = i == 0 ? before : after;
    const SnapshotEntry& snapshot = manifest->snapshots[i];
    auto blobs = snapshot_blobs(*manifest, snapshot);
    ASSERT_TRUE(blobs.ok()) << blobs.error().to_string();
    ASSERT_EQ(blobs->size(), source.segments.size() + 1);
    for (size_t b = 0; b < blobs->size(); ++b) {
      auto restored = read_backup_blob(dest, key, (*blobs)[b].second);
      ASSERT_TRUE(restored.ok()) << restored.error().to_string();
      const Bytes& original = b < source.segments.size() ? source.segments[b].bytes : source.checkpoint->bytes;
      EXPECT_EQ(*restored, original) << (*blobs)[b].first;
    }
  }
  // The restored segment files are the store's own files on disk.
  auto last = snapshot_blobs(*manifest, manifest->snapshots[1]);
  ASSERT_TRUE(last.ok());
  for (size_t b = 0; b < after.segments.size(); ++b) {
    auto restored = read_backup_blob(dest, key, (*last)[b].second);
    ASSERT_TRUE(restored.ok());
    EXPECT_EQ(*restored, testing::file_bytes(store::segment_file_path(store_dir, after.segments[b].segment_id)));
  }
}

TEST(SnapshotRestore, SnapshotNamingAnUnlistedBlobIsRefused) {
  Manifest m;
  SnapshotEntry s;
  s.id = "01HZX3V5Q8R9S0T1V2W3X4Y5Z6";
  s.blob_refs = {"seg-1-00000000.zst.enc"};
  auto blobs = snapshot_blobs(m, s);
  ASSERT_FALSE(blobs.ok());
  EXPECT_EQ(blobs.error().kind(), EngineError::Kind::Backup);
}

}  // namespace
}  // namespace tq::backup
