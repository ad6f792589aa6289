// The paths on this computer that the hosted-site tools may read (storage_save
// `file`, launch `folder`) and write (storage_fetch `save_to`): only below the
// home folder or a connected folder, never in TavelQuorn's own folders or a
// hidden part, no key files, no links; a fetched file lands whole or not at
// all, and replaces nothing unless asked. Real files, links and pipes in a
// temporary home.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "common/file_contents.h"
#include "common/scoped_env.h"
#include "common/temp_dir.h"
#include "handlers/live/live_local_paths.h"

namespace tq::handlers {
namespace {

namespace fs = std::filesystem;

using tq::testing::file_text;

void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

class LocalPathsTest : public ::testing::Test {
 protected:
  LocalPathsTest() {
    root = fs::canonical(dir_.path());
    home = root / "home";
    outside = root / "elsewhere";
    fs::create_directories(home / "Documents");
    fs::create_directories(outside);
    store = home / "Stores/main";
    fs::create_directories(store);
    home_env_.emplace("HOME", home.string());
    data_env_.emplace("XDG_DATA_HOME", std::nullopt);
    config_env_.emplace("XDG_CONFIG_HOME", std::nullopt);
    runtime_env_.emplace("XDG_RUNTIME_DIR", (root / "run").string());
    dir_env_.emplace("TAVELQUORN_DIR", std::nullopt);
    rules = local_path_rules(store, home / "Account");
  }

  Result<fs::path, std::string> vet(const fs::path& path, LocalUse use) {
    return vet_local_path(rules, "save_to", path, use);
  }

  tq::testing::TempDir dir_{"tq-local-paths"};
  std::optional<tq::testing::ScopedEnv> home_env_, data_env_, config_env_, runtime_env_, dir_env_;

