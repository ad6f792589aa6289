// A project backed up between two computers through the loopback account
// service: the real project stream, block storage, signed requests and
// roster. Edits on both sides, conflict copies, renames, deletions and a
// case-only rename converge; a restore into a new folder is the same byte
// for byte; a push killed between two uploads leaves nothing a later pass
// cannot finish.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>

#include "backup_service.h"
#include "studio/block_service.h"
#include "studio/backup_index.h"
#include "studio/backup_restore.h"
#include "studio/backup_state.h"
#include "common/json_literal.h"

using tq::testing::json_literal;

namespace tq::studio::testing {
namespace {

constexpr std::string_view kProjectId = "0123456789abcdef0123456789abcdef";

using Files = std::map<std::string, std::string>;

TEST_F(BackupService, TwoComputersEditRenameDeleteAndConverge) {
  new_project(a.project(), "menu", std::string(kProjectId));
  write_text(a.project() / "index.html", "<h1>Menu</h1>");
  write_text(a.project() / "about.html", "about us");
  write_text(a.project() / "docs/old.txt", "renamed later");
  write_text(a.project() / "gone.txt", "deleted later");
  write_text(a.project() / ".tavelquorn/transcript.json", "[]");
  for (int i = 0; i < 4; ++i) write_text(a.project() / ("pages/" + std::to_string(i) + ".html"), std::to_string(i));
  PassRecord first = pass(a);
  ASSERT_TRUE(first.push);
  ASSERT_EQ(first.push->kind, PushOutcome::Kind::kPushed) << first.push->message;
  EXPECT_EQ(first.push->snapshot, 1u);
  EXPECT_EQ(first.push->files, 9u);

  // B has never seen the project: it restores it.
  {
    auto store = b.store();
    ASSERT_TRUE(store);
    auto restored = restore_project_from_backup(*store, store->session().vault_keys, store->session().account_id,
                                                b.sites.path(), kProjectId, 1700000100);
    ASSERT_TRUE(restored.ok()) << restored.error();
    EXPECT_EQ(restored->folder_name, "menu");
    EXPECT_FALSE(std::filesystem::exists(b.sites.path() / ".restoring-0123456789ab"));
  }
  EXPECT_EQ(folder_files(b.project()), folder_files(a.project()));
  ASSERT_EQ(read_project_meta(b.project())->id, kProjectId);

  // Edits on both sides.
  write_text(a.project() / "index.html", "<h1>Menu from A</h1>");
  write_text(b.project() / "index.html", "<h1>Menu from B</h1>");
  std::filesystem::rename(a.project() / "docs/old.txt", a.project() / "docs/new.txt");
  std::filesystem::remove(a.project() / "gone.txt");
  std::filesystem::rename(a.project() / "about.html", a.project() / "About.html");
  write_text(b.project() / "prices.html", "cheap");
  PassRecord second = pass(a, "menu", false, 1700000200);
  ASSERT_TRUE(second.push);
  ASSERT_EQ(second.push->kind, PushOutcome::Kind::kPushed) << second.push->message;
  EXPECT_EQ(second.push->snapshot, 2u);

  PassRecord third = pass(b, "menu", false, 1700000300);
  ASSERT_TRUE(third.pull);
  EXPECT_FALSE(third.merge_incomplete);
  EXPECT_EQ(third.pull->conflict_copies, std::vector<std::string>{"index.conflict.html"});
  EXPECT_EQ(third.pull->moved_to_trash, (std::vector<std::string>{"docs/old.txt", "gone.txt"}));
  EXPECT_TRUE(third.pull->problems.empty()) << third.pull->problems.front();
  ASSERT_TRUE(third.push);
  ASSERT_EQ(third.push->kind, PushOutcome::Kind::kPushed) << third.push->message;
  EXPECT_EQ(third.push->snapshot, 3u);
  // The case-only rename is a rename here too: one file, spelt as on A.
  EXPECT_TRUE(std::filesystem::exists(b.project() / "About.html"));
  EXPECT_FALSE(std::filesystem::exists(b.project() / "about.html"));
  EXPECT_EQ(tq::testing::file_text(b.project() / "index.html"), "<h1>Menu from B</h1>");
  EXPECT_EQ(tq::testing::file_text(b.project() / "index.conflict.html"), "<h1>Menu from A</h1>");
  // Replaced and deleted files went to the trash, not away.
  EXPECT_EQ(tq::testing::file_text(b.project() / ".tavelquorn/trash/1700000300/gone.txt"), "deleted later");

  PassRecord fourth = pass(a, "menu", false, 1700000400);
  ASSERT_TRUE(fourth.pull);
  ASSERT_TRUE(fourth.push);
  EXPECT_EQ(fourth.push->kind, PushOutcome::Kind::kUnchanged);
  EXPECT_EQ(folder_files(a.project()), folder_files(b.project()));
  const Files files = folder_files(a.project());
  EXPECT_EQ(files.count("about.html"), 0u);
  EXPECT_EQ(files.at("index.html"), "<h1>Menu from B</h1>");
  EXPECT_EQ(files.at("prices.html"), "cheap");
  EXPECT_EQ(files.at("docs/new.txt"), "renamed later");

  // Nothing left to do on either side.
  for (const Device* d : {&a, &b}) {
    PassRecord quiet = pass(*d, "menu", false, 1700000500);
    ASSERT_TRUE(quiet.push);
    EXPECT_EQ(quiet.push->kind, PushOutcome::Kind::kUnchanged);
    EXPECT_FALSE(quiet.pull);
  }
}

}  // namespace
}  // namespace tq::studio::testing

