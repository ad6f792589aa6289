/*
 * Checks the text form of a backup manifest and the rules for reading and writing its file. One
 * sample manifest, whose blob map and snapshot references agree with each other, is turned into
 * text, parsed back and compared, or altered first to reach a single rule. The parser gives its
 * reason as plain text, while reading from a folder wraps that reason in a message about the
 * destination. Writing is tried on the real file system and on one whose rename fails, and the
 * summaries at the end are worked out from the same sample.
 */
#include "backup/manifest.h"
#include "backup/snapshot_summary.h"

#include <gtest/gtest.h>

#include "backup_test_util.h"

namespace tq::backup {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// 32 lowercase hex digits, the form the parser accepts; the same digits with capitals are refused
// in KeyIdReadingRules.
constexpr std::string_view kKeyId = "0123456789abcdef0123456789abcdef";

Manifest sample_manifest() {
  Manifest m;
  BlobEntry seg{BlobKind::kSegment, 7, 0x2a, 120, 4096};
  BlobEntry ckpt{BlobKind::kCheckpoint, 3, 0xdeadbeef, 64, 80};
  m.blobs[blob_name_for(seg)] = seg;
  m.blobs[blob_name_for(ckpt)] = ckpt;
  SnapshotEntry snapshot;
  snapshot.id = "01HZX3V5Q8R9S0T1V2W3X4Y5Z6";
  snapshot.created_at = "2024-05-01T10:20:30Z";
  snapshot.embedding_model_id = "00112233445566778899aabbccddeeff";
  snapshot.embedding_dim = 768;
  // Spelled out instead of taken from blob_name_for, so a change in the naming shows up. The name
  // is the kind, the id and the checksum as eight hex digits: 0x2a becomes 0000002a. Both names
  // have to match keys of the blob map, or the summaries would not count them.
  snapshot.blob_refs = {"seg-7-0000002a.zst.enc", "ckpt-3-deadbeef.zst.enc"};
  snapshot.contains_unrestorable_compaction_output = false;
  m.snapshots = {snapshot};
  m.key_id = std::string(kKeyId);
  return m;
}

// Turns success into the marker "(parsed)", so that accepted and refused texts can be checked with
// one string comparison.
std::string manifest_error(std::string_view text) {
  auto parsed = parse_backup_manifest(text);
  return parsed.ok() ? std::string("(parsed)") : parsed.error();
}

TEST(BackupManifest, KeyIdIsTheLastMemberAndReadsBack) {
  const Manifest m = sample_manifest();
  const std::string text = backup_manifest_text(m);
  EXPECT_TRUE(text.ends_with("  ],\n  \"key_id\": \"0123456789abcdef0123456789abcdef\"\n}")) << text;
  auto back = parse_backup_manifest(text);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, m);

  // The file is the manifest without a key id plus one last member, byte for
  // byte as destinations already on disk hold it.
  Manifest plain = m;
  plain.key_id.reset();
  std::string without = backup_manifest_text(plain);
  ASSERT_TRUE(without.ends_with("\n  ]\n}")) << without;
  // Cuts the closing line break and brace, two characters, so that the key id can be joined on
  // after the snapshot list.
  without.resize(without.size() - 2);
  EXPECT_EQ(text, without + ",\n  \"key_id\": \"" + std::string(kKeyId) + "\"\n}");
}

// Manifests written before the key was recorded read with no key id and are
// written back unchanged.
TEST(BackupManifest, ManifestWithoutKeyIdReadsAndWritesBackUnchanged) {
  Manifest m = sample_manifest();
  m.key_id.reset();
  const std::string text = backup_manifest_text(m);
  // An unset key id leaves no trace in the text, not even a null; a null written here would change
  // the bytes of older manifests.
  EXPECT_EQ(text.find("key_id"), std::string::npos);
  auto back = parse_backup_manifest(text);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_FALSE(back->key_id.has_value());
  EXPECT_EQ(backup_manifest_text(*back), text);
}

