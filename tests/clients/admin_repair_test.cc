// `repair` as a user runs it, on Claude Desktop's and Cursor's files in the
// sandbox's folders, with backups taken by the real configuration writer.
// No daemon is involved.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "admin_tool.h"
#include "client_config/client_tokens.h"
#include "client_config/mcp_entry.h"
#include "client_home.h"

namespace tq::client_config::testing {
namespace {

using nlohmann::ordered_json;

// A user's Claude Desktop file with secrets in the places they sit in real
// ones: an env member, command-line options and their values.
const std::string kDesktopBefore = R"({
  "preferences": {"menuBarEnabled": false},
  "mcpServers": {
    "github": {
      "command": "docker",
      "args": ["run", "--api-key", "abc", "--port", "8080", "--token=xyz", "-k", "kval", "--k", "kept",
               "mode=fast", "API_TOKEN=zzz", "a1b2c3d4e5f6g7h8i9j0a1b2c3d4e5f6g7h8i9j0",
               "abcdefghijabcdefghijabcdefghijabcdefghij", "Bearer qq", "bear"],
      "env": {"GITHUB_TOKEN": "ghp_0123456789abcdefghij", "LOG": "info"}
    }
  }
})";

class AdminRepairTest : public AdminToolTest {
 protected:
  AdminRepairTest() { sandbox_.link_program(fs::path(TQ_BIN_DIR) / "tavelquorn_stdio"); }
  fs::path stdio() const { return sandbox_.install_dir() / "tavelquorn_stdio"; }
  fs::path desktop() const { return sandbox_.root() / "xdg-config" / "Claude" / "claude_desktop_config.json"; }
  fs::path cursor() const { return sandbox_.root() / "home" / ".cursor" / "mcp.json"; }
  fs::path backup_of(const fs::path& config) const { return config.string() + ".bak-original"; }

  // The desktop file as the setup leaves it: the user's content with this
  // system's entry added, and the backup of what was there.
  void set_up_desktop(const std::string& before = kDesktopBefore) {
    write_text(desktop(), before);
    auto upserted = upsert_client_server_entry(desktop(), stdio());
    ASSERT_TRUE(upserted.ok());
    ASSERT_EQ(upserted.value(), UpsertOutcome::kRegistered);
    ASSERT_EQ(file_text(backup_of(desktop())), before);
  }
};

TEST_F(AdminRepairTest, NothingToRepairWithoutABackup) {
  const AdminRun text = admin({"repair", "list"});
  EXPECT_EQ(text.exit_code, 0) << text.err;
  EXPECT_EQ(text.out, "No repairable configs on this machine; nothing has a .bak-original yet (either no client is "
                      "set up, or none has ever been written to by this app).\n");
  const AdminRun json = admin({"repair", "list", "--json"});
  EXPECT_EQ(json.out, "[]\n");
  const AdminRun diff = admin({"repair", "diff", "cursor"});
  EXPECT_EQ(diff.exit_code, 1);
  EXPECT_EQ(diff.err, "tavelquorn_admin: Cursor has no backup to repair from yet; TavelQuorn hasn't written to its "
                      "config on this machine (or it was set up before this feature existed)\n");
  EXPECT_EQ(admin({"repair", "diff", "claude-code"}).exit_code, 2);
}

TEST_F(AdminRepairTest, ListAndDiffShowTheChangeWithEverySecretMasked) {
  set_up_desktop();
  const AdminRun list = admin({"repair", "list"});
  EXPECT_EQ(list.out, "Claude Desktop (" + desktop().string() +
                          "): differs from its backup; `repair diff` to see what changed\n");
  const AdminRun json = admin({"repair", "list", "--json"});
  EXPECT_EQ(ordered_json::parse(json.out),
            ordered_json::parse(R"([{"client": "claude-desktop", "config_path": ")" + desktop().string() +
                                R"(", "backup_path": ")" + backup_of(desktop()).string() +
                                R"(", "differs_from_backup": true}])"));

  const AdminRun diff = admin({"repair", "diff", "claude-desktop"});
  ASSERT_EQ(diff.exit_code, 0) << diff.err;
  const std::string expected = "Claude Desktop; " + desktop().string() + "\n\n" + R"(  {
    "preferences": {
      "menuBarEnabled": false
    },
    "mcpServers": {
      "github": {
        "command": "docker",
        "args": [
          "run",
          "--api-key",
          "***MASKED***",
          "--port",
          "8080",
          "--token=***MASKED***",
          "-k",
          "***MASKED***",
          "--k",
          "kept",
          "mode=fast",
          "API_TOKEN=***MASKED***",
          "***MASKED***",
          "abcdefghijabcdefghijabcdefghijabcdefghij",
          "***MASKED***",
          "bear"
        ],
        "env": {
          "GITHUB_TOKEN": "***MASKED***",
          "LOG": "info"
        }
-     },
-     "tavelquorn": {
-       "command": ")" + stdio().string() + R"("
      }
    }
  }
)";
  std::string got = diff.out;
  // The listing's lines keep their two-character prefix; compare them as
  // the user sees them.
  EXPECT_EQ(got, expected);
  EXPECT_EQ(got.find("ghp_0123"), std::string::npos);
  EXPECT_EQ(got.find("xyz"), std::string::npos);
}