namespace tq::studio::testing {
namespace {

uint64_t storage_puts(const account::test::AccountService& service) {
  return service.read("files")["storage_puts"].get<uint64_t>();
}

// A service whose block list names the same next page for ever: the walk
// ends with a refusal instead of holding the backup thread.
TEST_F(BackupService, ABlockListThatRepeatsItsCursorEnds) {
  new_project(a.project(), "menu", std::string(kProjectId));
  write_text(a.project() / "index.html", "<h1>Menu</h1>");
  PassRecord first = pass(a);
  ASSERT_TRUE(first.push);
  auto store = a.store();
  ASSERT_TRUE(store);
  auto listed = list_remote_blocks(store->session(), kProjectId);
  ASSERT_TRUE(listed.ok()) << listed.error().display();

  service.switches(json_literal(R"json({"files_blocks_repeat":true})json"));
  auto walk = std::async(std::launch::async, [&] { return list_remote_blocks(store->session(), kProjectId); });
  ASSERT_EQ(walk.wait_for(std::chrono::seconds(120)), std::future_status::ready) << "the walk did not end";
  auto repeated = walk.get();
  ASSERT_FALSE(repeated.ok());
  EXPECT_NE(repeated.error().display().find("does not end"), std::string::npos) << repeated.error().display();
}

TEST_F(BackupService, PushKilledBetweenUploadsThenBothComputersConverge) {
  new_project(a.project(), "menu", std::string(kProjectId));
  for (int i = 0; i < 8; ++i) write_text(a.project() / ("page" + std::to_string(i) + ".html"), "first " + std::to_string(i));
  ASSERT_EQ(pass(a).push->kind, PushOutcome::Kind::kPushed);
  {
    auto store = b.store();
    ASSERT_TRUE(store);
    ASSERT_TRUE(restore_project_from_backup(*store, store->session().vault_keys, store->session().account_id,
                                            b.sites.path(), kProjectId, 1700000000)
                    .ok());
  }
  // Each storage PUT waits a little, so the kill lands between two of them.
  service.switches(json_literal(R"json({"files_put_delay":0.04})json"));
  int64_t now = 1700001000;
  for (const uint64_t after : {1u, 4u, 8u}) {
    for (int i = 0; i < 8; ++i) {
      write_text(a.project() / ("page" + std::to_string(i) + ".html"),
                 "round " + std::to_string(after) + " page " + std::to_string(i));
    }
    const uint64_t before = storage_puts(service);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      (void)pass(a, "menu", false, now);
      ::_exit(0);
    }
    for (int wait = 0; wait < 4000 && storage_puts(service) < before + after; ++wait) ::usleep(1000);
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status)) << "the push ended before the kill after " << after << " uploads";
    now += 100;
    // The killed push left at most blocks no snapshot names: A finishes it,
    // B takes it in, and both hold the same files.
    PassRecord finished = pass(a, "menu", false, now);
    ASSERT_TRUE(finished.push);
    EXPECT_EQ(finished.push->kind, PushOutcome::Kind::kPushed) << finished.push->message;
    PassRecord taken = pass(b, "menu", false, now + 10);
    ASSERT_TRUE(taken.pull) << "after " << after;
    EXPECT_TRUE(taken.pull->problems.empty()) << taken.pull->problems.front();
    EXPECT_EQ(folder_files(a.project()), folder_files(b.project())) << "after " << after << " uploads";
    now += 100;
  }
  service.switches(json_literal(R"json({"files_put_delay":0})json"));
}

}  // namespace
}  // namespace tq::studio::testing
