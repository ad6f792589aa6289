// The account's index of backed-up projects and the stream's checks,
// through the loopback service: trash marks, the page's records, a
// project's whole backup deleted, a folder that never joined its backup,
// legacy ids, and blobs, entries or blocks the service changed or lost.
#include <gtest/gtest.h>

#include "backup_service.h"
#include "studio/backup_index.h"
#include "studio/backup_objects.h"
#include "studio/backup_restore.h"
#include "studio/project_names.h"
#include "common/json_literal.h"

using tq::testing::json_literal;

namespace tq::studio::testing {
namespace {

// Each test starts with one project already pushed from a's folder, and then works on the account
// through stores and passes. Keys and account id come from the session of the store SetUp keeps,
// and the prefix derived from the first key leads to the project's snapshots, its blocks and the
// name of its index entry. Changes are checked by reading back: a later list, load, restore or
// pass has to agree with the returned value. Where the service is told to misbehave, a fault is
// switched off before the next case, because two at once would hide which check refused.
constexpr std::string_view kIndexId = "00112233445566778899aabbccddeeff";

// The accessors dereference store unchecked. A fatal assertion in SetUp keeps the test body from
// running, so no test reaches them with a null store.
class BackupIndexTest : public BackupService {
 protected:
  void SetUp() override {
    BackupService::SetUp();
    new_project(a.project(), "menu", std::string(kIndexId));
    write_text(a.project() / "index.html", "home");
    // 5 << 20 is 5,242,880 bytes, enough to need a second block; the deletion test's count of
    // blocks depends on this size.
    write_text(a.project() / "big.bin", std::string(5 << 20, 'b'));  // two blocks
    ASSERT_EQ(pass(a).push->kind, PushOutcome::Kind::kPushed);
    store = a.store();
    ASSERT_TRUE(store);
  }
  // A view into the session's own key list, not a copy, so it must not be used after store is
  // replaced or destroyed.
  std::span<const account::VaultKey> keys() const { return store->session().vault_keys; }
  const std::string& account_id() const { return store->session().account_id; }

