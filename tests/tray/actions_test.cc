// The tray's actions through scripted dialogs: adding vaults and sources
// with the registry they leave, the refusals, connector ids, template
// folders, removals through a stand-in forget program, the single-instance
// lock against another process, and the start-up notice.
#include <signal.h>

#include "tray_fixture.h"

#include "common/log_capture.h"

#include "common/scoped_env.h"
#include "local_state/connector_registry.h"
#include "platform/child_process.h"
#include "store/store_lock.h"
#include "tray/tray_startup.h"
#include "tray/vault_actions.h"

namespace tq::tray::testing {
namespace {

using tq::testing::file_text;

class VaultActionsTest : public TrayTest {
 protected:
  fs::path folder(const std::string& name) {
    const fs::path path = root() / "places" / name;
    fs::create_directories(path);
    return path;
  }
  daemon::ConnectorList registry() { return daemon::load_connector_registry(data_dir(), store::FileSystem::real()).value(); }
  bool added_vault() { return run_action([&](ActionDone done) { add_vault(context, done); }); }
  bool added_source(const std::string& slug) {
    return run_action([&](ActionDone done) { add_source(context, slug, done); });
  }
};

TEST_F(VaultActionsTest, AddingAVaultAsksForItsPartitionSkipsTemplatesAndRemembersThePartition) {
  const fs::path work = folder("Work");
  fs::create_directories(work / "Templates");
  fs::create_directories(work / "sub" / "templates");
  fs::create_directories(work / ".hidden" / "template");
  fs::create_directories(work / "a" / "b" / "templater");
  dialogs.answer(work.string());
  dialogs.answer("Own partition \"Work\"");
  dialogs.answer("Yes");
  ASSERT_TRUE(added_vault());
  ASSERT_EQ(dialogs.shown.size(), 4u);
  EXPECT_EQ(dialogs.shown[1].title, "Where should this vault go?");
  EXPECT_EQ(dialogs.shown[1].buttons,
            (std::vector<std::string>{"Own partition \"Work\"", "Keep with everything else", "Cancel"}));
  EXPECT_EQ(dialogs.shown[2].text,
            "This vault has a folder that looks like note templates: Templates.\n\nSkip it so template placeholders "
            "don't show up in answers?");
  EXPECT_EQ(dialogs.shown[3].title, "Vault added");
  EXPECT_EQ(dialogs.shown[3].text, "\"work\" -> " + work.string() +
                                       "\nPartition: Work\n\nTavelQuorn will index it in the background; ask Claude "
                                       "about its contents once that's had a little time to run.");
  const daemon::ConnectorList entries = registry();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].connector_id, "work");
  EXPECT_EQ(entries[0].root, work.string());
  EXPECT_EQ(entries[0].exclude_folders, std::vector<std::string>{"Templates"});
  EXPECT_EQ(entries[0].pending_partition, std::optional<std::string>("Work"));
  EXPECT_EQ(file_text(data_dir() / "last_vault_partition"), "Work");

  // The next vault is offered the remembered partition first, and no way to
  // stay without one; a second "Notes" folder gets its own id.
  const fs::path notes = folder("Notes");
  dialogs.answer(notes.string());
  dialogs.answer("Use \"Work\"");
  ASSERT_TRUE(added_vault());
  EXPECT_EQ(dialogs.shown[5].buttons,
            (std::vector<std::string>{"Use \"Work\"", "Own partition \"Notes\"", "Cancel"}));
  EXPECT_EQ(registry()[1].pending_partition, std::optional<std::string>("Work"));
  EXPECT_TRUE(registry()[1].exclude_folders.empty());
}

TEST_F(VaultActionsTest, DecliningThePartitionQuestionRegistersNothing) {
  dialogs.answer(folder("Notes").string());
  dialogs.answer("Cancel");
  EXPECT_FALSE(added_vault());
  EXPECT_FALSE(fs::exists(data_dir() / "connectors.json"));
}

