/*
 * Runs write_backup_snapshot against real temporary folders and judges it by the outcome it
 * returns, the manifest read back from disk and the files in the blobs folder. Contents come from
 * deterministic builders, so a test can rebuild the same items later and work out their blob names
 * without asking the writer. Tests that need a failure or an order of operations pass a
 * RecordingFileSystem in place of the real one. Error cases call the writer directly, because the
 * fixture's snapshot() turns an error into a test failure. The last test goes the other way and
 * reads blobs back through read_backup_blob.
 */
#include "backup/snapshot_writer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>

#include "backup/blob_reader.h"
#include "backup/manifest_seal.h"
#include "backup_test_util.h"
#include "base/crc32c.h"
#include "common/text_patterns.h"

namespace tq::backup {
namespace {

using testing::RecordingFileSystem;
namespace fs = std::filesystem;
using testing::TempDir;

// The bytes depend only on n and seed, so equal arguments give equal content, an equal CRC and so
// an equal blob name. With seed 1, byte 7 is 1 + (7 % 13) * (7 % 5) = 15.
Bytes filler(size_t n, uint8_t seed) {
  Bytes out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(seed + (i % 13) * (i % 5));
  return out;
}

// The length grows with the id: segment 1 has 3100 bytes and segment 2 has 3200. Calling it again
// with the same id and seed yields the same blob, which the reuse and retention tests depend on.
SegmentItem segment(uint64_t id, uint8_t seed, store::SegmentKind kind = store::SegmentKind::kForeground) {
  return SegmentItem{id, kind, filler(3000 + id * 100, seed)};
}

SnapshotContents contents_with(std::vector<SegmentItem> segments, uint64_t checkpoint_id, uint8_t checkpoint_seed) {
  SnapshotContents c;
  c.segments = std::move(segments);
  c.checkpoint = CheckpointItem{checkpoint_id, filler(500, checkpoint_seed)};
  // Fills the id with a0, a1, a2 and so on, so that its hex form in the manifest can be written
  // out by hand and a swapped or dropped byte would show.
  for (size_t i = 0; i < c.embedding_model_id.size(); ++i) c.embedding_model_id[i] = static_cast<uint8_t>(0xA0 + i);
  c.embedding_dim = 768;
  return c;
}

// The CRC in the name is taken over the plain bytes, not the sealed file, which is why a test can
// name a blob before it has been written.
std::string seg_name(const SegmentItem& s) {
  return state::blob_file_name(BlobKind::kSegment, s.segment_id, base::crc32c(s.bytes));
}
std::string ckpt_name(const CheckpointItem& c) {
  return state::blob_file_name(BlobKind::kCheckpoint, c.checkpoint_id, base::crc32c(c.bytes));
}

class SnapshotWriterTest : public ::testing::Test {
 protected:
  // The fixture does not create this folder. The first snapshot has to do so, while tests that
  // plant files beforehand call create_directories themselves.
  fs::path dest() const { return dir_.path() / "snapshots"; }
  fs::path blobs() const { return dest() / "blobs"; }

  // For runs that must succeed. An error is recorded as a failure and an empty outcome returned,
  // so the test goes on and its later count checks may fail as well. The default retain of 10 is
  // above the number of snapshots taken by the tests that use it, so nothing is pruned unless a
  // test asks for it.
  SnapshotOutcome snapshot(const SnapshotContents& c, size_t retain = 10, store::FileSystem& fsys = store::FileSystem::real()) {
    auto outcome = write_backup_snapshot(dest(), key_, retain, c, fsys);
    if (!outcome.ok()) {
      ADD_FAILURE() << outcome.error().to_string();
      return {};
    }
    return *outcome;
  }

  // Reads the manifest from disk on each call, so it shows the state after the latest run. A
  // failed read is reported and yields an empty Manifest, so element access such as
  // snapshots.at(0) then throws.
  Manifest manifest() const {
    auto m = read_backup_manifest(dest());
    if (!m.ok()) ADD_FAILURE() << m.error().to_string();
    return m.ok() ? *m : Manifest{};
  }