TEST_F(AdminRepairTest, DiffNotesForEqualFilesMaskedOnlyDifferencesAndFilesThatAreNotJson) {
  set_up_desktop(R"({"mcpServers": {"a": {"env": {"SECRET": "one"}}}})");
  write_text(desktop(), "{\n  \"mcpServers\": {\"a\": {\"env\": {\"SECRET\": \"two\"}}}}");
  EXPECT_EQ(admin({"repair", "diff", "claude-desktop"}).out,
            "Claude Desktop; " + desktop().string() +
                "\n\n(only secret-shaped values differ here, and those are masked on both sides, so there is nothing "
                "safe to show - the files are otherwise identical)");
  write_text(desktop(), "not json");
  EXPECT_EQ(admin({"repair", "diff", "claude-desktop"}).out,
            "Claude Desktop; " + desktop().string() +
                "\n\n(the current file or its backup isn't valid JSON, so a masked diff can't be shown safely - they "
                "do differ; restoring will replace the current 8 bytes with the backup's 49 bytes)");
  write_text(desktop(), file_text(backup_of(desktop())));
  EXPECT_EQ(admin({"repair", "diff", "claude-desktop"}).out,
            "Claude Desktop; " + desktop().string() +
                "\n\n(no difference - the current file already matches its backup)");
  EXPECT_EQ(admin({"repair", "list"}).out,
            "Claude Desktop (" + desktop().string() + "): matches its backup; nothing to restore\n");
}

// A writer that rounded a number changed the file; the diff must say so
// rather than read both files the same lossy way.
TEST_F(AdminRepairTest, DiffShowsANumberThatLostItsDigits) {
  set_up_desktop("{\"preferences\": {\"sessionId\": 12345678901234567890123}}");
  write_text(desktop(), "{\"preferences\": {\"sessionId\": 1.2345678901234568e+22}}");
  EXPECT_EQ(admin({"repair", "diff", "claude-desktop"}).out,
            "Claude Desktop; " + desktop().string() + "\n\n" +
                "  {\n    \"preferences\": {\n-     \"sessionId\": 1.2345678901234568e+22\n"
                "+     \"sessionId\": 12345678901234567890123\n    }\n  }\n");
}

TEST_F(AdminRepairTest, RestorePutsTheBackupBackAndReAddsTheEntryUnlessFull) {
  set_up_desktop();
  write_text(desktop(), R"({"mcpServers": {}, "broken": true})");
  const AdminRun full = admin({"repair", "restore", "claude-desktop", "--full"});
  EXPECT_EQ(full.exit_code, 0) << full.err;
  EXPECT_EQ(full.out, "Restored Claude Desktop (" + desktop().string() +
                          ") from its backup; full restore, TavelQuorn's own entry is gone until setup is re-run.\n");
  EXPECT_EQ(file_text(desktop()), kDesktopBefore);
  EXPECT_EQ(file_text(backup_of(desktop())), kDesktopBefore) << "the backup is never changed";

  const AdminRun readd = admin({"repair", "restore", "claude-desktop"});
  EXPECT_EQ(readd.exit_code, 0) << readd.err;
  EXPECT_EQ(readd.out, "Restored Claude Desktop (" + desktop().string() +
                           ") from its backup, and re-added TavelQuorn's own entry.\n");
  const auto restored = ordered_json::parse(file_text(desktop()));
  EXPECT_EQ(restored["mcpServers"]["tavelquorn"]["command"], stdio().string());
  EXPECT_EQ(restored["mcpServers"]["github"]["env"]["GITHUB_TOKEN"], "ghp_0123456789abcdefghij");
  EXPECT_EQ(file_text(backup_of(desktop())), kDesktopBefore);
}

