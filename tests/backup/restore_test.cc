// A snapshot of a real store folder, restored blob by blob, gives back every
// file byte for byte.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <algorithm>
#include <functional>
#include <set>

#include "backup/blob_reader.h"
#include "backup/manifest_seal.h"
#include "backup/snapshot_restore.h"
#include "backup/snapshot_settings.h"
#include "common/scoped_env.h"
#include "store/recovery.h"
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

// Builds a body of one Text section that holds the string's bytes as they are. The length of the
// string thus sets the size of a record, and with it how soon a segment fills up.
store::DataBody text_body(const std::string& text) {
  store::DataBody body;
  body.header.block_type = 0;
  body.sections.push_back(store::Section{store::kind_byte(store::SectionKind::Text), Bytes(text.begin(), text.end())});
  return body;
}

// Both parts are written most significant byte first: bytes 0 to 5 hold 1700000000000 + n, bytes 8
// to 15 hold n itself. Different n give different keys, which the live counts in these tests rely
// on. For n = 1 the last byte is 1; for n = 256 byte 14 is 1 and byte 15 is 0.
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
  // A second call on the same folder adds to what is there: the first call's segment files stay
  // and are gathered again below. The key index, though, starts empty on each call, so the one
  // handed to the checkpoint lists just the records this call appended.
  std::array<uint8_t, 16> model{};
  model.fill(0x3c);
  auto writer = store::Writer::create_new(dir, model, 8, 4096, 0, store::FileSystem::real());
  // EXPECT is used throughout, since ASSERT returns without a value and does not compile in a
  // function that has to return one.
  EXPECT_TRUE(writer.ok());
  store::KeyIndex index;
  for (int g = 0; g < groups; ++g) {
    const uint64_t n = first_key + static_cast<uint64_t>(g);
    auto committed = writer->append_one(store::record_type::kMemory, key_n(n),
                                        text_body("memory number " + std::to_string(n) + std::string(200, 'x')));
    EXPECT_TRUE(committed.ok());
    const store::MemberLocation& at = committed->second;
    index.insert(at.key, store::IndexEntry{committed->first, at.segment_id, at.offset, at.record_type, at.deleted});
    // Rolls after every seventh group. With 20 groups that is at g = 6 and g = 13, and the roll
    // after the loop seals the last six, so at least three sealed segments come out. With 3 or 4
    // groups it is the last roll that seals them.
    if (g % 7 == 6) {
      EXPECT_TRUE(writer->force_roll().ok());
    }
  }
  // Seals the records still in the active segment. Without this they would be left out below,
  // where the active segment is skipped, while the checkpoint's index would still point at them.
  EXPECT_TRUE(writer->force_roll().ok());
  auto checkpoint = store::write_store_checkpoint(dir, *writer, index, store::FileSystem::real());
  EXPECT_TRUE(checkpoint.ok());

  SnapshotContents contents;
  contents.embedding_model_id = model;
  contents.embedding_dim = 8;
  auto ids = store::list_segment_files(dir, store::FileSystem::real());
  EXPECT_TRUE(ids.ok());
  for (uint64_t id : *ids) {
    // After the roll above the active segment holds no records; a restore puts it back from the
    // checkpoint.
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
  const BackupCipherKey key = testing::key_filled(0x6b);

  SnapshotContents before = fill_store(store_dir, 1, 20);
  ASSERT_GE(before.segments.size(), 3u);
  ASSERT_TRUE(write_backup_snapshot(dest, key, 5, before, store::FileSystem::real()).ok());
  // More writes, and a second snapshot that shares the old segments.
  SnapshotContents after = fill_store(store_dir, 100, 10);
  auto second = write_backup_snapshot(dest, key, 5, after, store::FileSystem::real());
  ASSERT_TRUE(second.ok()) << second.error().to_string();
  // The first snapshot's segments are still in the folder unchanged, so their blobs are found
  // again and not written a second time.
  EXPECT_GE(second->blobs_reused, before.segments.size());

  auto manifest = read_backup_manifest(dest);
  ASSERT_TRUE(manifest.ok());
  ASSERT_EQ(manifest->snapshots.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    const SnapshotContents& source = i == 0 ? before : after;
    const SnapshotEntry& snapshot = manifest->snapshots[i];
    // Resolves the snapshot's blob names against the manifest's blob map, in the order the
    // snapshot lists them. That is the order of the contents with the checkpoint last, which
    // explains the size plus one and lets b index the segments directly. With 3 segments, b = 3 is
    // the checkpoint.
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

// The blob map is empty while the snapshot names a blob. The lookup has to fail and not pass over
// the name, or a restore could leave out a segment without a word.
TEST(SnapshotRestore, SnapshotNamingAnUnlistedBlobIsRefused) {
  Manifest m;
  SnapshotEntry s;
  s.id = "01HZX3V5Q8R9S0T1V2W3X4Y5Z6";
  s.blob_refs = {"seg-1-00000000.zst.enc"};
  auto blobs = snapshot_blobs(m, s);
  ASSERT_FALSE(blobs.ok());
  EXPECT_EQ(blobs.error().kind(), EngineError::Kind::Backup);
}

constexpr uint8_t kKeyByte = 0x6b;

// A destination holding one snapshot of a real store folder.
struct Archive {
  // Declared first because the two paths after it are built from it: members are initialised in
  // the order of their declaration.
  TempDir dir;
  fs::path store_dir = dir / "store";
  fs::path dest = dir / "backup";
  SnapshotContents contents;

  // Twenty groups give at least three sealed segments, so tests may ask segment_blob_name for 0, 1
  // and 2. ASSERT cannot be used in a constructor, so a failed write is recorded and the test goes
  // on.
  Archive() {
    contents = fill_store(store_dir, 1, 20);
    auto written = write_backup_snapshot(dest, testing::key_filled(kKeyByte), 5, contents, store::FileSystem::real());
    EXPECT_TRUE(written.ok()) << written.error().to_string();
  }
  // Reads the manifest from disk on each call and gives a copy. Changes to the copy do nothing to
  // the destination until a test writes it back with write_backup_manifest, which takes no key and
  // so leaves the seal as the copy carries it.
  Manifest manifest() const {
    auto m = read_backup_manifest(dest);
    EXPECT_TRUE(m.ok());
    return *m;
  }
  const SnapshotEntry& snapshot(const Manifest& m) const { return m.snapshots.back(); }
  fs::path blob(const std::string& name) const { return dest / "blobs" / name; }
  // Without an id the newest snapshot is restored, the last one in the manifest. The key is given
  // as its fill byte, so another number makes a wrong key.
  EngineResult<RestoredSnapshot> restore(const fs::path& target, uint8_t key = kKeyByte,
                                         std::optional<std::string> id = std::nullopt) const {
    return restore_snapshot_into(dest, testing::key_filled(key), id, target, store::FileSystem::real());
  }
};

// Counts from 0 along the newest snapshot's references. The right side of && runs only when the
// kind is a segment, so a checkpoint does not move the count. Too few segments give an empty name,
// and a reference that is not in the blob map makes at() throw, so a test has to ask for the name
// before it erases the entry.
std::string segment_blob_name(const Manifest& m, size_t nth) {
  size_t seen = 0;
  for (const std::string& name : m.snapshots.back().blob_refs)
    if (m.blobs.at(name).kind == BlobKind::kSegment && seen++ == nth) return name;
  return {};
}

TEST(SnapshotRestoreInto, RebuildsEverySegmentIntoAFreshFolderThatRecoversWhole) {
  Archive a;
  // None of these three folders exists yet, so the restore has to create the parents as well.
  const fs::path target = a.dir / "new" / "deeper" / "store";
  auto restored = a.restore(target);
  ASSERT_TRUE(restored.ok()) << restored.error().to_string();
  EXPECT_EQ(restored->snapshot_id, a.manifest().snapshots.back().id);
  EXPECT_TRUE(restored->certified_compaction_outputs.empty());
  // The sealed segments, and the checkpoint's header-only active segment.
  EXPECT_EQ(restored->segment_count, a.contents.segments.size() + 1);
  EXPECT_EQ(restored->dim, 8);
  for (const SegmentItem& s : a.contents.segments) {
    EXPECT_EQ(testing::file_bytes(store::segment_file_path(target, s.segment_id)), s.bytes) << s.segment_id;
  }
  // Each name in the target has to be a segment or sync_scope.json, so a temporary file or a
  // checkpoint left behind fails the test.
  size_t segment_files = 0;
  for (const std::string& name : testing::file_names(target)) {
    if (name.ends_with(".tqseg")) {
      ++segment_files;
    } else {
      EXPECT_EQ(name, "sync_scope.json");
    }
  }
  EXPECT_EQ(segment_files, restored->segment_count);
  EXPECT_NE(testing::file_text(target / "sync_scope.json").find("\"unknown\":true"), std::string::npos);

  // The folder holds no checkpoint file, so the keys come from the segments: 20 groups of one
  // record each, with different keys, give 20 live ones.
  auto recovered = store::open_checkpoint_state(target, store::FileSystem::real());
  ASSERT_TRUE(recovered.ok()) << recovered.error().to_string();
  EXPECT_EQ(recovered->key_index.live_count(), 20u);
}

TEST(SnapshotRestoreInto, SyncScopeTravelsAndAnUnreadableOneBecomesUnknown) {
  // The first document has the shape of a scope and comes back with its id. The second is plain
  // text; it is sealed and carried all the same, and turns into an unknown scope at the restore.
  // Neither stops the restore, so an unreadable scope costs no records.
  for (const std::string& document : {std::string(R"({"local_only":["01HZX3V5Q8R9S0T1V2W3X4Y5Z6"],"shared":{},"unshared":[]})"),
                                      std::string("not a scope")}) {
    TempDir dir;
    SnapshotContents c = fill_store(dir / "store", 1, 3);
    c.sync_scope = testing::bytes_of(document);
    ASSERT_TRUE(write_backup_snapshot(dir / "backup", testing::key_filled(1), 5, c, store::FileSystem::real()).ok());
    auto restored = restore_snapshot_into(dir / "backup", testing::key_filled(1), std::nullopt, dir / "restored", store::FileSystem::real());
    ASSERT_TRUE(restored.ok()) << restored.error().to_string();
    const std::string written = testing::file_text(dir / "restored" / "sync_scope.json");
    if (document.starts_with("{")) {
      EXPECT_NE(written.find("01HZX3V5Q8R9S0T1V2W3X4Y5Z6"), std::string::npos) << written;
      EXPECT_EQ(written.find("unknown"), std::string::npos) << written;
    } else {
      EXPECT_NE(written.find("\"unknown\":true"), std::string::npos) << written;
    }
  }
}

// The write log rolls over between two records of one group, so a group's
// LSN ends one segment and begins the next; that is no mis-assembly.
TEST(SnapshotRestoreInto, GroupThatSpansTwoSegmentsRestores) {
  TempDir dir;
  std::array<uint8_t, 16> model{};
  auto writer = store::Writer::create_new(dir / "store", model, 8, 4096, 0, store::FileSystem::real());
  ASSERT_TRUE(writer.ok());
  store::GroupBuilder group;
  // Forty records of 300 characters come to at least 12000 bytes, against the 4096 given to the
  // writer, so the group cannot fit into one segment. The check on the number of segments below
  // keeps the test from passing on a group that did not split.
  for (uint64_t n = 1; n <= 40; ++n) group.add(store::record_type::kMemory, key_n(n), text_body(std::string(300, 'g')));
  auto committed = writer->commit(std::move(group));
  ASSERT_TRUE(committed.ok()) << committed.error().to_string();
  ASSERT_TRUE(writer->force_roll().ok());
  std::set<uint64_t> segments;
  for (const store::MemberLocation& at : committed->locations) segments.insert(at.segment_id);
  ASSERT_GE(segments.size(), 2u);

  // No checkpoint is put in, so the restore has just the segments to judge by, and has to accept
  // two neighbours that share an LSN.
  SnapshotContents contents;
  contents.embedding_dim = 8;
  for (uint64_t id : segments)
    contents.segments.push_back({id, store::SegmentKind::kForeground,
                                 testing::file_bytes(store::segment_file_path(dir / "store", id))});
  ASSERT_TRUE(write_backup_snapshot(dir / "backup", testing::key_filled(2), 5, contents, store::FileSystem::real()).ok());
  auto restored = restore_snapshot_into(dir / "backup", testing::key_filled(2), std::nullopt, dir / "restored", store::FileSystem::real());
  ASSERT_TRUE(restored.ok()) << restored.error().to_string();
  auto recovered = store::open_checkpoint_state(dir / "restored", store::FileSystem::real());
  ASSERT_TRUE(recovered.ok()) << recovered.error().to_string();
  EXPECT_EQ(recovered->key_index.live_count(), 40u);
}

// A compaction stopped midway used up the id of its output, so the store's
// ids skip one. A snapshot whose checkpoint names every segment restores
// it, one written as snapshots were before they took a checkpoint of their
// own included; the same set without a checkpoint has nothing to vouch for
// the gap and is refused.
TEST(SnapshotRestoreInto, IdsThatSkipRestoreWhereTheCheckpointNamesEverySegment) {
  TempDir dir;
  const fs::path store_dir = dir / "store";
  std::array<uint8_t, 16> model{};
  // With 1 << 20 in place of 4096 these few short records do not fill a segment, so the force_roll
  // calls decide where each one ends and the ids can be foretold.
  auto writer = store::Writer::create_new(store_dir, model, 8, 1 << 20, 0, store::FileSystem::real());
  ASSERT_TRUE(writer.ok());
  store::KeyIndex index;
  uint64_t n = 0;
  // Appends count records and indexes each one. n is captured by reference and runs on from call
  // to call, so the keys stay distinct and n ends as the number of records. An ASSERT in here
  // leaves the lambda, not the test.
  const auto remember = [&](int count) {
    for (int i = 0; i < count; ++i) {
      ++n;
      auto committed = writer->append_one(store::record_type::kMemory, key_n(n), text_body("memory " + std::to_string(n)));
      ASSERT_TRUE(committed.ok());
      const store::MemberLocation& at = committed->second;
      index.insert(at.key, store::IndexEntry{committed->first, at.segment_id, at.offset, at.record_type, at.deleted});
    }
  };
  remember(3);
  ASSERT_TRUE(writer->force_roll().ok());
  (void)writer->reserve_segment_id();  // the output that was never made
  // The first 3 records are in segment 1. The roll after them made 2 active, and the reserved id
  // is 3, so these 3 records go to segment 2 and the next roll opens 4. Two more go to 4, and the
  // last roll opens 5, which stays empty. That gives the files 1, 2, 4 and 5, and n = 8.
  remember(3);
  ASSERT_TRUE(writer->force_roll().ok());
  remember(2);
  ASSERT_TRUE(writer->force_roll().ok());
  auto listed = store::list_segment_files(store_dir, store::FileSystem::real());
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(*listed, (std::vector<uint64_t>{1, 2, 4, 5}));
  auto checkpoint = store::write_store_checkpoint(store_dir, *writer, index, store::FileSystem::real());
  ASSERT_TRUE(checkpoint.ok());

  SnapshotContents contents;
  contents.embedding_dim = 8;
  // Segment 5 is left out as the active one, just as fill_store does. The restore adds it from the
  // checkpoint, which makes four segments out of three.
  for (uint64_t id : {1, 2, 4})
    contents.segments.push_back({id, store::SegmentKind::kForeground,
                                 testing::file_bytes(store::segment_file_path(store_dir, id))});
  // Copied before the checkpoint is set, so the two snapshots differ in the checkpoint and in
  // nothing else.
  SnapshotContents unvouched = contents;
  contents.checkpoint = CheckpointItem{checkpoint->id, testing::file_bytes(checkpoint->path)};

  const BackupCipherKey key = testing::key_filled(4);
  ASSERT_TRUE(write_backup_snapshot(dir / "vouched", key, 5, contents, store::FileSystem::real()).ok());
  auto restored = restore_snapshot_into(dir / "vouched", key, std::nullopt, dir / "restored", store::FileSystem::real());
  ASSERT_TRUE(restored.ok()) << restored.error().to_string();
  EXPECT_EQ(restored->segment_count, 4u);  // and the header-only active segment
  auto recovered = store::open_checkpoint_state(dir / "restored", store::FileSystem::real());
  ASSERT_TRUE(recovered.ok()) << recovered.error().to_string();
  EXPECT_EQ(recovered->key_index.live_count(), n);

  ASSERT_TRUE(write_backup_snapshot(dir / "unvouched", key, 5, unvouched, store::FileSystem::real()).ok());
  auto refused = restore_snapshot_into(dir / "unvouched", key, std::nullopt, dir / "refused", store::FileSystem::real());
  ASSERT_FALSE(refused.ok());
  // Found at position 0, so the message has to begin with this text. Of the segments 1, 2 and 4,
  // the gap is reported at 2.
  EXPECT_EQ(refused.error().message().rfind("restored segment ids are not contiguous: segment 2 is immediately "
                                            "followed by segment 4, not 3",
                                            0),
            0u)
      << refused.error().message();
  EXPECT_FALSE(fs::exists(dir / "refused"));
}

// Of a destination holding two snapshots that each carry a document in
// `field`: readers that skip the field, as those from before it did, still
// find the manifest's seal whole, and the first snapshot's document moved
// into the second's entry is refused, naming `what`, with nothing left in
// `into`.
void expect_bound_to_its_snapshot(const fs::path& backup, const BackupCipherKey& key,
                                  std::optional<std::string> SnapshotEntry::*field, const std::string& what,
                                  const fs::path& into) {
  // An ASSERT in here returns from this helper and not from the test that called it, so it is
  // called as a test's last step.
  auto manifest = read_backup_manifest(backup);
  ASSERT_TRUE(manifest.ok());
  ASSERT_EQ(manifest->snapshots.size(), 2u);
  ASSERT_TRUE(manifest->snapshots[0].*field && manifest->snapshots[1].*field);
  Manifest skipped = *manifest;
  // The field is cleared in a copy in memory and the seal checked against that. It still holds, so
  // the manifest's seal does not cover the field, and the tie to the snapshot has to lie in the
  // sealed document itself.
  for (SnapshotEntry& snapshot : skipped.snapshots) (snapshot.*field).reset();
  EXPECT_TRUE(check_manifest_seal(backup, skipped, key).ok());

  Manifest moved = *manifest;
  // The sealed text is copied as it stands. It was sealed under the same key, so the refusal has
  // to come from the snapshot it belongs to. The second entry is the one changed because a restore
  // without an id takes the newest.
  moved.snapshots[1].*field = moved.snapshots[0].*field;
  ASSERT_TRUE(write_backup_manifest(backup, moved, store::FileSystem::real()).ok());
  auto refused = restore_snapshot_into(backup, key, std::nullopt, into, store::FileSystem::real());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "the " + what + " in snapshot " + manifest->snapshots[1].id +
                                           "'s manifest entry was sealed for another snapshot; the manifest was "
                                           "altered; do not trust this destination");
  EXPECT_FALSE(fs::exists(into));
}

// The connector registry a snapshot carries comes back as the store's
// connectors.json; a store without one gives none, and a snapshot from
// before snapshots carried it says so. A registry moved into another
// snapshot's entry is refused, and readers that skip the field, as those
// from before it did, still find the manifest's seal whole.
TEST(SnapshotRestoreInto, TheConnectorRegistryTravelsBoundToItsSnapshot) {
  const std::string registry = R"({"connectors":[{"connector_id":"notes","root":"/home/me/notes"}]})";
  const std::string other = R"({"connectors":[]})";
  // carried has three states: a text, an empty text for a store that has no registry, and no value
  // for a snapshot that does not say. The expected count keeps them apart as well: 1, 0 and no
  // value.
  struct Case {
    std::string name;
    std::optional<std::string> carried;
    bool file_written;
    std::optional<uint64_t> count;
  };
  for (const Case& c : {Case{"a registry", registry, true, 1}, Case{"a store without one", std::string(), false, 0},
                        Case{"a snapshot from before", std::nullopt, false, std::nullopt}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    SnapshotContents contents = fill_store(dir / "store", 1, 3);
    // An empty text still sets the field, to no bytes; without a value the field stays unset.
    // connectors_carried depends on that difference.
    if (c.carried) contents.connector_registry = testing::bytes_of(*c.carried);
    const BackupCipherKey key = testing::key_filled(5);
    ASSERT_TRUE(write_backup_snapshot(dir / "backup", key, 5, contents, store::FileSystem::real()).ok());
    auto restored = restore_snapshot_into(dir / "backup", key, std::nullopt, dir / "restored", store::FileSystem::real());
    ASSERT_TRUE(restored.ok()) << restored.error().to_string();
    EXPECT_EQ(restored->connectors_carried, c.carried.has_value());
    EXPECT_EQ(restored->connector_count, c.count);
    EXPECT_EQ(fs::exists(dir / "restored" / "connectors.json"), c.file_written);
    if (c.file_written) EXPECT_EQ(testing::file_text(dir / "restored" / "connectors.json"), registry);
  }

  TempDir dir;
  const BackupCipherKey key = testing::key_filled(6);
  SnapshotContents contents = fill_store(dir / "store", 1, 3);
  contents.connector_registry = testing::bytes_of(registry);
  ASSERT_TRUE(write_backup_snapshot(dir / "backup", key, 5, contents, store::FileSystem::real()).ok());
  contents.connector_registry = testing::bytes_of(other);
  ASSERT_TRUE(write_backup_snapshot(dir / "backup", key, 5, contents, store::FileSystem::real()).ok());
  expect_bound_to_its_snapshot(dir / "backup", key, &SnapshotEntry::connector_registry, "connector registry",
                               dir / "moved");
}

// The settings files a snapshot carries come back byte for byte into the
// restored folder, only those the store held; a snapshot from before
// snapshots carried them says so, settings moved into another snapshot's
// entry are refused, and a name no restore knows is never written.
TEST(SnapshotRestoreInto, TheSettingsTravelBoundToTheirSnapshot) {
  const std::vector<SettingsFile> held = {
      {"reasoning_settings.json", testing::bytes_of(R"({"reasoning_tier":"off"})")},
      {"relay_identity.json", testing::bytes_of("{\n  \"device_id\": \"01J0000000000000000000000A\"\n}")},
      {"relay_grants/6772616e74.off", testing::bytes_of("")},
      {"relay_grants/6772616e74.write", testing::bytes_of(R"({"grant_id":"grant","partitions":[]})")},
  };
  struct Case {
    std::string name;
    std::optional<std::vector<SettingsFile>> carried;
  };
  for (const Case& c : {Case{"two files", held}, Case{"a store without any", std::vector<SettingsFile>()},
                        Case{"a snapshot from before", std::nullopt}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    SnapshotContents contents = fill_store(dir / "store", 1, 3);
    contents.settings = c.carried;
    const BackupCipherKey key = testing::key_filled(7);
    ASSERT_TRUE(write_backup_snapshot(dir / "backup", key, 5, contents, store::FileSystem::real()).ok());
    auto restored = restore_snapshot_into(dir / "backup", key, std::nullopt, dir / "restored", store::FileSystem::real());
    ASSERT_TRUE(restored.ok()) << restored.error().to_string();
    EXPECT_EQ(restored->settings_carried, c.carried.has_value());
    std::vector<std::string> names;
    for (const SettingsFile& file : c.carried.value_or(std::vector<SettingsFile>())) {
      // settings_restored names the entries directly in the store folder, not each file. Of
      // relay_grants/6772616e74.off the part before the slash is kept, and the second grant file
      // adds nothing. A name without a slash stays whole, since find gives npos. The four files
      // thus give three names, in the order they were held.
      const std::string entry = file.name.substr(0, file.name.find('/'));
      if (std::find(names.begin(), names.end(), entry) == names.end()) names.push_back(entry);
      EXPECT_EQ(testing::file_text(dir / "restored" / file.name),
                std::string(file.bytes.begin(), file.bytes.end()));
    }
    EXPECT_EQ(restored->settings_restored, names);
    // Walks the full list of carried files, so a name added to it later is checked here too: one
    // that the snapshot did not hold must not appear in the target.
    for (const StoreFolderFile& carried : kCarriedSettingsFiles)
      if (std::find(names.begin(), names.end(), carried.name) == names.end())
        EXPECT_FALSE(fs::exists(dir / "restored" / carried.name)) << carried.name;
  }

  TempDir dir;
  const BackupCipherKey key = testing::key_filled(8);
  SnapshotContents contents = fill_store(dir / "store", 1, 3);
  contents.settings = held;
  ASSERT_TRUE(write_backup_snapshot(dir / "backup", key, 5, contents, store::FileSystem::real()).ok());
  // A later writer's file of another name, and names that would climb out
  // or put something else into the grants' folder.
  contents.settings = {{"later_settings.json", testing::bytes_of("{}")},
                       {"../outside", testing::bytes_of("x")},
                       {"relay_grants/../../outside", testing::bytes_of("x")},
                       {"relay_grants/6772616e74.write/x", testing::bytes_of("x")},
                       {"relay_grants/notes.txt", testing::bytes_of("x")},
                       {"relay_grants", testing::bytes_of("x")}};
  // The snapshot takes these names as given; it is the restore that has to pass over them. It does
  // so without an error, so an unknown settings file does not keep the store's records from coming
  // back.
  ASSERT_TRUE(write_backup_snapshot(dir / "backup", key, 5, contents, store::FileSystem::real()).ok());
  auto unknown = restore_snapshot_into(dir / "backup", key, std::nullopt, dir / "unknown", store::FileSystem::real());
  ASSERT_TRUE(unknown.ok()) << unknown.error().to_string();
  EXPECT_TRUE(unknown->settings_carried);
  EXPECT_TRUE(unknown->settings_restored.empty());
  EXPECT_FALSE(fs::exists(dir / "unknown" / "later_settings.json"));
  EXPECT_FALSE(fs::exists(dir / "unknown" / "relay_grants"));
  // Seen from dir/unknown, ../outside leads to dir/outside, and relay_grants/../../outside leads
  // to the same place, so one check covers both.
  EXPECT_FALSE(fs::exists(dir / "outside"));

  expect_bound_to_its_snapshot(dir / "backup", key, &SnapshotEntry::settings, "settings document", dir / "moved");
}

// What a snapshot reads of a store folder: the carried files it holds, in
// the list's order, and of the grants' folder only the grant files this
// system names, never through a link.
TEST(SnapshotSettings, OnlyTheCarriedFilesAreRead) {
  TempDir dir;
  const fs::path store = dir / "store";
  fs::create_directories(store / "relay_grants");
  // Written in the opposite order to the names expected below, so the result's order cannot come
  // from the order of creation.
  testing::write_bytes(store / "relay_identity.json", testing::bytes_of("identity"));
  testing::write_bytes(store / "reasoning_settings.json", testing::bytes_of("tier"));
  testing::write_bytes(store / "usage.sqlite3", testing::bytes_of("log"));
  testing::write_bytes(store / "relay_grants" / "6772616e74.write", testing::bytes_of("allowed"));
  testing::write_bytes(store / "relay_grants" / "6772616e74.off", testing::bytes_of(""));
  testing::write_bytes(store / "relay_grants" / "6772616e74.write.tmp", testing::bytes_of("half"));
  testing::write_bytes(dir / "elsewhere", testing::bytes_of("outside"));
  // The link's own name has the form of a grant file's, so the name alone would let it in; it has
  // to be left out for being a link.
  fs::create_symlink(dir / "elsewhere", store / "relay_grants" / "6f74686572.write");
  auto read = read_settings_files(store, store::FileSystem::real());
  ASSERT_TRUE(read.ok()) << read.error().to_string();
  std::vector<std::string> names;
  for (const SettingsFile& file : *read) names.push_back(file.name);
  EXPECT_EQ(names, (std::vector<std::string>{"reasoning_settings.json", "relay_identity.json",
                                              "relay_grants/6772616e74.off", "relay_grants/6772616e74.write"}));

  // The grants' folder behind a link is not read either.
  TempDir other;
  fs::create_directories(other / "store");
  // The folder behind this link holds the two grant files that were just read, so an empty result
  // cannot be for want of files.
  fs::create_symlink(store / "relay_grants", other / "store" / "relay_grants");
  auto linked = read_settings_files(other / "store", store::FileSystem::real());
  ASSERT_TRUE(linked.ok()) << linked.error().to_string();
  EXPECT_TRUE(linked->empty());
}

// Each damage to a destination, refused with its own message, and the
// fresh target folder gone again afterwards.
TEST(SnapshotRestoreInto, DamagedDestinationsAreRefusedWithTheirMessages) {
  // damage changes the archive on disk and builds the expected message from that archive's own
  // paths, ids and sizes. key stands last and has a default, so only the wrong key case gives one.
  struct Case {
    std::string name;
    // Damages the archive; gives the message expected.
    std::function<std::string(Archive&)> damage;
    uint8_t key = kKeyByte;
  };
  const std::vector<Case> cases = {
      {"tampered blob",
       [](Archive& a) {
         // The tag covers the whole ciphertext, so one flipped bit in the middle of the second
         // segment's blob fails decryption. The message is the same as for a wrong key, because
         // the AEAD cannot tell the two apart.
         const fs::path blob = a.blob(segment_blob_name(a.manifest(), 1));
         Bytes bytes = testing::file_bytes(blob);
         bytes[bytes.size() / 2] ^= 0x01;
         testing::write_bytes(blob, bytes);
         return std::string(kDecryptFailedText);
       }},
      {"wrong key", [](Archive&) { return std::string(kDecryptFailedText); }, 0x01},
      {"truncated manifest",
       [](Archive& a) {
         // Read before the file is opened for writing, since trunc empties it. The stream below is
         // a temporary that closes at the end of its statement, so the restore sees the written
         // half. The reason in the expected message is taken from the parser and not spelled out.
         const std::string text = testing::file_text(a.dest / "manifest.json");
         std::ofstream(a.dest / "manifest.json", std::ios::trunc) << text.substr(0, text.size() / 2);
         auto reason = parse_backup_manifest(text.substr(0, text.size() / 2));
         EXPECT_FALSE(reason.ok());
         return (a.dest / "manifest.json").string() + " exists but doesn't parse as a valid manifest: " +
                (reason.ok() ? std::string() : reason.error()) +
                "; this destination may be corrupted; do not attempt a snapshot or restore against it until this is "
                "resolved";
       }},
      {"blob name with ..",
       [](Archive& a) {
         std::string text = testing::file_text(a.dest / "manifest.json");
         const std::string name = segment_blob_name(a.manifest(), 0);
         // The quoted name stands both as a key in the blob map and in the snapshot's references.
         // rfind finds the later one, the reference, as the snapshots come after the map. The
         // length replaced is that of the name plus its two quotes.
         const size_t at = text.rfind("\"" + name + "\"");
         text.replace(at, name.size() + 2, "\"../" + name + "\"");
         std::ofstream(a.dest / "manifest.json", std::ios::trunc) << text;
         return (a.dest / "manifest.json").string() + " exists but doesn't parse as a valid manifest: " +
                parse_backup_manifest(text).error() +
                "; this destination may be corrupted; do not attempt a snapshot or restore against it until this is "
                "resolved";
       }},
      {"blob replaced by a link",
       [](Archive& a) {
         const Manifest m = a.manifest();
         const std::string name = segment_blob_name(m, 0);
         // The bytes behind the link are the unchanged blob, so its length and its decryption
         // would pass; the refusal is for the link alone.
         fs::rename(a.blob(name), a.dir / "elsewhere");
         fs::create_symlink(a.dir / "elsewhere", a.blob(name));
         return "failed to read blob " + name + " for snapshot " + m.snapshots.back().id + ": it is a symbolic link";
       }},
      {"blob longer than its entry",
       [](Archive& a) {
         const Manifest m = a.manifest();
         const std::string name = segment_blob_name(m, 0);
         // One byte past the listed length is enough. The message gives the listed size and not
         // the true one, so a reader need not go on to the end of an overlong file.
         std::ofstream(a.blob(name), std::ios::app | std::ios::binary) << 'x';
         const std::string listed = std::to_string(m.blobs.at(name).compressed_encrypted_bytes);
         return "blob " + name + " holds more than " + listed + " byte(s), but the manifest lists " + listed +
                "; refusing to restore it";
       }},
      {"blob replaced by a FIFO",
       [](Archive& a) {
         const Manifest m = a.manifest();
         const std::string name = segment_blob_name(m, 0);
         fs::remove(a.blob(name));
         // Opening a FIFO for reading normally waits until someone opens it for writing, and
         // nobody does here. A reader that opened it in the plain way would hang instead of giving
         // an error.
         EXPECT_EQ(::mkfifo(a.blob(name).c_str(), 0600), 0);
         return "failed to read blob " + name + " for snapshot " + m.snapshots.back().id +
                ": it is not a regular file";
       }},
      {"entry lists fewer plaintext bytes than the blob holds",
       [](Archive& a) {
         Manifest m = a.manifest();
         BlobEntry& entry = m.blobs.at(segment_blob_name(m, 0));
         // The listed plaintext size is the limit for decompression. With one byte less than the
         // true size the output runs past it and is stopped. entry refers into m, so the lowered
         // number is the one in the message.
         entry.plaintext_bytes -= 1;
         // The seal in m is still the old one, yet the message expected is about the blob, so
         // trouble with a blob is reported ahead of the seal.
         EXPECT_TRUE(write_backup_manifest(a.dest, m, store::FileSystem::real()).ok());
         return "a backup blob decompresses to more than the " + std::to_string(entry.plaintext_bytes) +
                " bytes it should hold";
       }},
      {"entry lists more plaintext bytes than the blob holds",
       [](Archive& a) {
         Manifest m = a.manifest();
         const std::string name = segment_blob_name(m, 0);
         BlobEntry& entry = m.blobs.at(name);
         // The opposite case: the output fits under a limit that is one too high, so the limit
         // does not catch it, and comparing the final length with the entry has to. The true
         // length is the raised number minus one.
         entry.plaintext_bytes += 1;
         EXPECT_TRUE(write_backup_manifest(a.dest, m, store::FileSystem::real()).ok());
         return "blob " + name + " decompresses to " + std::to_string(entry.plaintext_bytes - 1) +
                " byte(s), but the manifest lists " + std::to_string(entry.plaintext_bytes) +
                "; refusing to restore it";
       }},
      {"segment missing from the snapshot",
       [](Archive& a) {
         Manifest m = a.manifest();
         std::vector<std::string>& refs = m.snapshots.back().blob_refs;
         // Looked up before the erase, because segment_blob_name counts along these same
         // references and 1 would then mean the third segment. The blob and its map entry stay.
         // fill_store skips no ids, so the missing one is the first id plus one.
         const std::string second = segment_blob_name(m, 1);
         const uint64_t first_id = m.blobs.at(segment_blob_name(m, 0)).segment_id_or_checkpoint_id;
         refs.erase(std::find(refs.begin(), refs.end(), second));
         EXPECT_TRUE(write_backup_manifest(a.dest, m, store::FileSystem::real()).ok());
         return "the snapshot's checkpoint lists segment " + std::to_string(first_id + 1) +
                " as live, but the restored set holds no segment " + std::to_string(first_id + 1) +
                "; this looks like a mis-assembled restore set (e.g. one segment missing), which per-record CRCs "
                "alone cannot detect";
       }},
      {"a later segment spliced in",
       [](Archive& a) {
         // A segment of this store's log from after the snapshot: it stands
         // where the checkpoint's own active segment has to be.
         Manifest m = a.manifest();
         // If the last sealed segment is 3, the checkpoint's active one is 4. The header of 3 is
         // copied with the id 5, so the set holds 1, 2, 3 and 5, and the message names 4. The
         // encoded header is the whole segment, without records.
         const SegmentItem& last = a.contents.segments.back();
         auto header = store::SegmentHeader::parse(std::span(last.bytes).first(store::kSegmentHeaderBytes));
         EXPECT_TRUE(header.ok());
         store::SegmentHeader later = *header;
         later.segment_id = last.segment_id + 2;
         const auto encoded = later.encode();
         BlobRun run;
         // Sealed under the archive's own key, so the blob decrypts and agrees with its entry, and
         // the refusal has to come from the checkpoint. The new entry comes back in run.added and
         // is merged into the map by hand.
         auto name = write_backup_blob(a.dest / "blobs", testing::key_filled(kKeyByte), BlobKind::kSegment,
                                       later.segment_id, Bytes(encoded.begin(), encoded.end()), m.blobs, run,
                                       store::FileSystem::real());
         EXPECT_TRUE(name.ok());
         m.blobs.insert(run.added.begin(), run.added.end());
         m.snapshots.back().blob_refs.push_back(*name);
         EXPECT_TRUE(write_backup_manifest(a.dest, m, store::FileSystem::real()).ok());
         const std::string active = std::to_string(last.segment_id + 1);
         return "the snapshot's checkpoint lists segment " + active + " as live, but the restored set holds no "
                "segment " + active + "; this looks like a mis-assembled restore set (e.g. one segment missing), "
                "which per-record CRCs alone cannot detect";
       }},
      {"blob not in the blob map",
       [](Archive& a) {
         Manifest m = a.manifest();
         const std::string name = segment_blob_name(m, 2);
         // The blob file and the reference to it stay, so the file could still be found by its
         // name. The map, however, holds the sizes a blob is checked against, and without an entry
         // the restore has to stop.
         m.blobs.erase(name);
         EXPECT_TRUE(write_backup_manifest(a.dest, m, store::FileSystem::real()).ok());
         return "snapshot " + m.snapshots.back().id + " references blob " + name + ", which isn't in " +
                a.dest.string() + "'s blob map; the manifest is inconsistent; do not trust this destination";
       }},
  };
  for (const Case& c : cases) {
    // Each case gets an archive of its own, since the damage is done on disk and would carry over
    // to the next.
    Archive a;
    const std::string expected = c.damage(a);
    // The parent does not exist either, so the last check also covers a folder the restore made on
    // the way to its target.
    const fs::path target = a.dir / "fresh" / "store";
    auto restored = a.restore(target, c.key);
    ASSERT_FALSE(restored.ok()) << c.name;
    EXPECT_EQ(restored.error().kind(), EngineError::Kind::Backup) << c.name;
    EXPECT_EQ(restored.error().message(), expected) << c.name;
    EXPECT_FALSE(fs::exists(a.dir / "fresh")) << c.name;
  }
}

TEST(SnapshotRestoreInto, SnapshotChoiceAndItsRefusals) {
  Archive a;
  ASSERT_TRUE(write_backup_snapshot(a.dest, testing::key_filled(kKeyByte), 5, fill_store(a.dir / "store", 100, 4), store::FileSystem::real()).ok());
  const Manifest m = a.manifest();
  ASSERT_EQ(m.snapshots.size(), 2u);

  auto older = a.restore(a.dir / "older", kKeyByte, m.snapshots[0].id);
  ASSERT_TRUE(older.ok()) << older.error().to_string();
  EXPECT_EQ(older->snapshot_id, m.snapshots[0].id);
  auto newest = a.restore(a.dir / "newest");
  ASSERT_TRUE(newest.ok()) << newest.error().to_string();
  EXPECT_EQ(newest->snapshot_id, m.snapshots[1].id);

  // Looked up as an id, not taken as a word for the newest snapshot.
  auto unknown = a.restore(a.dir / "unknown", kKeyByte, "Latest");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().message(),
            "no snapshot with id Latest in this destination's manifest; run `tavelquorn_backup list` to see what's "
            "actually there");
  // This destination does not exist. A folder without a manifest reads as an empty manifest, so
  // the error says that there is nothing to restore and not that a file is missing.
  auto none = restore_snapshot_into(a.dir / "empty-destination", testing::key_filled(kKeyByte), std::nullopt,
                                    a.dir / "none", store::FileSystem::real());
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "this destination has no snapshots to restore");
  EXPECT_FALSE(fs::exists(a.dir / "unknown"));
  EXPECT_FALSE(fs::exists(a.dir / "none"));
}

// A manifest with its newest snapshot removed reads like an older backup;
// this computer remembers the newest one it wrote, so neither a restore nor
// the next snapshot takes the rolled-back manifest for the truth.
TEST(SnapshotRestoreInto, AManifestRolledBackBehindWhatThisComputerWroteIsRefused) {
  TempDir data;
  // Set before the Archive is made, because its constructor already writes a snapshot, and with it
  // the record of what this computer wrote. A data folder of its own keeps the records of other
  // tests out.
  tq::testing::ScopedEnv data_env("XDG_DATA_HOME", (data.path() / "data").string());
  Archive a;
  ASSERT_TRUE(write_backup_snapshot(a.dest, testing::key_filled(kKeyByte), 5, fill_store(a.dir / "store", 100, 4), store::FileSystem::real()).ok());
  Manifest rolled_back = a.manifest();
  ASSERT_EQ(rolled_back.snapshots.size(), 2u);
  rolled_back.snapshots.pop_back();
  ASSERT_TRUE(write_backup_manifest(a.dest, rolled_back, store::FileSystem::real()).ok());

  auto restored = a.restore(a.dir / "restored");
  ASSERT_FALSE(restored.ok());
  EXPECT_NE(restored.error().message().find("may have been rolled back"), std::string::npos)
      << restored.error().message();
  EXPECT_FALSE(fs::exists(a.dir / "restored"));
  auto written = write_backup_snapshot(a.dest, testing::key_filled(kKeyByte), 5, fill_store(a.dir / "store", 200, 4), store::FileSystem::real());
  ASSERT_FALSE(written.ok());
  EXPECT_NE(written.error().message().find("may have been rolled back"), std::string::npos);
  // The refused write has to leave the manifest as it was put there above, without another
  // snapshot on top of the rolled-back list.
  EXPECT_EQ(a.manifest(), rolled_back);
}

// A manifest changed by someone without the key keeps a seal that no longer
// matches it: the restore that opens every blob under the key refuses it
// and leaves nothing, and so does the next snapshot. The same manifest
// with no seal at all, where this computer never wrote a sealed one,
// restores with a warning.
TEST(SnapshotRestoreInto, AManifestThatDoesNotMatchItsSealIsRefusedAndAnUnsealedOneWarns) {
  TempDir data;
  tq::testing::ScopedEnv data_env("XDG_DATA_HOME", (data.path() / "data").string());
  Archive a;
  Manifest altered = a.manifest();
  ASSERT_TRUE(altered.seal.has_value());
  // No blob depends on this time: each one still decrypts and the segments still fit together, so
  // it takes the seal to show the change.
  altered.snapshots.back().created_at = "2020-01-01T00:00:00Z";
  ASSERT_TRUE(write_backup_manifest(a.dest, altered, store::FileSystem::real()).ok());

  auto restored = a.restore(a.dir / "restored");
  ASSERT_FALSE(restored.ok());
  EXPECT_NE(restored.error().message().find("does not match its seal under the given key"), std::string::npos)
      << restored.error().message();
  EXPECT_FALSE(fs::exists(a.dir / "restored"));
  auto written = write_backup_snapshot(a.dest, testing::key_filled(kKeyByte), 5, fill_store(a.dir / "store", 200, 4),
                                       store::FileSystem::real());
  ASSERT_FALSE(written.ok());
  EXPECT_NE(written.error().message().find("does not match its seal"), std::string::npos);

  // Under another path, as a destination this computer never wrote to.
  const fs::path old = a.dir / "old-destination";
  fs::copy(a.dest, old, fs::copy_options::recursive);
  Manifest unsealed = altered;
  // The archive id has to go along with the seal. It would tie this copy to what the computer
  // recorded for the archive, even under another path, as the next test shows.
  unsealed.key_id.reset();
  unsealed.archive_id.reset();
  unsealed.seal.reset();
  ASSERT_TRUE(write_backup_manifest(old, unsealed, store::FileSystem::real()).ok());
  auto from_old = restore_snapshot_into(old, testing::key_filled(kKeyByte), std::nullopt, a.dir / "from-old",
                                        store::FileSystem::real());
  ASSERT_TRUE(from_old.ok()) << from_old.error().to_string();
  ASSERT_EQ(from_old->warnings.size(), 1u);
  EXPECT_NE(from_old->warnings[0].find("was written before manifests were sealed"), std::string::npos);
}

// A copy of a destination that is written to goes its own way: neither it
// nor the original reads as a rollback of the other afterwards. Rolled back
// behind the original, the copy is refused before it is written to.
TEST(SnapshotRestoreInto, ACopyWrittenToIsAnArchiveOfItsOwnAndARolledBackOneIsRefused) {
  TempDir data;
  tq::testing::ScopedEnv data_env("XDG_DATA_HOME", (data.path() / "data").string());
  Archive a;
  const Manifest first = a.manifest();
  const auto write = [&](const fs::path& dest, uint64_t first_key) {
    return write_backup_snapshot(dest, testing::key_filled(kKeyByte), 5, fill_store(a.dir / "store", first_key, 4),
                                 store::FileSystem::real());
  };
  ASSERT_TRUE(write(a.dest, 100).ok());
  const fs::path rolled = a.dir / "rolled";
  fs::copy(a.dest, rolled, fs::copy_options::recursive);
  // The folder now holds the blobs of two snapshots under a manifest that names the first one
  // only. Nothing was written to this path before, so it is the archive id in the manifest that
  // leads to the newer record.
  ASSERT_TRUE(write_backup_manifest(rolled, first, store::FileSystem::real()).ok());
  auto refused = write(rolled, 200);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().message().find("which this computer wrote to the same archive"), std::string::npos)
      << refused.error().message();

  const fs::path copy = a.dir / "copy";
  fs::copy(a.dest, copy, fs::copy_options::recursive);
  // This copy is level with the original, so the write is accepted and gives the copy an archive
  // id of its own. With one id for both, the write to the original that follows would be the
  // second line of history under the same record.
  ASSERT_TRUE(write(copy, 300).ok());
  ASSERT_TRUE(write(a.dest, 400).ok());
  auto copied = read_backup_manifest(copy);
  ASSERT_TRUE(copied.ok());
  EXPECT_NE(copied->archive_id, a.manifest().archive_id);
  for (const fs::path& dest : {a.dest, copy}) {
    auto restored = restore_snapshot_into(dest, testing::key_filled(kKeyByte), std::nullopt,
                                          a.dir / ("from-" + dest.filename().string()), store::FileSystem::real());
    EXPECT_TRUE(restored.ok()) << restored.error().to_string();
  }
}