  std::set<std::string> blob_files() const {
    std::set<std::string> out;
    for (const std::string& name : testing::file_names(blobs())) out.insert(name);
    return out;
  }

  std::set<std::string> referenced_blobs() const {
    std::set<std::string> out;
    for (const SnapshotEntry& s : manifest().snapshots) out.insert(s.blob_refs.begin(), s.blob_refs.end());
    return out;
  }

  TempDir dir_;
  BackupCipherKey key_ = testing::key_filled(0x5a);
};

TEST_F(SnapshotWriterTest, FirstSnapshotWritesEveryBlobAndTheManifest) {
  const SnapshotContents c = contents_with({segment(1, 1), segment(2, 2)}, 4, 9);
  const SnapshotOutcome out = snapshot(c);
  // Two segments and one checkpoint make three blobs.
  EXPECT_EQ(out.blobs_written, 3u);
  EXPECT_EQ(out.blobs_reused, 0u);
  EXPECT_EQ(out.pruned_snapshots, 0u);
  EXPECT_EQ(out.blobs_garbage_collected, 0u);
  EXPECT_FALSE(out.contains_unrestorable_compaction_output);

  const Manifest m = manifest();
  // Compared as a vector, so order counts: segments in the order given, then the checkpoint.
  const std::vector<std::string> refs = {seg_name(c.segments[0]), seg_name(c.segments[1]), ckpt_name(*c.checkpoint)};
  ASSERT_EQ(m.snapshots.size(), 1u);
  const SnapshotEntry& s = m.snapshots[0];
  EXPECT_EQ(s.id, out.snapshot_id);
  EXPECT_EQ(s.blob_refs, refs);
  EXPECT_EQ(s.embedding_model_id, "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf");
  EXPECT_EQ(s.embedding_dim, 768);
  EXPECT_FALSE(s.degraded);
  EXPECT_EQ(s.contains_unrestorable_compaction_output, std::optional<bool>(false));
  EXPECT_FALSE(s.sync_scope.has_value());
  EXPECT_TRUE(tq::testing::pattern_matches(s.created_at, R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z)")) << s.created_at;
  EXPECT_EQ(m.key_id, std::optional<std::string>(backup_key_id(key_)));

  uint64_t total = 0;
  EXPECT_EQ(blob_files(), std::set<std::string>(refs.begin(), refs.end()));
  for (const auto& [name, entry] : m.blobs) {
    const fs::path file = blobs() / name;
    EXPECT_EQ(fs::file_size(file), entry.compressed_encrypted_bytes) << name;
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // Mask 0077 covers the group and other permission bits; one of them set on a blob file fails
    // the check.
    EXPECT_EQ(st.st_mode & 0077, 0u) << name << " is readable by others";
    total += entry.compressed_encrypted_bytes;
  }
  // bytes_written counts the sealed size on disk, not the length of the plain bytes.
  EXPECT_EQ(out.bytes_written, total);
  // The CRC and the last size describe the plain bytes. The sealed size can't be predicted here,
  // so it is copied from the entry itself; the loop above has already compared it with the file.
  EXPECT_EQ(m.blobs.at(refs[0]), (BlobEntry{BlobKind::kSegment, 1, base::crc32c(c.segments[0].bytes),
                                            m.blobs.at(refs[0]).compressed_encrypted_bytes, c.segments[0].bytes.size()}));
  EXPECT_EQ(m.blobs.at(refs[2]).kind, BlobKind::kCheckpoint);
}

TEST_F(SnapshotWriterTest, UnchangedFilesAreReusedAndOnlyNewOnesWritten) {
  SnapshotContents c = contents_with({segment(1, 1), segment(2, 2)}, 4, 9);
  snapshot(c);
  // Kept to show later that reuse leaves the file alone rather than writing the same content
  // again.
  const auto first_mtime = fs::last_write_time(blobs() / seg_name(c.segments[0]));

  const SnapshotOutcome same = snapshot(c);
  EXPECT_EQ(same.blobs_written, 0u);
  EXPECT_EQ(same.blobs_reused, 3u);
  EXPECT_EQ(same.bytes_written, 0u);

  c.segments.push_back(segment(3, 3));
  // A new checkpoint id gives a new blob, so with segment 3 the next run writes two and reuses
  // segments 1 and 2.
  c.checkpoint = CheckpointItem{5, filler(520, 10)};
  const SnapshotOutcome grown = snapshot(c);
  EXPECT_EQ(grown.blobs_written, 2u);
  EXPECT_EQ(grown.blobs_reused, 2u);
  EXPECT_EQ(fs::last_write_time(blobs() / seg_name(c.segments[0])), first_mtime);
  EXPECT_EQ(manifest().snapshots.size(), 3u);
  // Three blobs from the first run plus two new ones. Checkpoint 4 stays because the first two
  // snapshots still refer to it.
  EXPECT_EQ(blob_files().size(), 5u);
}

TEST_F(SnapshotWriterTest, RetentionPrunesOldestSnapshotsAndCollectsTheirBlobs) {
  struct Case {
    size_t retain;
    uint64_t pruned;
    // Counts blobs that no remaining snapshot refers to. Retain 2 drops {s1, s2, c1}, but s2 is
    // still used by the second snapshot, so only s1 and c1 go. Retain 1 also drops s2 and c2,
    // making 4. Retain 0 drops all seven, the new snapshot's own included; zero does not mean
    // unlimited.
    uint64_t collected;
    size_t snapshots_left;
  };
  // Three snapshots: {s1, s2, c1}, {s2, s3, c2}, {s3, s4, c3}; the third run
  // applies the retain count.
  for (const Case& c : std::vector<Case>{{3, 0, 0, 3}, {2, 1, 2, 2}, {1, 2, 4, 1}, {0, 3, 7, 0}}) {
    // A fresh folder for each case, so snapshots from one retain count don't add to the next.
    TempDir dir;
    const fs::path dest = dir / "d";
    auto run = [&](SnapshotContents contents, size_t retain) {
      auto out = write_backup_snapshot(dest, key_, retain, contents, store::FileSystem::real());
      EXPECT_TRUE(out.ok()) << out.error().to_string();
      return out.ok() ? *out : SnapshotOutcome{};
    };
    // The first two runs retain 10, so that all pruning falls to the third run and its outcome
    // holds the full counts.
    run(contents_with({segment(1, 1), segment(2, 2)}, 1, 1), 10);
    run(contents_with({segment(2, 2), segment(3, 3)}, 2, 2), 10);
    const SnapshotOutcome out = run(contents_with({segment(3, 3), segment(4, 4)}, 3, 3), c.retain);
    EXPECT_EQ(out.pruned_snapshots, c.pruned) << "retain " << c.retain;
    EXPECT_EQ(out.blobs_garbage_collected, c.collected) << "retain " << c.retain;

    auto m = read_backup_manifest(dest);
    ASSERT_TRUE(m.ok());
    ASSERT_EQ(m->snapshots.size(), c.snapshots_left) << "retain " << c.retain;
    // With retain 0 the list is empty, and back() on an empty vector is undefined.
    if (c.snapshots_left > 0) {
      EXPECT_EQ(m->snapshots.back().id, out.snapshot_id);
    }
    // Three views must agree after pruning: what the snapshots refer to, what the manifest lists,
    // and what lies in the folder. A blob missing from one breaks a restore or leaves an orphan.
    std::set<std::string> referenced;
    for (const SnapshotEntry& s : m->snapshots) referenced.insert(s.blob_refs.begin(), s.blob_refs.end());
    std::set<std::string> listed;
    for (const auto& [name, entry] : m->blobs) listed.insert(name);
    EXPECT_EQ(listed, referenced) << "retain " << c.retain;
    std::set<std::string> files;
    for (const std::string& name : testing::file_names(dest / "blobs")) files.insert(name);
    EXPECT_EQ(files, referenced) << "retain " << c.retain;
  }
}

// Blobs that retention drops are deleted only once the manifest that no
// longer lists them has replaced the old one.
TEST_F(SnapshotWriterTest, DroppedBlobsAreDeletedAfterTheNewManifestIsInPlace) {
  snapshot(contents_with({segment(1, 1)}, 1, 1));
  // Created after the first snapshot, so it records the second run alone.
  RecordingFileSystem recording;
  const SnapshotContents next = contents_with({segment(2, 2)}, 2, 2);
  snapshot(next, 1, recording);

  // find gives the position of an operation in the recording, so comparing two positions compares
  // their order. If the removals came first, a crash in between would leave the old manifest
  // listing blobs that are gone.
  const int renamed = recording.find("rename manifest.json");
  ASSERT_GE(renamed, 0);
  // Rebuilt only to get the names of the first run's blobs; the same arguments give the same bytes
  // and CRCs.
  const SnapshotContents first = contents_with({segment(1, 1)}, 1, 1);
  for (const std::string& gone : {seg_name(first.segments[0]), ckpt_name(*first.checkpoint)}) {
    const int removed = recording.find("remove " + gone);
    ASSERT_GE(removed, 0) << gone;
    EXPECT_GT(removed, renamed) << gone;
    EXPECT_FALSE(fs::exists(blobs() / gone));
  }
}

TEST_F(SnapshotWriterTest, FailedManifestWriteKeepsEveryBlobTheOldManifestLists) {
  snapshot(contents_with({segment(1, 1)}, 1, 1));
  const std::string before = testing::file_text(dest() / "manifest.json");
  const std::set<std::string> files_before = blob_files();

  RecordingFileSystem faulty;
  // Only the final step of replacing the manifest fails, so by then this run's blobs have been
  // written and must be taken away again.
  faulty.fail_if = [](std::string_view op, const fs::path& p) {
    return op == "rename" && p.filename() == "manifest.json";
  };
  // Retain 1 would drop the first snapshot had the run succeeded, so a writer that deleted old
  // blobs too early would be caught here.
  auto out = write_backup_snapshot(dest(), key_, 1, contents_with({segment(2, 2)}, 2, 2), faulty);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().kind(), EngineError::Kind::Io);
  EXPECT_EQ(testing::file_text(dest() / "manifest.json"), before);
  EXPECT_EQ(blob_files(), files_before);  // old blobs kept, this run's removed
  // Also shows that the manifest's temporary file was not left behind.
  EXPECT_EQ(testing::file_names(dest()), (std::vector<std::string>{"blobs", "manifest.json"}));
}

TEST_F(SnapshotWriterTest, FailureMidSnapshotLeavesManifestUntouchedAndRemovesThisRunsBlobs) {
  const SnapshotContents first = contents_with({segment(1, 1)}, 1, 1);
  snapshot(first);
  const std::string before = testing::file_text(dest() / "manifest.json");
  const std::set<std::string> files_before = blob_files();

  // Segment 1 is reused, segment 2 is written, segment 3 fails.
  const SnapshotContents next = contents_with({segment(1, 1), segment(2, 2), segment(3, 3)}, 2, 2);
  const std::string failing = seg_name(next.segments[2]);
  // Both operations are tried on the same destination. The second round works only because the
  // first leaves the folder as it found it.
  for (std::string_view failing_op : {"create", "rename"}) {
    RecordingFileSystem faulty;
    faulty.fail_if = [&](std::string_view op, const fs::path& p) {
      // A prefix test rather than equality, because a blob is first created under a temporary name
      // that begins with its final name.
      return op == failing_op && p.filename().string().starts_with(failing);
    };
    auto out = write_backup_snapshot(dest(), key_, 10, next, faulty);
    ASSERT_FALSE(out.ok()) << failing_op;
    EXPECT_EQ(out.error().kind(), EngineError::Kind::Io) << failing_op;
    // Proves that segment 2 had reached its final name before the failure, so the unchanged file
    // list below means it was removed again.
    EXPECT_GE(faulty.find("rename " + seg_name(next.segments[1])), 0) << failing_op;
    EXPECT_EQ(testing::file_text(dest() / "manifest.json"), before) << failing_op;
    EXPECT_EQ(blob_files(), files_before) << failing_op;
  }
  // With no fault the same contents go through: segments 2 and 3 and checkpoint 2 are written,
  // none of them left over from the failed runs, and segment 1 is reused.
  EXPECT_EQ(snapshot(next).blobs_written, 3u);
}

TEST_F(SnapshotWriterTest, SnapshotUnderAnotherKeyIsRefused) {
  snapshot(contents_with({segment(1, 1)}, 1, 1));
  const std::string before = testing::file_text(dest() / "manifest.json");
  const std::set<std::string> files_before = blob_files();

  // Going on with a different key would leave one manifest listing blobs that no single key can
  // open.
  const BackupCipherKey replaced = testing::key_filled(0x77);
  auto out = write_backup_snapshot(dest(), replaced, 10, contents_with({segment(1, 1), segment(2, 2)}, 2, 2), store::FileSystem::real());
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().kind(), EngineError::Kind::Backup);
  EXPECT_NE(out.error().message().find("sealed with another key"), std::string::npos) << out.error().message();
  // The message carries the id of the key the existing snapshots were sealed with, which tells the
  // user which key to look for.
  EXPECT_EQ(out.error().message().find(backup_key_id(key_)) != std::string::npos, true);
  EXPECT_EQ(testing::file_text(dest() / "manifest.json"), before);
  EXPECT_EQ(blob_files(), files_before);
}

TEST_F(SnapshotWriterTest, DestinationWithoutBlobsTakesANewKey) {
  // Retain 0 leaves a manifest that lists no blobs. Nothing sealed under the old key remains, so a
  // change of key is accepted and the new id recorded.
  snapshot(contents_with({segment(1, 1)}, 1, 1), 0);
  ASSERT_TRUE(manifest().blobs.empty());
  const BackupCipherKey replaced = testing::key_filled(0x77);
  auto out = write_backup_snapshot(dest(), replaced, 10, contents_with({segment(1, 1)}, 1, 1), store::FileSystem::real());
  ASSERT_TRUE(out.ok()) << out.error().to_string();
  EXPECT_EQ(manifest().key_id, std::optional<std::string>(backup_key_id(replaced)));
}

// A manifest written before key ids were recorded: the key is checked
// against a blob it lists.
TEST_F(SnapshotWriterTest, ManifestWithoutKeyIdIsCheckedAgainstAListedBlob) {
  snapshot(contents_with({segment(1, 1), segment(2, 2)}, 1, 1));
  Manifest m = manifest();
  m.key_id.reset();
  // The seal is made again from the edited manifest under the original key, so that only the
  // missing key id sets it apart from a normal one.
  m.seal = manifest_seal(key_, m);
  testing::write_bytes(dest() / "manifest.json", testing::bytes_of(state::write_manifest_json(m)));

  auto refused = write_backup_snapshot(dest(), testing::key_filled(0x77), 10, contents_with({segment(1, 1)}, 1, 1), store::FileSystem::real());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), EngineError::Kind::Backup);
  EXPECT_NE(refused.error().message().find("does not open under the given key"), std::string::npos)
      << refused.error().message();

  // The right key passes the check, both items are found in the old manifest, and the run records
  // the key id that was missing.
  const SnapshotOutcome accepted = snapshot(contents_with({segment(1, 1)}, 1, 1));
  EXPECT_EQ(accepted.blobs_reused, 2u);
  EXPECT_EQ(manifest().key_id, std::optional<std::string>(backup_key_id(key_)));
}

