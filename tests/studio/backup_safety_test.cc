// What a backup round must never do, through the loopback service: write
// through a link that leads out of the project, replace a folder that
// appeared under a restored project's name, or take an index entry copied
// under another project's name.
#include <gtest/gtest.h>

#include "backup_service.h"
#include "studio/backup_index.h"
#include "studio/backup_restore.h"
#include "studio/sealed_records.h"

namespace tq::studio::testing {
namespace {

constexpr std::string_view kSafetyId = "fedcba9876543210fedcba9876543210";

// Each test starts with snapshot 1 of three files saved from A, one of them in a subfolder. B is
// signed in but does not have the project yet.
class BackupSafety : public BackupService {
 protected:
  void SetUp() override {
    BackupService::SetUp();
    new_project(a.project(), "menu", std::string(kSafetyId));
    write_text(a.project() / "index.html", "home");
    write_text(a.project() / "docs/a.txt", "docs");
    write_text(a.project() / "logo.svg", "<svg/>");
    ASSERT_EQ(pass(a).push->kind, PushOutcome::Kind::kPushed);
  }

  // Restores the project into B's sites root and runs during_pull just before the first block is
  // fetched, when the restore is under way but not finished. An empty function is skipped, which
  // gives a plain restore.
  Result<RestoredProject, std::string> restore_on_b(const std::function<void()>& during_pull) {
    auto store = b.store();
    if (!store) return make_err(std::string("no store"));
    // HookedStore keeps a reference to the inner store, so the store must outlive it; both live
    // until this function returns.
    HookedStore hooked(*store, during_pull);
    return restore_project_from_backup(hooked, store->session().vault_keys, store->session().account_id,
                                       b.sites.path(), kSafetyId, 1700000100);
  }
};

// The restore works in a .restoring- folder and takes the final name at the end, so the hook can
// create that name in between. The empty folder matters because a plain POSIX rename silently
// replaces an empty directory, while one with a file in it makes the rename fail.
TEST_F(BackupSafety, RestoreNeverReplacesAFolderThatAppearedUnderItsName) {
  struct Case {
    const char* name;
    bool with_file;
  };
  for (const Case c : {Case{"an empty folder", false}, Case{"a folder with a file", true}}) {
    const auto target = b.project();
    auto restored = restore_on_b([&] {
      std::filesystem::create_directories(target);
      if (c.with_file) write_text(target / "mine.txt", "written meanwhile");
    });
    ASSERT_FALSE(restored.ok()) << c.name;
    EXPECT_EQ(restored.error(), "A folder with that name appeared while restoring. Try again.") << c.name;
    EXPECT_TRUE(std::filesystem::is_directory(target)) << c.name;
    // In the empty case mine.txt does not exist and its text is expected to read as "".
    EXPECT_EQ(tq::testing::file_text(target / "mine.txt"), c.with_file ? "written meanwhile" : "") << c.name;
    EXPECT_FALSE(std::filesystem::exists(target / "index.html")) << c.name;
    // The working folder is named after the first 12 characters of the project id and must be gone
    // after a failed restore too.
    EXPECT_FALSE(std::filesystem::exists(b.sites.path() / ".restoring-fedcba987654")) << c.name;
    // Frees the name again, for the next case and for the plain restore after the loop.
    std::filesystem::remove_all(target);
  }
  // Without anything in the way the same restore lands.
  auto restored = restore_on_b(nullptr);
  ASSERT_TRUE(restored.ok()) << restored.error();
  EXPECT_EQ(tq::testing::file_text(b.project() / "docs/a.txt"), "docs");
}

// Covers a link in the middle of a path (docs) and a link in place of the file itself (logo.svg),
// which are refused with different messages.
TEST_F(BackupSafety, LinksOutOfTheProjectAreNeverWrittenThrough) {
  ASSERT_TRUE(restore_on_b(nullptr).ok());
  tq::testing::TempDir outside("tq-outside");
  // The outside files bear the names the pull is about to write, so following either link would
  // overwrite them and show up in their text.
  write_text(outside.path() / "a.txt", "outside docs");
  write_text(outside.path() / "logo.svg", "outside logo");
  std::filesystem::remove_all(b.project() / "docs");
  std::filesystem::create_directory_symlink(outside.path(), b.project() / "docs");
  std::filesystem::remove(b.project() / "logo.svg");
  std::filesystem::create_symlink(outside.path() / "logo.svg", b.project() / "logo.svg");

  write_text(a.project() / "docs/a.txt", "docs, edited");
  // A file new to B has nothing to replace, so writing through the link would add it to the
  // outside folder.
  write_text(a.project() / "docs/new.txt", "new");
  write_text(a.project() / "logo.svg", "<svg>edited</svg>");
  ASSERT_EQ(pass(a, "menu", false, 1700000200).push->kind, PushOutcome::Kind::kPushed);

  PassRecord round = pass(b, "menu", false, 1700000300);
  ASSERT_TRUE(round.pull);
  EXPECT_EQ(tq::testing::file_text(outside.path() / "a.txt"), "outside docs");
  EXPECT_EQ(tq::testing::file_text(outside.path() / "logo.svg"), "outside logo");
  EXPECT_FALSE(std::filesystem::exists(outside.path() / "new.txt"));
  // Two entries are the two files put there, so a temporary file or a copy left under some other
  // name is caught as well.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(outside.path()), {}), 2);
  // Each refusal is named; the linked files are not taken into the backup.
  const std::string problems = [&] {
    std::string all;
    for (const auto& p : round.pull->problems) all += p + "\n";
    return all;
  }();
  EXPECT_NE(problems.find("docs/a.txt (docs/a.txt passes through a link)"), std::string::npos) << problems;
  EXPECT_NE(problems.find("logo.svg (something other than a plain file is there)"), std::string::npos) << problems;
  EXPECT_TRUE(round.merge_incomplete);
  // B's folder still lacks A's edits after the incomplete merge, and a push now would save that
  // state as the newest snapshot.
  EXPECT_FALSE(round.push);
}

TEST_F(BackupSafety, AnIndexEntryStoredUnderAnotherProjectsNameIsRefused) {
  auto store = a.store();
  ASSERT_TRUE(store);
  const auto& keys = store->session().vault_keys;
  const std::string& account_id = store->session().account_id;
  // An entry naming project X, sealed for the keyed name of project Y and
  // stored there: it opens, but it is not Y's.
  const std::string other_id(32, 'a');
  const std::string other_name = project_keyed_name(keys.front(), account_id, other_id);
  IndexEntry forged;
  forged.project_id = std::string(kSafetyId);
  forged.name = "Menu (forged)";
  forged.slug = "menu";
  forged.kind = "site";
  // The entry is sealed with the right key and for the very name it is stored under, so opening it
  // succeeds. What gives it away is the project id inside, which does not lead to that name.
  auto sealed = seal_index_entry(keys.front(), account_id, other_name, forged);
  ASSERT_TRUE(sealed.ok());
  ASSERT_TRUE(store->put(index_object_name(other_name), *sealed).ok());

  auto index = load_backup_index(*store, keys, account_id);
  ASSERT_TRUE(index.ok()) << index.error();
  // The misplaced entry is counted as unreadable and does not fail the whole load; the project's
  // real entry, saved by the set-up, is still listed.
  ASSERT_EQ(index->entries.size(), 1u);
  EXPECT_EQ(index->entries[0].name, "Menu");
  EXPECT_EQ(index->unreadable, 1u);
  // Opening a single entry by its name makes the same check and says why it refuses.
  auto opened = open_named_index_entry(keys, account_id, other_name, *sealed);
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error(), "an index entry is not stored under its project's name");
}

}  // namespace
}  // namespace tq::studio::testing
