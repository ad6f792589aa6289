// Folder renames that never replace or empty a name: a rename onto an
// existing folder, even an empty one, is refused and moves nothing; an
// exchange swaps what the two names hold; a missing name fails both.
#include "platform/folder_rename.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>

#include "common/temp_dir.h"

namespace tq::platform {
namespace {

namespace fs = std::filesystem;

void make_folder_with(const fs::path& dir, const std::string& marker) {
  fs::create_directories(dir);
  std::ofstream(dir / marker) << marker;
}

TEST(FolderRename, NoReplaceRefusesAnExistingTargetAndMovesNothing) {
  tq::testing::TempDir dir;
  make_folder_with(dir / "from", "a");
  fs::create_directory(dir / "empty");
  auto refused = rename_no_replace(dir / "from", dir / "empty");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code, EEXIST);
  EXPECT_TRUE(fs::exists(dir / "from" / "a"));
  EXPECT_TRUE(fs::is_empty(dir / "empty"));

  ASSERT_TRUE(rename_no_replace(dir / "from", dir / "to").ok());
  EXPECT_TRUE(fs::exists(dir / "to" / "a"));
  EXPECT_FALSE(fs::exists(dir / "from"));
}

TEST(FolderRename, ExchangeSwapsTheTwoFolders) {
  tq::testing::TempDir dir;
  make_folder_with(dir / "one", "a");
  make_folder_with(dir / "two", "b");
  ASSERT_TRUE(exchange_names(dir / "one", dir / "two").ok());
  EXPECT_TRUE(fs::exists(dir / "one" / "b"));
  EXPECT_TRUE(fs::exists(dir / "two" / "a"));

  auto missing = exchange_names(dir / "one", dir / "three");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().code, ENOENT);
  EXPECT_TRUE(fs::exists(dir / "one" / "b"));
}

}  // namespace
}  // namespace tq::platform
