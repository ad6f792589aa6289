/*
 * Checks the manifest writer and reader against exact text, exact error messages and real files.
 * One sample manifest feeds the golden-text, round-trip and file tests, so a change to it has to
 * be matched in the golden text. Reading is tested as looser than writing: objects may arrive as
 * arrays and unknown keys are dropped, while the writer has one fixed layout. The file test runs
 * in stages on one scratch folder, and each stage depends on what the stage before left there.
 */
#include "state/backup_manifest.h"

#include <gtest/gtest.h>

#include "base/atomic_file.h"
#include "read_case.h"

namespace tq::state {
namespace {

using testing::ReadCase;

constexpr std::string_view kSnapshotId = "01HZX3V5Q8R9S0T1V2W3X4Y5Z6";

// Builds two blobs and two snapshots that between them cover set, unset and empty values. The
// second snapshot starts as a copy of the first and keeps its id, so the tests that read this
// manifest back also show that repeated snapshot ids are accepted.
Manifest sample_manifest() {
  Manifest m;
  // The name is derived from the same kind, id and checksum as the entry: 7 and 0x2a give
  // "seg-7-0000002a.zst.enc". This blob is inserted first, yet the golden text lists the "ckpt-"
  // one before it, so the written order is by name and not by insertion.
  m.blobs[blob_file_name(BlobKind::kSegment, 7, 0x2a)] = {BlobKind::kSegment, 7, 0x2a, 120, 4096};
  // The checksum is hexadecimal in the file name but decimal in the JSON: 0xdeadbeef is written
  // there as 3735928559.
  m.blobs[blob_file_name(BlobKind::kCheckpoint, 3, 0xdeadbeef)] = {BlobKind::kCheckpoint, 3, 0xdeadbeef, 64, 80};
  SnapshotEntry first;
  first.id = std::string(kSnapshotId);
  first.created_at = "2024-05-01T10:20:30Z";
  first.embedding_model_id = "00112233445566778899aabbccddeeff";
  first.embedding_dim = 768;
  first.blob_refs = {"ckpt-3-deadbeef.zst.enc", "seg-7-0000002a.zst.enc"};
  SnapshotEntry second = first;
  second.degraded = true;
  // False is not the same as unset here: this snapshot writes "false", while the first one, which
  // leaves the value unset, writes "null".
  second.contains_unrestorable_compaction_output = false;
  second.sync_scope = "c2NvcGU=";
  // An empty list is still written, as "[]" on one line, so the key doesn't disappear.
  second.blob_refs.clear();
  m.snapshots = {first, second};
  return m;
}

// Compares the whole text, so key order, indentation and the missing final newline are all fixed
// by it. The sample leaves key_id, archive_id and seal unset, and none of the three may then
// appear, not even as null.
TEST(BackupManifest, WritesGoldenText) {
  EXPECT_EQ(write_manifest_json(sample_manifest()),
            R"({
  "blobs": {
    "ckpt-3-deadbeef.zst.enc": {
      "kind": "checkpoint",
      "segment_id_or_checkpoint_id": 3,
      "crc32c": 3735928559,
      "compressed_encrypted_bytes": 64,
      "plaintext_bytes": 80
    },
    "seg-7-0000002a.zst.enc": {
      "kind": "segment",
      "segment_id_or_checkpoint_id": 7,
      "crc32c": 42,
      "compressed_encrypted_bytes": 120,
      "plaintext_bytes": 4096
    }
  },
  "snapshots": [
    {
      "id": "01HZX3V5Q8R9S0T1V2W3X4Y5Z6",
      "created_at": "2024-05-01T10:20:30Z",
      "embedding_model_id": "00112233445566778899aabbccddeeff",
      "embedding_dim": 768,
      "blob_refs": [
        "ckpt-3-deadbeef.zst.enc",
        "seg-7-0000002a.zst.enc"
      ],
      "degraded": false,
      "contains_unrestorable_compaction_output": null
    },
    {
      "id": "01HZX3V5Q8R9S0T1V2W3X4Y5Z6",
      "created_at": "2024-05-01T10:20:30Z",
      "embedding_model_id": "00112233445566778899aabbccddeeff",
      "embedding_dim": 768,
      "blob_refs": [],
      "degraded": true,
      "contains_unrestorable_compaction_output": false,
      "sync_scope": "c2NvcGU="
    }
  ]
})");
}

// The spaces around the braces are part of the test: whitespace before and after the value must be
// accepted. Both top-level keys may be absent when reading, but both are written back, each empty
// container on a single line.
TEST(BackupManifest, EmptyObjectReadsEmptyAndWritesBothKeys) {
  auto m = read_manifest_json(" {} ");
  ASSERT_TRUE(m.ok()) << m.error().to_string();
  EXPECT_TRUE(m->blobs.empty());
  EXPECT_TRUE(m->snapshots.empty());
  EXPECT_EQ(write_manifest_json(*m), "{\n  \"blobs\": {},\n  \"snapshots\": []\n}");
}

TEST(BackupManifest, RoundTripsWithAndWithoutKeyIdArchiveIdAndSeal) {
  Manifest m = sample_manifest();
  // Serves as the expected beginning of each text written below. Its last two characters, the
  // newline and the closing brace, are cut off before comparing, because added keys follow the
  // snapshots with a comma at that point. The rfind call with position 0 can match only at the
  // start, which makes it a prefix test.
  const std::string without = write_manifest_json(m);
  const std::optional<std::string> key_ids[] = {std::nullopt, std::string(32, 'a')};
  for (const std::optional<std::string>& key_id : key_ids) {
    // With the two key ids this gives four combinations. The archive id and the seal are set or
    // cleared together, so a manifest holding just one of them isn't covered by the loop.
    for (const bool sealed : {false, true}) {
      m.key_id = key_id;
      m.archive_id = sealed ? std::optional<std::string>(std::string(32, 'b')) : std::nullopt;
      m.seal = sealed ? std::optional<std::string>(std::string(64, 'c')) : std::nullopt;
      const std::string text = write_manifest_json(m);
      auto back = read_manifest_json(text);
      ASSERT_TRUE(back.ok()) << back.error().to_string();
      EXPECT_EQ(*back, m);
      // The added keys come after everything a reader from before knows.
      EXPECT_EQ(text.rfind(without.substr(0, without.size() - 2), 0), 0u) << text;
    }
  }
  // The first text has the 32 characters of the archive id used above, but with capital hex
  // letters among them; the second has a seal of 2 characters where the loop used 64. Only the
  // refusal is checked, not the message.
  for (const char* bad : {R"({"archive_id":"ABCDEF0123456789abcdef0123456789"})", R"({"seal":"00"})"}) {
    EXPECT_FALSE(read_manifest_json(bad).ok()) << bad;
  }
  // The array form carries the key id third.
  auto listed = read_manifest_json(R"([{}, [], "0123456789abcdef0123456789abcdef"])");
  ASSERT_TRUE(listed.ok()) << listed.error().to_string();
  EXPECT_EQ(listed->key_id, std::optional<std::string>("0123456789abcdef0123456789abcdef"));
}

TEST(BackupManifest, SnapshotWithoutOptionalKeysGainsOnlyTheAlwaysWrittenOnes) {
  auto m = read_manifest_json(R"({"snapshots":[{"id":"01HZX3V5Q8R9S0T1V2W3X4Y5Z6","created_at":"x",
      "embedding_model_id":"m","embedding_dim":4,"blob_refs":[],"comment":{"a":[1,{"b":null}]}}],"note":1})");
  // Unknown keys must be skipped with their whole value, here a nested object inside the snapshot
  // and a plain number beside the list. They aren't kept, so reading and writing a manifest loses
  // them, as the last two checks show.
  ASSERT_TRUE(m.ok()) << m.error().to_string();
  const SnapshotEntry& s = m->snapshots.at(0);
  EXPECT_FALSE(s.degraded);
  EXPECT_FALSE(s.contains_unrestorable_compaction_output.has_value());
  EXPECT_FALSE(s.sync_scope.has_value());
  std::string text = write_manifest_json(*m);
  EXPECT_NE(text.find("\"degraded\": false"), std::string::npos);
  EXPECT_NE(text.find("\"contains_unrestorable_compaction_output\": null"), std::string::npos);
  // An unset sync_scope leaves its key out altogether, unlike
  // contains_unrestorable_compaction_output just above, which is written as null.
  EXPECT_EQ(text.find("sync_scope"), std::string::npos);
  EXPECT_EQ(text.find("comment"), std::string::npos);
  EXPECT_EQ(text.find("note"), std::string::npos);
}