  // Owned by the fixture and null until the push in SetUp has succeeded.
  std::unique_ptr<AccountBackupStore> store;
};

TEST_F(BackupIndexTest, TrashMarksAndThePagesRecords) {
  auto changed = set_index_trash_marks(*store, keys(), account_id(), kIndexId, 1700000000, 1700000000);
  ASSERT_TRUE(changed.ok()) << changed.error();
  EXPECT_TRUE(*changed);
  // The same marks a second time succeed but report false: the bool tells whether the index
  // changed, not whether the call worked.
  auto again = set_index_trash_marks(*store, keys(), account_id(), kIndexId, 1700000000, 1700000000);
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(*again);
  auto index = load_backup_index(*store, keys(), account_id());
  ASSERT_TRUE(index.ok());
  ASSERT_EQ(index->entries.size(), 1u);
  EXPECT_EQ(index->entries[0].trashed, 1700000000);
  IndexEntry published = index->entries[0];
  published.project_id = std::string(32, 'b');
  // Apart from its id, the copy differs from the loaded entry only here, yet its record says
  // hasSite true. A published version of 0 therefore counts as published; what matters is that one
  // is set.
  published.published_version = 0;
  // The second argument lists the ids present here. It holds only kIndexId, so the copy with the
  // id of b's comes out with onThisComputer false.
  const auto page = page_backup_records({index->entries[0], published}, {std::string(kIndexId)});
  // Comparing the dumped text pins the order of the keys and of the records as well as the values.
  EXPECT_EQ(page.dump(),
            "[{\"id\":\"00112233445566778899aabbccddeeff\",\"name\":\"Menu\",\"slug\":\"menu\",\"hasSite\":false,"
            "\"kind\":\"site\",\"onThisComputer\":true,\"trashed\":1700000000,\"trashChanged\":1700000000},"
            "{\"id\":\"bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb\",\"name\":\"Menu\",\"slug\":\"menu\",\"hasSite\":true,"
            "\"kind\":\"site\",\"onThisComputer\":false,\"trashed\":1700000000,\"trashChanged\":1700000000}]");
}

// Without the key a backup needs, the person is told where to sign in, in
// this desktop's words.
TEST_F(BackupIndexTest, WithoutItsKeyABackupSaysWhereToSignIn) {
  BackupState unknown_key;
  // The state names the key version its prefix was made with. No session key has version 99, so
  // the call fails and names that version instead of falling back to another key.
  unknown_key.prefix_version = 99;
  auto missing = resolve_project_prefix(*store, keys(), account_id(), kIndexId, unknown_key);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(),
            "This backup was made with a key this computer does not have (version 99). Sign in again from the "
            "TavelQuorn tray icon, then try again.");
  // With no keys at all there is no version to name, so even a default state gets the more general
  // message.
  auto no_keys = resolve_project_prefix(*store, {}, account_id(), kIndexId, BackupState{});
  ASSERT_FALSE(no_keys.ok());
  EXPECT_EQ(no_keys.error(),
            "This computer cannot open your backups yet. Sign in again from the TavelQuorn tray icon.");
}

TEST_F(BackupIndexTest, DeletingAProjectsBackupLeavesNothingToList) {
  const std::string prefix = project_backup_prefix(keys().front(), account_id(), kIndexId);
  auto before = store->list(prefix);
  ASSERT_TRUE(before.ok());
  // Two of the blocks belong to big.bin and the third to index.html.
  EXPECT_EQ(before->size(), 4u);  // one snapshot, three blocks
  auto removed = delete_project_backup(*store, keys(), account_id(), kIndexId, a.project());
  ASSERT_TRUE(removed.ok()) << removed.error();
  // The stream's delete entry takes the index entry with the snapshots; it
  // counts as removed all the same.
  EXPECT_EQ(*removed, 1u);
  // The one prefix covers snapshots and blocks alike, so an empty list shows that the blocks went
  // too, although the count above was only 1.
  EXPECT_TRUE(store->list(prefix)->empty());
  EXPECT_TRUE(load_backup_index(*store, keys(), account_id())->entries.empty());
  // A restore needs the id to be in the account's index, so once the entry is gone it ends with
  // this error.
  auto restored = restore_project_from_backup(*store, keys(), account_id(), b.sites.path(), kIndexId, 1700000000);
  ASSERT_FALSE(restored.ok());
  EXPECT_EQ(restored.error(), "That backup is not in your account's list.");
  // Nothing is left to remove a second time.
  auto again = delete_project_backup(*store, keys(), account_id(), kIndexId, std::nullopt);
  // Deleting what is already gone is a success with a count of 0, so the call can be repeated.
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(*again, 0u);
  // A malformed id is an error, unlike a well-formed one with nothing behind it, which gave 0
  // above.
  EXPECT_EQ(delete_project_backup(*store, keys(), account_id(), "not-an-id", std::nullopt).error(),
            "That is not a backup id.");
}

TEST_F(BackupIndexTest, AFolderThatNeverJoinedItsBackupIsAskedAbout) {
  // This folder carries the backup's id but has never run a pass, so it has no record of having
  // joined.
  new_project(b.project(), "menu", std::string(kIndexId));
  auto empty = find_unjoined_backup(*store, keys(), account_id(), b.project(), kIndexId);
  ASSERT_TRUE(empty.ok());
  // With no files of its own yet, the folder has nothing that could clash with the backup, so
  // there is nothing to ask and the result holds no value.
  EXPECT_FALSE(empty->has_value());
  write_text(b.project() / "index.html", "another home");
  auto unjoined = find_unjoined_backup(*store, keys(), account_id(), b.project(), kIndexId);
  ASSERT_TRUE(unjoined.ok());
  // SetUp pushed once, and the value found is 1.
  EXPECT_EQ(*unjoined, std::optional<uint64_t>(1));
  // a's folder has files and the same id, but it joined by pushing, so it is not asked about.
  EXPECT_FALSE(find_unjoined_backup(*store, keys(), account_id(), a.project(), kIndexId)->has_value());
}

TEST_F(BackupIndexTest, LegacyProjectsFindTheirIdBySlug) {
  // The id is left empty on purpose: the slug is then the only thing that links this folder to a
  // backup.
  Meta legacy;
  legacy.name = "Menu";
  legacy.slug = "menu";
  legacy.synced_version = 3;
  ASSERT_TRUE(write_project_meta(b.project(), legacy).ok());
  auto id = ensure_project_id(*store, keys(), account_id(), b.project());
  ASSERT_TRUE(id.ok()) << id.error();
  EXPECT_EQ(*id, kIndexId);  // the one backup of that slug
  // The id found is also written into the folder's meta, so it is there for later calls.
  EXPECT_EQ(read_project_meta(b.project())->id, kIndexId);

  // A second backup of the slug, neither derived: ambiguous, nothing written.
  Meta second = *read_project_meta(a.project());
  second.id = std::string(32, 'c');
  // Only an index entry is written, with no snapshot or block behind it; that is enough for the
  // slug to match two ids.
  ASSERT_TRUE(write_index_entry(*store, keys().front(), account_id(),
                                project_backup_prefix(keys().front(), account_id(), second.id), second, "site")
                  .ok());
  // The first folder has gained its id by now, so the ambiguous case needs a new one that still
  // lacks it.
  tq::testing::TempDir other("tq-legacy");
  ASSERT_TRUE(write_project_meta(other.path(), legacy).ok());
  auto ambiguous = ensure_project_id(*store, keys(), account_id(), other.path());
  ASSERT_FALSE(ambiguous.ok());
  EXPECT_EQ(ambiguous.error(),
            "Your account has 2 backups of a project called menu. Open the Trash on a computer that has them and "
            "delete the extra ones.");
  EXPECT_TRUE(read_project_meta(other.path())->id.empty());
}

TEST_F(BackupIndexTest, WhatTheServiceChangedOrLostIsNotUsed) {
  const std::string index = prefix_index_name(project_backup_prefix(keys().front(), account_id(), kIndexId));
  service.switches(json_literal(R"json({"files_tamper_blob":true})json"));
  // The altered blob comes back as an error, never as content the caller might use.
  auto tampered = a.store()->get(index, 1 << 20);
  ASSERT_FALSE(tampered.ok());
  EXPECT_EQ(tampered.error(), "A saved item did not match what its entry says, so it was not used.");

  // Tampering ends in the same call that starts the rewrite, so the next failure can only come
  // from the signature check.
  service.switches(json_literal(R"json({"files_tamper_blob":false,"files_stream_rewrite":2})json"));
  auto rewritten = a.store()->list("studio/_index/");
  // One entry that does not verify fails the whole list; it is not skipped, which would make a
  // project silently vanish from it.
  ASSERT_FALSE(rewritten.ok());
  EXPECT_EQ(rewritten.error(), "A project entry's signature does not verify.");
  service.switches(json_literal(R"json({"files_stream_rewrite":0})json"));

  // A block the account lost: that file is named and the merge stays open.
  new_project(b.project(), "menu", std::string(kIndexId));
  const auto manifest_blocks = store->list(project_backup_prefix(keys().front(), account_id(), kIndexId) + "blocks/");
  ASSERT_TRUE(manifest_blocks.ok());
  // The switch takes the bare block name, so everything up to the last slash is cut: "x/blocks/y"
  // becomes "y".
  const std::string lost = manifest_blocks->front().substr(manifest_blocks->front().rfind('/') + 1);
  service.switches({{"files_lose_block", lost}});
  PassRecord round = pass(b);
  ASSERT_TRUE(round.pull);
  EXPECT_TRUE(round.merge_incomplete);
  ASSERT_EQ(round.pull->problems.size(), 1u);
  // Which file loses its block depends on which one is listed first, so only the fixed part of the
  // message is compared.
  EXPECT_NE(round.pull->problems[0].find("is missing from your account."), std::string::npos)
      << round.pull->problems[0];
  // An incomplete merge must not be followed by a push, or a folder short of one file would be
  // published as the newest snapshot.
  EXPECT_FALSE(round.push);
  service.switches(json_literal(R"json({"files_lose_block":""})json"));
  // The file that was left out arrives on the next pass, so its absence was not recorded as a
  // deletion.
  PassRecord healed = pass(b);
  ASSERT_TRUE(healed.pull);
  EXPECT_FALSE(healed.merge_incomplete);
  EXPECT_EQ(folder_files(b.project()), folder_files(a.project()));
}

}  // namespace
}  // namespace tq::studio::testing

