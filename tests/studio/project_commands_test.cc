// The page commands' bodies over a recording stand-in of the studio
// program: the checks before any work, the arguments as read, the one
// answer each sends, and the backups they queue.
#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <thread>

#include "backup_service.h"
#include "studio/project_commands.h"
#include "studio/trash_marks.h"
#include "common/json_literal.h"

using tq::testing::json_literal;

namespace tq::studio::testing {
namespace {

using Json = nlohmann::ordered_json;

// Most answers echo the arguments they were given, so a test can see what the command code read
// and passed on. Steps without an answer of their own are written to calls in the order they
// happen.
class RecordingHost final : public StudioHost {
 public:
  explicit RecordingHost(std::filesystem::path root) : root_(std::move(root)) {}
  std::filesystem::path sites_root() const override { return root_; }
  void send_reply(const Json& id, const CommandAnswer& answer) override {
    std::lock_guard lock(mutex);
    // Success and failure are flattened into one string, with a prefix for errors, so that a test
    // can compare either with a single expectation.
    replies.emplace_back(id.get<uint64_t>(), answer.ok() ? answer->dump() : "error: " + answer.error());
  }
  // The key is held for as long as the work runs, and a second claim on it is refused at once
  // without running its work.
  CommandAnswer claim_project(const std::string& key, const std::function<CommandAnswer()>& work) override {
    {
      std::lock_guard lock(mutex);
      if (!claimed.insert(key).second) return make_err(std::string(kProjectBusy));
    }
    // The work runs with the mutex released. It may call note, which takes the same non-recursive
    // mutex, and another thread must be able to try its own claim in the meantime.
    CommandAnswer answer = work();
    std::lock_guard lock(mutex);
    claimed.erase(key);
    return answer;
  }
  void cancel_backup_and_wait(const std::string& slug) override { note("cancel " + slug); }
  void finish_pending_renames(const std::string& slug) override { note("renames " + slug); }
  void queue_backup(const std::string& slug, bool urgent) override {
    note("queue " + slug + (urgent ? " urgent" : ""));
  }
  void clear_task_running() override { note("task done"); }
  std::optional<live::LiveConfig> live_settings() override {
    if (!live) return std::nullopt;
    return live::LiveConfig{"https://live.example", "", true};
  }
  CommandAnswer pull_site_files(const live::LiveConfig&, const std::string& slug, const std::string& name) override {
    // A test can set this hook to stop a sync halfway, while its claim is still held.
    if (hold_sync) hold_sync();
    return Json{{"pulled", slug + "/" + name}};
  }
  CommandAnswer list_live_projects(const live::LiveConfig& settings) override {
    return Json{{"projects", settings.base_url}};
  }
  CommandAnswer previews_from_projects(const Json& projects) override { return Json{{"sites", projects}}; }
  CommandAnswer request_preview_link(const live::LiveConfig&, const std::string& slug,
                                     std::optional<uint64_t> version) override {
    return Json{{"link", slug}, {"version", version ? Json(*version) : Json(nullptr)}};
  }
  // The version is not optional here, unlike in request_preview_link, so the caller must settle on
  // a number when none could be read.
  CommandAnswer delete_project_preview(const live::LiveConfig&, const std::string&, uint64_t version) override {
    return Json{{"deleted", version}};
  }
  CommandAnswer purge_trashed_project(const std::string& slug) override { return Json{{"purged", slug}}; }
  CommandAnswer thin_command(const std::string& command, const Json& args) override {
    return Json{{"thin", command}, {"args", args}};
  }
  // Reading the pictures is a separate step from sending them. A refusal here must keep
  // photo_upload_body from being called, and the note made there shows whether it was.
  Result<std::vector<PhotoUpload>, std::string> upload_photos(const Json& args) override {
    if (!args.contains("files")) return make_err(std::string("No pictures were sent."));
    return std::vector<PhotoUpload>{{"a.png", "image/png", "AAA"}, {"b.png", "image/png", "BB"}};
  }
  CommandAnswer photo_upload_body(const live::LiveConfig&, const std::vector<PhotoUpload>& photos) override {
    note("upload " + std::to_string(photos.size()));
    return Json{{"photos", photos.size()}};
  }
  CommandAnswer import_contacts(const live::LiveConfig&, const std::string&, const std::string& csv,
                                bool attested) override {
    return Json{{"csv", csv}, {"attested", attested}};
  }
  // No reply is sent from here, so a test can tell whether the command code adds one of its own.
  void run_task_start(const Json& id, const Json&) override { note("task " + std::to_string(id.get<uint64_t>())); }
  CommandAnswer confirm_task_change(const live::LiveConfig&, const std::string& id) override {
    return Json{{"confirmed", id}};
  }
  CommandAnswer publish_version(const live::LiveConfig&, const std::string& slug, std::optional<uint64_t>) override {
    return Json{{"published", slug}};
  }