// A mistyped path in the folder picker names nothing: said so, and nothing
// is registered or asked.
TEST_F(VaultActionsTest, AFolderThatDoesNotExistIsRefusedAndNothingIsRegistered) {
  const fs::path file = root() / "places" / "notes.md";
  write_text(file, "# not a folder\n");
  const std::vector<std::pair<fs::path, std::string>> cases = {
      {root() / "places" / "Nots",
       "There is no folder at " + (root() / "places" / "Nots").string() +
           ". Check its name, or pick it from the list; nothing was added."},
      {file, file.string() + " is a file, not a folder. Pick the folder that holds it; nothing was added."},
  };
  for (const auto& [path, text] : cases) {
    dialogs.shown.clear();
    dialogs.answer(path.string());
    dialogs.answer("Keep with everything else");
    EXPECT_FALSE(added_vault()) << path;
    ASSERT_EQ(dialogs.shown.size(), 2u) << path;
    EXPECT_EQ(dialogs.shown[1].title, "Can't add that folder");
    EXPECT_EQ(dialogs.shown[1].text, text);
    EXPECT_FALSE(fs::exists(data_dir() / "connectors.json")) << path;
    EXPECT_EQ(dialogs.unanswered(), 1u);
    dialogs.shown.clear();
    while (dialogs.unanswered() > 0) dialogs.ask(DialogLevel::kInformation, "", "", {}, {});
  }
}

TEST_F(VaultActionsTest, RefusedFoldersNameTheRegisteredVault) {
  const fs::path notes = folder("Notes");
  dialogs.answer(notes.string());
  dialogs.answer("Keep with everything else");
  ASSERT_TRUE(added_vault());
  EXPECT_FALSE(registry()[0].pending_partition);
  fs::create_directories(notes / "inner");
  const std::vector<std::pair<fs::path, std::string>> cases = {
      {notes, "That folder is already registered as the \"notes\" vault."},
      {notes / "inner", "That folder is inside the \"notes\" vault (" + notes.string() +
                            "), which is already registered; adding it separately would index the same files twice."},
      {root() / "places", "The \"notes\" vault (" + notes.string() +
                              ") is already registered inside that folder; adding this folder too would index those "
                              "files twice."},
      {data_dir(), "That folder is TavelQuorn's own data directory (or contains/is contained in it) ; syncing it would "
                   "mean TavelQuorn trying to remember its own memory store. Pick a different folder."},
  };
  for (const auto& [path, text] : cases) {
    dialogs.shown.clear();
    dialogs.answer(path.string());
    EXPECT_FALSE(added_vault()) << path;
    ASSERT_EQ(dialogs.shown.size(), 2u) << path;
    EXPECT_EQ(dialogs.shown[1].title, "Can't add that folder");
    EXPECT_EQ(dialogs.shown[1].text, text);
  }
  // The root itself holds every vault, so the registry refuses it first;
  // on its own it is refused by name.
  EXPECT_EQ(check_vault_folder("/", data_dir()),
            "TavelQuorn can't sync your whole filesystem's root folder; pick a specific folder instead.");
  tq::testing::ScopedEnv home("HOME", (root() / "places").string());
  EXPECT_EQ(check_vault_folder(root() / "places", data_dir()),
            "TavelQuorn can't sync your entire home folder; pick a more specific folder inside it instead.");
}

TEST_F(VaultActionsTest, ConnectorIdsAreSlugsMadeUnique) {
  daemon::ConnectorList registry;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"My Notes", "my-notes"}, {"Projects (2024)!", "projects-2024"}, {"Café", "caf"},
      {"conversations.zip", "conversations-zip"}, {"!!!", "vault"},
  };
  for (const auto& [name, id] : cases) EXPECT_EQ(vault_connector_id(registry, "/x/" + name), id) << name;
  state::ConnectorEntry notes;
  notes.connector_id = "notes";
  registry.push_back(notes);
  EXPECT_EQ(vault_connector_id(registry, "/y/Notes"), "notes-2");
  notes.connector_id = "notes-2";
  registry.push_back(notes);
  EXPECT_EQ(vault_connector_id(registry, "/z/Notes/"), "notes-3");
}