// The carried connector registry and settings are the last keys of their
// snapshot, and only there when carried: a manifest without them is
// written as before.
TEST(BackupManifest, ConnectorRegistryAndSettingsComeLastInTheirSnapshotWhenCarried) {
  Manifest m = sample_manifest();
  const std::string without = write_manifest_json(m);
  // The second snapshot is used because it has a sync_scope, so the test can also fix that the two
  // new keys come after it.
  m.snapshots[1].connector_registry = "cmVnaXN0cnk=";
  m.snapshots[1].settings = "c2V0dGluZ3M=";
  const std::string with = write_manifest_json(m);
  // The searched text runs on to the closing brace of the snapshot, which proves that nothing is
  // written after settings.
  EXPECT_NE(with.find("      \"sync_scope\": \"c2NvcGU=\",\n      \"connector_registry\": \"cmVnaXN0cnk=\",\n"
                      "      \"settings\": \"c2V0dGluZ3M=\"\n    }"),
            std::string::npos)
      << with;
  auto back = read_manifest_json(with);
  ASSERT_TRUE(back.ok()) << back.error().to_string();
  EXPECT_EQ(*back, m);
  // Clearing both values must bring back the earlier text byte for byte, so an unset value leaves
  // no key and no stray comma.
  m.snapshots[1].connector_registry.reset();
  m.snapshots[1].settings.reset();
  EXPECT_EQ(write_manifest_json(m), without);
}

