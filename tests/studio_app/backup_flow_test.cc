// The backup, trash and worker commands of two computers of one account
// against the loopback account service: a backup run, the list, the trash
// carried between the computers, a restore on the second computer, the
// final deletion and a clean pass of the background worker.
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "common/file_contents.h"
#include "studio/backup_service.h"
#include "studio/backup_state.h"
#include "studio/project_meta.h"
#include "studio/trash_marks.h"
#include "studio_app/backup_worker.h"
#include "studio_app/trash_commands.h"
#include "site_stand_in.h"
#include "studio_fixture.h"
#include "common/json_literal.h"

using tq::testing::json_literal;

namespace tq::studio_app {
namespace {

struct Computer {
  std::shared_ptr<Studio> studio;
  testing::PageLog page;
  int next_id = 0;
  std::atomic<int64_t> wall{1700000000};
  std::atomic<int64_t> monotonic{1000};

  Json command(const std::string& cmd, const Json& args = Json::object()) {
    const int id = ++next_id;
    dispatch_command(studio, Json{{"id", id}, {"cmd", cmd}, {"args", args}}.dump());
    return page.reply(id);
  }
};

class StudioBackups : public studio::testing::BackupService {
 protected:
  void SetUp() override {
    BackupService::SetUp();
    for (auto [device, computer] : {std::pair{&a, &one}, std::pair{&b, &two}}) {
      StudioEnvironment env;
      env.account_folder = device->computer.dir.path();
      env.unix_now = [computer] { return computer->wall.load(); };
      env.monotonic_now = [computer] { return MonoTime(std::chrono::seconds(computer->monotonic.load())); };
      env.pause = [](std::chrono::milliseconds) {};
      env.show_folder = [](const std::filesystem::path&) {};
      env.fetch_site_token = []() -> Result<std::string, live::LiveError> { return std::string("tok"); };
      computer->studio = Studio::create(device->sites.path(), [computer](const Json& m) { computer->page.add(m); }, env);
    }
  }
  void TearDown() override {
    for (Computer* computer : {&one, &two}) EXPECT_EQ(computer->studio->end_workers(), std::vector<std::string>{});
  }
  // The requests of a method and path the account service received.
  size_t requests_to(const std::string& method, const std::string& path) const {
    size_t n = 0;
    for (const Json& r : service.requests()) n += r["method"] == method && r["path"] == path ? 1 : 0;
    return n;
  }
  Computer one, two;
};

// Polls a fact for up to 20 s; the answer at the end.
template <typename Fact>
bool eventually(Fact fact) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!fact()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

TEST_F(StudioBackups, AProjectTravelsThroughTheTrashToTheOtherComputerAndIsDeletedForGood) {
  ASSERT_EQ(one.command("project.create", json_literal(R"json({"name":"Menu"})json"))["ok"], true);
  testing::write_text(a.project("menu") / "index.html", "<h1>Menu</h1>");
  const Json synced = one.command("backup.sync", json_literal(R"json({"slug":"menu"})json"));
  ASSERT_EQ(synced["ok"], true) << synced;
  EXPECT_EQ(synced["data"]["pushError"], nullptr);
  EXPECT_EQ(synced["data"]["snapshot"], 1);
  const Json listed = one.command("backup.list")["data"];
  ASSERT_EQ(listed["backups"].size(), 1u);
  EXPECT_EQ(listed["backups"][0]["slug"], "menu");
  EXPECT_EQ(listed["backups"][0]["onThisComputer"], true);
  const std::string id = listed["backups"][0]["id"];

  ASSERT_EQ(one.command("project.trash", json_literal(R"json({"slug":"menu"})json"))["data"], Json(json_literal(R"json({"trashed":"menu"})json")));
  EXPECT_EQ(one.command("projects.list")["data"]["projects"], Json::array());
  EXPECT_EQ(exchange_trash_marks(*one.studio), Exchange::kUnchanged);

  const Json trash = two.command("trash.list")["data"];
  EXPECT_EQ(page_json_text(trash), R"({"items":[{"id":")" + id + R"(","name":"Menu","trashedAt":1700000000,"here":false}],"offline":false})");
  two.wall = 1700000005;
  const Json restored = two.command("trash.restore", {{"id", id}});
  ASSERT_EQ(restored["ok"], true) << restored;
  EXPECT_EQ(restored["data"]["slug"], "menu");
  EXPECT_EQ(tq::testing::file_text(b.project("menu") / "index.html"), "<h1>Menu</h1>");
  EXPECT_EQ(studio::read_trash_marks(b.project("menu")), (studio::TrashMarks{0, 1700000005}));

  // The restore's newer mark brings the first computer's copy out of the trash.
  EXPECT_EQ(exchange_trash_marks(*one.studio), Exchange::kChanged);
  EXPECT_EQ(studio::read_trash_marks(a.project("menu")).trashed, 0);

  one.wall = 1700000010;
  ASSERT_EQ(one.command("project.trash", json_literal(R"json({"slug":"menu"})json"))["ok"], true);
  const Json purged = one.command("trash.purge", json_literal(R"json({"slug":"menu"})json"));
  ASSERT_EQ(purged["ok"], true) << purged;
  EXPECT_EQ(purged["data"]["deleted"], "menu");
  EXPECT_EQ(purged["data"]["backupRemoved"], 1);
  EXPECT_FALSE(std::filesystem::exists(a.project("menu")));
  EXPECT_EQ(tq::testing::file_text(a.sites.path() / "_deleted/menu-1700000010/index.html"), "<h1>Menu</h1>");
  EXPECT_EQ(one.command("backup.list")["data"]["backups"], Json::array());
}

// A publish changes no file a snapshot holds: the backup pass after it
// still tells the account, so the other computer restores the project as
// published, or learns it in its own pass when it holds a copy already; a
// computer that has not heard of it does not take it back.
TEST_F(StudioBackups, APublishReachesTheBackupForTheOtherComputer) {
  testing::SiteStandIn live;
  live.plan(json_literal(R"json({"routes":{"POST /v1/projects/menu/publish":{"body":{"url":"https://menu.tavelquorn.site","version":2}}}})json"));
  ASSERT_EQ(one.command("project.create", json_literal(R"json({"name":"Menu"})json"))["ok"], true);
  testing::write_text(a.project("menu") / "index.html", "<h1>Menu</h1>");
  ASSERT_EQ(one.command("backup.sync", json_literal(R"json({"slug":"menu"})json"))["data"]["snapshot"], 1);
  const std::string id = two.command("backup.list")["data"]["backups"][0]["id"];
  ASSERT_EQ(two.command("backup.restore", {{"id", id}})["ok"], true);
  ASSERT_EQ(studio::read_project_meta(b.project("menu"))->published_version, std::nullopt);
  const Json published = one.command("project.publish", json_literal(R"json({"slug":"menu","version":2})json"));
  ASSERT_EQ(published["ok"], true) << published;
  ASSERT_EQ(studio::read_project_meta(a.project("menu"))->published_version, 2u);
  const Json pass = one.command("backup.sync", json_literal(R"json({"slug":"menu"})json"));
  ASSERT_EQ(pass["ok"], true) << pass;
  const Json learned = two.command("backup.sync", json_literal(R"json({"slug":"menu"})json"));
  ASSERT_EQ(learned["ok"], true) << learned;
  EXPECT_EQ(studio::read_project_meta(b.project("menu"))->published_version, 2u) << "the copy there learns it";
  std::filesystem::remove_all(b.project("menu"));

  const Json listed = two.command("backup.list")["data"];
  ASSERT_EQ(listed["backups"].size(), 1u) << listed;
  EXPECT_EQ(listed["backups"][0]["hasSite"], true);
  const Json restored = two.command("backup.restore", {{"id", listed["backups"][0]["id"]}});
  ASSERT_EQ(restored["ok"], true) << restored;
  EXPECT_EQ(studio::read_project_meta(b.project("menu"))->published_version, 2u);

  // The first computer's copy is set back to before the publish, as a copy
  // that never heard of it: its pass leaves the account's record as it is.
  auto stale = studio::read_project_meta(a.project("menu"));
  stale->published_version.reset();
  ASSERT_TRUE(studio::write_project_meta(a.project("menu"), *stale).ok());
  testing::write_text(a.project("menu") / "index.html", "<h1>Menu, again</h1>");
  ASSERT_EQ(one.command("backup.sync", json_literal(R"json({"slug":"menu"})json"))["data"]["snapshot"], 2);
  std::filesystem::remove_all(b.project("menu"));
  const Json again = two.command("backup.restore", {{"id", listed["backups"][0]["id"]}});
  ASSERT_EQ(again["ok"], true) << again;
  EXPECT_EQ(studio::read_project_meta(b.project("menu"))->published_version, 2u);
}

TEST_F(StudioBackups, DeletingABackupCountsItAndStartsTheBookkeepingOfACopyHereAfresh) {
  for (const char* name : {"Menu", "Shop"}) {
    ASSERT_EQ(one.command("project.create", {{"name", name}})["ok"], true);
  }
  for (const char* slug : {"menu", "shop"}) {
    testing::write_text(a.project(slug) / "index.html", slug);
    ASSERT_EQ(one.command("backup.sync", {{"slug", slug}})["data"]["snapshot"], 1);
  }
  const struct {
    const char* slug;
    Computer* deleting;
    bool restarted;  // the copy on the deleting computer forgets its backup
  } cases[] = {{"menu", &two, false}, {"shop", &one, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.slug);
    const auto id = studio::read_project_meta(a.project(c.slug))->id;
    const Json deleted = c.deleting->command("backup.delete", {{"id", id}});
    ASSERT_EQ(deleted["ok"], true) << deleted;
    EXPECT_EQ(page_json_text(deleted["data"]),
              std::string(R"({"removed":1,"restarted":)") + (c.restarted ? "true" : "false") + R"(,"restartNote":null})");
    EXPECT_EQ(studio::read_backup_state(a.project(c.slug))->account.empty(), c.restarted);
    // Once gone, a second deletion finds nothing and leaves the copy alone.
    EXPECT_EQ(page_json_text(c.deleting->command("backup.delete", {{"id", id}})["data"]),
              R"({"removed":0,"restarted":false,"restartNote":null})");
  }
  EXPECT_EQ(one.command("backup.list")["data"]["backups"], Json::array());
  // The copy that forgot its backup is saved afresh by the worker's next
  // pass instead of being left alone as older than the account's.
  run_backup_pass(*one.studio);
  EXPECT_EQ(studio::read_backup_state(a.project("shop"))->last, 1u);
  const Json listed = one.command("backup.list")["data"]["backups"];
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["slug"], "shop");
}

// A project made as a person makes it, with the worker running as in the
// program: the creation's pass finds nothing to save yet and does not count
// as a backup, so the build's files reach the account at the pass that the
// build's end wakes; the publish is carried at the pass the queue's timings
// make due (the clock moved, not waited for). Until each has been saved the
// status names the project rather than letting the page say "Synced".
TEST_F(StudioBackups, TheWorkerSavesAProjectAsItIsCreatedBuiltAndPublished) {
  testing::SiteStandIn live;
  live.plan(json_literal(R"json({
    "task":{"lines":[{"type":"started","taskId":"t1"},{"type":"step","site":{"slug":"menu","name":"Menu"}},
                     {"type":"result","status":"done","kind":"build"}]},
    "routes":{"POST /v1/projects/menu/files":{"body":{"version":1,"files":[{"path":"index.html","content":"<h1>Menu</h1>"}]}},
              "POST /v1/projects/menu/publish":{"body":{"version":1,"url":"https://menu.tavelquorn.site"}}}})json"));
  const std::string commit = "/v1/sync/files/blocks/commit";
  auto status = [&] { return one.command("backup.auto")["data"]; };
  ASSERT_TRUE(start_backup_worker(one.studio));

  ASSERT_EQ(one.command("project.create", json_literal(R"json({"name":"Menu"})json"))["ok"], true);
  ASSERT_TRUE(eventually([&] { return status()["code"] == "ok"; })) << status();
  EXPECT_EQ(requests_to("POST", commit), 0u);
  EXPECT_EQ(status()["waiting"], Json::array()) << "nothing to save is in step";

  const size_t before = one.page.all().size();
  ASSERT_EQ(one.command("task.start", json_literal(R"json({"text":"A menu","slug":"menu","kind":"site"})json"))["ok"], true);
  one.page.wait([&](const std::vector<Json>& ms) {
    for (size_t i = before; i < ms.size(); ++i) {
      if (ms[i]["kind"] == "result") return true;
    }
    return false;
  });
  ASSERT_TRUE(eventually([&] { return requests_to("POST", commit) > 0; })) << status();
  ASSERT_TRUE(eventually([&] { return status()["code"] == "ok" && status()["waiting"] == Json::array(); })) << status();
  EXPECT_EQ(studio::read_backup_state(a.project("menu"))->last, 1u);
  EXPECT_EQ(studio::read_backup_state(a.project("menu"))->account, account::test::kAccount);

  // The second computer holds it as built, not yet published.
  const Json restored = two.command("backup.restore", {{"id", studio::read_project_meta(a.project("menu"))->id}});
  ASSERT_EQ(restored["ok"], true) << restored;
  EXPECT_EQ(tq::testing::file_text(b.project("menu") / "index.html"), "<h1>Menu</h1>");
  EXPECT_EQ(studio::read_project_meta(b.project("menu"))->published_version, std::nullopt);

  ASSERT_EQ(one.command("project.publish", json_literal(R"json({"slug":"menu","version":1})json"))["ok"], true);
  EXPECT_EQ(status()["waiting"], Json(json_literal(R"json(["Menu"])json")));
  // Ten minutes on, the timer of the pass that found it queued fires.
  one.monotonic += 600;
  one.studio->wake_backup_worker();
  ASSERT_TRUE(eventually([&] { return status()["waiting"] == Json::array(); })) << status();
  EXPECT_EQ(status()["code"], "ok");
  ASSERT_EQ(two.command("backup.sync", json_literal(R"json({"slug":"menu"})json"))["ok"], true);
  EXPECT_EQ(studio::read_project_meta(b.project("menu"))->published_version, 1u);
}

// A copy restored on the second computer knows which of its files the site
// wrote, so its next backup finds nothing new and its next pull of a site
// version treats a file edited since as the original does: it is set aside,
// not lost; the files nobody changed are not.
TEST_F(StudioBackups, ARestoredCopyKnowsItsSiteFilesAtItsNextBackupAndPull) {
  testing::SiteStandIn live;
  const auto serve = [&](int version, const std::string& about) {
    live.plan({{"routes",
                {{"POST /v1/projects/menu/files",
                  {{"body",
                    {{"version", version},
                     {"files", {{{"path", "index.html"}, {"content", "<h1>Menu " + std::to_string(version) + "</h1>"}},
                                {{"path", "about.html"}, {"content", about}}}}}}}}}}});
  };
  ASSERT_EQ(one.command("project.create", json_literal(R"json({"name":"Menu"})json"))["ok"], true);
  serve(1, "About us");
  ASSERT_EQ(one.command("project.sync", json_literal(R"json({"slug":"menu"})json"))["ok"], true);
  ASSERT_EQ(one.command("backup.sync", json_literal(R"json({"slug":"menu"})json"))["data"]["snapshot"], 1);
  const std::string id = studio::read_project_meta(a.project("menu"))->id;
  ASSERT_EQ(two.command("backup.restore", {{"id", id}})["ok"], true);

  const Json again = two.command("backup.sync", json_literal(R"json({"slug":"menu"})json"));
  ASSERT_EQ(again["ok"], true) << again;
  EXPECT_EQ(again["data"]["snapshot"], 0) << "no new snapshot: " << again;
  EXPECT_EQ(again["data"]["conflicts"], Json::array());
  EXPECT_EQ(again["data"]["restored"], 0);

  serve(2, "About us, version 2");
  for (auto [device, computer] : {std::pair{&a, &one}, std::pair{&b, &two}}) {
    SCOPED_TRACE(device == &a ? "the original" : "the restored copy");
    testing::write_text(device->project("menu") / "about.html", "About us, my own words");
    const Json pulled = computer->command("project.sync", json_literal(R"json({"slug":"menu"})json"));
    ASSERT_EQ(pulled["ok"], true) << pulled;
    EXPECT_EQ(pulled["data"]["setAside"], Json(json_literal(R"json(["about.html"])json")));
    EXPECT_EQ(tq::testing::file_text(device->project("menu") / "index.html"), "<h1>Menu 2</h1>");
  }
}

// A periodic run the account refuses leaves the project named as waiting,
// with the account's reason, until a run saves it.
TEST_F(StudioBackups, ARefusedRunNamesTheProjectAndWhyUntilItIsSaved) {
  ASSERT_EQ(one.command("project.create", json_literal(R"json({"name":"Menu"})json"))["ok"], true);
  testing::write_text(a.project("menu") / "index.html", "<h1>Menu</h1>");
  ASSERT_EQ(run_backup_pass(*one.studio), 900u);
  // Changed in the file manager, which queues nothing: the run is the
  // periodic one, a quarter of an hour on.
  testing::write_text(a.project("menu") / "index.html", "<h1>Menu, changed</h1>");
  one.monotonic += 900;
  service.switches(json_literal(R"json({"files_fail_puts":1000})json"));
  EXPECT_EQ(run_backup_pass(*one.studio), 300u);
  const Json waiting = one.command("backup.auto")["data"];
  EXPECT_EQ(waiting["code"], "waiting");
  EXPECT_EQ(waiting["waiting"], Json(json_literal(R"json(["Menu"])json"))) << waiting;
  ASSERT_TRUE(waiting["problem"].is_string()) << waiting;
  EXPECT_FALSE(waiting["problem"].get<std::string>().empty());

  service.switches(Json::object());
  EXPECT_EQ(run_backup_pass(*one.studio), 900u);
  EXPECT_EQ(studio::read_backup_state(a.project("menu"))->last, 2u);
  const Json synced = one.command("backup.auto")["data"];
  EXPECT_EQ(synced["code"], "ok");
  EXPECT_EQ(synced["waiting"], Json::array());
  EXPECT_EQ(synced["problem"], nullptr);
}

TEST_F(StudioBackups, TheWorkersFirstPassBacksEveryProjectUpAndEndsClean) {
  one.command("project.create", json_literal(R"json({"name":"Menu"})json"));
  one.command("project.create", json_literal(R"json({"name":"Shop"})json"));
  testing::write_text(a.project("menu") / "index.html", "menu");
  testing::write_text(a.project("shop") / "index.html", "shop");
  EXPECT_EQ(run_backup_pass(*one.studio), 900u);
  EXPECT_EQ(one.command("backup.auto")["data"], Json(json_literal(R"json({"on":true,"code":"ok","lastOk":1700000000,"waiting":[],"problem":null})json")));
  EXPECT_EQ(one.command("backup.list")["data"]["backups"].size(), 2u);
  EXPECT_TRUE(one.studio->backup_queue.value.empty());
  // Nothing is due right after: the pass leaves the status alone.
  EXPECT_EQ(run_backup_pass(*one.studio), 900u);
  // The second computer's account-wide step restores both projects.
  EXPECT_EQ(run_backup_pass(*two.studio), 900u);
  EXPECT_EQ(tq::testing::file_text(b.project("shop") / "index.html"), "shop");
  one.command("backup.setAll", json_literal(R"json({"on":false})json"));
  EXPECT_EQ(run_backup_pass(*one.studio), 900u);
  EXPECT_EQ(one.command("backup.auto")["data"]["code"], "off");
}

// A trash exchange that fails (its index write refused) still lets the
// pass bring the account's other projects onto this computer; the step is
// only marked to run again.
TEST_F(StudioBackups, AFailedTrashExchangeStillRestoresMissingProjects) {
  ASSERT_EQ(one.command("project.create", json_literal(R"json({"name":"Menu"})json"))["ok"], true);
  testing::write_text(a.project("menu") / "index.html", "<h1>Menu</h1>");
  ASSERT_EQ(one.command("backup.sync", json_literal(R"json({"slug":"menu"})json"))["data"]["snapshot"], 1);
  ASSERT_EQ(one.command("project.create", json_literal(R"json({"name":"Shop"})json"))["ok"], true);
  testing::write_text(a.project("shop") / "index.html", "shop");
  ASSERT_EQ(one.command("backup.sync", json_literal(R"json({"slug":"shop"})json"))["data"]["snapshot"], 1);
  // The second computer trashed its copy of the menu, which the exchange
  // must write to the account's index.
  std::filesystem::copy(a.project("menu"), b.project("menu"), std::filesystem::copy_options::recursive);
  ASSERT_EQ(two.command("project.trash", json_literal(R"json({"slug":"menu"})json"))["ok"], true);
  service.switches(json_literal(R"json({"files_fail_puts":1000})json"));
  run_backup_pass(*two.studio);
  EXPECT_EQ(tq::testing::file_text(b.project("shop") / "index.html"), "shop");
  service.switches(Json::object());
}

// The account's storage in use and its ceiling, as the service reports
// them, bound what a backup run may add.
TEST_F(StudioBackups, ABackupThatWouldPassTheAccountsStorageCeilingSavesNothing) {
  ASSERT_EQ(one.command("project.create", json_literal(R"json({"name":"Menu"})json"))["ok"], true);
  testing::write_text(a.project("menu") / "index.html", "<h1>Menu</h1>");
  service.switches(json_literal(R"json({"files_head":{"block_bytes_used":1000,"block_quota_bytes":1010}})json"));
  const Json full = one.command("backup.sync", json_literal(R"json({"slug":"menu"})json"));
  EXPECT_NE(full.dump().find("Not enough storage left for this backup."), std::string::npos) << full;
  EXPECT_TRUE(one.command("backup.list")["data"]["backups"].empty());

  service.switches(Json::object());
  const Json synced = one.command("backup.sync", json_literal(R"json({"slug":"menu"})json"));
  ASSERT_EQ(synced["ok"], true) << synced;
  EXPECT_EQ(synced["data"]["snapshot"], 1);
}

TEST_F(StudioBackups, ACopyNeverBackedUpHereStaysInTheTrashWhileTheAccountCannotBeReached) {
  ASSERT_EQ(one.command("project.create", json_literal(R"json({"name":"Menu"})json"))["ok"], true);
  testing::write_text(a.project("menu") / "index.html", "<h1>Menu</h1>");
  ASSERT_EQ(one.command("backup.sync", json_literal(R"json({"slug":"menu"})json"))["data"]["snapshot"], 1);
  // The second computer holds a copy of the folder, with the project's id
  // but without ever having backed it up itself.
  std::filesystem::copy(a.project("menu"), b.project("menu"), std::filesystem::copy_options::recursive);
  std::filesystem::remove(b.project("menu") / ".tavelquorn/backup.json");
  ASSERT_EQ(two.command("project.trash", json_literal(R"json({"slug":"menu"})json"))["ok"], true);
  const studio::TrashMarks marks = studio::read_trash_marks(b.project("menu"));

  const std::string stays = " It stays in the Trash. Open the Trash and delete it again when you are online.";
  const struct {
    const char* what;
    std::function<void()> cut_off;
    std::string refusal;  // empty: only its frame is known
  } cases[] = {
      {"the account refuses",
       [&] { service.switches(json_literal(R"json({"files_head":{"block_quota_bytes":"many"}})json")); },
       "Its backup was not deleted: Your storage ceiling could not be read. Try again in a moment." + stays},
      {"the account is out of reach", [&] { service.stop(); }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.cut_off();
    for (const char* cmd : {"trash.purge", "project.delete"}) {
      const Json refused = two.command(cmd, json_literal(R"json({"slug":"menu"})json"));
      ASSERT_EQ(refused["ok"], false) << refused;
      const std::string text = refused["error"];
      if (!c.refusal.empty()) {
        EXPECT_EQ(text, c.refusal);
      } else {
        EXPECT_TRUE(text.starts_with("Its backup was not deleted: ")) << text;
        EXPECT_TRUE(text.ends_with(stays)) << text;
      }
      EXPECT_EQ(tq::testing::file_text(b.project("menu") / "index.html"), "<h1>Menu</h1>");
      EXPECT_EQ(studio::read_trash_marks(b.project("menu")), marks);
      EXPECT_FALSE(std::filesystem::exists(b.sites.path() / "_deleted"));
    }
    if (std::string(c.what) == "the account refuses") {
      service.switches(Json::object());
      EXPECT_EQ(one.command("backup.list")["data"]["backups"].size(), 1u);
    }
  }
}

TEST_F(StudioBackups, AChangeQueuedAfterARunBeganStaysQueued) {
  ASSERT_EQ(one.command("project.create", json_literal(R"json({"name":"Menu"})json"))["ok"], true);
  testing::write_text(a.project("menu") / "index.html", "<h1>Menu</h1>");
  // Stamped later than any start this run can have: queued while it ran.
  const MonoTime later = one.studio->monotonic_now() + std::chrono::hours(1);
  one.studio->backup_queue.value["menu"] = later;
  EXPECT_EQ(run_backup_pass(*one.studio), 900u);
  EXPECT_EQ(one.command("backup.list")["data"]["backups"].size(), 1u);
  ASSERT_TRUE(one.studio->backup_queue.value.contains("menu"));
  EXPECT_EQ(one.studio->backup_queue.value.at("menu"), later);
}

TEST_F(StudioBackups, ARunThatAsksForConfirmationHoldsTheProject) {
  ASSERT_EQ(one.command("project.create", json_literal(R"json({"name":"Menu"})json"))["ok"], true);
  for (const char* name : {"a.html", "b.html", "c.html", "d.html", "e.html", "f.html"}) {
    testing::write_text(a.project("menu") / name, name);
  }
  ASSERT_EQ(one.command("backup.sync", json_literal(R"json({"slug":"menu"})json"))["data"]["snapshot"], 1);
  for (const char* name : {"a.html", "b.html", "c.html", "d.html", "e.html"}) {
    std::filesystem::remove(a.project("menu") / name);
  }
  one.studio->backup_last_run.value["menu"] = one.studio->monotonic_now() - std::chrono::hours(1);
  EXPECT_EQ(run_backup_pass(*one.studio), 60u);
  EXPECT_TRUE(one.studio->backup_held.value.contains("menu"));
  EXPECT_EQ(one.studio->backup_status.value.code, "held");
}

}  // namespace
}  // namespace tq::studio_app