// A backup that is not a JSON object can be put back, but the entry cannot
// be added on top of it: that is said, and the command fails.
TEST_F(AdminRepairTest, ARestoreThatCouldNotReAddTheEntryFails) {
  write_text(cursor(), "[\"a list, not settings\"]");
  write_text(backup_of(cursor()), "[\"a list, not settings\"]");
  write_text(cursor(), R"({"mcpServers": {"tavelquorn": {"command": "x"}}})");
  const AdminRun run = admin({"repair", "restore", "cursor"});
  EXPECT_EQ(run.exit_code, 1) << run.out;
  EXPECT_TRUE(run.out.empty()) << run.out;
  EXPECT_EQ(run.err, "tavelquorn_admin: restored " + cursor().string() +
                         " from its backup, but TavelQuorn's own entry was not re-added: " + cursor().string() +
                         " couldn't be safely read, so it was left untouched - add a \"tavelquorn\" server to it "
                         "yourself.\n");
  EXPECT_EQ(file_text(cursor()), "[\"a list, not settings\"]");
}

// A backup left empty by a failed write, or cut short, holds none of the
// person's settings: diff says so and restore refuses it, leaving the
// configuration as it is.
TEST_F(AdminRepairTest, AnEmptyOrCutBackupIsNeverRestored) {
  const std::string current = R"({"mcpServers": {"github": {"command": "npx"}}})";
  struct Case {
    std::string name;
    std::string backup;
    std::string flaw;
  };
  const std::vector<Case> cases = {
      {"empty", "", "is empty (a write that failed left it, and it holds none of the settings)"},
      {"cut", "{\"mcpServers\": {\"github\": {\"comm",
       "isn't whole (it doesn't read as JSON; it may have been cut short when it was written)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_text(cursor(), current);
    write_text(backup_of(cursor()), c.backup);
    const AdminRun diff = admin({"repair", "diff", "cursor"});
    EXPECT_EQ(diff.exit_code, 0) << diff.err;
    EXPECT_EQ(diff.out, "Cursor; " + cursor().string() + "\n\n(the backup " + backup_of(cursor()).string() + " " +
                            c.flaw + "; `repair restore` will not use it)");
    for (const bool full : {true, false}) {
      std::vector<std::string> args = {"repair", "restore", "cursor"};
      if (full) args.push_back("--full");
      const AdminRun restore = admin(args);
      EXPECT_EQ(restore.exit_code, 1) << restore.out;
      EXPECT_EQ(restore.err, "tavelquorn_admin: the backup " + backup_of(cursor()).string() + " " + c.flaw +
                                 ", so nothing was restored and " + cursor().string() + " was left as it is\n");
      EXPECT_EQ(file_text(cursor()), current);
    }
  }
}

// A home folder whose path is not UTF-8: the list is valid JSON, each such
// byte shown as U+FFFD.
TEST_F(AdminRepairTest, ListJsonOfAHomeWhosePathIsNotUtf8IsValidJson) {
  const fs::path home = sandbox_.root() / "h\xff";
  sandbox_.env()["HOME"] = home.string();
  const fs::path config = home / ".cursor" / "mcp.json";
  write_text(config, "{}");
  write_text(backup_of(config), "{}");
  const AdminRun run = admin({"repair", "list", "--json"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  const ordered_json list = ordered_json::parse(run.out, nullptr, false);
  ASSERT_FALSE(list.is_discarded()) << run.out;
  const fs::path shown = sandbox_.root() / "h\xef\xbf\xbd" / ".cursor" / "mcp.json";
  EXPECT_EQ(list, ordered_json::parse(R"([{"client": "cursor", "config_path": ")" + shown.string() +
                                      R"(", "backup_path": ")" + shown.string() +
                                      R"(.bak-original", "differs_from_backup": false}])"));
}

// A configuration kept elsewhere and linked into place: the writer backs up
// beside the file it writes, and repair finds that backup, restores through
// the link and leaves the link a link.
TEST_F(AdminRepairTest, ALinkedConfigurationIsRepairedAtItsTarget) {
  const fs::path real = sandbox_.root() / "dotfiles" / "claude_desktop_config.json";
  write_text(real, kDesktopBefore);
  fs::create_directories(desktop().parent_path());
  fs::create_symlink(real, desktop());
  ASSERT_EQ(upsert_client_server_entry(desktop(), stdio()).value(), UpsertOutcome::kRegistered);
  ASSERT_EQ(file_text(backup_of(real)), kDesktopBefore);

  const AdminRun list = admin({"repair", "list", "--json"});
  EXPECT_EQ(ordered_json::parse(list.out),
            ordered_json::parse(R"([{"client": "claude-desktop", "config_path": ")" + desktop().string() +
                                R"(", "backup_path": ")" + backup_of(real).string() +
                                R"(", "differs_from_backup": true}])"))
      << list.out;
  const AdminRun full = admin({"repair", "restore", "claude-desktop", "--full"});
  EXPECT_EQ(full.exit_code, 0) << full.err;
  EXPECT_TRUE(fs::is_symlink(desktop()));
  EXPECT_EQ(file_text(real), kDesktopBefore);
  EXPECT_EQ(admin({"repair", "list"}).out,
            "Claude Desktop (" + desktop().string() + "): matches its backup; nothing to restore\n");
}