TEST_F(VaultActionsTest, SourcesGoToTheirKindsPartitionAndMailAsksFirst) {
  const fs::path mbox = folder("Mail");
  dialogs.answer("OK");
  dialogs.answer(mbox.string());
  ASSERT_TRUE(added_source("mail"));
  EXPECT_EQ(dialogs.shown[0].title, "Add your mail?");
  EXPECT_EQ(dialogs.shown[0].level, DialogLevel::kWarning);
  EXPECT_EQ(dialogs.shown[2].text, "Mail (mbox files) -> " + mbox.string() +
                                       "\n\nMail goes in its own partition and is not offered to ChatGPT or "
                                       "Grok.\n\nTavelQuorn will index it in the background.");
  EXPECT_EQ(registry()[0].kind, std::optional<std::string>("mail"));
  EXPECT_EQ(registry()[0].pending_partition, std::optional<std::string>("Email"));

  // The same export file twice: two connectors, sources are not tested for overlap.
  const fs::path zip = root() / "places" / "conversations.zip";
  write_text(zip, "PK");
  for (int i = 0; i < 2; ++i) {
    dialogs.answer("Yes");
    dialogs.answer(zip.string());
    ASSERT_TRUE(added_source("chatgpt-export"));
  }
  EXPECT_EQ(registry()[1].connector_id, "conversations-zip");
  EXPECT_EQ(registry()[2].connector_id, "conversations-zip-2");
  EXPECT_EQ(registry()[2].pending_partition, std::optional<std::string>("ChatGPT history"));
  EXPECT_NE(std::find(dialogs.titles().begin(), dialogs.titles().end(),
                      "file: Choose your ChatGPT export (the zip file, or the folder it was unzipped to). [Export:zip]"),
            dialogs.titles().end());
  EXPECT_FALSE(added_source("no-such-kind"));
}

TEST_F(VaultActionsTest, PauseStopAndForgetThroughTheMenu) {
  const fs::path notes = folder("Notes");
  dialogs.answer(notes.string());
  dialogs.answer("Keep with everything else");
  ASSERT_TRUE(added_vault());
  controller().handle(MenuClicked{"pause:notes"});
  EXPECT_TRUE(registry()[0].paused);
  controller().handle(MenuClicked{"pause:notes"});
  EXPECT_FALSE(registry()[0].paused);

  // The forget program stands in: it records its call and fails without a word.
  write_standin(install_dir(), "tavelquorn_folders", "sleep 0.3; exit 3", {"TAVELQUORN_MODEL_PATH"});
  tq::testing::ScopedEnv model("TAVELQUORN_MODEL_PATH", "/models/embed.gguf");
  dialogs.answer("Yes");
  controller().handle(MenuClicked{"forget:notes"});
  EXPECT_TRUE(controller().removing().contains("notes"));
  const size_t asked = dialogs.shown.size();
  controller().handle(MenuClicked{"forget:notes"});  // already being removed: nothing
  EXPECT_EQ(dialogs.shown.size(), asked);
  const auto done = sender->wait_for<VaultForgetDone>();
  ASSERT_TRUE(done);
  EXPECT_EQ(done->error, std::optional<std::string>(""));
  EXPECT_EQ(file_text(install_dir() / "tavelquorn_folders.args"),
            "forget\nnotes\n--yes\n--store-dir\n" + data_dir().string() + "\n");
  EXPECT_EQ(file_text(install_dir() / "tavelquorn_folders.env"), "TAVELQUORN_MODEL_PATH=/models/embed.gguf\n");
  controller().handle(*done);
  EXPECT_FALSE(controller().removing().contains("notes"));
  EXPECT_EQ(dialogs.shown.back().title, "Couldn't remove vault");
  EXPECT_EQ(dialogs.shown.back().text, "TavelQuorn couldn't remove notes: ");

  dialogs.answer("No");
  controller().handle(MenuClicked{"remove:notes"});
  EXPECT_EQ(registry().size(), 1u);
  dialogs.answer("Yes");
  controller().handle(MenuClicked{"remove:notes"});
  EXPECT_TRUE(registry().empty());
}

