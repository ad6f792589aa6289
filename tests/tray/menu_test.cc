// The tray menu built from fixture data folders: every item's text, id and
// state, the submenus, the short menu of an unreadable registry, and the
// edge cases of the shown ages, sizes and shortened roots.
#include <sys/time.h>

#include "tray_fixture.h"

#include "local_state/recent_forgets.h"
#include "records/client_identity.h"
#include "state/connector_registry_json.h"
#include "tray/start_failure.h"
#include "tray/tray_menu.h"

namespace tq::tray::testing {
namespace {

// Entries keep their order in the file, and the menu lists vaults in that same order, so tests
// choose the order here. The value() call expects serialising to succeed, so pass only entries the
// registry writer accepts.
void write_registry(const fs::path& data, const std::vector<state::ConnectorEntry>& entries) {
  write_text(data / "connectors.json", state::write_connector_registry_json(entries).value());
}

// Sets only the three fields the menu tests vary; the rest keep the defaults of ConnectorEntry.
state::ConnectorEntry entry(const std::string& id, const std::string& root, bool paused = false) {
  state::ConnectorEntry e;
  e.connector_id = id;
  e.root = root;
  e.paused = paused;
  return e;
}

// Splits milliseconds into whole seconds and leftover microseconds: 1500 ms becomes 1 s and 500000
// µs. Both access and modification time get the same value. A failed ASSERT_EQ returns from this
// helper only, so the calling test would carry on with the old time.
void set_mtime(const fs::path& file, uint64_t unix_ms) {
  timeval times[2];
  times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(unix_ms / 1000);
  times[0].tv_usec = times[1].tv_usec = static_cast<suseconds_t>((unix_ms % 1000) * 1000);
  ASSERT_EQ(::utimes(file.c_str(), times), 0);
}

// Holds the two inputs of the menu that do not come from disk, so a test sets them, writes its
// files, and then calls menu().
class MenuTest : public TrayTest {
 protected:
  // Gathers the facts afresh on each call, so files, pending and removing must be set up before
  // it. The default pair gives "1 ready · 2 needs setup", while nullopt stands for a home folder
  // that could not be located. A default sharing state gives the plain "Connect…" item.
  std::string menu(std::optional<std::pair<int, int>> clients = std::pair{1, 2},
                   RelaySharingState sharing = {}) {
    return menu_text(compose_tray_menu(gather_menu_facts(data_dir(), context.account_dir, pending, removing, now_ms,
                                                         clients, sharing)));
  }
  // While empty, the update item and its separator are left out, and "Keys…" is followed directly
  // by the vaults section.
  std::optional<UpdateInfo> pending;
  // Connector ids, which must match the registry's ids for the forget item to show "(removing…)"
  // and be disabled.
  std::set<std::string> removing;
};

TEST_F(MenuTest, AnEmptyDataFolderGivesTheWholeMenuWithNoVaults) {
  // Compares the whole text, so any change to a label, action id, separator or order in the full
  // menu must be made here too. The other tests look only at parts. A folder with no registry
  // counts as zero vaults, not as a read error.
  EXPECT_EQ(menu(),
            "TavelQuorn: Not responding (disabled)\n"
            "Copy Diagnostics <copy-diagnostics>\n"
            "Setup guide… <open-settings>\n"
            "Account… <open-account>\n"
            "Build with AI… <open-builder>\n"
            "Keys… <open-keys>\n"
            "---\n"
            "Vaults >\n"
            "  No vaults yet (disabled)\n"
            "  ---\n"
            "  Add Vault… <add-vault>\n"
            "  Add Source >\n"
            "    Claude Code memory… <add-source:claude-code>\n"
            "    ChatGPT export… <add-source:chatgpt-export>\n"
            "    Grok export… <add-source:grok-export>\n"
            "    Claude export… <add-source:claude-export>\n"
            "    Mail (mbox files)… <add-source:mail>\n"
            "    Calendar (.ics files)… <add-source:calendar>\n"
            "    Contacts (.vcf files)… <add-source:contacts>\n"
            "    Browser bookmarks… <add-source:bookmarks>\n"
            "    Git history… <add-source:git-history>\n"
            "Usage & Stats >\n"
            "  Memory server: not running (disabled)\n"
            "  0 vaults (disabled)\n"
            "  0 B on disk (disabled)\n"
            "Clients: 1 ready · 2 needs setup (disabled)\n"
            "Connect to ChatGPT >\n"
            "  Connect… <connect-chatgpt>\n"
            "  ---\n"
            "  Stop Sharing with ChatGPT <stop-sharing-chatgpt>\n"
            "  ChatGPT Setup Guide… <chatgpt-setup-guide>\n"
            "Connected clients >\n"
            "  No programs have connected yet (disabled)\n"
            "  ---\n"
            "  [ ] Require client tokens (disabled) <client-require-tokens>\n"
            "---\n"
            "[ ] Use Reasoning Mode (auto-downloads the model) <reasoning-enabled>\n"
            "[ ] Keep Reasoning Model Loaded (~2-4 GB) <reasoning-keep-loaded>\n"
            "Open TavelQuorn Folder <open-data-folder>\n"
            "Restart TavelQuorn <restart-tavelquorn>\n"
            "Undo recent forgets (0) (disabled) <undo-recent-forgets>\n"
            "Free space from forgotten folder data <reclaim-forgotten-data>\n"
            "Resume syncing a forgotten file... <resume-forgotten-file>\n"
            "---\n"
            "TavelQuorn v2.1.2 (disabled)\n"
            "Quit Tray Helper <quit>\n");
  EXPECT_EQ(tray_tooltip(data_dir()), "TavelQuorn; 0 vaults\n" + data_dir().string());
}

TEST_F(MenuTest, AFilledDataFolderShowsVaultsStatsClientsKeysAndSettings) {
  // 60 letters plus the leading slash make a 61-character root, one more than is shown
  // unshortened.
  const std::string sixty_one(61 - 1, 'a');
  // The paused vault gets "(Paused)" and "Resume Syncing", but its action id stays "pause:work":
  // one id serves both directions.
  write_registry(data_dir(), {entry("notes", "/home/u/notes"), entry("work", "/" + sixty_one, true)});
  removing = {"work"};
  // The version is given without its "v", which the menu adds. The address is not part of the
  // expected text.
  pending = UpdateInfo{"2.2.0", "https://example.test/download"};
  // 1023 bytes of segment written 119 seconds ago, plus a 1-byte note.
  write_text(data_dir() / "00000000000000000001.tqseg", std::string(1000, 's'));
  // Has to follow the write, which would otherwise set the time to the present. 119 seconds is one
  // short of two minutes, so the stats must round down to "1 minute ago".
  set_mtime(data_dir() / "00000000000000000001.tqseg", now_ms - 119'000);
  write_text(data_dir() / "reasoning_settings.json",
             R"({"keep_reasoning_model_loaded":false,"reasoning_enabled":true,"reasoning_tier":"auto"})");
  // The three clients cover the three decisions. Allowed and pending ones are ticked and the
  // blocked one is not; the pending one also says it waits for an answer.
  records::ClientIdentitySettings identity;
  // The token "claude-desktop" is not flagged as differing from "Claude Desktop", so the match is
  // not a plain string comparison.
  identity.known.push_back({"Claude Desktop", std::string("/opt/claude"), 1, 2, records::Decision::kAllowed,
                            std::string("claude-desktop")});
  // Without a program path the item shows no brackets and its id ends in a bare "|". The token
  // "other" brings out the "differs from the name" note.
  identity.known.push_back({"my-agent", std::nullopt, 1, 2, records::Decision::kPending, std::string("other")});
  identity.known.push_back({"blocked-one", std::string("/bin/x"), 1, 2, records::Decision::kBlocked, std::nullopt});
  identity.require_tokens = true;
  write_text(data_dir() / "client_identity.json", records::write_client_identity_text(identity));
  records::RecentForget forgot;
  forgot.key = "01HZZZZZZZZZZZZZZZZZZZZZZZ";
  forgot.deleted_at_unix_ms = now_ms - 1000;
  // Recording goes through the daemon's own class, so the file has the real format. It must happen
  // before the sizes are summed below, because recent_forgets.json is one of the summed files.
  ASSERT_TRUE(daemon::RecentForgets::load(data_dir()).record({forgot}, now_ms).ok());
  fs::create_directories(context.account_dir);
  // One wanted key and one program's ask add up to the "(2 needed)" expected beside "Keys…".
  write_text(context.account_dir / "user-keys.json",
             R"({"list_id":"l","saved":[],"wanted":[{"name":"OPENAI_API_KEY","reason":"r","asked_at":1,"asked_by":"a"}],)"
             R"("allowed":[],"asks":[{"name":"K","program":"/bin/p","at":1}]})");
  // Summed from the real files, after the last write, so the expectation holds if a JSON format
  // changes length. The keys file sits in the account folder and is not counted.
  const uint64_t bytes = fs::file_size(data_dir() / "00000000000000000001.tqseg") +
                         fs::file_size(data_dir() / "connectors.json") +
                         fs::file_size(data_dir() / "reasoning_settings.json") +
                         fs::file_size(data_dir() / "client_identity.json") +
                         fs::file_size(data_dir() / "recent_forgets.json");

  const std::string text = menu(std::nullopt, {RelaySharingState::Kind::kFailed, "the relay client exited"});
  // 29 characters, the ellipsis and the last 30 make 60 in all.
  const std::string shortened = "/" + std::string(28, 'a') + "…" + std::string(30, 'a');
  // One unbroken piece of text, so it also proves that nothing stands between these items. Only
  // the forget item of the vault being removed is disabled; its other items still work.
  EXPECT_NE(text.find("Keys… (2 needed) <open-keys>\n---\n"
                      "Update available: v2.2.0; Download <update-available>\n---\nVaults >\n"
                      "  notes >\n    /home/u/notes (disabled)\n    ---\n    Show in Files <reveal:notes>\n"
                      "    Pause Syncing <pause:notes>\n    Stop Syncing <remove:notes>\n"
                      "    Remove Vault and Forget Its Contents… <forget:notes>\n"
                      "  work (Paused) >\n    " + shortened + " (disabled)\n    ---\n"
                      "    Show in Files <reveal:work>\n    Resume Syncing <pause:work>\n"
                      "    Stop Syncing <remove:work>\n"
                      "    Remove Vault and Forget Its Contents… (removing…) (disabled) <forget:work>\n"
                      "  ---\n  Add Vault… <add-vault>\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("Usage & Stats >\n  Memory server: not running (disabled)\n"
                      "  Last indexed: 1 minute ago (disabled)\n  2 vaults (disabled)\n  " +
                      size_text(bytes) + " on disk (disabled)\n"
                      "Clients: couldn't locate your home folder (disabled)\n"
                      "Connect to ChatGPT >\n  Couldn't connect: the relay client exited (disabled)\n"
                      "  Try Again… <connect-chatgpt>\n  ---\n  Stop Sharing with ChatGPT <stop-sharing-chatgpt>\n"
                      "  ChatGPT Setup Guide… <chatgpt-setup-guide>\n"
                      "Connected clients >\n"
                      "  [x] Claude Desktop (/opt/claude), token: claude-desktop <client-toggle:Claude Desktop|/opt/claude>\n"
                      "  [x] my-agent, token: other (differs from the name) - waiting for your answer "
                      "<client-toggle:my-agent|>\n"
                      "  [ ] blocked-one (/bin/x) <client-toggle:blocked-one|/bin/x>\n"
                      "  ---\n  [x] Require client tokens (disabled) <client-require-tokens>\n---\n"
                      "[x] Use Reasoning Mode (auto-downloads the model) <reasoning-enabled>\n"
                      "[ ] Keep Reasoning Model Loaded (~2-4 GB) <reasoning-keep-loaded>\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("Undo recent forgets (1) <undo-recent-forgets>\n"), std::string::npos) << text;
  EXPECT_EQ(tray_tooltip(data_dir()), "TavelQuorn; 2 vaults\n" + data_dir().string());
}

TEST_F(MenuTest, AnUnreadableRegistryGivesTheShortMenuWithTheReadersError) {
  write_text(data_dir() / "connectors.json", "{not json");
  const std::string text = menu();
  // Skips the status part and lands just after the first separator. If there were none, npos + 4
  // would wrap to 3 and the prefix check below would fail and print the text.
  const size_t start = text.find("---\n") + 4;
  EXPECT_TRUE(text.substr(start).starts_with("Couldn't read connectors.json: ")) << text;
  // The reader's own message between prefix and ending is left open, so its wording can change
  // without touching this test.
  EXPECT_TRUE(text.ends_with("(disabled)\n---\nOpen TavelQuorn Folder <open-data-folder>\nAdd Vault… <add-vault>\n"
                             "Clients: 1 ready · 2 needs setup (disabled)\n---\nQuit Tray Helper <quit>\n"))
      << text;
  // The tooltip has no error form: an unreadable registry counts as 0 vaults.
  EXPECT_EQ(tray_tooltip(data_dir()), "TavelQuorn; 0 vaults\n" + data_dir().string());
}

TEST_F(MenuTest, OneVaultIsSingularInTheStatsAndTheTooltip) {
  write_registry(data_dir(), {entry("notes", "/home/u/notes")});
  EXPECT_NE(menu().find("  1 vault (disabled)\n"), std::string::npos);
  EXPECT_EQ(tray_tooltip(data_dir()), "TavelQuorn; 1 vault\n" + data_dir().string());
}

TEST_F(MenuTest, EverySharingStateHasItsItems) {
  using S = RelaySharingState::Kind;
  // The default and failed states are checked by the whole-menu and filled-folder tests. "Stop
  // Sharing" is absent only when sign-in is needed.
  const std::vector<std::pair<RelaySharingState, std::string>> cases = {
      {{S::kConnecting, {}},
       "  Connecting to TavelQuorn's relay… (disabled)\n  ---\n  Cancel & Retry… <connect-chatgpt>\n  ---\n"
       "  Stop Sharing with ChatGPT <stop-sharing-chatgpt>\n"},
      {{S::kReady, {}},
       "  Ready: pick this computer when ChatGPT signs in (disabled)\n  ---\n"
       "  Stop Sharing with ChatGPT <stop-sharing-chatgpt>\n  Reconnect… <connect-chatgpt>\n"},
      {{S::kConnected, {}},
       "  Connected; ChatGPT can reach TavelQuorn (disabled)\n  ---\n"
       "  Stop Sharing with ChatGPT <stop-sharing-chatgpt>\n  Reconnect… <connect-chatgpt>\n"},
      {{S::kNeedsSignIn, {}},
       "  Sign in to your TavelQuorn account first (disabled)\n  Sign In… <open-account>\n  ---\n"
       "  Try Again… <connect-chatgpt>\n"},
  };
  // Each match runs from the submenu's title to the setup guide, so an extra or missing item in
  // between fails.
  for (const auto& [state, items] : cases) {
    EXPECT_NE(menu(std::pair{0, 0}, state).find("Connect to ChatGPT >\n" + items +
                                                "  ChatGPT Setup Guide… <chatgpt-setup-guide>\n"),
              std::string::npos)
        << items;
  }
}

TEST(MenuTexts, AgesSizesAndShortenedRoots) {
  // Large enough that subtracting the longest age, 172'800'000 ms, does not wrap the unsigned
  // value.
  const uint64_t now = 1'000'000'000;
  // Each unit starts exactly on its boundary and rounds down: 3'599'000 ms is still 59 minutes,
  // and one second more is 1 hour.
  const std::vector<std::pair<uint64_t, std::string>> ages = {
      {59'000, "just now"},        {119'000, "1 minute ago"},  {120'000, "2 minutes ago"},
      {3'599'000, "59 minutes ago"}, {3'600'000, "1 hour ago"}, {7'200'000, "2 hours ago"},
      {86'400'000, "1 day ago"},   {172'800'000, "2 days ago"},
  };
  for (const auto& [age, text] : ages) EXPECT_EQ(age_text(now - age, now), text) << age;
  // A time ahead of the clock must not be subtracted blindly, as the unsigned difference would
  // wrap to a huge age.
  EXPECT_EQ(age_text(now + 5000, now), "just now");
  // Steps are 1024. Kilobytes are cut to whole numbers, so 1048575 bytes is 1023 KB, not 1024;
  // from megabytes on there is one decimal.
  const std::vector<std::pair<uint64_t, std::string>> sizes = {
      {1023, "1023 B"}, {1024, "1 KB"}, {1048575, "1023 KB"}, {1048576, "1.0 MB"}, {1073741824, "1.0 GB"},
  };
  for (const auto& [bytes, text] : sizes) EXPECT_EQ(size_text(bytes), text) << bytes;
  // Exactly 60 characters is the longest root left untouched.
  const std::string sixty = "/" + std::string(59, 'x');
  EXPECT_EQ(shortened_root(sixty), sixty);
  // Counted in characters: a 61-character root of two-byte letters.
  std::string wide;
  for (int i = 0; i < 61; ++i) wide += "é";
  std::string expected;
  for (int i = 0; i < 29; ++i) expected += "é";
  expected += "…";
  for (int i = 0; i < 30; ++i) expected += "é";
  EXPECT_EQ(shortened_root(wide), expected);
}

// Any start failure the daemon records is told in the menu: a full disk by
// name, any other by the first clause of the daemon's own reason.
TEST(MenuTexts, TheStatusLineOfAFailedStart) {
  // 40 two-byte letters make 80 bytes. The expected cut at 60 bytes falls after the 30th letter,
  // so no letter is split.
  std::string accented;
  for (int i = 0; i < 40; ++i) accented += "é";
  // A clause ends at a semicolon or a line break. The disk-full case is recognised by text in the
  // middle of the reason, and an empty reason drops the colon as well.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"failed to write: No space left on device (os error 28)", "TavelQuorn: Couldn't start: the disk is full"},
      {"no embedder model found; set TAVELQUORN_MODEL_PATH to a GGUF file's path",
       "TavelQuorn: Couldn't start: no embedder model found"},
      {"segment 3 is damaged\nmore", "TavelQuorn: Couldn't start: segment 3 is damaged"},
      {accented + " and more", "TavelQuorn: Couldn't start: " + accented.substr(0, 60) + "…"},
      {"", "TavelQuorn: Couldn't start"},
  };
  for (const auto& [reason, line] : cases) EXPECT_EQ(start_failure_line(reason), line) << reason;
  const std::string told = start_failure_text("no embedder model found", "/home/ann/.local/share/TavelQuorn/data");
  EXPECT_EQ(told.find("did not open"), std::string::npos) << "a missing model is no data folder that did not open";
  // The daemon's reason must close the longer text word for word.
  EXPECT_TRUE(told.ends_with(" The memory server said: no embedder model found")) << told;
}

}  // namespace
}  // namespace tq::tray::testing