TEST_F(SnapshotWriterTest, BlobLeftByAnInterruptedRunIsAdoptedOnlyWhenItOpensUnderTheKey) {
  const SnapshotContents c = contents_with({segment(1, 1), segment(2, 2)}, 1, 1);
  fs::create_directories(blobs());
  // Segment 1's file was sealed under this key by a run that never wrote its
  // manifest; segment 2's under a key since replaced.
  auto good = seal_blob(key_, c.segments[0].bytes);
  // The file has the right name for segment 2 but can't be opened with key_, so its name alone
  // must not be enough for adoption.
  auto stale = seal_blob(testing::key_filled(0x01), c.segments[1].bytes);
  ASSERT_TRUE(good.ok() && stale.ok());
  testing::write_bytes(blobs() / seg_name(c.segments[0]), *good);
  testing::write_bytes(blobs() / seg_name(c.segments[1]), *stale);
  struct stat adopted_before {};
  ASSERT_EQ(::stat((blobs() / seg_name(c.segments[0])).c_str(), &adopted_before), 0);

  const SnapshotOutcome out = snapshot(c);
  // The adopted blob counts as written although its file is kept, since no manifest listed it;
  // reused is for blobs already in the manifest.
  EXPECT_EQ(out.blobs_written, 3u);
  EXPECT_EQ(testing::file_bytes(blobs() / seg_name(c.segments[0])), *good);
  struct stat adopted_after {};
  ASSERT_EQ(::stat((blobs() / seg_name(c.segments[0])).c_str(), &adopted_after), 0);
  // Equal inode numbers show that the file itself stayed. A new file renamed over it would have
  // another inode even with the same bytes.
  EXPECT_EQ(adopted_after.st_ino, adopted_before.st_ino);

  const Manifest m = manifest();
  for (const SegmentItem& s : c.segments) {
    // Reading both segments back shows that the stale file was replaced by one that opens under
    // key_.
    auto restored = read_backup_blob(dest(), key_, m.blobs.at(seg_name(s)));
    ASSERT_TRUE(restored.ok()) << restored.error().to_string();
    EXPECT_EQ(*restored, s.bytes);
  }
}