// Boxes a person has not answered yet: each question is held until the
// test answers it, as the desktop's boxes are.
class HeldDialogs : public Dialogs {
 public:
  void show(DialogLevel, const std::string& title, const std::string&, Closed closed) override {
    titles.push_back(title);
    if (hold_messages) {
      messages.push_back(std::move(closed));
    } else if (closed) {
      closed();
    }
  }
  void ask(DialogLevel, const std::string& title, const std::string&, const std::vector<std::string>&,
           Answered answered) override {
    titles.push_back(title);
    open.push_back(std::move(answered));
  }
  void pick_folder(const std::string& title, Picked) override { titles.push_back("folder: " + title); }
  void pick_file(const std::string& title, const std::string&, const std::vector<std::string>&, Picked) override {
    titles.push_back("file: " + title);
  }
  void withdraw(const std::string&) override {}
  // With `hold_messages` a message stays open, too, until `close_message`.
  void close_message() {
    Closed first = std::move(messages.front());
    messages.erase(messages.begin());
    if (first) first();
  }
  bool hold_messages = false;
  std::vector<Closed> messages;
  void answer(const std::string& label) {
    Answered first = std::move(open.front());
    open.erase(open.begin());
    first(label);
  }
  std::vector<std::string> titles;
  std::vector<Answered> open;
};

// While a question waits for its answer, everything else goes on (here a
// restart's message), and the next action that asks waits its turn: a
// second "forget" of the same vault then finds it being removed and asks
// nothing.
TEST_F(VaultActionsTest, QuestionsWaitTheirTurnWhileEverythingElseGoesOn) {
  dialogs.answer(folder("Notes").string());
  dialogs.answer("Keep with everything else");
  ASSERT_TRUE(added_vault());
  write_standin(install_dir(), "tavelquorn_folders", "exit 0");
  HeldDialogs held;
  context.dialogs = &held;
  controller().handle(MenuClicked{"forget:notes"});
  controller().handle(MenuClicked{"forget:notes"});
  controller().handle(MenuClicked{"remove:notes"});
  controller().handle(RestartDone{false, "A fresh daemon is now running."});
  EXPECT_EQ(held.titles, (std::vector<std::string>{"Remove vault and forget its contents?", "TavelQuorn"}));
  ASSERT_EQ(held.open.size(), 1u);

  held.answer("Yes");
  EXPECT_TRUE(controller().removing().contains("notes"));
  EXPECT_EQ(held.titles, (std::vector<std::string>{"Remove vault and forget its contents?", "TavelQuorn",
                                                   "Stop syncing this vault?"}));
  held.answer("No");
  EXPECT_TRUE(held.open.empty());
  EXPECT_EQ(registry().size(), 1u);
  ASSERT_TRUE(sender->wait_for<VaultForgetDone>());
}

// The warnings that the daemon did not start or restart are taken down
// when a daemon is found serving, and only then: a box left open never
// says the opposite of what holds.
TEST_F(VaultActionsTest, TheWarningsThatNoDaemonRunsAreTakenDownOnceOneServes) {
  const std::vector<std::string> both = {"TavelQuorn couldn't start", "Couldn't restart TavelQuorn"};
  const struct {
    const char* what;
    TrayEvent event;
    std::vector<std::string> withdrawn;
  } cases[] = {
      {"a restart that failed", RestartDone{true, "The disk is full."}, {}},
      {"a check that found none serving", DaemonChecked{false}, {}},
      {"a restart that brought one up", RestartDone{false, "A fresh daemon is now running."}, both},
      {"a check that found one serving", DaemonChecked{true}, both},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    dialogs.withdrawn.clear();
    controller().handle(c.event);
    EXPECT_EQ(dialogs.withdrawn, c.withdrawn);
  }
}

