// Snapshot manifests and backup index entries sealed and opened: bound to
// the project, snapshot number and keyed name they were asked for, checked
// on both sides, and their JSON forms with the defaults a reader fills in.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "studio/blocks.h"
#include "studio/sealed_records.h"
#include "test_keys.h"

namespace tq::studio {
namespace {

using testing::kAccount;
using testing::kDidNotOpen;
using testing::vault_key;

constexpr std::string_view kProject = "0123456789abcdef0123456789abcdef";
// 64 lower-case hex digits, the written form of a SHA-256. The snapshot checks look at this form;
// they have no file contents to compare it with.
const std::string kHash(64, 'a');

// The block list is sized from the file's length, so the result passes the snapshot checks until a
// test breaks something in it. The negative mtime makes the round trip cover times before 1970.
ManifestFile file(std::string path, uint64_t size) {
  ManifestFile f;
  f.path = std::move(path);
  f.size = size;
  f.sha256 = kHash;
  f.mtime = -5;
  f.blocks.assign(block_count_for_size(size), std::string(64, 'b'));
  return f;
}

// The name holds quotes and an accented letter, so the round trip also goes through JSON escaping
// and UTF-8. Snapshot 7 is the number the opening tests have to ask for.
Manifest manifest(std::vector<ManifestFile> files) {
  Manifest m;
  m.project_id = std::string(kProject);
  m.snapshot = 7;
  m.name = "Tom's \"Café\"";
  m.slug = "toms-cafe";
  m.kind = "site";
  m.created = 1700000000;
  m.device = "dev-1";
  m.files = std::move(files);
  return m;
}

// An empty string means the snapshot was accepted, which lets one table hold both good and bad
// cases.
std::string snapshot_problem(const Manifest& m) {
  const auto checked = check_snapshot(m);
  return checked.ok() ? "" : checked.error();
}

TEST(Manifests, SealOpenRoundTripAndBinding) {
  const std::vector<account::VaultKey> keys{vault_key(1, 10), vault_key(2, 20)};
  const Manifest m = manifest({file("index.html", 10), file("img/a.png", kBlockBytes + 1),
                               file(".tavelquorn/transcript.json", 0)});
  // Sealed with the second key while opening gets the whole list, so the reader has to pick the
  // right key by the version in the sealed bytes.
  const auto sealed = seal_manifest(keys[1], kAccount, m);
  ASSERT_TRUE(sealed.ok()) << sealed.error();
  const auto opened = open_manifest(keys, kAccount, kProject, 7, *sealed);
  ASSERT_TRUE(opened.ok()) << opened.error();
  EXPECT_EQ(*opened, m);

  // The sealed bytes are the same in these three calls; the snapshot number, the project and the
  // account change in turn. Each is bound into the seal, so a manifest put in another's place does
  // not open.
  EXPECT_EQ(open_manifest(keys, kAccount, kProject, 8, *sealed).error(), kDidNotOpen);
  EXPECT_EQ(open_manifest(keys, kAccount, "ffffffffffffffffffffffffffffffff", 7, *sealed).error(), kDidNotOpen);
  EXPECT_EQ(open_manifest(keys, "acct-2", kProject, 7, *sealed).error(), kDidNotOpen);
  // Capitals make the id invalid, which is reported by its own message and not as a failed
  // opening.
  EXPECT_EQ(open_manifest(keys, kAccount, "0123456789ABCDEF0123456789abcdef", 7, *sealed).error(),
            "a manifest needs a valid project id");
  // The missing key's version can be named because it is readable without that key.
  const std::vector<account::VaultKey> only_1{keys[0]};
  EXPECT_EQ(open_manifest(only_1, kAccount, kProject, 7, *sealed).error(),
            "this backup was made with a key this computer does not have (version 2)");
  crypto::Bytes as_block = *sealed;
  // The third byte tells the kind of object. A wrong kind is turned away as not being a backup
  // object, before it can count as a failed opening.
  as_block[2] = 'B';
  EXPECT_EQ(open_manifest(keys, kAccount, kProject, 7, as_block).error(), "not a Studio backup object");
  EXPECT_EQ(open_manifest(keys, kAccount, kProject, 7, crypto::Bytes(sealed->begin(), sealed->begin() + 51)).error(),
            "not a Studio backup object");
  crypto::Bytes tampered = *sealed;
  // One flipped bit beyond the header leaves the kind and key version readable, so this gets as
  // far as the opening and fails there.
  tampered[40] ^= 1;
  EXPECT_EQ(open_manifest(keys, kAccount, kProject, 7, tampered).error(), kDidNotOpen);

  Manifest bad_id = m;
  bad_id.project_id = "abc";
  EXPECT_EQ(seal_manifest(keys[0], kAccount, bad_id).error(), "a manifest needs a valid project id");
  Manifest not_utf8 = m;
  // A lone \xe9 is an accented e in Latin-1, but in UTF-8 it starts a sequence that is never
  // finished.
  not_utf8.name = "caf\xe9";
  EXPECT_EQ(seal_manifest(keys[0], kAccount, not_utf8).error(), "a backup record holds text that is not UTF-8")
      << "sealed, it could never be read back";
  // Sealing lets this version through, and the seal itself opens. The refusal comes from comparing
  // the opened contents with what was asked for, a step that decryption does not replace.
  Manifest v2 = m;
  v2.v = 2;
  const auto sealed_v2 = seal_manifest(keys[0], kAccount, v2);
  ASSERT_TRUE(sealed_v2.ok());
  EXPECT_EQ(open_manifest(keys, kAccount, kProject, 7, *sealed_v2).error(),
            "a manifest is not the one that was asked for");
}

TEST(Manifests, SnapshotChecks) {
  // Each of these starts as a valid file and has one thing broken, so the expected message has a
  // single cause. "B" is a hex digit in the wrong case, "G" is no hex digit.
  ManifestFile upper_block = file("a.txt", 3);
  upper_block.blocks[0] = std::string(64, 'B');
  ManifestFile short_block = file("a.txt", 3);
  short_block.blocks[0].pop_back();
  ManifestFile bad_hash = file("a.txt", 3);
  bad_hash.sha256 = std::string(64, 'G');
  // One byte over a full block needs two blocks, and one is taken away. The empty file below is
  // the opposite: it needs none and is given one.
  ManifestFile missing_block = file("a.txt", kBlockBytes + 1);
  missing_block.blocks.pop_back();
  ManifestFile empty_with_block = file("a.txt", 0);
  empty_with_block.blocks.push_back(std::string(64, 'c'));

  struct Case {
    const char* what;
    std::vector<ManifestFile> files;
    std::string problem;
  };
  // The size limit is inclusive: 2147483648 bytes pass and one more fails. Paths collide when they
  // differ just in case or in how an accent is composed, \xc3\xa9 against "e" with \xcc\x81, and
  // the message names the later path. The folder case also ignores letter case: the file "docs"
  // blocks the folder "Docs".
  const Case cases[] = {
      {"plain", {file("a.txt", 1), file("docs/b.html", kBlockBytes)}, ""},
      {"2 GiB file with 512 blocks", {file("big.bin", 2147483648ull)}, ""},
      {"over 2 GiB", {file("big.bin", 2147483649ull)}, "\"big.bin\" is bigger than allowed"},
      {"empty component", {file("a//b", 1)}, "a snapshot has an unsafe path \"a//b\""},
      {"dot-dot", {file("../b", 1)}, "a snapshot has an unsafe path \"../b\""},
      {"backslash shown escaped", {file("a\\b", 1)}, "a snapshot has an unsafe path \"a\\\\b\""},
      {"case collision", {file("Notes.txt", 1), file("notes.txt", 1)},
       "a snapshot has two paths that collide: \"notes.txt\""},
      {"composition collision", {file("caf\xc3\xa9.txt", 1), file("cafe\xcc\x81.txt", 1)},
       "a snapshot has two paths that collide: \"cafe\xcc\x81.txt\""},
      {"file where a folder is needed", {file("docs", 1), file("Docs/a.html", 1)},
       "a snapshot has a file where a folder is needed"},
      {"upper-case block id", {upper_block}, "\"a.txt\" has a bad block name or hash"},
      {"63-character block id", {short_block}, "\"a.txt\" has a bad block name or hash"},
      {"bad hash", {bad_hash}, "\"a.txt\" has a bad block name or hash"},
      {"too few blocks", {missing_block}, "\"a.txt\" lists the wrong number of blocks"},
      {"empty file with a block", {empty_with_block}, "\"a.txt\" lists the wrong number of blocks"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(snapshot_problem(manifest(c.files)), c.problem);
  }
}

TEST(Manifests, FileCountLimit) {
  std::vector<ManifestFile> files;
  // The names f0 to f19999 are all different, so no collision can hide the count. 20000 files pass
  // and the next one is refused.
  for (int i = 0; i < 20000; ++i) files.push_back(file("f" + std::to_string(i), 1));
  EXPECT_EQ(snapshot_problem(manifest(files)), "");
  files.push_back(file("one-more", 1));
  EXPECT_EQ(snapshot_problem(manifest(files)), "a snapshot lists too many files");
}

TEST(Manifests, JsonRequiresEveryField) {
  const std::string full = manifest_json(manifest({file("a.txt", 1)}));
  ASSERT_TRUE(parse_manifest_json(full).has_value());
  // The quotes belong to the search text: without them "v" or "name" could match inside another
  // word.
  const char* fields[] = {"\"v\"", "\"project_id\"", "\"snapshot\"", "\"name\"", "\"slug\"", "\"kind\"",
                          "\"created\"", "\"device\"", "\"files\"", "\"path\"", "\"size\"", "\"sha256\"",
                          "\"mtime\"", "\"blocks\""};
  for (const char* field : fields) {
    SCOPED_TRACE(field);
    std::string renamed = full;
    // Renaming one key leaves the text valid JSON with one field missing. The odd new key is not
    // the cause of the failure, since unknown fields are ignored, as the check after the loop
    // shows.
    renamed.replace(renamed.find(field), std::strlen(field), "\"zz\"");
    EXPECT_FALSE(parse_manifest_json(renamed).has_value());
  }
  // Cuts off the closing brace, adds one more field and closes the object again.
  EXPECT_TRUE(parse_manifest_json(full.substr(0, full.size() - 1) + ",\"later\":[1]}").has_value())
      << "unknown fields are ignored";
  EXPECT_FALSE(parse_manifest_json("{\"v\":-1}").has_value());
}

TEST(IndexEntries, SealOpenAndDefaults) {
  const std::vector<account::VaultKey> keys{vault_key(1, 10)};
  IndexEntry entry;
  entry.project_id = std::string(kProject);
  entry.name = "Shop";
  entry.slug = "shop";
  entry.kind = "site";
  entry.synced_version = 4;
  entry.trashed = 1700000000;
  const auto sealed = seal_index_entry(keys[0], kAccount, "kn-1", entry);
  ASSERT_TRUE(sealed.ok());
  const auto opened = open_index_entry(keys, kAccount, "kn-1", *sealed);
  ASSERT_TRUE(opened.ok()) << opened.error();
  EXPECT_EQ(*opened, entry);
  // The keyed name is bound into the seal, so an entry copied under another name does not open
  // there.
  EXPECT_EQ(open_index_entry(keys, kAccount, "kn-2", *sealed).error(), kDidNotOpen);
  EXPECT_EQ(open_index_entry(keys, kAccount, "kn-1", crypto::Bytes(sealed->begin(), sealed->begin() + 51)).error(),
            "not a Studio backup index entry");
  crypto::Bytes as_manifest = *sealed;
  // Index entries carry their kind in the third byte too, so an object of another kind is refused
  // by its form and not by a failed opening.
  as_manifest[2] = 'M';
  EXPECT_EQ(open_index_entry(keys, kAccount, "kn-1", as_manifest).error(), "not a Studio backup index entry");
  IndexEntry bad = entry;
  bad.project_id = "";
  EXPECT_EQ(seal_index_entry(keys[0], kAccount, "kn-1", bad).error(), "an index entry needs a valid project id");

  // These four fields are the required ones. The others may be missing and get defaults: no
  // published version, and zero for the trash time and the synced version.
  const auto sparse = parse_index_entry_json(R"({"project_id":"p","name":"n","slug":"s","kind":"k"})");
  ASSERT_TRUE(sparse.has_value());
  EXPECT_EQ(sparse->published_version, std::nullopt);
  EXPECT_EQ(sparse->trashed, 0);
  EXPECT_EQ(sparse->synced_version, 0u);
  // Writing fills in what was absent: an unset published version becomes null and is not left out.
  // The comparison is on the text, so it fixes the order of the fields too.
  EXPECT_EQ(index_entry_json(*sparse),
            R"({"project_id":"p","name":"n","slug":"s","kind":"k","synced_version":0,"published_version":null,"trashed":0,"trash_changed":0})");
  EXPECT_FALSE(parse_index_entry_json(R"({"project_id":"p","name":"n","slug":"s"})").has_value());
  // An optional field still has to have the right type when present: "1" as a string fails the
  // whole entry and does not fall back to the default.
  EXPECT_FALSE(parse_index_entry_json(R"({"project_id":"p","name":"n","slug":"s","kind":"k","trashed":"1"})")
                   .has_value());
}

TEST(ObjectNames, Forms) {
  EXPECT_EQ(index_object_name("kn"), "studio/_index/kn");
  // The number is padded to twelve digits, so 7 becomes 000000000007 and names sort in snapshot
  // order. A number with thirteen digits is written in full and not cut.
  EXPECT_EQ(manifest_object_name("kn", 7), "studio/kn/snapshots/000000000007.manifest");
  EXPECT_EQ(manifest_object_name("kn", 1234567890123ull), "studio/kn/snapshots/1234567890123.manifest");
  EXPECT_EQ(block_object_name("kn", "ab"), "studio/kn/blocks/ab");
}

}  // namespace
}  // namespace tq::studio