 protected:
  fs::path root, home, outside, store;
  LocalPathRules rules;
};

TEST_F(LocalPathsTest, OnlyBelowTheRootsAndNeverInOwnOrHiddenFolders) {
  fs::create_directories(home / "Sites/menu");
  fs::create_directory_symlink(outside, home / "escape");
  write_text(home / "Documents/id_rsa", "key");
  struct Case {
    fs::path path;
    LocalUse use;
    std::string refusal;  // a part of the sentence; empty: allowed
  };
  const std::vector<Case> cases = {
      {home / "Documents/menu.pdf", LocalUse::kWriteFile, ""},
      {home / "Documents/new/folder/menu.pdf", LocalUse::kWriteFile, ""},
      {home / "Documents/menu.pdf", LocalUse::kReadFile, ""},
      {home / "Sites/menu", LocalUse::kReadFolder, ""},
      {outside / "menu.pdf", LocalUse::kWriteFile, "must be inside your home folder"},
      {"/etc/passwd", LocalUse::kReadFile, "must be inside your home folder"},
      // A link inside home that leads out is judged where it leads.
      {home / "escape/menu.pdf", LocalUse::kWriteFile, "must be inside your home folder"},
      {home / "Documents/../../elsewhere/x", LocalUse::kWriteFile, "must not contain \"..\""},
      {store / "segment.tqseg", LocalUse::kWriteFile, "store folder"},
      {home / "Account/account.json", LocalUse::kReadFile, "account folder"},
      {home / ".local/share/TavelQuorn/usage.sqlite3", LocalUse::kReadFile, "data folder"},
      {home / ".config/tavelquorn/live.json", LocalUse::kReadFile, "configuration folder"},
      {home / ".ssh/config", LocalUse::kReadFile, "hidden file or folder"},
      {home / "Documents/.env", LocalUse::kWriteFile, "hidden file or folder"},
      {home / "Documents/id_rsa", LocalUse::kReadFile, "named like a private key"},
      {home / "Documents/server.p12", LocalUse::kReadFile, "named like a private key"},
      // Certificates and public keys have these names too: their bytes
      // decide, once read (the upload's own check).
      {home / "Documents/server.PEM", LocalUse::kReadFile, ""},
      {home / "Documents/tls.key", LocalUse::kReadFile, ""},
      {home / "Documents/credentials.json", LocalUse::kReadFile, "looks like it holds passwords or credentials"},
      {home / "Documents/Passwords.txt", LocalUse::kReadFile, "looks like it holds passwords or credentials"},
      {home / "Sites/menu/forgot-password.html", LocalUse::kReadFile, ""},
      // Publishing the home folder would publish the store inside it.
      {home, LocalUse::kReadFolder, "never published"},
      {home / "escape", LocalUse::kReadFolder, "is a symbolic link"},
      {root / "run/tavelquorn/x", LocalUse::kWriteFile, "must be inside your home folder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.string());
    auto vetted = vet(c.path, c.use);
    if (c.refusal.empty()) {
      ASSERT_TRUE(vetted.ok()) << vetted.error();
      EXPECT_EQ(vetted.value(), c.path.lexically_normal());
    } else {
      ASSERT_FALSE(vetted.ok()) << vetted.value();
      EXPECT_NE(vetted.error().find(c.refusal), std::string::npos) << vetted.error();
    }
  }
}

TEST_F(LocalPathsTest, AConnectedFolderIsARootAndARuntimeFolderInsideHomeIsNot) {
  write_text(store / "connectors.json",
             R"({"connectors":[{"connector_id":"c1","root":")" + outside.string() + R"("}]})");
  fs::create_directories(home / "run");
  runtime_env_.emplace("XDG_RUNTIME_DIR", (home / "run").string());
  rules = local_path_rules(store, home / "Account");
  auto connected = vet(outside / "notes.md", LocalUse::kReadFile);
  EXPECT_TRUE(connected.ok()) << connected.error();
  auto runtime = vet(home / "run/relay_role.secret", LocalUse::kReadFile);
  ASSERT_FALSE(runtime.ok());
  EXPECT_NE(runtime.error().find("runtime folder"), std::string::npos) << runtime.error();
}

TEST_F(LocalPathsTest, ReadingTakesRegularFilesOnlyAndSizesThemFirst) {
  const fs::path file = home / "Documents/a.txt";
  write_text(file, "hello");
  EXPECT_EQ(read_local_file(file, "a.txt", 5).value(), "hello");

  auto too_large = read_local_file(file, "a.txt", 4);
  ASSERT_FALSE(too_large.ok());
  EXPECT_EQ(too_large.error().kind, LocalFileError::Kind::kTooLarge);
  EXPECT_EQ(too_large.error().size, 5u);

  fs::create_symlink(file, home / "Documents/link.txt");
  auto link = read_local_file(home / "Documents/link.txt", "link.txt", 100);
  ASSERT_FALSE(link.ok());
  EXPECT_EQ(link.error().kind, LocalFileError::Kind::kLink);

  // A pipe with no writer neither blocks nor is read.
  ASSERT_EQ(::mkfifo((home / "Documents/pipe").c_str(), 0600), 0);
  auto pipe = read_local_file(home / "Documents/pipe", "pipe", 100);
  ASSERT_FALSE(pipe.ok());
  EXPECT_EQ(pipe.error().kind, LocalFileError::Kind::kNotAFile);

  auto folder = read_local_file(home / "Documents", "Documents", 100);
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error().kind, LocalFileError::Kind::kNotAFile);
}

TEST_F(LocalPathsTest, AFetchedFileReplacesNothingUnlessAskedAndNeverALink) {
  const fs::path target = home / "Downloads/new/cake.jpg";
  ASSERT_TRUE(write_local_file(target, "cake.jpg", "first", false).ok());
  EXPECT_EQ(file_text(target), "first");

  auto kept = write_local_file(target, "cake.jpg", "second", false);
  ASSERT_FALSE(kept.ok());
  EXPECT_EQ(kept.error().kind, LocalFileError::Kind::kExists);
  EXPECT_EQ(file_text(target), "first");

  ASSERT_TRUE(write_local_file(target, "cake.jpg", "second", true).ok());
  EXPECT_EQ(file_text(target), "second");

  // A link in the file's place is not written through, even with overwrite.
  const fs::path secret = outside / "bashrc";
  write_text(secret, "untouched");
  fs::create_symlink(secret, home / "Downloads/new/linked.jpg");
  auto through = write_local_file(home / "Downloads/new/linked.jpg", "linked.jpg", "evil", true);
  ASSERT_FALSE(through.ok());
  EXPECT_EQ(through.error().kind, LocalFileError::Kind::kLink);
  EXPECT_EQ(file_text(secret), "untouched");

  // A folder above the file swapped for a link after the check fails the write.
  fs::create_directory_symlink(outside, home / "Downloads/swapped");
  auto swapped = write_local_file(home / "Downloads/swapped/x.jpg", "x.jpg", "evil", false);
  EXPECT_FALSE(swapped.ok());
  EXPECT_FALSE(fs::exists(outside / "x.jpg"));

  // Nothing but the files themselves is left in the folder.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(home / "Downloads/new")) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"cake.jpg", "linked.jpg"}));
}

}  // namespace
}  // namespace tq::handlers