// The offer waits for a daemon that serves: one that failed to start is
// told first and invites nothing, and the offer comes once a daemon serves.
TEST_F(VaultActionsTest, TheFirstRunOfferWaitsForAServingDaemonAndIsRecordedWithTheTime) {
  EXPECT_TRUE(first_run_prompt_due(data_dir()));
  controller().start();
  controller().handle(DaemonChecked{false});
  controller().handle(ShowMessage{DialogLevel::kWarning, "TavelQuorn couldn't start", "no model"});
  ASSERT_EQ(dialogs.titles(), std::vector<std::string>{"TavelQuorn couldn't start"});
  EXPECT_TRUE(first_run_prompt_due(data_dir())) << "an offer never made was recorded";
  dialogs.shown.clear();
  // The restart is told once the fresh daemon holds the store.
  const auto serving = store::StoreLock::acquire(data_dir(), store::FileSystem::real());
  ASSERT_TRUE(serving.ok());
  controller().handle(RestartDone{false, "A fresh daemon is now running."});
  ASSERT_EQ(dialogs.titles(), (std::vector<std::string>{"TavelQuorn", "Add a folder for TavelQuorn to remember?"}));
  dialogs.shown.erase(dialogs.shown.begin());
  EXPECT_EQ(file_text(data_dir() / "first_run_folder_prompt_shown"), std::to_string(now_ms / 1000));
  EXPECT_EQ(dialogs.shown.at(0).title, "Add a folder for TavelQuorn to remember?");
  EXPECT_TRUE(dialogs.shown.at(0).text.ends_with(
      "You can add or remove folders any time from the TavelQuorn tray icon (Add Vault…). This is only asked once."))
      << dialogs.shown.at(0).text;
  EXPECT_FALSE(first_run_prompt_due(data_dir()));
}

// A daemon that was ready and went away while its ready notice stayed
// open: closing the notice asks for no folder, and the offer comes with the
// next daemon that serves.
TEST_F(VaultActionsTest, TheFirstRunOfferWaitsForTheNextDaemonWhenTheReadyOneWentAway) {
  HeldDialogs held;
  held.hold_messages = true;
  context.dialogs = &held;
  controller_.emplace(context, hosts, hosts, sender,
                      StartupNotice{DialogLevel::kInformation, "TavelQuorn is ready", "Ready.", true});
  controller().start();
  {
    const auto daemon = store::StoreLock::acquire(data_dir(), store::FileSystem::real());
    ASSERT_TRUE(daemon.ok());
    controller().handle(DaemonChecked{true});
    ASSERT_EQ(held.titles, std::vector<std::string>{"TavelQuorn is ready"});
  }
  held.close_message();
  EXPECT_EQ(held.titles, std::vector<std::string>{"TavelQuorn is ready"}) << "a folder was asked for with no daemon";
  EXPECT_TRUE(first_run_prompt_due(data_dir()));

  const auto daemon = store::StoreLock::acquire(data_dir(), store::FileSystem::real());
  ASSERT_TRUE(daemon.ok());
  controller().handle(RestartDone{false, "A fresh daemon is now running."});
  EXPECT_EQ(held.titles, (std::vector<std::string>{"TavelQuorn is ready", "TavelQuorn",
                                                   "Add a folder for TavelQuorn to remember?"}));
  EXPECT_FALSE(first_run_prompt_due(data_dir()));
}

TEST_F(VaultActionsTest, TheStartUpCheckStartsTheStdioProgramOnlyWhenNoDaemonRuns) {
  const fs::path admin = write_standin(install_dir(), "tavelquorn_admin", "cat \"$(dirname \"$0\")/answer\"");
  const fs::path stdio = write_standin(install_dir(), "tavelquorn_stdio", "exit 0", {"TAVELQUORN_DIR"});
  const std::vector<std::pair<std::string, bool>> cases = {
      {R"({"status":"not_running","last_start_failure":null})", true},
      {R"({"status":"not_running","last_start_failure":{"reason":"x"}})", true},
      {R"({"status":"running"})", false},
      {R"({"status":"degraded"})", false},
      {"garbage", false},
  };
  for (const auto& [answer, starts] : cases) {
    fs::remove(install_dir() / "tavelquorn_stdio.env");
    write_text(install_dir() / "answer", answer);
    run_daemon_check(admin, stdio, data_dir(), sender);
    EXPECT_EQ(file_text(install_dir() / "tavelquorn_admin.args"), "status\n--json\n--store-dir\n" + data_dir().string() + "\n");
    EXPECT_EQ(fs::exists(install_dir() / "tavelquorn_stdio.env"), starts) << answer;
    // A daemon it brought up shows in the menu at once, not at the next tick;
    // what the check found follows, and one still not running is told.
    const std::vector<TrayEvent> events = sender->take_all();
    ASSERT_EQ(events.size(), starts ? 3u : 1u) << answer;
    const TrayEvent& found = events[starts ? 1 : 0];
    ASSERT_TRUE(std::holds_alternative<DaemonChecked>(found)) << answer;
    EXPECT_EQ(std::get<DaemonChecked>(found).serving, answer == R"({"status":"running"})") << answer;
    if (starts) {
      EXPECT_TRUE(std::holds_alternative<RefreshTick>(events[0])) << answer;
      ASSERT_TRUE(std::holds_alternative<ShowMessage>(events[2])) << answer;
      EXPECT_EQ(std::get<ShowMessage>(events[2]).title, "TavelQuorn couldn't start");
    }
    if (starts) {
      EXPECT_EQ(file_text(install_dir() / "tavelquorn_stdio.env"), "TAVELQUORN_DIR=" + data_dir().string() + "\n");
    }
  }
}