TEST_F(SnapshotWriterTest, FlagsAndSyncScopeAreRecorded) {
  SnapshotContents c =
      contents_with({segment(1, 1), segment(2, 2, store::SegmentKind::kCompactionOutput)}, 1, 1);
  c.degraded = true;
  c.sync_scope = testing::bytes_of(R"({"local_only":["default"]})");
  // One compaction output among the segments is enough to set the flag for the whole snapshot.
  const SnapshotOutcome out = snapshot(c);
  EXPECT_TRUE(out.contains_unrestorable_compaction_output);
  // A copy, because manifest() returns a temporary and a reference into it would dangle after this
  // line.
  const SnapshotEntry s = manifest().snapshots.at(0);
  EXPECT_TRUE(s.degraded);
  EXPECT_EQ(s.contains_unrestorable_compaction_output, std::optional<bool>(true));
  ASSERT_TRUE(s.sync_scope.has_value());
  // The scope is stored sealed, so it has to be opened with the key before it can be compared with
  // the bytes given.
  auto scope = open_sync_scope(key_, *s.sync_scope);
  ASSERT_TRUE(scope.ok()) << scope.error().to_string();
  EXPECT_EQ(*scope, *c.sync_scope);
}

TEST_F(SnapshotWriterTest, UnreadableManifestIsRefusedBeforeAnythingIsWritten) {
  fs::create_directories(dest());
  // JSON cut off in the middle. Treating it as no manifest would start afresh and lose track of
  // the snapshots already there.
  testing::write_bytes(dest() / "manifest.json", testing::bytes_of("{\"blobs\": {"));
  auto out = write_backup_snapshot(dest(), key_, 10, contents_with({segment(1, 1)}, 1, 1), store::FileSystem::real());
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().kind(), EngineError::Kind::Backup);
  EXPECT_NE(out.error().message().find("exists but doesn't parse as a valid manifest"), std::string::npos);
  // The blobs folder is absent, so the refusal came before the writer had set anything up.
  EXPECT_FALSE(fs::exists(blobs()));
}

