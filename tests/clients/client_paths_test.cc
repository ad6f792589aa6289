// Where the clients' configurations are looked for, and the tests that tell
// this system's installations and Claude Desktop's presence.
#include <gtest/gtest.h>

#include "client_config/client_id.h"
#include "client_config/client_paths.h"
#include "client_home.h"
#include "common/scoped_env.h"
#include "platform/identity.h"

namespace tq::client_config::testing {
namespace {

// Paths are built twice from one home: first with nothing but `home` set, then with two overrides.
// `plain` is filled in before `env` changes, so it keeps the default layout.
TEST(ClientPaths, LinuxLayoutFollowsTheClientsOwnOverrides) {
  ClientHome home;
  ClientEnv env = home.env();
  ClientPaths plain = home.paths(env);
  EXPECT_EQ(plain.claude_dir, home.home() / ".claude");
  EXPECT_EQ(plain.skill_dir(), home.home() / ".claude" / "skills" / "tavelquorn");
  EXPECT_EQ(plain.claude_desktop_configs,
            std::vector<fs::path>{home.home() / ".config" / "Claude" / "claude_desktop_config.json"});
  EXPECT_EQ(plain.cursor_mcp_json(), home.home() / ".cursor" / "mcp.json");
  EXPECT_EQ(plain.cursor_app_dir, home.home() / ".config" / "Cursor");
  EXPECT_EQ(plain.extra_client_env.app_data, home.home() / ".config");
  EXPECT_EQ(plain.stdio_program, home.program());

  // The two overrides act separately. `xdg_config` takes the place of `~/.config`, so Claude
  // Desktop's file and `app_data` move with it, while `claude_config_dir` becomes `claude_dir` as
  // given, with no ".claude" added.
  env.xdg_config = home.root() / "xdg";
  env.claude_config_dir = home.root() / "claude-elsewhere";
  ClientPaths moved = home.paths(env);
  EXPECT_EQ(moved.claude_dir, home.root() / "claude-elsewhere");
  EXPECT_EQ(moved.claude_desktop_configs,
            std::vector<fs::path>{home.root() / "xdg" / "Claude" / "claude_desktop_config.json"});
  EXPECT_EQ(moved.extra_client_env.app_data, home.root() / "xdg");

  // `discover` is called directly because `ClientHome::paths` dereferences its result unchecked,
  // which would be undefined behaviour for the empty optional expected here.
  EXPECT_FALSE(ClientPaths::discover(home.program(), ClientEnv{}).has_value()) << "no home folder, no locations";
}

TEST(ClientPaths, EnvironmentReadingKeepsOnlyUsableValues) {
  // An empty CLAUDE_CONFIG_DIR is no override; a relative XDG folder is
  // ignored as the XDG rules say.
  tq::testing::ScopedEnv claude("CLAUDE_CONFIG_DIR", "");
  tq::testing::ScopedEnv xdg("XDG_CONFIG_HOME", "relative/config");
  // A usable value beside the two rejected ones: it shows that the empty results above come from
  // filtering and not from an environment that was never read.
  tq::testing::ScopedEnv codex("CODEX_HOME", "/somewhere/codex");
  const ClientEnv env = ClientEnv::from_process();
  EXPECT_FALSE(env.claude_config_dir.has_value());
  EXPECT_FALSE(env.xdg_config.has_value());
  EXPECT_EQ(env.codex_home, fs::path("/somewhere/codex"));
}

// `client_paths_for_this_install` takes no arguments, so the test steers it through HOME and
// expects the program beside the test's own executable, not the one `ClientHome` wrote.
TEST(ClientPaths, ThisInstallsProgramSitsBesideTheRunningOne) {
  ClientHome home;
  tq::testing::ScopedEnv home_env("HOME", home.home().string());
  auto paths = client_paths_for_this_install();
  ASSERT_TRUE(paths.has_value());
  EXPECT_EQ(paths->stdio_program, fs::canonical("/proc/self/exe").parent_path() / "tavelquorn_stdio");
  EXPECT_EQ(paths->home, home.home());
  // The running program can still be located at this point, so a missing home alone has to be
  // enough for no result.
  tq::testing::ScopedEnv no_home("HOME", std::nullopt);
  EXPECT_FALSE(client_paths_for_this_install().has_value());
}

// The commands are judged as text, with either slash, and need not exist. The folder matches as
// "tavelquorn" or "TavelQuorn"; a bare file name fails for want of a folder. The app bundle passes
// although the program's direct parent is "MacOS".
TEST(ClientPaths, OwnInstallationIsAProgramInAFolderNamedTavelquorn) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"/home/u/.local/lib/tavelquorn/tavelquorn_stdio", true},
      {"/opt/TavelQuorn/tavelquorn_stdio", true},
      {"C:\\Program Files\\TavelQuorn\\TAVELQUORN_STDIO.EXE", true},
      {"C:/Users/u/AppData/Local/tavelquorn/tavelquorn_stdio.exe", true},
      {"tavelquorn/tavelquorn_stdio", true},
      {"/Applications/TavelQuorn.app/Contents/MacOS/tavelquorn_stdio", true},
      {"/opt/tavelquorn/TavelQuorn_Stdio", false},  // only the Windows name ignores case
      {"/opt/other/tavelquorn_stdio", false},
      {"tavelquorn_stdio", false},
      {"/opt/tavelquorn/tavelquorn_daemon", false},
      {"", false},
  };
  for (const auto& [command, expected] : cases) {
    EXPECT_EQ(is_tavelquorn_stdio_command(command), expected) << command;
  }
}