// A daemon slower to start than the stdio program waits holds the store
// without answering for a while: the check waits for what it comes to, so
// a daemon that then serves is told as serving (the ready notice waits for
// that), and one that then gives up is told as not running.
TEST_F(VaultActionsTest, TheStartUpCheckWaitsForADaemonStillStarting) {
  // Each run of the stand-in answers the next line of `answers`, the last
  // one for ever after.
  const fs::path admin = write_standin(
      install_dir(), "tavelquorn_admin",
      "head -n 1 \"$here/answers\"; [ \"$(wc -l < \"$here/answers\")\" -gt 1 ] && sed -i 1d \"$here/answers\"; true");
  const fs::path stdio = write_standin(install_dir(), "tavelquorn_stdio", "exit 1");
  const std::string not_running = R"({"status":"not_running","last_start_failure":null})";
  struct Case {
    std::string what;
    std::vector<std::string> after_the_start;
    bool serving;
    bool warned;
  };
  const std::vector<Case> cases = {
      {"serves after a while", {R"({"status":"degraded"})", R"({"status":"unreachable"})", R"({"status":"running"})"},
       true, false},
      {"gives up after a while", {R"({"status":"degraded"})", not_running}, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string answers = not_running + "\n";
    for (const std::string& answer : c.after_the_start) answers += answer + "\n";
    write_text(install_dir() / "answers", answers);
    run_daemon_check(admin, stdio, data_dir(), sender, {std::chrono::milliseconds(10), std::chrono::seconds(60)});
    const std::vector<TrayEvent> events = sender->take_all();
    ASSERT_EQ(events.size(), c.warned ? 3u : 2u);
    ASSERT_TRUE(std::holds_alternative<DaemonChecked>(events[1]));
    EXPECT_EQ(std::get<DaemonChecked>(events[1]).serving, c.serving);
    if (c.warned) EXPECT_EQ(std::get<ShowMessage>(events[2]).title, "TavelQuorn couldn't start");
  }
}

// Another process holds tray.lock: asked to quit, then made to, and the
// newcomer gives way after three attempts.
// The tray's start registers it with Claude Desktop for its own data
// folder, which a client's environment would not lead to by itself: a new
// entry names it, an own entry of another store (with that store's token)
// is pointed at it and the notice names both folders, and an entry that
// serves it is left alone.
TEST_F(VaultActionsTest, TheStartUpPointsClaudeDesktopsEntryAtTheTraysDataFolder) {
  const fs::path home = root() / "home";
  tq::testing::ScopedEnv home_env("HOME", home.string());
  tq::testing::ScopedEnv config_env("XDG_CONFIG_HOME", (home / ".config").string());
  const fs::path config = home / ".config" / "Claude" / "claude_desktop_config.json";
  const fs::path store = root() / "altdata";
  const std::string stdio = write_standin(install_dir(), "tavelquorn_stdio", "exit 0").string();
  const fs::path default_store = home / ".local" / "share" / "TavelQuorn" / "data";
  const Json served = {{"mcpServers", {{"tavelquorn", {{"command", stdio}, {"env", {{"TAVELQUORN_DIR", store.string()}}}}}}}};
  struct Case {
    std::string name;
    std::optional<Json> before;  // none: the folder holds no configuration
    std::optional<std::string> title;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"no entry yet", std::nullopt, "TavelQuorn is ready",
       "TavelQuorn registered itself with Claude Desktop. Fully quit and reopen Claude Desktop so it picks up "
       "TavelQuorn. To use ChatGPT too, open the TavelQuorn menu and choose Connect to ChatGPT."},
      {"an entry of the default store",
       Json{{"mcpServers", {{"tavelquorn", {{"command", stdio}, {"env", {{"TAVELQUORN_CLIENT_TOKEN", "tq_old"}}}}}}}},
       "TavelQuorn updated",
       "Claude Desktop's TavelQuorn entry used the data folder " + default_store.string() + ", so it was pointed at " +
           store.string() + ", the one this TavelQuorn serves. Restart Claude Desktop to pick up the change."},
      {"an entry of another named store",
       Json{{"mcpServers", {{"tavelquorn", {{"command", stdio}, {"env", {{"TAVELQUORN_DIR", "/elsewhere"}}}}}}}},
       "TavelQuorn updated",
       "Claude Desktop's TavelQuorn entry used the data folder /elsewhere, so it was pointed at " + store.string() +
           ", the one this TavelQuorn serves. Restart Claude Desktop to pick up the change."},
      {"an entry that serves it", served, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home);
    write_text(config.parent_path() / "Preferences", "{}");
    if (c.before) write_text(config, c.before->dump(2));
    const std::optional<StartupNotice> notice = decide_startup_notice(store, install_dir());
    ASSERT_EQ(notice.has_value(), c.title.has_value());
    if (notice) {
      EXPECT_EQ(notice->title, *c.title);
      EXPECT_EQ(notice->text, c.text);
    }
    EXPECT_EQ(Json::parse(file_text(config)), served);
  }
}