TEST(BackupManifest, BlobEntryArrayFormPutsCompressedBeforePlain) {
  auto m = read_manifest_json(R"({"blobs":{"seg-7-0000002a.zst.enc":["segment",7,42,120,4096]}})");
  ASSERT_TRUE(m.ok()) << m.error().to_string();
  // Both sizes are integers, so a swapped order would still read without an error. The unequal
  // values 120 and 4096 are what reveal it.
  EXPECT_EQ(m->blobs.at("seg-7-0000002a.zst.enc"), (BlobEntry{BlobKind::kSegment, 7, 42, 120, 4096}));
}

TEST(BackupManifest, ReadingRules) {
  // Puts an entry under a well-formed blob name, so that any error comes from the entry. Several
  // accepted entries don't agree with that name: id 1 and checksum 2 under "seg-7-0000002a", even
  // a checkpoint under "seg-". The reader checks the name's form but doesn't compare it with the
  // entry.
  auto blob = [](std::string_view entry) {
    return std::string(R"({"blobs":{"seg-7-0000002a.zst.enc":)") + std::string(entry) + "}}";
  };
  auto snap = [](std::string_view fields) { return std::string(R"({"snapshots":[{)") + std::string(fields) + "}]}"; };
  // Holds the five required fields without closing the object, so a case can append further keys,
  // as the one with "degraded" given twice does.
  const std::string ok_fields = R"("id":"01HZX3V5Q8R9S0T1V2W3X4Y5Z6","created_at":"x","embedding_model_id":"m",)"
                                R"("embedding_dim":4,"blob_refs":[])";
  // Each pair is an input and the message it must give; an empty message means the input must
  // read. Numbers are checked against their width: 4294967296 is 2^32, one past u32, and 70000 is
  // above the u16 limit of 65535. Arrays may stop once the required values are given, so a
  // snapshot of five values reads and one of four is an invalid length. A value too many is
  // reported as trailing characters instead.
  const std::string cases[][2] = {
      {blob(R"({"kind":"segment","segment_id_or_checkpoint_id":1,"crc32c":2,"compressed_encrypted_bytes":3,"plaintext_bytes":4})"), ""},
      {blob(R"({"kind":{"checkpoint":null},"segment_id_or_checkpoint_id":1,"crc32c":2,"compressed_encrypted_bytes":3,"plaintext_bytes":4})"), ""},
      {blob(R"({"kind":"Segment","segment_id_or_checkpoint_id":1,"crc32c":2,"compressed_encrypted_bytes":3,"plaintext_bytes":4})"),
       "unknown variant `Segment`, expected `segment` or `checkpoint`"},
      {blob(R"({"kind":"segment","segment_id_or_checkpoint_id":1,"crc32c":4294967296,"compressed_encrypted_bytes":3,"plaintext_bytes":4})"),
       "invalid value: integer `4294967296`, expected u32"},
      {blob(R"({"kind":"segment","segment_id_or_checkpoint_id":-1,"crc32c":2,"compressed_encrypted_bytes":3,"plaintext_bytes":4})"),
       "invalid value: integer `-1`, expected u64"},
      {blob(R"({"kind":"segment","segment_id_or_checkpoint_id":1.5,"crc32c":2,"compressed_encrypted_bytes":3,"plaintext_bytes":4})"),
       "invalid type: floating point `1.5`, expected u64"},
      {blob(R"({"kind":"segment","segment_id_or_checkpoint_id":1,"crc32c":2,"compressed_encrypted_bytes":3})"),
       "missing field `plaintext_bytes`"},
      {blob(R"(["segment",7,42,120])"), "invalid length 4, expected struct BlobEntry with 5 elements"},
      {blob(R"(["segment",7,42,120,4096,1])"), "trailing characters"},
      {snap(ok_fields), ""},
      {snap(ok_fields + R"(,"degraded":true,"degraded":true)"), "duplicate field `degraded`"},
      {snap(R"("id":"01HZX3V5Q8R9S0T1V2W3X4Y5Z6","embedding_model_id":"m","embedding_dim":4,"blob_refs":[])"),
       "missing field `created_at`"},
      {snap(R"("id":"01HZX3V5Q8R9S0T1V2W3X4Y5Z6","created_at":"x","embedding_model_id":"m","embedding_dim":70000,"blob_refs":[])"),
       "invalid value: integer `70000`, expected u16"},
      {snap(ok_fields + R"(,"contains_unrestorable_compaction_output":null)"), ""},
      {R"({"snapshots":[["01HZX3V5Q8R9S0T1V2W3X4Y5Z6","x","m",4,[]]]})", ""},
      {R"({"snapshots":[["01HZX3V5Q8R9S0T1V2W3X4Y5Z6","x","m",4]]})",
       "invalid length 4, expected struct SnapshotEntry with 10 elements"},
      // Every field a snapshot had before it carried the connector registry.
      {R"({"snapshots":[["01HZX3V5Q8R9S0T1V2W3X4Y5Z6","x","m",4,[],false,null,"c2NvcGU="]]})", ""},
      {"[]", ""},
      {"[{}, []]", ""},
      {"\"manifest\"", "invalid type: string \"manifest\", expected struct Manifest"},
      // Names that would lead outside the blobs folder are refused.
      {R"({"blobs":{"../seg-7-0000002a.zst.enc":["segment",7,42,120,4096]}})",
       "invalid value: string \"../seg-7-0000002a.zst.enc\", expected a blob file name"},
      {snap(R"("id":"01HZX3V5Q8R9S0T1V2W3X4Y5Z6","created_at":"x","embedding_model_id":"m","embedding_dim":4,)"
            R"("blob_refs":["seg-7-0000002a.zst.enc/../../x"])"),
       "invalid value: string \"seg-7-0000002a.zst.enc/../../x\", expected a blob file name"},
  };
  for (const auto& [text, error] : cases) {
    auto result = read_manifest_json(text);
    if (error.empty()) {
      EXPECT_TRUE(result.ok()) << text << ": " << testing::error_text(result);
    } else {
      ASSERT_FALSE(result.ok()) << text;
      // The message is compared without its position, which only has to be present;
      // ErrorCarriesPosition checks actual line and column numbers.
      EXPECT_EQ(result.error().message, error) << text;
      EXPECT_TRUE(result.error().has_position()) << text;
    }
  }
}