TEST(BackupManifest, KeyIdReadingRules) {
  struct Case {
    std::string text;
    std::optional<std::string> key_id;  // when it reads
    std::string error_part;             // when it does not
  };
  const std::string id(kKeyId);
  // An empty error_part marks the texts that read. A missing key id and a null one both give no
  // value, and an unknown member is passed over. A repeated key id is an error even when both
  // values agree.
  const std::vector<Case> cases = {
      {"{}", std::nullopt, ""},
      {R"({"key_id": null})", std::nullopt, ""},
      {R"({"key_id": ")" + id + R"(", "comment": [1, {"x": 2}]})", id, ""},
      {R"({"key_id": ")" + id + R"(", "key_id": ")" + id + R"("})", std::nullopt, "duplicate field `key_id`"},
      {R"({"key_id": "0123456789ABCDEF0123456789ABCDEF"})", std::nullopt, "a key id"},
      {R"({"key_id": "0123"})", std::nullopt, "a key id"},
      {R"({"key_id": 5})", std::nullopt, "invalid type"},
      {R"([{}, []])", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    auto parsed = parse_backup_manifest(c.text);
    if (c.error_part.empty()) {
      ASSERT_TRUE(parsed.ok()) << c.text << ": " << parsed.error();
      EXPECT_EQ(parsed->key_id, c.key_id) << c.text;
    } else {
      ASSERT_FALSE(parsed.ok()) << c.text;
      EXPECT_NE(parsed.error().find(c.error_part), std::string::npos) << c.text << ": " << parsed.error();
    }
  }
}

// Blob names become file names to read and delete: only the exact name the
// writer gives an entry is accepted.
TEST(BackupManifest, RefusesNamesThatAreNotTheWritersNameForTheEntry) {
  auto with_blob = [](std::string_view name, std::string_view kind, uint64_t id, uint32_t crc) {
    return std::string(R"({"blobs": {")") + std::string(name) + R"(": {"kind": ")" + std::string(kind) +
           R"(", "segment_id_or_checkpoint_id": )" + std::to_string(id) + R"(, "crc32c": )" + std::to_string(crc) +
           R"(, "compressed_encrypted_bytes": 40, "plaintext_bytes": 12}}})";
  };
  // The control case: 42 is 0x2a, so this name is the writer's own. Each blob name refused below
  // departs from it in one way, such as a padded id, another prefix or a path part, and the last
  // text puts a path into a snapshot's references.
  EXPECT_EQ(manifest_error(with_blob("seg-7-0000002a.zst.enc", "segment", 7, 42)), "(parsed)");
  const std::vector<std::string> refused = {
      with_blob("seg-007-0000002a.zst.enc", "segment", 7, 42),
      with_blob("ckpt-7-0000002a.zst.enc", "segment", 7, 42),
      with_blob("seg-8-0000002a.zst.enc", "segment", 7, 42),
      with_blob("seg-7-0000002b.zst.enc", "segment", 7, 42),
      with_blob("../seg-7-0000002a.zst.enc", "segment", 7, 42),
      with_blob("seg-7-0000002a.zst.enc/..", "segment", 7, 42),
      R"({"snapshots": [{"id": "01HZX3V5Q8R9S0T1V2W3X4Y5Z6", "created_at": "2024-05-01T10:20:30Z",
          "embedding_model_id": "00112233445566778899aabbccddeeff", "embedding_dim": 8,
          "blob_refs": ["../../etc/passwd"]}]})",
  };
  for (const std::string& text : refused) EXPECT_NE(manifest_error(text), "(parsed)") << text;
}

// A destination that does not exist yet is the normal state before the first snapshot, so it reads
// as an empty manifest and not as an error.
TEST(BackupManifest, ReadingAFolderWithoutManifestGivesAnEmptyOne) {
  TempDir dir;
  auto m = read_backup_manifest(dir / "nothing-here");
  ASSERT_TRUE(m.ok()) << m.error().to_string();
  EXPECT_EQ(*m, Manifest{});
}