TEST_F(SnapshotWriterTest, TemporaryFilesOfAnInterruptedRunAreCleanedUp) {
  snapshot(contents_with({segment(1, 1)}, 1, 1));
  // What marks a file as the writer's own is a known name, then 16 hex digits, then .tmp.
  const std::vector<fs::path> leftovers = {dest() / "manifest.json.0123456789abcdef.tmp",
                                           blobs() / "seg-9-0000abcd.zst.enc.fedcba9876543210.tmp"};
  // These end in .tmp but lack the hex part, so they may belong to someone else and must survive
  // the cleanup.
  const std::vector<fs::path> foreign = {dest() / "notes.tmp", blobs() / "seg-9-0000abcd.zst.enc.tmp"};
  for (const fs::path& p : leftovers) testing::write_bytes(p, Bytes(3, 1));
  for (const fs::path& p : foreign) testing::write_bytes(p, Bytes(3, 1));
  snapshot(contents_with({segment(1, 1)}, 1, 1));
  for (const fs::path& p : leftovers) EXPECT_FALSE(fs::exists(p)) << p;
  for (const fs::path& p : foreign) EXPECT_TRUE(fs::exists(p)) << p;
}

TEST_F(SnapshotWriterTest, ReadingABlobChecksItAgainstItsEntry) {
  const SnapshotContents c = contents_with({segment(1, 1), segment(2, 2)}, 1, 1);
  snapshot(c);
  const Manifest m = manifest();
  const BlobEntry& one = m.blobs.at(seg_name(c.segments[0]));
  const BlobEntry& two = m.blobs.at(seg_name(c.segments[1]));
  ASSERT_TRUE(read_backup_blob(dest(), key_, one).ok());

  // Another authentic blob under this blob's name.
  fs::copy_file(blobs() / seg_name(c.segments[1]), blobs() / seg_name(c.segments[0]),
                fs::copy_options::overwrite_existing);
  // The id and CRC of segment 1 lead to its file name, while both sizes stay those of segment 2,
  // whose bytes now lie there. The size matches and the blob decrypts, so only the CRC over the
  // restored bytes can notice the swap.
  BlobEntry two_as_one = two;
  two_as_one.segment_id_or_checkpoint_id = one.segment_id_or_checkpoint_id;
  two_as_one.crc32c = one.crc32c;
  auto swapped = read_backup_blob(dest(), key_, two_as_one);
  ASSERT_FALSE(swapped.ok());
  EXPECT_EQ(swapped.error().kind(), EngineError::Kind::Backup);
  EXPECT_NE(swapped.error().message().find("CRC32C"), std::string::npos) << swapped.error().message();

  // Uses the untouched file of segment 2, so the key is the only thing wrong.
  auto wrong_key = read_backup_blob(dest(), testing::key_filled(1), two);
  ASSERT_FALSE(wrong_key.ok());
  EXPECT_NE(wrong_key.error().message().find("failed to decrypt a backup blob"), std::string::npos);

  // One byte short is reported as a size mismatch against the manifest, not as a decryption
  // failure, so the length is checked first.
  fs::resize_file(blobs() / seg_name(c.segments[1]), two.compressed_encrypted_bytes - 1);
  auto cut = read_backup_blob(dest(), key_, two);
  ASSERT_FALSE(cut.ok());
  EXPECT_NE(cut.error().message().find("but the manifest lists"), std::string::npos) << cut.error().message();

  fs::remove(blobs() / seg_name(c.segments[1]));
  auto missing = read_backup_blob(dest(), key_, two);
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().message().find("missing"), std::string::npos) << missing.error().message();
}

}  // namespace
}  // namespace tq::backup
