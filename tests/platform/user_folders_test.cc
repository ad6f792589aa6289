/*
 * Checks where the program finds a user's folders: home, data, settings, documents, temporary and
 * runtime. Each test sets environment variables through scoped objects and compares the paths that
 * the lookups return. The runtime folder tests share a fixture that moves both the login sessions'
 * root and TMPDIR into a scratch folder, where they can plant links, files and folders with wrong
 * modes or owners. A last test covers the user id text and the program's own path.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <functional>
#include <vector>

#include "platform/identity.h"
#include "platform/user_folders.h"
#include "common/scoped_env.h"
#include "test_support.h"

namespace tq::platform {
namespace {

namespace fs = std::filesystem;
using tq::testing::ScopedEnv;
using testing::ScratchDir;

TEST(UserFolders, XdgFoldersWithTheirFallbacks) {
  ScopedEnv home("HOME", "/home/someone");
  struct Case {
    std::optional<std::string> data_home;
    std::optional<std::string> config_home;
    fs::path local_app_data;
    fs::path app_data;
  };
  for (const Case& c : {
           Case{std::nullopt, std::nullopt, "/home/someone/.local/share", "/home/someone/.config"},
           Case{"/x/data", "/x/config", "/x/data", "/x/config"},
           // Empty and relative values are ignored, as the XDG rules say.
           Case{"", "", "/home/someone/.local/share", "/home/someone/.config"},
           Case{"rel/data", "rel/config", "/home/someone/.local/share", "/home/someone/.config"},
       }) {
    ScopedEnv data("XDG_DATA_HOME", c.data_home);
    ScopedEnv config("XDG_CONFIG_HOME", c.config_home);
    EXPECT_EQ(local_app_data_dir(), c.local_app_data);
    EXPECT_EQ(app_data_dir(), c.app_data);
  }
  EXPECT_EQ(documents_dir(), fs::path("/home/someone/Documents"));
  EXPECT_EQ(home_dir(), fs::path("/home/someone"));
}

TEST(UserFolders, HomeFallsBackToThePasswordEntry) {
  ScopedEnv home("HOME", std::nullopt);
  auto dir = home_dir();
  ASSERT_TRUE(dir.has_value());
  // The entry differs from machine to machine, so the test asks for an absolute path instead of a
  // fixed one.
  EXPECT_TRUE(dir->is_absolute());
  EXPECT_EQ(documents_dir(), *dir / "Documents");
}

TEST(UserFolders, TempDirHonoursOnlyAbsoluteTmpdir) {
  {
    ScopedEnv tmp("TMPDIR", "/var/tmp");
    EXPECT_EQ(temp_dir(), fs::path("/var/tmp"));
  }
  for (const char* ignored : {"", "relative"}) {
    ScopedEnv tmp("TMPDIR", std::string(ignored));
    EXPECT_EQ(temp_dir(), fs::path("/tmp"));
  }
}

class RuntimeDirTest : public ::testing::Test {
 protected:
  RuntimeDirTest() { set_login_runtime_root_for_testing(login_root_); }
  ~RuntimeDirTest() override { set_login_runtime_root_for_testing(kept_root_); }

  // Lies in the scratch folder because tmpdir_ points TMPDIR there; for user id 1000 the name is
  // tavelquorn-1000.
  fs::path fallback() const { return scratch_.path() / ("tavelquorn-" + current_user_id_text()); }
  fs::path session_dir() const { return login_root_ / current_user_id_text(); }

  // Member order matters. kept_root_ reads the current root before the constructor body replaces
  // it, and scratch_ must exist before login_root_ and tmpdir_ are built from its path. On the way
  // out the destructor body puts the root back first, then the members go in reverse order, so
  // TMPDIR is restored before the scratch folder is deleted.
  const fs::path kept_root_ = login_runtime_root();
  ScratchDir scratch_;
  // Where the machine's /run/user would be; empty unless a test fills it.
  const fs::path login_root_ = scratch_.path() / "run-user";
  ScopedEnv tmpdir_{"TMPDIR", scratch_.path().string()};
};

// A program whose client passed no XDG_RUNTIME_DIR meets the session's
// programs in the session's folder, when it passes the runtime folder's
// checks; else it keeps to its own in the temporary folder.
TEST_F(RuntimeDirTest, WithoutXdgRuntimeDirTheLoginSessionsFolderServesWhenItIsPrivate) {
  ScopedEnv runtime("XDG_RUNTIME_DIR", std::nullopt);
  fs::create_directories(login_root_);
  ASSERT_EQ(::mkdir(session_dir().c_str(), 0700), 0);
  auto dir = user_runtime_dir();
  ASSERT_TRUE(dir.ok()) << dir.error().message;
  EXPECT_EQ(*dir, session_dir());

  // Private itself, so a link to it can be refused for being a link and not for its target's mode.
  const fs::path elsewhere = scratch_.path() / "elsewhere";
  ASSERT_EQ(::mkdir(elsewhere.c_str(), 0700), 0);
  struct Case {
    const char* name;
    std::function<void()> make;
  };
  // Each step builds on what the one before left at session_dir(), so the order counts. fs::remove
  // takes away an empty folder, or a link itself without its target.
  std::vector<Case> cases = {
      {"open to others", [&] { ::chmod(session_dir().c_str(), 0750); }},
      {"a link", [&] { fs::remove(session_dir()), fs::create_directory_symlink(elsewhere, session_dir()); }},
      {"a file", [&] { fs::remove(session_dir()), std::ofstream(session_dir()) << "file"; }},
  };
  // Handing a folder to another user takes root, so this case is added for root alone.
  if (::geteuid() == 0) {
    cases.push_back({"another user's", [&] {
                       fs::remove(session_dir());
                       ::mkdir(session_dir().c_str(), 0700);
                       ASSERT_EQ(::chown(session_dir().c_str(), 65534, 65534), 0);
                     }});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.make();
    auto refused = user_runtime_dir();
    ASSERT_TRUE(refused.ok()) << refused.error().message;
    EXPECT_EQ(*refused, fallback());
  }
}

TEST_F(RuntimeDirTest, UsesAPrivateXdgRuntimeDir) {
  const fs::path xdg = scratch_.path() / "xdg";
  ASSERT_EQ(::mkdir(xdg.c_str(), 0700), 0);
  ScopedEnv runtime("XDG_RUNTIME_DIR", xdg.string());
  auto dir = user_runtime_dir();
  ASSERT_TRUE(dir.ok()) << dir.error().message;
  EXPECT_EQ(*dir, xdg);
}

TEST_F(RuntimeDirTest, FallsBackToAPrivateFolderInTheTempDir) {
  const fs::path open_xdg = scratch_.path() / "open";
  ASSERT_EQ(::mkdir(open_xdg.c_str(), 0700), 0);
  // mkdir's mode is reduced by the umask, so chmod sets 0755 exactly whatever the umask is.
  ASSERT_EQ(::chmod(open_xdg.c_str(), 0755), 0);
  // Unset, empty, open to others and missing all lead to the same folder. login_root_ does not
  // exist in this test, so the session's folder cannot serve. The first pass has to create the
  // fallback, and the later ones have to accept the one already there.
  for (std::optional<std::string> xdg :
       {std::optional<std::string>(), std::optional<std::string>(""),
        std::optional<std::string>(open_xdg.string()),
        std::optional<std::string>((scratch_.path() / "missing").string())}) {
    ScopedEnv runtime("XDG_RUNTIME_DIR", xdg);
    auto dir = user_runtime_dir();
    ASSERT_TRUE(dir.ok()) << dir.error().message;
    EXPECT_EQ(*dir, fallback());
    struct stat st {};
    ASSERT_EQ(::lstat(dir->c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
}

TEST_F(RuntimeDirTest, PlantedFallbackFoldersAreRefused) {
  ScopedEnv runtime("XDG_RUNTIME_DIR", std::nullopt);
  // Something else already sits where the private folder belongs.
  const fs::path elsewhere = scratch_.path() / "elsewhere";
  ASSERT_EQ(::mkdir(elsewhere.c_str(), 0700), 0);
  fs::create_directory_symlink(elsewhere, fallback());
  auto link = user_runtime_dir();
  ASSERT_FALSE(link.ok());
  EXPECT_EQ(link.error().code, ELOOP);
  fs::remove(fallback());

  ASSERT_EQ(::mkdir(fallback().c_str(), 0700), 0);
  ASSERT_EQ(::chmod(fallback().c_str(), 0777), 0);
  auto open = user_runtime_dir();
  ASSERT_FALSE(open.ok());
  EXPECT_EQ(open.error().code, EPERM);
  EXPECT_EQ(fs::status(fallback()).permissions(), fs::perms::all) << "refused, not repaired";

  if (::geteuid() == 0) {
    // Back to 0700 first, so that the owner is the one thing wrong.
    ASSERT_EQ(::chmod(fallback().c_str(), 0700), 0);
    ASSERT_EQ(::chown(fallback().c_str(), 65534, 65534), 0);
    auto foreign = user_runtime_dir();
    ASSERT_FALSE(foreign.ok());
    EXPECT_EQ(foreign.error().code, EPERM);
    EXPECT_NE(foreign.error().message.find("uid 65534"), std::string::npos);
  }
  fs::remove(fallback());
  std::ofstream(fallback()) << "file";
  auto file = user_runtime_dir();
  ASSERT_FALSE(file.ok());
  EXPECT_EQ(file.error().code, ENOTDIR);
}

TEST(Identity, UserIdAndProgramPath) {
  EXPECT_EQ(current_user_id_text(), std::to_string(::geteuid()));
  auto self = current_program_path();
  ASSERT_TRUE(self.ok());
  EXPECT_TRUE(self->is_absolute());
  // Tied to the name of the test binary, so renaming that target breaks this check.
  EXPECT_EQ(self->filename(), "tq_test_platform");
}

}  // namespace
}  // namespace tq::platform