TEST(BackupManifest, EmptyOrTruncatedManifestIsRefusedWithTheCorruptionMessage) {
  TempDir dir;
  const std::string full = backup_manifest_text(sample_manifest());
  // An empty file is not treated like a missing one. If it read as an empty manifest, the next
  // snapshot would start afresh over blobs that are still there.
  for (const std::string& text : {std::string(), full.substr(0, full.size() / 2)}) {
    testing::write_bytes(dir / "manifest.json", testing::bytes_of(text));
    auto m = read_backup_manifest(dir.path());
    ASSERT_FALSE(m.ok());
    EXPECT_EQ(m.error().kind(), EngineError::Kind::Backup);
    const std::string& message = m.error().message();
    EXPECT_TRUE(message.starts_with((dir / "manifest.json").string() +
                                    " exists but doesn't parse as a valid manifest: "))
        << message;
    EXPECT_TRUE(message.ends_with("; this destination may be corrupted; do not attempt a snapshot or restore against "
                                  "it until this is resolved"))
        << message;
  }
}

TEST(BackupManifest, WriteReplacesTheFileWholeAndLeavesNoTemporaryFile) {
  TempDir dir;
  const fs::path dest = dir / "dest";
  Manifest m = sample_manifest();
  ASSERT_TRUE(write_backup_manifest(dest, m, store::FileSystem::real()).ok());
  // The second manifest is shorter than the first, so old text left behind its end would make the
  // read below fail.
  m.snapshots.clear();
  ASSERT_TRUE(write_backup_manifest(dest, m, store::FileSystem::real()).ok());
  EXPECT_EQ(testing::file_names(dest), std::vector<std::string>{"manifest.json"});
  auto back = read_backup_manifest(dest);
  ASSERT_TRUE(back.ok()) << back.error().to_string();
  EXPECT_EQ(*back, m);
}

TEST(BackupManifest, FailedWriteLeavesTheOldManifest) {
  TempDir dir;
  Manifest m = sample_manifest();
  ASSERT_TRUE(write_backup_manifest(dir.path(), m, store::FileSystem::real()).ok());
  const std::string before = testing::file_text(dir / "manifest.json");

  testing::RecordingFileSystem faulty;
  // Only the rename fails, so the new text has already been written beside the manifest when the
  // error comes. The old file has to be intact and the temporary one removed.
  faulty.fail_if = [](std::string_view op, const fs::path&) { return op == "rename"; };
  m.snapshots.clear();
  auto written = write_backup_manifest(dir.path(), m, faulty);
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error().kind(), EngineError::Kind::Io);
  EXPECT_EQ(testing::file_text(dir / "manifest.json"), before);
  EXPECT_EQ(testing::file_names(dir.path()), std::vector<std::string>{"manifest.json"});
}

// A listing counts only the blobs the blob map holds, and keeps the
// compaction flag's three states apart.
TEST(BackupManifest, SummariesCountOnlyListedBlobs) {
  Manifest m = sample_manifest();
  SnapshotEntry older = m.snapshots[0];
  older.id = "01HZX3V5Q8R9S0T1V2W3X4Y5Z0";
  older.blob_refs.push_back("seg-8-00000000.zst.enc");  // missing from the map
  older.contains_unrestorable_compaction_output.reset();
  older.degraded = true;
  // The older snapshot goes in front, and the summaries follow the manifest's order. It has three
  // references, of which two are in the map, so its sizes are 120 + 64 = 184 and 4096 + 80 = 4176.
  m.snapshots.insert(m.snapshots.begin(), older);
  const std::vector<SnapshotSummary> s = snapshot_summaries(m);
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].id, older.id);
  EXPECT_EQ(s[0].blob_count, 2u);
  EXPECT_EQ(s[0].compressed_encrypted_bytes, 184u);
  EXPECT_EQ(s[0].plaintext_bytes, 4176u);
  EXPECT_TRUE(s[0].degraded);
  EXPECT_FALSE(s[0].contains_compaction_output.has_value());
  EXPECT_EQ(s[1].contains_compaction_output, std::optional<bool>(false));
  EXPECT_EQ(s[1].created_at, "2024-05-01T10:20:30Z");
}

}  // namespace
}  // namespace tq::backup