TEST(ClientPaths, TheBuildsProgramsLieInAFolderNamedTavelquorn) {
  // Entries written from a build (or an installed copy of its folder) must
  // pass the shape test that repair and removal apply.
  const fs::path built = fs::path(TQ_BIN_DIR) / "tavelquorn_stdio";
  // Stricter than the shape test, which would also accept "TavelQuorn" here.
  EXPECT_EQ(built.parent_path().filename(), "tavelquorn");
  EXPECT_TRUE(fs::is_regular_file(fs::path(TQ_BIN_DIR) / "tavelquorn_daemon"));
  EXPECT_TRUE(is_tavelquorn_stdio_command(built.string()));
}

// Nothing is created under /opt, so the result can't depend on either program being there.
TEST(ClientPaths, SiblingProgramReplacesOnlyTheFileName) {
  EXPECT_EQ(platform::sibling_program_path("/opt/tavelquorn/tavelquorn_tray", "tavelquorn_stdio"),
            fs::path("/opt/tavelquorn/tavelquorn_stdio"));
}

TEST(ClientPaths, ClaudeDesktopIsPresentOnlyWhenItsFolderHoldsMoreThanOurFiles) {
  ClientHome home;
  const ClientPaths paths = home.paths();
  const fs::path folder = paths.claude_desktop_configs.front().parent_path();
  // The folder doesn't exist yet, and that has to count as absent, not as an error. The first
  // `write_text` below creates it.
  EXPECT_FALSE(claude_desktop_present(paths.claude_desktop_configs, {}));
  for (const char* ours : {"claude_desktop_config.json", "claude_desktop_config.json.bak", "desktop.ini",
                           "DESKTOP.INI", ".hidden"}) {
    write_text(folder / ours, "x");
  }
  EXPECT_FALSE(claude_desktop_present(paths.claude_desktop_configs, {}));
  // One more entry tips the answer: `write_text` makes the "Local Storage" folder beside the five
  // ignored files.
  write_text(folder / "Local Storage" / "leveldb", "x");
  EXPECT_TRUE(claude_desktop_present(paths.claude_desktop_configs, {}));

  // A fresh home has no Claude folder, so a positive answer here can come from nothing but the
  // existing path in the second argument.
  ClientHome other;
  fs::create_directories(other.root() / "installed");
  EXPECT_TRUE(claude_desktop_present(other.paths().claude_desktop_configs, {other.root() / "installed"}));
}

TEST(ClientIds, TextsRoundTripAndOnlyExactTextsParse) {
  // Looping over `kAllClients` means a client added to that list is checked here without a change
  // to the test.
  for (ClientId id : kAllClients) EXPECT_EQ(parse_client_id(client_id_text(id)), id);
  EXPECT_EQ(client_display_name(ClientId::kDevinDesktop), "Devin Desktop (formerly Windsurf)");
  EXPECT_FALSE(parse_client_id("grok").has_value());
  // Case counts, and an unknown text gives no value instead of falling back to some client.
  EXPECT_FALSE(parse_client_id("Cursor").has_value());
}

}  // namespace
}  // namespace tq::client_config::testing