TEST(InstanceLock, ASecondTrayAsksThenForcesThenGivesWay) {
  tq::testing::TempDir dir("tq-tray-lock");
  LockHolder other(dir.path() / "tray.lock");
  std::vector<bool> asked;
  const InstanceLockTimings quick{std::chrono::milliseconds(5), 3};
  tq::testing::LogCapture log;
  InstanceLock gave_way = take_instance_lock(dir.path(), [&](bool force) { asked.push_back(force); }, quick);
  EXPECT_EQ(gave_way.outcome, InstanceLock::Outcome::kGaveWay);
  EXPECT_EQ(asked, (std::vector<bool>{false, true, true}));
  EXPECT_EQ(log.count_containing("[tavelquorn_tray] another TavelQuorn tray app is running for " +
                                 dir.path().string() + " and wouldn't quit; exiting instead of adding a second icon"),
            1u)
      << ::testing::PrintToString(log.lines());

  // This time the forced request ends the holder: the lock is taken, and
  // the newcomer still asks any lockless older tray to quit once.
  asked.clear();
  InstanceLock held = take_instance_lock(dir.path(), [&](bool force) {
    asked.push_back(force);
    if (force) other.end();
  }, {std::chrono::milliseconds(20), 50});
  EXPECT_EQ(held.outcome, InstanceLock::Outcome::kHeld);
  EXPECT_EQ(asked, (std::vector<bool>{false, true, false}));
  ASSERT_TRUE(held.lock);
  EXPECT_FALSE(platform::try_lock_file(dir.path() / "tray.lock").value());
}

TEST(InstanceLock, AnUnusableLockFileLetsTheTrayRunWithout) {
  std::vector<bool> asked;
  InstanceLock none = take_instance_lock("/proc/no-such-folder", [&](bool force) { asked.push_back(force); });
  EXPECT_EQ(none.outcome, InstanceLock::Outcome::kUnavailable);
  EXPECT_TRUE(asked.empty());
}

}  // namespace
}  // namespace tq::tray::testing