// Blob names are map keys, and there the later entry silently replaces the earlier one. That
// differs from the fields of a record, where a repeat such as "degraded" given twice is an error.
TEST(BackupManifest, RepeatedBlobNameKeepsLaterEntry) {
  auto m = read_manifest_json(R"({"blobs":{"seg-1-00000001.zst.enc":["segment",1,1,1,1],
                                           "seg-1-00000001.zst.enc":["segment",1,1,2,2]}})");
  ASSERT_TRUE(m.ok()) << m.error().to_string();
  EXPECT_EQ(m->blobs.at("seg-1-00000001.zst.enc").plaintext_bytes, 2u);
}

TEST(BackupManifest, ErrorCarriesPosition) {
  auto m = read_manifest_json("{\n  \"snapshots\": 5\n}");
  // The column counts the characters read on that line: two spaces, eleven for the quoted name,
  // the colon, a space and the digit make 16.
  EXPECT_EQ(testing::error_text(m), "invalid type: integer `5`, expected a sequence at line 2 column 16");
}

// Each refused name breaks one rule: no number between the dashes, a capital hex digit, nine
// checksum digits where there must be eight, an unknown prefix, and a missing ".enc" ending.
TEST(BackupManifest, BlobNames) {
  EXPECT_EQ(blob_file_name(BlobKind::kCheckpoint, 12, 0xab), "ckpt-12-000000ab.zst.enc");
  EXPECT_TRUE(is_blob_file_name("seg-0-00000000.zst.enc"));
  EXPECT_FALSE(is_blob_file_name("seg--00000000.zst.enc"));
  EXPECT_FALSE(is_blob_file_name("seg-1-0000000A.zst.enc"));
  EXPECT_FALSE(is_blob_file_name("seg-1-000000001.zst.enc"));
  EXPECT_FALSE(is_blob_file_name("blob-1-00000000.zst.enc"));
  EXPECT_FALSE(is_blob_file_name("seg-1-00000000.zst"));
}