namespace tq::studio::testing {
namespace {

// The stream is the account's one project stream: the synced keys write
// their own projects into it, which the studio's index never takes for its
// own, and what the studio wrote reads back through the sync client.
TEST_F(BackupIndexTest, OtherProgramsProjectsInTheStreamAreNotTheStudios) {
  const crypto::Bytes blob(64, 7);
  // The entry is posted straight through sync_client, past the backup store, as another program
  // would do it.
  auto appended = sync_client::post_project_entry(store->session().identity, "ops", "key-00112233", "index",
                                                  std::nullopt, 0, 0, blob, std::nullopt);
  ASSERT_TRUE(appended.ok()) << appended.error().display();
  ASSERT_EQ(appended->kind, sync_client::AppendOutcome::Kind::kAppended);

  auto listed = a.store()->list("studio/_index/");
  ASSERT_TRUE(listed.ok()) << listed.error();
  // The exact match shows that the foreign entry is neither listed nor able to make the list fail.
  EXPECT_EQ(*listed, std::vector<std::string>{prefix_index_name(
                         project_backup_prefix(keys().front(), account_id(), kIndexId))});
  auto index = load_backup_index(*a.store(), keys(), account_id());
  ASSERT_TRUE(index.ok()) << index.error();
  EXPECT_EQ(index->entries.size(), 1u);

  auto entries = sync_client::fetch_project_entries(b.store()->session().identity);
  ASSERT_TRUE(entries.ok()) << entries.error().display();
  ASSERT_FALSE(entries->empty());
  // The foreign entry was appended last, so it is at the back; the front one dates from SetUp's
  // push and carries the device id of a's session.
  EXPECT_EQ(entries->back().entry.project_id, "key-00112233");
  EXPECT_EQ(entries->front().entry.author, a.store()->session().device_id);
}

}  // namespace
}  // namespace tq::studio::testing
