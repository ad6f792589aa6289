// Event dispatch through the scripted dialogs: page messages, Setup
// commands, account answers, the builder's token rules, the relay's
// generations, results of worker threads shown on the loop's thread, the
// diagnostics and restart threads with stand-in sibling programs, and the
// update check's version rules.
#include "tray_fixture.h"

#include "common/log_capture.h"
#include "common/scoped_env.h"
#include "platform/child_process.h"
#include "tray/builder_window.h"
#include "tray/client_admission.h"
#include "tray/maintenance_actions.h"
#include "tray/relay_sharing.h"
#include "tray/setup_window.h"
#include "tray/update_check.h"

namespace tq::tray::testing {
namespace {

using tq::testing::file_text;

// Each text goes through setup_page_message, and the event that comes back is flattened to one
// string: the kind of event, then what it carries. One comparison thus checks both the choice of
// event and its fields.
TEST(SetupPageMessages, BecomeTheirEventsOrAreDropped) {
  const auto kind = [](const std::string& text) -> std::string {
    const auto event = setup_page_message(text);
    if (!event) return "dropped";
    if (auto* a = std::get_if<SetupAction>(&*event)) return "action " + a->action + " " + a->client;
    if (auto* c = std::get_if<SetupCommand>(&*event)) return "command " + c->word;
    if (auto* r = std::get_if<SetupAccountRequest>(&*event)) return "account " + r->text;
    // No expected text reads "other", so a page message that turned into any further kind of event
    // would fail its case.
    return "other";
  };
  // The text before the colon is the action and the rest is the client. The client grok is dropped
  // for two different actions, and delete is dropped for cursor, which install accepts, so both
  // halves are seen to be checked. "setup:dismiss:1" loses just its first word and leaves
  // "dismiss:1", and a JSON text is passed on whole.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"install:cursor", "action install cursor"},
      {"repair:cursor", "action repair cursor"},
      {"addproject:claude-code", "action addproject claude-code"},
      {"pull:grok", "dropped"},
      {"install:grok", "dropped"},
      {"delete:cursor", "dropped"},
      {"", "dropped"},
      {"setup:dismiss:1", "command dismiss:1"},
      {"{\"op\":\"providers\"}", "account {\"op\":\"providers\"}"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(kind(text), expected) << text;
}

// The fixture for the tests that need a running controller. It drives the controller by handing it
// events directly, while answers from worker threads wait in the sender until a test takes them
// out and handles them itself, as the loop would.
class DispatchTest : public TrayTest {
 protected:
  // Started as the loop starts it; the Setup guide it opens (nobody is
  // signed in) is closed again, so each test begins without windows.
  void SetUp() override {
    controller().start();
    ASSERT_TRUE(hosts.is_open(WindowKind::kSetup));
    // Its status check (no admin tool here yet) is done before a test puts
    // a stand-in in its place.
    ASSERT_TRUE(sender->wait_for<SetupDaemonState>());
    hosts.close(WindowKind::kSetup);
    // Many tests below compare a whole list or expect an exact number of scripts, so what the
    // start recorded has to go. The menus stay as they are, which is why tests compare the count
    // of menus before and after a step.
    hosts.presented.clear();
    hosts.scripts.clear();
    dialogs.shown.clear();
  }
  size_t menus() const { return hosts.menus.size(); }
};

TEST_F(DispatchTest, OnlyExactlyOneAfterDismissSavesTheGuideAsDismissed) {
  // The cases share one saved state, so their order matters. The first saves a dismissal and
  // "dismiss:0" must take it back; from then on the state is false, so "dismiss:10", which merely
  // begins like "dismiss:1", would show up at once if it were accepted.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"dismiss:1", true}, {"dismiss:0", false}, {"dismiss:10", false}, {"dismiss:", false}};
  for (const auto& [word, dismissed] : cases) {
    controller().handle(SetupCommand{word});
    EXPECT_EQ(load_setup_guide_state(context.account_dir).dismissed, dismissed) << word;
  }
  // The exact text pins the saved format, both its keys and their order. The last case left the
  // dismissal off, and nobody signed in during the test.
  EXPECT_EQ(file_text(context.account_dir / "setup_guide.json"), R"({"dismissed":false,"was_linked":false})");
}

TEST_F(DispatchTest, AccountAnswersRefreshTheMenuUnlessTheyLeaveTheUserSignedOut) {
  // The stages code, providers and error leave the menu as it was. An answer that can't be read,
  // be it text that is not JSON or a stage that is a number, counts as a possible change and
  // refreshes the menu.
  const std::vector<std::pair<std::string, bool>> cases = {
      {R"({"stage":"signed_in"})", true},   {R"({"stage":"code","email":"a@b"})", false},
      {R"({"stage":"providers"})", false},  {R"({"stage":"error"})", false},
      {R"({"stage":"active"})", true},      {"not json", true},
      {R"({"stage":7})", true},
  };
  for (const auto& [answer, refreshes] : cases) {
    const size_t before = menus();
    controller().handle(SetupAccountResult{answer});
    EXPECT_EQ(menus() > before, refreshes) << answer;
  }
}

TEST_F(DispatchTest, ASetupActionWithTheWindowClosedStillRunsAndPushesNothing) {
  // The install writes below HOME, so both variables point into the test's own folder. Without
  // them the action would edit the configuration of whoever runs the tests. The guards put the old
  // values back when the test ends.
  tq::testing::ScopedEnv home("HOME", (root() / "home").string());
  tq::testing::ScopedEnv xdg("XDG_CONFIG_HOME", (root() / "home" / ".config").string());
  fs::create_directories(root() / "home" / ".cursor");
  write_standin(install_dir(), "tavelquorn_stdio", "exit 0");
  controller().handle(SetupAction{"install", "cursor"});
  EXPECT_NE(file_text(root() / "home" / ".cursor" / "mcp.json").find(install_dir().string() + "/tavelquorn_stdio"),
            std::string::npos);
  EXPECT_TRUE(hosts.scripts.empty());

  // With the window open the row comes back with the action's message.
  controller().open_setup_window();
  hosts.scripts.clear();
  controller().handle(SetupAction{"install", "cursor"});
  ASSERT_EQ(hosts.scripts.size(), 1u);
  const std::string& script = hosts.scripts[0].second;
  ASSERT_TRUE(script.starts_with("window.onWizardResult && window.onWizardResult({")) << script;
  // The argument is cut out from behind the first parenthesis up to the closing one at the end. In
  // "f({})" the parenthesis is at 1 and the size is 5, so 5 - 1 - 2 = 2 characters from position 2
  // give "{}". This works because the call ends the script with no semicolon.
  const Json row = Json::parse(script.substr(script.find('(') + 1, script.size() - script.find('(') - 2));
  EXPECT_EQ(row["client"], "cursor");
  EXPECT_EQ(row["state"], "set up");
  EXPECT_EQ(row["buttonLabel"], "Reinstall");
  EXPECT_TRUE(row["message"].is_string());
}

TEST_F(DispatchTest, AddProjectWritesTheCursorRuleWhateverTheRowAndSaysWhenCancelled) {
  tq::testing::ScopedEnv home("HOME", (root() / "home").string());
  fs::create_directories(root() / "home");
  write_standin(install_dir(), "tavelquorn_stdio", "exit 0");
  controller().open_setup_window();
  const fs::path project = root() / "project";
  fs::create_directories(project);
  // One folder is queued for two addproject actions. The first uses it up, and the second finds no
  // answer, which the controller takes as a cancelled folder dialog.
  dialogs.answer(project.string());
  // The client of an addproject action decides which row gets the result, not what is written: the
  // action comes from the claude-code row, yet the file is Cursor's rule.
  controller().handle(SetupAction{"addproject", "claude-code"});
  EXPECT_EQ(dialogs.shown.back().title, "folder: Choose a project folder for the TavelQuorn Cursor rule");
  EXPECT_TRUE(fs::exists(project / ".cursor" / "rules" / "tavelquorn.mdc"));
  const std::string& wrote = hosts.scripts.back().second;
  EXPECT_NE(wrote.find("\"client\":\"claude-code\""), std::string::npos);
  EXPECT_NE(wrote.find("Wrote the always-on rule "), std::string::npos) << wrote;
  controller().handle(SetupAction{"addproject", "cursor"});
  EXPECT_NE(hosts.scripts.back().second.find("Cancelled; the global Cursor setup above is unaffected."),
            std::string::npos);
}

// Folders are bytes: a result text naming one that is not UTF-8 reaches the
// page with a replacement character where the byte was, and the tray runs on.
TEST_F(DispatchTest, AResultNamingAFolderThatIsNotUtf8StillReachesThePage) {
  // The byte FF never occurs in UTF-8, while a Linux file name may hold it. The literal ends right
  // after it, because a hex escape takes in every hex digit that follows: a name going on with "a"
  // to "f" would become part of the escape.
  const std::string odd = "caf\xFF";
  struct Case {
    std::string name;
    std::string home;
    std::string claude_config;
    SetupAction action;
    // Empty means that the action asks for no folder. An answer queued for such a case would be
    // left over for the next case that does ask.
    std::string project;
  };
  // The odd byte comes in by a different way each time: through a client's own configuration
  // variable, through the folder chosen in the dialog, and through HOME itself with the project
  // inside it.
  const std::vector<Case> cases = {
      {"Claude Code with CLAUDE_CONFIG_DIR", "home", odd + "-claude", {"install", "claude-code"}, ""},
      {"a project folder", "home", "", {"addproject", "cursor"}, odd + "-project"},
      {"a project inside such a HOME", odd + "-home", "", {"addproject", "cursor"}, odd + "-home/project"},
  };
  write_standin(install_dir(), "tavelquorn_stdio", "exit 0");
  controller().open_setup_window();
  for (const Case& c : cases) {
    tq::testing::ScopedEnv home("HOME", (root() / c.home).string());
    // Just one case sets this variable, hence the optional. Both guards live inside the loop, so
    // the environment is restored before the next case begins.
    std::optional<tq::testing::ScopedEnv> claude;
    if (!c.claude_config.empty()) claude.emplace("CLAUDE_CONFIG_DIR", (root() / c.claude_config).string());
    fs::create_directories(root() / c.home);
    if (!c.project.empty()) {
      fs::create_directories(root() / c.project);
      dialogs.answer((root() / c.project).string());
    }
    hosts.scripts.clear();
    controller().handle(c.action);
    ASSERT_EQ(hosts.scripts.size(), 1u) << c.name;
    const std::string& script = hosts.scripts[0].second;
    ASSERT_TRUE(script.starts_with("window.onWizardResult && window.onWizardResult({")) << c.name;
    // The parse is a check in itself, as a raw FF byte in the script would not be valid JSON text.
    // The message must then hold "caf" followed by EF BF BD, the UTF-8 form of U+FFFD.
    const Json row = Json::parse(script.substr(script.find('(') + 1, script.size() - script.find('(') - 2));
    ASSERT_TRUE(row["message"].is_string()) << c.name;
    EXPECT_NE(row["message"].get<std::string>().find("caf\xEF\xBF\xBD"), std::string::npos)
        << c.name << ": " << row["message"];
  }
}

// Every entry the Setup page's buttons write serves the tray's data folder:
// each client's file names it as TAVELQUORN_DIR where an AI client, which
// passes on none of the tray's TAVELQUORN_DIR or XDG folders, would reach
// another, and the page says which folder they serve; a tray of the
// default folder writes the entries as before and says nothing.
TEST_F(DispatchTest, EveryEntryTheSetupPageWritesServesTheTraysDataFolder) {
  const fs::path home = root() / "home";
  tq::testing::ScopedEnv home_env("HOME", home.string());
  tq::testing::ScopedEnv config_env("XDG_CONFIG_HOME", (home / ".config").string());
  // With XDG_DATA_HOME unset the default store lies under HOME, in .local/share, which is how
  // default_store below is put together. A value left in the environment would move the default,
  // and the second case would no longer be the default store.
  tq::testing::ScopedEnv data_env("XDG_DATA_HOME", std::nullopt);
  // These variables can send a client's configuration to another place than the paths listed
  // below, so they are unset until the test ends. The guards sit behind pointers, so the list can
  // grow without moving a guard.
  std::vector<std::unique_ptr<tq::testing::ScopedEnv>> unset;
  for (const char* name : {"CODEX_HOME", "CLINE_MCP_SETTINGS_PATH", "CLAUDE_CONFIG_DIR"}) {
    unset.push_back(std::make_unique<tq::testing::ScopedEnv>(name, std::nullopt));
  }
  write_standin(install_dir(), "tavelquorn_stdio", "exit 0");
  const fs::path default_store = home / ".local" / "share" / "TavelQuorn" / "data";
  struct Case {
    std::string name;
    fs::path store;
    bool named;  // the entries name the store
  };
  const std::vector<Case> cases = {
      {"a store of its own", root() / "altdata", true},
      {"the default store", default_store, false},
  };
  // Claude Desktop last: once its entry names the store, the others find it
  // through that entry.
  const std::vector<std::pair<SetupAction, fs::path>> actions = {
      {{"install", "claude-code"}, home / ".claude" / "skills" / "tavelquorn" / ".mcp.json"},
      {{"install", "cursor"}, home / ".cursor" / "mcp.json"},
      {{"install", "devin-desktop"}, home / ".codeium" / "windsurf" / "mcp_config.json"},
      {{"install", "cline"}, home / ".cline" / "data" / "settings" / "cline_mcp_settings.json"},
      {{"install", "gemini-cli"}, home / ".gemini" / "settings.json"},
      {{"install", "antigravity"}, home / ".gemini" / "config" / "mcp_config.json"},
      {{"install", "codex"}, home / ".codex" / "config.toml"},
      {{"repair", "claude-desktop"}, home / ".config" / "Claude" / "claude_desktop_config.json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The second case must not find entries of the first. A Claude Desktop entry that still named
    // the other store would lead the default store's tray to it.
    fs::remove_all(home);
    for (const fs::path& folder : {home / ".claude", home / ".cursor", home / ".codeium" / "windsurf",
                                   home / ".cline" / "data" / "settings", home / ".gemini" / "antigravity",
                                   home / ".codex"}) {
      fs::create_directories(folder);
    }
    // The settings file starts as an empty JSON object to which the install adds its entry. Claude
    // Desktop's configuration file does not exist yet, only Preferences beside it, so the repair
    // has to make it.
    write_text(home / ".gemini" / "settings.json", "{}");
    write_text(home / ".config" / "Claude" / "Preferences", "{}");
    context.data_dir = c.store;
    // The controller is built again after the data folder has changed, so nothing the previous one
    // took from the context is used for this store.
    controller_.emplace(context, hosts, hosts, sender, std::nullopt);
    controller().open_setup_window();
    hosts.scripts.clear();
    controller().handle(SetupCommand{"init"});
    ASSERT_FALSE(hosts.scripts.empty());
    // The first script that answers init carries the page's whole state. The reference points into
    // the recorded list, so it is used up before the list is cleared for the actions.
    const std::string& init = hosts.scripts[0].second;
    const Json state = Json::parse(init.substr(init.find('(') + 1, init.size() - init.find('(') - 2));
    if (c.named) {
      EXPECT_EQ(state["entryStore"], "The entries serve the data folder " + c.store.string() +
                                         ", which they name as TAVELQUORN_DIR: an AI client started without it "
                                         "would reach " + default_store.string() + ".");
    } else {
      EXPECT_TRUE(state["entryStore"].is_null()) << state["entryStore"];
    }
    for (const auto& [action, config] : actions) {
      SCOPED_TRACE(action.client);
      hosts.scripts.clear();
      controller().handle(action);
      ASSERT_EQ(hosts.scripts.size(), 1u);
      const std::string text = file_text(config);
      const std::string named = c.store.string();
      // For a store of its own the TOML must hold the variable as an inline table on one line. For
      // the default store the second check is the stronger one, since the variable's name may not
      // appear anywhere in the file, in whatever form.
      if (config.extension() == ".toml") {
        EXPECT_EQ(text.find("env = { TAVELQUORN_DIR = \"" + named + "\" }\n") != std::string::npos, c.named) << text;
        EXPECT_EQ(text.find("TAVELQUORN_DIR") != std::string::npos, c.named) << text;
        continue;
      }
      const Json entry = Json::parse(text)["mcpServers"]["tavelquorn"];
      EXPECT_EQ(entry["command"], (install_dir() / "tavelquorn_stdio").string());
      // For the default store the env key must be missing altogether; an empty object would fail
      // too.
      EXPECT_EQ(entry.contains("env"), c.named) << text;
      if (c.named) EXPECT_EQ(entry["env"], Json({{"TAVELQUORN_DIR", named}})) << text;
    }
    // A window left open would just be brought forward by the next case's open_setup_window, and
    // the page would still be the one built for the old store.
    hosts.close(WindowKind::kSetup);
  }
}

TEST_F(DispatchTest, TheSetupPageEmbedsItsStateSoAClosingScriptTagCannotEndTheScript) {
  fs::create_directories(context.account_dir);
  // An HTML parser ends a script element at the first closing tag, even inside a JavaScript
  // string. JSON allows a slash to be written with a backslash before it, so the page reads the
  // same email back while the tag is broken up. The plain b tag does no harm inside the script and
  // stays as it is.
  write_text(context.account_dir / "account.json", R"({"account_id":"a1","email":"x</script><b>y"})");
  const std::string page = build_setup_page(setup_initial_state(data_dir(), context.account_dir), "n0nce");
  EXPECT_EQ(page.find("x</script>"), std::string::npos);
  EXPECT_NE(page.find(R"("email":"x<\/script><b>y")"), std::string::npos);
  // With the nonce in the policy, the browser runs just the scripts that carry the same value. The
  // two checks after it hold that the placeholder for the state has been filled in, and that the
  // page does not use innerHTML, which would read an email with a tag in it as markup.
  EXPECT_NE(page.find("script-src 'nonce-n0nce'"), std::string::npos);
  EXPECT_EQ(page.find("__INITIAL__"), std::string::npos);
  EXPECT_EQ(page.find("innerHTML"), std::string::npos);
}

TEST_F(DispatchTest, TheGuideOpensForASignedOutComputerThatWasLinkedAndForgetsTheDismissal) {
  // The fields are dismissed and was_linked, and should_open_setup_guide also saves them. From
  // {true, true} with nobody signed in, the sign-in was lost: the guide opens and both fields are
  // cleared. From {true, false} the dismissal stands and the guide stays shut. Once account.json
  // names an account, the link is recorded and the dismissal kept, giving {true, true}.
  ASSERT_TRUE(save_setup_guide_state(context.account_dir, {true, true}).ok());
  EXPECT_TRUE(should_open_setup_guide(context.account_dir));
  EXPECT_EQ(load_setup_guide_state(context.account_dir), (GuideState{false, false}));
  ASSERT_TRUE(save_setup_guide_state(context.account_dir, {true, false}).ok());
  EXPECT_FALSE(should_open_setup_guide(context.account_dir));
  write_text(context.account_dir / "account.json", R"({"account_id":"a1"})");
  EXPECT_FALSE(should_open_setup_guide(context.account_dir));
  EXPECT_EQ(load_setup_guide_state(context.account_dir), (GuideState{true, true}));
}

TEST_F(DispatchTest, OpeningAnOpenWindowBringsItForwardInsteadOfASecond) {
  controller().handle(MenuClicked{"open-settings"});
  controller().handle(MenuClicked{"open-settings"});
  EXPECT_EQ(hosts.open_windows.count(WindowKind::kSetup), 1u);
  // The first click is in the list as well, because a newly opened window is presented too. The
  // second click adds another entry for the same window.
  EXPECT_EQ(hosts.presented, (std::vector<WindowKind>{WindowKind::kSetup, WindowKind::kSetup}));
  controller().handle(SetupCommand{"close"});
  EXPECT_FALSE(hosts.is_open(WindowKind::kSetup));
  // The status check's answer for a window that has closed is dropped.
  hosts.scripts.clear();
  controller().handle(SetupDaemonState{daemon_client::TrayDaemonStatus::kRunning});
  EXPECT_TRUE(hosts.scripts.empty());
}

TEST_F(DispatchTest, TheDaemonsStatusReachesAPageThatLoadsAfterTheCheckAnswered) {
  controller().open_setup_window();
  // No page has asked for its state yet when the status arrives, so the controller has to keep it.
  // The init below is answered with the state first and the kept status after it; in the other
  // order the page would be given the status before its state.
  controller().handle(SetupDaemonState{daemon_client::TrayDaemonStatus::kStartFailed});
  hosts.scripts.clear();
  controller().handle(SetupCommand{"init"});
  ASSERT_EQ(hosts.scripts.size(), 2u);
  EXPECT_TRUE(hosts.scripts[0].second.starts_with("window.tqSetup && window.tqSetup({\"seen\":{}"));
  EXPECT_EQ(hosts.scripts[1].second,
            "window.tqSetup && window.tqSetup({\"daemon\":\"Needs attention: the data store did not open. Run "
            "tavelquorn_admin status for the reason.\"})");
}

// With the daemon's reason the page shows it in the owner's words.
TEST_F(DispatchTest, AFailedStartShowsItsReasonOnTheSetupPage) {
  controller().open_setup_window();
  hosts.scripts.clear();
  // The status check that opening the window begins answers through the sender, and this test
  // never takes that answer out. The one script counted below therefore comes from this event.
  controller().handle(SetupDaemonState{daemon_client::TrayDaemonStatus::kStartFailed,
                                       std::string("segment 3 is damaged")});
  ASSERT_EQ(hosts.scripts.size(), 1u);
  EXPECT_EQ(hosts.scripts[0].second,
            "window.tqSetup && window.tqSetup({\"daemon\":\"Needs attention: TavelQuorn couldn't start, so your "
            "assistants have no memory until it does. Mend what the memory server says below, then choose Restart "
            "TavelQuorn from the TavelQuorn tray icon; tavelquorn_admin status --store-dir " +
                context.data_dir.string() + " tells more. The memory server said: segment 3 is damaged\"})");
}

TEST_F(DispatchTest, TheKeysWindowListsTheKeyListAndTheSetupPageAnswersAsTheAccountPage) {
  fs::create_directories(context.account_dir);
  // The file is written by hand with one saved and one wanted key, so the answer to "list" can be
  // traced back to it field by field.
  write_text(context.account_dir / "user-keys.json",
             R"({"list_id":"l","saved":[{"name":"A","saved_at":5,"local_only":true}],)"
             R"("wanted":[{"name":"B","reason":"r","asked_at":1,"asked_by":"agent"}],"allowed":[],"asks":[]})");
  controller().handle(MenuClicked{"open-keys"});
  ASSERT_TRUE(hosts.is_open(WindowKind::kKeys));
  EXPECT_NE(hosts.open_windows[WindowKind::kKeys].html.find("Content-Security-Policy"), std::string::npos);
  controller().handle(KeysPageRequest{account_pages::keys_page_message(R"({"op":"list"})")});
  // The request is answered through the sender, and nothing reaches the page until the result is
  // handled. That is why exactly one script is counted after handle and not before.
  const auto keys = sender->wait_for<KeysPageResult>();
  ASSERT_TRUE(keys);
  const Json state = Json::parse(keys->json);
  EXPECT_EQ(state["saved"][0]["name"], "A");
  EXPECT_EQ(state["wanted"][0]["asked_by"], "agent");
  EXPECT_TRUE(state["error"].is_null());
  controller().handle(*keys);
  ASSERT_EQ(hosts.scripts.size(), 1u);
  EXPECT_TRUE(hosts.scripts[0].second.starts_with("window.tqKeys && window.tqKeys({"));
  controller().handle(SetupAccountRequest{"not json"});
  const auto answer = sender->wait_for<SetupAccountResult>();
  ASSERT_TRUE(answer);
  // Text that is not JSON reads as "state": nobody is signed in here.
  EXPECT_EQ(Json::parse(answer->json)["stage"], "signed_out");
}

TEST_F(DispatchTest, TheBuilderTakesLiveTokenMessagesOnlyFromItsWebApplication) {
  // Each refused address misses in one respect: the path, the scheme or the host, and the last
  // case has the right address with another message. The evil.test host begins with the whole
  // genuine origin, so comparing the beginning of the address without the slash after the host
  // would let it in.
  const std::vector<std::pair<std::pair<std::string, std::string>, bool>> cases = {
      {{"live-token", "https://account.tavelquorn.app/app/site"}, true},
      {{"live-token", "https://account.tavelquorn.app/docs/"}, false},
      {{"live-token", "http://account.tavelquorn.app/app/"}, false},
      {{"live-token", "https://account.tavelquorn.app.evil.test/app/"}, false},
      {{"other", "https://account.tavelquorn.app/app/"}, false},
  };
  for (const auto& [message, accepted] : cases) {
    controller().builder_message(message.first, message.second);
    // An accepted message is in the sender by the time builder_message returns, so no waiting is
    // needed. Taking it out also keeps the accepted first case from counting for the refused ones
    // after it.
    EXPECT_EQ(sender->wait_for<BuilderTokenRequest>(std::chrono::milliseconds(0)).has_value(), accepted)
        << message.second;
  }
  // Another https site is handed to the browser. Plain http is refused even for the web
  // application's own host, and so is a file address.
  const std::vector<std::pair<std::string, BuilderNavigation>> navigation = {
      {"https://account.tavelquorn.app/app/x", BuilderNavigation::kAllow},
      {"https://example.test/", BuilderNavigation::kOpenInBrowser},
      {"http://account.tavelquorn.app/app/", BuilderNavigation::kRefuse},
      {"file:///etc/passwd", BuilderNavigation::kRefuse},
  };
  for (const auto& [uri, verdict] : navigation) EXPECT_EQ(builder_navigation(context.addresses, uri), verdict) << uri;
}

TEST_F(DispatchTest, TheBuilderScriptsCheckThePageAndQuoteTheOrigin) {
  controller().open_builder_window();
  ASSERT_EQ(hosts.open_windows[WindowKind::kBuilder].init_script, "window.__tqDesktop = true;");
  ASSERT_EQ(hosts.open_windows[WindowKind::kBuilder].url, "https://account.tavelquorn.app/app/");
  // A view that left the web application gets no token at all.
  hosts.uris[WindowKind::kBuilder] = "https://example.test/app/";
  controller().handle(BuilderTokenResult{std::string("secret"), {}});
  EXPECT_TRUE(hosts.scripts.empty());
  hosts.uris[WindowKind::kBuilder] = "https://account.tavelquorn.app/app/sites";
  // The text for a computer that is not signed in reaches the page as the short word signed_out.
  // Like the token, it comes wrapped in a check of the location, made when the script runs, as the
  // view can have moved on since the tray looked at its address.
  controller().handle(BuilderTokenResult{std::nullopt, kNotSignedIn});
  controller().handle(BuilderTokenResult{std::string("tok\"en</script>"), {}});
  ASSERT_EQ(hosts.scripts.size(), 2u);
  EXPECT_EQ(hosts.scripts[0].second,
            "if (location.origin === \"https://account.tavelquorn.app\" && location.pathname.indexOf('/app/') === 0) "
            "{ window.__tqLiveTokenError = 'signed_out'; }");
  EXPECT_NE(hosts.scripts[1].second.find(R"(token: "tok\"en\u003c/script\u003e")"), std::string::npos);
  // An origin with a quote in it stays inside its string.
  ServiceAddresses odd;
  odd.account_web_origin = "https://a.test';alert(1);//";
  // The origin stands between double quotes, so its single quote cannot end the string and the
  // text after it stays data.
  EXPECT_NE(builder_error_script(odd, "x").find("=== \"https://a.test';alert(1);//\" &&"), std::string::npos);
  // A result for a closed window is dropped.
  hosts.close(WindowKind::kBuilder);
  controller().handle(BuilderTokenResult{std::string("t"), {}});
  EXPECT_EQ(hosts.scripts.size(), 2u);
}

TEST_F(DispatchTest, SharingFromTheSetupPageOpensTheGuideAndCopiesTheConnectorAddress) {
  controller().open_setup_window();
  hosts.scripts.clear();
  controller().handle(SetupCommand{"grok"});
  EXPECT_EQ(desktop.opened, std::vector<std::string>{"https://account.tavelquorn.app/docs/connect/grok.html"});
  EXPECT_EQ(desktop.clipboard, std::vector<std::string>{"https://relay.tavelquorn.app/mcp"});
  ASSERT_EQ(hosts.scripts.size(), 1u);
  EXPECT_EQ(hosts.scripts[0].second,
            "window.tqSetup && window.tqSetup({\"grok\":\"Sharing is on. The connector address is copied: paste it "
            "into Grok as a custom connector. The guide that just opened shows where.\"})");
  // Without a clipboard the message can't claim that the address was copied, so it spells the
  // address out for the person to copy.
  desktop.clipboard_fails = true;
  controller().handle(SetupCommand{"chatgpt"});
  EXPECT_NE(hosts.scripts.back().second.find(
                "Sharing is on. In ChatGPT, add a custom connector with this address: https://relay.tavelquorn.app/mcp"),
            std::string::npos);
  // No relay client beside this tray: the menu says why.
  for (int i = 0; i < 300 && RelaySupervisor::shared().state().kind != RelaySharingState::Kind::kFailed; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Searching backwards from position 0 can match nowhere but at the start, so a result of 0 means
  // that the message begins with this text. What follows the colon is the system's reason and is
  // left open.
  EXPECT_EQ(RelaySupervisor::shared().state().message.rfind("couldn't start the relay client (" +
                                                                (install_dir() / kRelayClientProgram).string() + "): ",
                                                            0),
            0u)
      << RelaySupervisor::shared().state().message;
  // The supervisor is shared by the whole test program. A test that starts it has to stop it, or
  // the next test would begin with sharing on.
  RelaySupervisor::shared().stop_locally(data_dir());
}

// The ChatGPT and Grok rows have no local state to pull; their badge is
// the sharing state, from the page's first draw and after every change.
TEST_F(DispatchTest, TheSetupPagesRelayRowsShowTheSharingState) {
  // The default state is the one shown as "not shared". It is set here and again at the end,
  // because the shared supervisor keeps its state from test to test.
  RelaySupervisor::shared().set_state({});
  controller().open_setup_window();
  EXPECT_NE(hosts.open_windows[WindowKind::kSetup].html.find(R"("sharing":"not shared")"), std::string::npos);
  hosts.scripts.clear();
  controller().handle(SetupCommand{"init"});
  ASSERT_FALSE(hosts.scripts.empty());
  EXPECT_NE(hosts.scripts[0].second.find(R"("sharing":"not shared")"), std::string::npos) << hosts.scripts[0].second;
  RelaySupervisor::shared().set_state({RelaySharingState::Kind::kReady, {}});
  hosts.scripts.clear();
  // The new state was set straight on the supervisor, so the page learns of it when the controller
  // handles the refresh. One script with the sharing field alone is enough.
  controller().handle(MenuRefresh{});
  ASSERT_EQ(hosts.scripts.size(), 1u);
  EXPECT_EQ(hosts.scripts[0].second,
            R"(window.tqSetup && window.tqSetup({"sharing":"ready, waiting for the assistant"}))");
  RelaySupervisor::shared().set_state({});
}

TEST_F(DispatchTest, AnOlderRelayGenerationDoesNotRestartTheRelayClient) {
  const uint64_t before = RelaySupervisor::shared().generation();
  // A generation that is not the current one belongs to another start. No start has had the number
  // before + 7, so this exit must be ignored, and an unchanged generation shows that no new start
  // was made.
  controller().handle(RelayClientExited{before + 7});
  EXPECT_EQ(RelaySupervisor::shared().generation(), before);
}

TEST(RelaySharing, DelaysDoubleToFiveMinutesAndOnlyStatusLinesNameAState) {
  uint64_t delay = 5;
  std::vector<uint64_t> waited;
  for (int i = 0; i < 8; ++i) {
    // Each call gives the delay to wait now and the one to pass in next time. From 5 it doubles up
    // to 160, and the next step of 320 is held at 300. With 400 in place of 10 as the first
    // argument, the delay falls back to 5 even from 300.
    const auto [now, next] = next_restart_delay(10, delay);
    waited.push_back(now);
    delay = next;
  }
  EXPECT_EQ(waited, (std::vector<uint64_t>{5, 10, 20, 40, 80, 160, 300, 300}));
  EXPECT_EQ(next_restart_delay(400, 300).first, 5u);
  using K = RelaySharingState::Kind;
  // A line names a state when it is the prefix followed by one JSON object with a known status and
  // nothing more. The status must stand right behind the prefix: the same object after "pairing
  // code:", with text behind it, or without the prefix names none.
  const std::vector<std::pair<std::string, std::optional<K>>> cases = {
      {R"([relay-client] {"status":"ready"})", K::kReady},
      {R"([relay-client] {"status":"connected"})", K::kConnected},
      {R"([relay-client] {"status":"needs_sign_in"})", K::kNeedsSignIn},
      // The texts for the person, and what the relay or a service may put in them.
      {"[relay-client] connected to relay; waiting to be paired", std::nullopt},
      {"[relay-client] first MCP message arrived; connecting to the local TavelQuorn daemon", std::nullopt},
      {"[relay-client] needs-account: This computer is not enrolled. Sign in first.", std::nullopt},
      {"[relay-client] pairing code: needs-account: first MCP message arrived; enter this in ChatGPT's connector "
       "setup",
       std::nullopt},
      {R"([relay-client] pairing code: {"status":"connected"}; enter this)", std::nullopt},
      {R"([relay-client] {"status":"connected"}; retrying in 2s)", std::nullopt},
      {R"([relay-client] {"status":"paired"})", std::nullopt},
      {R"({"status":"connected"})", std::nullopt},
      {"heartbeat", std::nullopt},
  };
  for (const auto& [line, kind] : cases) EXPECT_EQ(state_for_relay_line(line), kind) << line;
}

// A relay client whose pairing code and failure texts hold the words the
// tray once looked for: the menu stays on what the status lines said.
TEST_F(DispatchTest, TextFromTheRelayCannotChangeTheSharingState) {
  // The ready line comes first, so any later line taken for a status would change the state away
  // from it. The sleep keeps the client alive while the test looks, since its exit would be a
  // change of its own.
  write_standin(install_dir(), kRelayClientProgram,
                "echo '[relay-client] {\"status\":\"ready\"}' >&2\n"
                "echo \"[relay-client] pairing code: needs-account: first MCP message arrived; enter this in "
                "ChatGPT's connector setup\" >&2\n"
                "echo '[relay-client] relay connection ended with an error: first MCP message arrived' >&2\n"
                "echo '[relay-client] done' >&2\n"
                "sleep 2");
  // The capture sits in an optional so that it can be ended before the test does. read_all looks
  // into it, so it must not be called after the reset below.
  std::optional<tq::testing::LogCapture> log(std::in_place);
  const auto read_all = [&] { return log->count_containing("relay-client: [relay-client] done") == 1; };
  RelaySupervisor::shared().start(context, sender);
  // The watcher echoes each line before it looks at it, so once the last
  // one is echoed, the others have had their say.
  for (int i = 0; i < 3000 && !read_all(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(read_all());
  log.reset();
  EXPECT_EQ(RelaySupervisor::shared().state().kind, RelaySharingState::Kind::kReady);
  RelaySupervisor::shared().stop_locally(data_dir());
}

// "Stop Sharing" or a second "Connect..." coming before the watcher has
// started its relay client and recorded the pid: no client of an older
// start runs on. The client is a real program (a copy of bash that runs the
// script named in BASH_ENV), so the tray can prove that it is its own and
// end it; each watcher says how it ended.
TEST_F(DispatchTest, AStopOrAnotherStartBeforeThePidIsRecordedLeavesNoClientRunning) {
  // The program must stand under the relay client's name before the first start. A non-interactive
  // bash reads the file named in BASH_ENV first, and that script loops for ever, so the client
  // ends by a signal or not at all.
  fs::create_directories(install_dir());
  fs::copy_file("/bin/bash", install_dir() / kRelayClientProgram);
  write_text(root() / "client.sh", "while :; do sleep 1; done\n");
  tq::testing::ScopedEnv bash_env("BASH_ENV", (root() / "client.sh").string());
  tq::testing::LogCapture log;
  size_t starts = 0;
  for (int round = 0; round < 10; ++round) {
    RelaySupervisor::shared().start(context, sender);
    ++starts;
    // Each odd round starts twice before it stops, so the second start overtakes the first. Ten
    // rounds with five extra starts make 15, and as many watchers have to report.
    if (round % 2 == 1) {
      RelaySupervisor::shared().start(context, sender);
      ++starts;
    }
    RelaySupervisor::shared().stop_locally(data_dir());
  }
  // A watcher reports one of two endings: it saw in time that its start was outdated and launched
  // nothing, or it had launched the client and ended it afterwards. Which one comes is a matter of
  // timing, so the test counts the two together.
  const auto ended = [&] {
    return log.count_containing("before this relay client started; not starting it") +
           log.count_containing("after sharing was stopped or started again");
  };
  for (int i = 0; i < 6000 && ended() < starts; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(ended(), starts) << ::testing::PrintToString(log.lines());
  // The text searched for first is a longer form of the second one. Equal counts therefore mean
  // that every client that did get launched was ended by SIGKILL.
  EXPECT_EQ(log.count_containing("relay-client: the relay client exited (signal: 9 (SIGKILL)) after sharing"),
            log.count_containing("after sharing was stopped or started again"));
  EXPECT_EQ(RelaySupervisor::shared().state().kind, RelaySharingState::Kind::kOff);
}

TEST_F(DispatchTest, AStoppedRelayClientsWatcherLeavesTheStateAlone) {
  write_standin(install_dir(), kRelayClientProgram,
                "echo '[relay-client] {\"status\":\"ready\"}' >&2; sleep 1; exit 2",
                {"TAVELQUORN_RELAY_URL"});
  tq::testing::ScopedEnv relay("TAVELQUORN_RELAY_URL", "wss://relay.test/device");
  RelaySupervisor::shared().start(context, sender);
  for (int i = 0; i < 300 && RelaySupervisor::shared().state().kind != RelaySharingState::Kind::kReady; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(RelaySupervisor::shared().state().kind, RelaySharingState::Kind::kReady);
  EXPECT_EQ(file_text(install_dir() / "tavelquorn_relay_client.env"), "TAVELQUORN_RELAY_URL=wss://relay.test/device\n");
  write_text(data_dir() / kRelayIdentityFile, "{}");
  controller().handle(MenuClicked{"stop-sharing-chatgpt"});
  EXPECT_FALSE(fs::exists(data_dir() / kRelayIdentityFile));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(RelaySupervisor::shared().state().kind, RelaySharingState::Kind::kOff);
  EXPECT_FALSE(sender->wait_for<RelayClientExited>(std::chrono::milliseconds(0)));
}

TEST_F(DispatchTest, WorkerThreadsMessagesAreShownOnTheLoopsThread) {
  // Nobody serves the store: the reclaim fails on its own thread, and its
  // warning reaches the user through the loop.
  dialogs.answer("Free space");
  controller().handle(MenuClicked{"reclaim-forgotten-data"});
  const auto message = sender->wait_for<ShowMessage>();
  ASSERT_TRUE(message);
  EXPECT_EQ(message->title, "Couldn't free space");
  // The question answered with "Free space" has already been shown, so the count is taken here.
  // The warning must add exactly one dialog, and not before its event is handled.
  const size_t shown = dialogs.shown.size();
  controller().handle(*message);
  ASSERT_EQ(dialogs.shown.size(), shown + 1);
  EXPECT_EQ(dialogs.shown.back().thread, std::this_thread::get_id());
  EXPECT_EQ(dialogs.shown.back().title, "Couldn't free space");
}

TEST_F(DispatchTest, DiagnosticsFromAnAdminToolThatFailsAfterItsReportStillGoToTheClipboard) {
  // The report has blanks before it and a line break after it, and the clipboard must get it
  // without either. The exit status of 3 does not matter as long as there is output.
  write_standin(install_dir(), "tavelquorn_admin", "printf '  {\"status\":\"degraded\"}\\n'; exit 3");
  controller().handle(MenuClicked{"copy-diagnostics"});
  const auto done = sender->wait_for<DiagnosticsDone>();
  ASSERT_TRUE(done);
  controller().handle(*done);
  EXPECT_EQ(desktop.clipboard, std::vector<std::string>{"{\"status\":\"degraded\"}"});
  EXPECT_EQ(dialogs.shown.back().title, "Diagnostics copied");
  EXPECT_EQ(file_text(install_dir() / "tavelquorn_admin.args"), "status\n--json\n--store-dir\n" + data_dir().string() + "\n");

  write_standin(install_dir(), "tavelquorn_admin", "exit 1");
  EXPECT_EQ(gather_diagnostics(install_dir() / "tavelquorn_admin", data_dir()).text,
            (install_dir() / "tavelquorn_admin").string() + " produced no output (exit status: 1)");
  desktop.clipboard_fails = true;
  // When the copy fails, the report is put into the dialog behind the clipboard's own error, so
  // the person can still get at it.
  controller().handle(DiagnosticsDone{true, "report"});
  EXPECT_EQ(dialogs.shown.back().title, "Couldn't copy diagnostics");
  EXPECT_EQ(dialogs.shown.back().text, "no clipboard here\n\nRaw output:\nreport");
}

// The old daemon does not let go of the store: the restart must say so,
// never that a fresh daemon runs.
TEST_F(DispatchTest, ARestartWhoseOldDaemonKeepsTheStoreIsReportedAsFailed) {
  // Another process holds the lock for the whole test, and the info file names its pid as a
  // running daemon's would. The restart therefore finds a daemon that never goes away.
  LockHolder old(data_dir() / ".tavelquorn.lock");
  write_text(data_dir() / ".tavelquorn.lock.info", "pid " + std::to_string(old.pid()));
  write_standin(install_dir(), "tavelquorn_uninstall", "echo '  asked the daemon to stop'; echo 'nothing stopped'");
  write_standin(install_dir(), "tavelquorn_daemon", "exit 1");
  controller().handle(MenuClicked{"restart-tavelquorn"});
  const auto done = sender->wait_for<RestartDone>();
  ASSERT_TRUE(done);
  EXPECT_TRUE(done->failed);
  EXPECT_EQ(done->text, "Nothing stopped; but the old daemon still holds the store, so it wasn't restarted");
  EXPECT_EQ(file_text(install_dir() / "tavelquorn_uninstall.args"),
            "--stop-daemon-only\n--store-dir\n" + data_dir().string() + "\n");
  controller().handle(*done);
  EXPECT_EQ(dialogs.shown.back().title, "Couldn't restart TavelQuorn");
}

TEST_F(DispatchTest, WithoutItsProgramFolderTheTrayChangesNothing) {
  context.program_folder.reset();
  // The fixture makes a controller when there is none, so dropping the old one lets the next call
  // build one from the context without a program folder.
  controller_.reset();
  controller().handle(MenuClicked{"restart-tavelquorn"});
  EXPECT_EQ(dialogs.shown.back().text, "Couldn't locate TavelQuorn's own installed location; nothing was changed.");
  controller().handle(MenuClicked{"copy-diagnostics"});
  EXPECT_EQ(dialogs.shown.back().text, "Couldn't locate TavelQuorn's own installed location.");
}

TEST_F(DispatchTest, AFoundUpdateSitsAboveTheVaultsAndItsItemOpensTheDownload) {
  // Before an update is known the item has no address to open, so a click on it does nothing. The
  // same click opens the download once UpdateFound has been handled.
  controller().handle(MenuClicked{"update-available"});
  EXPECT_TRUE(desktop.opened.empty());
  controller().handle(UpdateFound{{"2.3.0", "https://example.test/download"}});
  const std::string text = menu_text(hosts.menus.back());
  EXPECT_NE(text.find("---\nUpdate available: v2.3.0; Download <update-available>\n---\nVaults >\n"), std::string::npos)
      << text;
  controller().handle(MenuClicked{"update-available"});
  EXPECT_EQ(desktop.opened, std::vector<std::string>{"https://example.test/download"});
}

TEST(UpdateCheck, VersionsAndManifests) {
  const std::vector<std::pair<std::string, bool>> versions = {
      {"2.1.2", false}, {"v2.1.2", false}, {"2.1.2.0", false}, {"2.1.10", true}, {"2.2", true},
      {"3", true},      {"2.1.2.1", true}, {"vv9", true},      {"2.1.1", false}, {"", false},
  };
  for (const auto& [version, newer] : versions) EXPECT_EQ(update_available(version), newer) << version;
  // A key the check does not know, such as notes, is passed over.
  EXPECT_EQ(read_update_manifest(R"({"version":"2.2.0","url":"https://x.test/dl","notes":1})"),
            (UpdateInfo{"2.2.0", "https://x.test/dl"}));
  // A manifest is refused whole if anything in it is off: a version with letters or given as a
  // number, an address that is not https, a version that is not newer, text after the object, or
  // an array in its place. A key given twice is refused at any depth; a reader that kept the last
  // of two versions would take 2.2.0 from the first such case.
  for (const char* refused : {R"({"version":"2.2.0-beta","url":"https://x.test/dl"})",
                              R"({"version":"2.2x","url":"https://x.test/dl"})",
                              R"({"version":"2.2.0","url":"http://x.test/dl"})",
                              R"({"version":"2.1.2","url":"https://x.test/dl"})", R"({"version":3,"url":"https://x"})",
                              "not json",
                              R"({"version":"2.1.2","url":"https://x.test/dl","version":"2.2.0"})",
                              R"({"version":"2.2.0","url":"https://x.test/dl","notes":{"a":1,"a":2}})",
                              R"({"version":"2.2.0","url":"https://x.test/dl"} {"version":"9"})",
                              R"(["2.2.0","https://x.test/dl"])"}) {
    EXPECT_FALSE(read_update_manifest(refused)) << refused;
  }
}

}  // namespace
}  // namespace tq::tray::testing