// A password inside a URL, and a secret only the secret scan recognises,
// never reach the screen.
TEST_F(AdminRepairTest, DiffMasksUrlUsersAndWhatTheSecretScanFinds) {
  set_up_desktop(R"({"mcpServers": {"db": {"command": "pg-mcp", "args": ["--url",
    "DATABASE_URL=postgres://bob:hunter2@db.example.com:5432/app", "see https://alice@wiki.example.com/page"],
    "env": {"DATABASE_URL": "postgres://bob:hunter2@db.example.com:5432/app", "NOTE": "connect with password = swordfish42",
    "HOME_PAGE": "https://example.com/a@b"}}}})");
  const AdminRun diff = admin({"repair", "diff", "claude-desktop"});
  ASSERT_EQ(diff.exit_code, 0) << diff.err;
  EXPECT_EQ(diff.out.find("hunter2"), std::string::npos) << diff.out;
  EXPECT_EQ(diff.out.find("bob"), std::string::npos) << diff.out;
  EXPECT_EQ(diff.out.find("alice"), std::string::npos) << diff.out;
  EXPECT_EQ(diff.out.find("swordfish"), std::string::npos) << diff.out;
  EXPECT_NE(diff.out.find("\"DATABASE_URL=postgres://***MASKED***@db.example.com:5432/app\""), std::string::npos)
      << diff.out;
  EXPECT_NE(diff.out.find("\"see https://***MASKED***@wiki.example.com/page\""), std::string::npos) << diff.out;
  EXPECT_NE(diff.out.find("\"NOTE\": \"***MASKED***\""), std::string::npos) << diff.out;
  // An "@" past the host is not a user part.
  EXPECT_NE(diff.out.find("\"HOME_PAGE\": \"https://example.com/a@b\""), std::string::npos) << diff.out;
}

// The entry put back on top of the backup keeps the store it served and
// the client token that store's daemon knows the client by; with tokens
// required it would be refused otherwise.
TEST_F(AdminRepairTest, RestoreKeepsTheEntrysStoreAndClientToken) {
  set_up_desktop();
  const fs::path store = sandbox_.root() / "altdata";
  const EntryStore served = EntryStore::of(store, sandbox_.root() / "home" / ".local/share/TavelQuorn/data");
  ASSERT_EQ(write_token_env(desktop(), kClientTokenVariable, "tq_token_kept", served).value(),
            TokenWriteOutcome::kWritten);
  const AdminRun readd = admin({"repair", "restore", "claude-desktop"});
  EXPECT_EQ(readd.exit_code, 0) << readd.err;
  EXPECT_EQ(read_entry_env(desktop(), kClientTokenVariable), "tq_token_kept") << file_text(desktop());
  EXPECT_EQ(read_entry_env(desktop(), kStoreVariable), store.string()) << file_text(desktop());
  EXPECT_EQ(ordered_json::parse(file_text(desktop()))["mcpServers"]["github"]["env"]["GITHUB_TOKEN"],
            "ghp_0123456789abcdefghij");
  // A full restore is the backup as it stands: no entry, no token.
  EXPECT_EQ(admin({"repair", "restore", "claude-desktop", "--full"}).exit_code, 0);
  EXPECT_EQ(file_text(desktop()), kDesktopBefore);
}

}  // namespace
}  // namespace tq::client_config::testing
