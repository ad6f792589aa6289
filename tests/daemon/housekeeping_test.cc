/*
 * Checks the daemon's upkeep of its folders: where backups go and which places are refused, the
 * README and key made there, the relay secret, and the record of a failed start. The first test
 * only compares computed paths; those that write do so in a temporary directory and read the
 * result back from disk, so contents, permission bits and links are judged as another program
 * would find them. Where a check or a step can fail, the tests pin the wording of the message as
 * well as the refusal.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <span>
#include <string>

#include "common/temp_dir.h"
#include "backup/snapshot_settings.h"
#include "local_state/housekeeping_files.h"
#include "daemon_test_util.h"
#include "records/daemon_state.h"

namespace tq::daemon {
namespace {

namespace fs = std::filesystem;

using testing::file_text;
using testing::write_text;

// A store whose last component is exactly "data" gets a sibling called "backups"; another name
// gets "-backups" added, so "Data" gives "Data-backups" because case counts. A trailing slash does
// not change the name. A path ending in ".." has no name to extend, so the fixed name
// "tavelquorn-backups" is used one level up.
TEST(BackupFolder, BesideTheStore) {
  testing::ScopedEnv env{{"TAVELQUORN_BACKUP_DIR", std::nullopt}};
  const struct {
    const char* store;
    const char* backup;
  } cases[] = {
      {"/home/u/TavelQuorn/data", "/home/u/TavelQuorn/backups"},
      {"/home/u/TavelQuorn/Data", "/home/u/TavelQuorn/Data-backups"},
      {"/home/u/work/", "/home/u/work-backups"},
      {"/home/u/..", "/home/u/../../tavelquorn-backups"},
  };
  for (const auto& c : cases) EXPECT_EQ(backup_dir(c.store), fs::path(c.backup)) << c.store;
  // An empty variable counts as unset: the folder is again derived from the store. Only a value
  // with text in it replaces that.
  env.set("TAVELQUORN_BACKUP_DIR", "");
  EXPECT_EQ(backup_dir("/s/data"), fs::path("/s/backups"));
  env.set("TAVELQUORN_BACKUP_DIR", "/elsewhere");
  EXPECT_EQ(backup_dir("/s/data"), fs::path("/elsewhere"));
  EXPECT_EQ(snapshots_dir("/b"), fs::path("/b/snapshots"));
}

class BackupLocation : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home_ / "TavelQuorn" / "data");
    env_.set("HOME", home_.path().string());
  }
  fs::path store() const { return home_ / "TavelQuorn" / "data"; }
  tq::testing::TempDir home_{"tq-backup-loc"};
  // Declared after home_, so it is destroyed first: HOME has its old value back before the
  // temporary directory object goes away.
  testing::ScopedEnv env_;
};

TEST_F(BackupLocation, InsideTheStoreHoweverItIsWritten) {
  // The check returns an optional message: empty means the place is accepted, a value is the
  // reason for refusing it.
  EXPECT_FALSE(check_backup_location(home_ / "TavelQuorn" / "backups", store()));
  const std::string inside = "is inside the data directory; set TAVELQUORN_BACKUP_DIR to a folder outside it";
  // The store itself, a folder in it that does not exist yet, a path that
  // climbs out and back in, and a link that points into it.
  fs::create_directory_symlink(store(), home_ / "shortcut");
  // Neither "x" nor "not/yet" is ever created, so the check has to resolve paths whose later
  // components do not exist.
  for (const fs::path& backup : {store(), store() / "not" / "yet", home_ / "TavelQuorn" / "x" / ".." / "data" / "b",
                                 home_ / "shortcut" / "backups"}) {
    auto refused = check_backup_location(backup, store());
    ASSERT_TRUE(refused) << backup;
    // The message quotes the path as it was passed in, so a folder reached through the link is
    // reported under the link's name, not under the store's.
    EXPECT_EQ(*refused, "the backup folder " + backup.string() + " " + inside);
  }
  // The other way round: the store reached through a link.
  EXPECT_TRUE(check_backup_location(store() / "b", home_ / "shortcut"));
  // A sibling whose name merely starts like the store's is outside.
  EXPECT_FALSE(check_backup_location(home_ / "TavelQuorn" / "data-backups", store()));
}

TEST_F(BackupLocation, CloudSyncedFolder) {
  // Nothing creates this folder, so the refusal has to follow from the path alone.
  auto refused = check_backup_location(home_ / "Dropbox" / "tq", store());
  ASSERT_TRUE(refused);
  EXPECT_NE(refused->find("is inside a cloud-synced folder, where its key would be uploaded"), std::string::npos);
}

TEST(BackupFolder, ReadmeIsTheFixedText) {
  const std::string_view text = backup_readme_text();
  // The size and the line count pin the whole text: a change of wording in the README has to
  // update both numbers here.
  EXPECT_EQ(text.size(), 2464u);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 45);
  EXPECT_EQ(text.substr(0, 19), "TavelQuorn backups\n");
  // What a restore brings back, what it does not, and what to do about it:
  // every file a snapshot carries and every one it leaves behind, by name.
  std::string joined(text);
  // The README is wrapped, so a sentence may be split by a line break. With breaks turned into
  // spaces it is found wherever it was wrapped.
  std::replace(joined.begin(), joined.end(), '\n', ' ');
  for (const auto& files : {std::span<const backup::StoreFolderFile>(backup::kCarriedSettingsFiles),
                            std::span<const backup::StoreFolderFile>(backup::kLeftBehindFiles)}) {
    for (const backup::StoreFolderFile& file : files)
      EXPECT_NE(joined.find(file.name), std::string::npos) << file.name;
  }
  EXPECT_NE(joined.find("It leaves behind the usage log (usage.sqlite3), a record of past tool calls rather than a "
                        "setting: if the old data folder still exists, copy it into the restored folder before "
                        "moving that into place; otherwise the usage figures start afresh."),
            std::string::npos)
      << text;
  // Each line is cut at its newline and must fit in 80 bytes, except the restore commands. The
  // loop stops when no newline is left, which still covers the last line because the text ends in
  // one, as the final check shows.
  for (size_t begin = 0, end; (end = text.find('\n', begin)) != std::string_view::npos; begin = end + 1) {
    const std::string_view line = text.substr(begin, end - begin);
    if (!line.starts_with("tavelquorn_backup restore ")) EXPECT_LE(line.size(), 80u) << line;
  }
  // 58 is the length of this sentence with its newline, so the comparison takes in exactly the end
  // of the text.
  EXPECT_EQ(text.substr(text.size() - 58), "Set TAVELQUORN_DAILY_BACKUP=0 to stop the daily snapshot.\n");
}

TEST(BackupFolder, PrepareMakesTheKeyOnceAndNeverReplacesIt) {
  tq::testing::TempDir home("tq-prepare");
  const fs::path backup = home / "b";
  // The folder "b" does not exist yet, so this first call has to create it along with the README
  // and the key.
  auto key = prepare_backup_dir(backup);
  ASSERT_TRUE(key.ok()) << key.error().to_string();
  EXPECT_EQ(file_text(backup / "README.txt"), backup_readme_text());
  struct stat info {};
  ASSERT_EQ(::stat((backup / "backup.key").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // An edited README stays; a deleted one comes back; the key stays the same.
  write_text(backup / "README.txt", "mine");
  // The call returns the key, so equal values show that the second call read the existing file
  // instead of making a new key.
  EXPECT_EQ(prepare_backup_dir(backup).value(), key.value());
  EXPECT_EQ(file_text(backup / "README.txt"), "mine");
  fs::remove(backup / "README.txt");
  ASSERT_TRUE(prepare_backup_dir(backup).ok());
  EXPECT_EQ(file_text(backup / "README.txt"), backup_readme_text());

  // One byte short of the required 32: the call fails and the file keeps its 31 bytes, rather than
  // being overwritten with a new key.
  write_text(backup / "backup.key", std::string(31, 'k'));
  auto short_key = prepare_backup_dir(backup);
  ASSERT_FALSE(short_key.ok());
  EXPECT_NE(short_key.error().to_string().find("is 31 byte(s), expected exactly 32"), std::string::npos);
  EXPECT_EQ(file_text(backup / "backup.key"), std::string(31, 'k'));
}

TEST(RelaySecret, FreshPrivateAndNeverThroughALink) {
  tq::testing::TempDir run("tq-relay");
  std::set<std::string> seen;
  for (int i = 0; i < 3; ++i) {
    auto secret = issue_relay_secret(run.path());
    ASSERT_TRUE(secret.ok()) << secret.error().message();
    // The first 5 of the 109 characters are the prefix, which leaves 104 for the rest.
    EXPECT_EQ(secret->size(), 109u);
    EXPECT_EQ(secret->substr(0, 5), kRelaySecretPrefix);
    EXPECT_EQ(file_text(run / "relay_role.secret"), *secret);
    seen.insert(*secret);
  }
  // A set drops duplicates, so three entries mean that each of the three calls issued a different
  // secret, even though the file of the call before was still there.
  EXPECT_EQ(seen.size(), 3u);
  struct stat info {};
  ASSERT_EQ(::stat((run / "relay_role.secret").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // A temporary file left by a crash, or a link planted in its place,
  // neither stops the next start nor receives the secret.
  write_text(run / "outside", "untouched");
  fs::create_symlink(run / "outside", run / "relay_role.secret.tmp");
  // The real file has to go first, because create_symlink fails when the name is already taken.
  fs::remove(run / "relay_role.secret");
  fs::create_symlink(run / "outside", run / "relay_role.secret");
  auto secret = issue_relay_secret(run.path());
  ASSERT_TRUE(secret.ok());
  EXPECT_EQ(file_text(run / "outside"), "untouched");
  // is_symlink looks at the entry itself, while reading the file would follow a link. Only the two
  // checks together show that the link was replaced by a regular file holding the secret.
  EXPECT_FALSE(fs::is_symlink(run / "relay_role.secret"));
  EXPECT_EQ(file_text(run / "relay_role.secret"), *secret);
  EXPECT_FALSE(fs::exists(run / "relay_role.secret.tmp"));
}

TEST(StartFailure, RecordedForTheAdministrationTool) {
  tq::testing::TempDir store("tq-start-failure");
  ASSERT_TRUE(record_start_failure(store.path(), "disk on fire").ok());
  auto failure = records::read_start_failure_text(file_text(store / "last_start_failure.json"));
  ASSERT_TRUE(failure.ok());
  EXPECT_EQ(failure->reason, "disk on fire");
  // The version is not passed in but supplied by the code under test, so this literal has to move
  // along with it.
  EXPECT_EQ(failure->version, "2.1.2");
  EXPECT_EQ(failure->store_dir, store.path().string());
  EXPECT_GT(failure->at_unix_ms, 0u);
  // These 13 characters pin the layout of the file: indented by two spaces, with "reason" as the
  // first member.
  EXPECT_EQ(file_text(store / "last_start_failure.json").substr(0, 13), "{\n  \"reason\":");

  testing::LogCapture capture;
  // The parent folder does not exist, so the record cannot be written. The call returns nothing to
  // check; the failure shows only as a diagnostic line.
  note_start_failure(store / "missing" / "folder", "x", true);
  EXPECT_TRUE(capture.contains("[tavelquorn-daemon diag] could not record the start failure: "));
}

}  // namespace
}  // namespace tq::daemon