// Whatever was at the target before the restore is still there after it,
// and nothing is written through a link.
TEST(SnapshotRestoreInto, TargetsThatExistAreLeftAsTheyWere) {
  Archive a;
  {
    const fs::path busy = a.dir / "busy";
    fs::create_directories(busy);
    std::ofstream(busy / "mine.txt") << "keep";
    auto refused = a.restore(busy);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message(),
              busy.string() + " already exists and is not empty; restore only ever writes into a fresh, empty "
                              "directory, to avoid mixing restored segment files with whatever is already there");
    EXPECT_EQ(testing::file_names(busy), std::vector<std::string>{"mine.txt"});
  }
  {
    // The folder behind the link is empty and would do as a target, so the refusal is for the
    // link. symlink_status looks at the link itself, which shows below that it was not replaced by
    // a folder.
    const fs::path real = a.dir / "real-empty";
    fs::create_directories(real);
    fs::create_symlink(real, a.dir / "link");
    auto refused = a.restore(a.dir / "link");
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.error().message().find("is a symbolic link"), std::string::npos) << refused.error().message();
    EXPECT_TRUE(testing::file_names(real).empty());
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(a.dir / "link")));
  }
  {
    // A failure after writing began removes what the restore wrote, but not
    // the empty folder that was there before it.
    const fs::path empty = a.dir / "empty";
    fs::create_directories(empty);
    // The third segment's blob is the damaged one, so the two listed before it are good. The
    // flipped byte is the last of the tag.
    Bytes bytes = testing::file_bytes(a.blob(segment_blob_name(a.manifest(), 2)));
    bytes.back() ^= 0x01;
    testing::write_bytes(a.blob(segment_blob_name(a.manifest(), 2)), bytes);
    auto failed = a.restore(empty);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().message(), kDecryptFailedText);
    EXPECT_TRUE(fs::is_directory(empty));
    EXPECT_TRUE(testing::file_names(empty).empty());
  }
  {
    // The archive is still damaged from the block above, which gives an error of kind Backup once
    // the blobs are opened. Io is expected here, so the target is looked at first.
    const fs::path file = a.dir / "a-file";
    std::ofstream(file) << "mine";
    auto refused = a.restore(file);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind(), EngineError::Kind::Io);
    EXPECT_EQ(testing::file_text(file), "mine");
  }
}