  // Takes the mutex itself, so it must not be called by code that already holds it.
  void note(const std::string& what) {
    std::lock_guard lock(mutex);
    calls.push_back(what);
  }
  // Reads without the lock, so it is meant for moments when no command is running on another
  // thread.
  std::string last_reply() const { return replies.empty() ? "" : replies.back().second; }

  bool live = true;
  std::function<void()> hold_sync;
  std::mutex mutex;
  std::set<std::string> claimed;
  std::vector<std::pair<uint64_t, std::string>> replies;
  std::vector<std::string> calls;

 private:
  std::filesystem::path root_;
};

// The sites folder is declared before the host because the host is built from its path.
class ProjectCommands : public ::testing::Test {
 protected:
  void trash(const std::string& slug) {
    // A failed assertion leaves only this helper, not the test that called it. The marks alone put
    // a project in the Trash here; no project files are needed.
    ASSERT_TRUE(write_trash_marks(sites.path() / slug, TrashMarks{1700000000, 1700000000}).ok());
  }
  tq::testing::TempDir sites{"tq-commands"};
  RecordingHost host{sites.path()};
};

TEST_F(ProjectCommands, ArgumentsAreReadStrictly) {
  struct Case {
    const char* args;
    std::optional<uint64_t> version;
    bool attested;
  };
  // A version that is fractional, negative or text is treated as absent, not rounded or converted.
  // The attestation must be a real boolean, so the text "true" does not count, and arguments that
  // are not an object at all give the same empty results.
  const Case cases[] = {{R"({"version":2,"attested":true})", 2, true},
                        {R"({"version":2.5,"attested":"true"})", std::nullopt, false},
                        {R"({"version":-1})", std::nullopt, false},
                        {R"({"version":"2"})", std::nullopt, false},
                        {R"([])", std::nullopt, false}};
  for (const Case& c : cases) {
    const Json args = Json::parse(c.args);
    EXPECT_EQ(version_argument(args), c.version) << c.args;
    EXPECT_EQ(attested_argument(args), c.attested) << c.args;
  }
  EXPECT_EQ(text_argument(Json::parse(R"({"slug":7})"), "slug"), "");
  // An unreadable version reaches the deletion as 0, while the preview link below passes it on as
  // no version.
  run_project_command(host, "project.preview_delete", Json::parse(R"({"slug":"menu","version":2.5})"), 1);
  EXPECT_EQ(host.last_reply(), R"({"deleted":0})");
  run_project_command(host, "project.preview_link", Json::parse(R"({"slug":"menu","version":"3"})"), 2);
  EXPECT_EQ(host.last_reply(), R"({"link":"menu","version":null})");
  run_project_command(host, "contacts.import", Json::parse(R"({"slug":"menu","csv":"a,b","attested":"true"})"), 3);
  EXPECT_EQ(host.last_reply(), R"({"csv":"a,b","attested":false})");
}

// A project in the Trash is refused before anything is touched, so no rename is finished and no
// backup is queued for it.
TEST_F(ProjectCommands, ChecksBeforeAnyWork) {
  trash("menu");
  run_project_command(host, "project.publish", Json(json_literal(R"json({"slug":"menu"})json")), 1);
  EXPECT_EQ(host.last_reply(), "error: " + std::string(kInTrash));
  EXPECT_TRUE(host.calls.empty());
  run_project_command(host, "project.sync", Json(json_literal(R"json({"slug":"menu"})json")), 2);
  EXPECT_EQ(host.last_reply(), "error: " + std::string(kInTrash));

  host.live = false;
  // By the time the live setting stops the publishing, pending renames are finished and an urgent
  // backup is queued. The local work is thus kept even when nothing can go out.
  run_project_command(host, "project.publish", Json(json_literal(R"json({"slug":"cafe"})json")), 3);
  EXPECT_EQ(host.last_reply(), "error: " + std::string(kLiveOff));
  EXPECT_EQ(host.calls, (std::vector<std::string>{"renames cafe", "queue cafe urgent"}));

  // An empty slug, a badly formed one and a good one that is not in the Trash all get the same
  // answer, and none of them reaches the purge.
  for (const char* slug : {"", "Not-Valid", "cafe"}) {
    run_project_command(host, "project.delete", Json{{"slug", slug}}, 4);
    EXPECT_EQ(host.last_reply(), "error: Move it to the Trash first.") << slug;
  }
  // Live is still off at this point, so deleting for good does not depend on it.
  run_project_command(host, "project.delete", Json(json_literal(R"json({"slug":"menu"})json")), 5);
  EXPECT_EQ(host.last_reply(), R"({"purged":"menu"})");
  EXPECT_EQ(host.replies.size(), 7u);  // one answer each
}

TEST_F(ProjectCommands, TwoSyncsOfOneProjectAtOnceOneRuns) {
  std::mutex gate;
  // Locked before the thread starts, so the first sync is sure to stop inside its work while it
  // holds the claim.
  gate.lock();
  host.hold_sync = [&] {
    std::lock_guard wait(gate);
  };
  std::thread first([&] { run_project_command(host, "project.sync", Json(json_literal(R"json({"slug":"menu","name":"Menu"})json")), 1); });
  // Waits until the first sync has its claim; without this the second could get there first. The
  // lock is taken anew in each round, which lets the other thread in to record the claim.
  while (true) {
    std::lock_guard lock(host.mutex);
    if (host.claimed.contains("dir:menu")) break;
  }
  // Runs on this thread and returns although the gate is still shut, which shows that a busy
  // project is refused and not queued.
  run_project_command(host, "project.sync", Json(json_literal(R"json({"slug":"menu","name":"Menu"})json")), 2);
  // The gate must open before the join, or the first sync would never finish and the test would
  // hang. It is unlocked by the same thread that locked it, as a mutex requires.
  gate.unlock();
  first.join();
  ASSERT_EQ(host.replies.size(), 2u);
  // The refusal comes first although its command started last, because the first sync could not
  // answer until the gate opened.
  EXPECT_EQ(host.replies[0], (std::pair<uint64_t, std::string>{2, "error: " + std::string(kProjectBusy)}));
  EXPECT_EQ(host.replies[1], (std::pair<uint64_t, std::string>{1, R"({"pulled":"menu/Menu"})"}));
}

TEST_F(ProjectCommands, PicturesAreDecodedThenSentOnlyWithLive) {
  // This host returns two pictures whenever "files" is present, so an empty array is enough to get
  // past the reading step.
  run_project_command(host, "photos.upload", Json{{"files", Json::array()}}, 1);
  EXPECT_EQ(host.last_reply(), R"({"photos":2})");
  EXPECT_EQ(host.calls, (std::vector<std::string>{"upload 2"}));
  run_project_command(host, "photos.upload", Json::object(), 2);
  EXPECT_EQ(host.last_reply(), "error: No pictures were sent.");
  host.live = false;
  run_project_command(host, "photos.upload", Json{{"files", Json::array()}}, 3);
  EXPECT_EQ(host.last_reply(), "error: " + std::string(kLiveOff));
  run_project_command(host, "previews.list", Json::object(), 4);
  EXPECT_EQ(host.last_reply(), "error: " + std::string(kLiveOff));
  EXPECT_EQ(host.calls.size(), 1u);  // nothing more was sent
  host.live = true;
  run_project_command(host, "previews.list", Json::object(), 5);
  // The whole answer of list_live_projects is handed on to previews_from_projects, which is why
  // one object is nested in the other.
  EXPECT_EQ(host.last_reply(), R"({"sites":{"projects":"https://live.example"}})");
}

// A backup in progress is stopped before the task starts. The running mark is cleared only after
// the task returns, and the new backup is queued last, so that it covers what the task changed.
TEST_F(ProjectCommands, TaskStartAnswersItselfThenQueuesABackup) {
  run_project_command(host, "task.start", Json(json_literal(R"json({"slug":"menu"})json")), 9);
  EXPECT_TRUE(host.replies.empty());
  EXPECT_EQ(host.calls, (std::vector<std::string>{"cancel menu", "task 9", "task done", "queue menu urgent"}));
  // This command is passed through thin_command with its name and arguments unchanged.
  run_project_command(host, "backup.restore", Json(json_literal(R"json({"id":"x"})json")), 10);
  EXPECT_EQ(host.last_reply(), R"({"thin":"backup.restore","args":{"id":"x"}})");
  EXPECT_TRUE(is_worker_command("backup.sync"));
  EXPECT_FALSE(is_worker_command("backup.status"));
}

}  // namespace
}  // namespace tq::studio::testing