TEST(BackupManifest, FileReadAndWrite) {
  testing::ScratchDir dir;
  // The new folder holds no manifest yet. That counts as an empty manifest and not as an error, so
  // a first backup can start from it.
  auto empty = read_manifest_file(dir.path());
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, Manifest{});

  ASSERT_TRUE(write_manifest_file(dir.path(), sample_manifest()).ok());
  // The temporary file must be gone once the write has succeeded.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "manifest.json.tmp"));
  auto back = read_manifest_file(dir.path());
  ASSERT_TRUE(back.ok()) << back.error().message;
  EXPECT_EQ(*back, sample_manifest());

  // This is well-formed JSON of the wrong shape, a list where the blobs map belongs. It must give
  // an error and not the empty manifest, since a caller that took it for empty could write over a
  // manifest that was already there.
  ASSERT_TRUE(base::write_file_atomic(dir.path() / "manifest.json", "{\"blobs\":[]}").ok());
  auto bad = read_manifest_file(dir.path());
  ASSERT_FALSE(bad.ok());
  std::string path = (dir.path() / "manifest.json").string();
  EXPECT_EQ(bad.error().message,
            path + " exists but doesn't parse as a valid manifest: invalid type: sequence, expected a map at line 1 "
                   "column 9; this destination may be corrupted; do not attempt a snapshot or restore against it "
                   "until this is resolved");

  // The file has to go first, because a directory can't be created under a name that a file still
  // holds.
  std::filesystem::remove(dir.path() / "manifest.json");
  // A directory under the manifest's name exists but can't be read as a file. This separates a
  // failed read from a missing manifest, which the first stage read as empty. Only the start of
  // the message is compared; what follows the path is left open.
  std::filesystem::create_directory(dir.path() / "manifest.json");
  auto unreadable = read_manifest_file(dir.path());
  ASSERT_FALSE(unreadable.ok());
  EXPECT_TRUE(unreadable.error().message.starts_with("failed to read " + path + ": ")) << unreadable.error().message;
}

}  // namespace
}  // namespace tq::state