// A target whose listing fails cannot be known to be empty.
TEST(SnapshotRestoreInto, TargetThatCannotBeListedIsRefused) {
  Archive a;
  const fs::path target = a.dir / "unlistable";
  fs::create_directories(target);
  struct ListFails final : store::FileSystem {
    fs::path refused;
    IoResult<std::shared_ptr<store::ReadableFile>> open_readable(const fs::path& p) override { return real().open_readable(p); }
    IoResult<std::unique_ptr<store::WritableFile>> open_writable(const fs::path& p, store::OpenMode m) override {
      return real().open_writable(p, m);
    }
    IoStatus create_dirs(const fs::path& d) override { return real().create_dirs(d); }
    IoResult<std::vector<std::string>> list_dir(const fs::path& d) override {
      // The error is made here and not by taking away permissions, which would not stop a test run
      // as root. The paths are compared as written, so refused has to be the same path that the
      // restore is given. Other paths are listed as usual, and the remaining calls go to the real
      // file system.
      if (d == refused) return make_err(IoError::from_os(EACCES, "listing " + d.string()));
      return real().list_dir(d);
    }
    IoResult<store::FileInfo> stat(const fs::path& p) override { return real().stat(p); }
    IoStatus remove_file(const fs::path& p) override { return real().remove_file(p); }
    IoStatus rename(const fs::path& f, const fs::path& t) override { return real().rename(f, t); }
    IoStatus sync_dir(const fs::path& d) override { return real().sync_dir(d); }
  } fsys;
  fsys.refused = target;
  auto refused = restore_snapshot_into(a.dest, testing::key_filled(kKeyByte), std::nullopt, target, fsys);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().message().find("exists but cannot be listed"), std::string::npos)
      << refused.error().message();
  EXPECT_TRUE(fs::is_directory(target));
}

}  // namespace
}  // namespace tq::backup
