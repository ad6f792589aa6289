// Writes into a project folder never leave it through a link: a linked
// project folder, a linked folder on the way and a linked target are each
// refused with the outside left untouched, and a folder swapped for a link
// after it was entered still receives the write in the folder that was
// entered, not at the link's target.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/file_contents.h"
#include "common/temp_dir.h"
#include "studio/project_files.h"

namespace tq::studio {
namespace {

namespace fs = std::filesystem;
using tq::testing::file_text;
using tq::testing::TempDir;

// Copies the characters without a closing zero, so "one" is exactly 3 bytes. The size limits in
// the tests depend on that.
std::vector<uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

// Lists folders as well as files, relative to the given folder, so a stray folder shows up too.
// The iterator does not descend into linked folders by default, and its order is unspecified,
// hence the sort before comparing.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    out.push_back(fs::relative(entry.path(), folder).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

struct LinkedProject : ::testing::Test {
  TempDir temp{"tq-studio"};
  fs::path project = temp / "sites/shop";
  fs::path outside = temp / "outside";

  // Runs before each test, so secret.txt starts as "keep" and any other content afterwards means a
  // write got through a link.
  void SetUp() override {
    fs::create_directories(project);
    fs::create_directories(outside);
    std::ofstream(outside / "secret.txt") << "keep";
  }
};

TEST_F(LinkedProject, WritesCreateFoldersAndReplaceWhole) {
  // Three bytes against a limit of 3: a file of exactly the limit is accepted, while "four" below,
  // at 4 bytes, is refused.
  ASSERT_TRUE(write_file_atomic(project, "docs/deep/a.html", bytes("one"), 3).ok());
  // The path is tidied before use: "./" and the doubled slash drop out, so this replaces the same
  // file and makes no second one.
  ASSERT_TRUE(write_file_atomic(project, "./docs//deep/a.html", bytes("two"), 3).ok());
  EXPECT_EQ(file_text(project / "docs/deep/a.html"), "two");
  EXPECT_EQ(names_in(project), (std::vector<std::string>{"docs", "docs/deep", "docs/deep/a.html"}))
      << "no temporary file is left";

  const auto big = write_file_atomic(project, "new/b.txt", bytes("four"), 3);
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error(), "new/b.txt is too big to save here");
  EXPECT_FALSE(fs::exists(project / "new")) << "refused before any folder is made";
  EXPECT_EQ(write_file_atomic(project, "../outside/x", bytes("x"), 10).error(), "unsafe file path \"../outside/x\"");
}

TEST_F(LinkedProject, LinksAreNeverWrittenThrough) {
  // One link for each place it can stand: a folder on the way, the target file, and the project
  // folder itself. Each has its own refusal or message below.
  fs::create_directory_symlink(outside, project / "docs");
  fs::create_symlink(outside / "secret.txt", project / "index.html");
  fs::create_directory_symlink(outside, temp / "sites/linked");

  struct Case {
    fs::path project;
    std::string path;
    std::string error;
  };
  const Case cases[] = {
      {project, "docs/secret.txt", "docs/secret.txt passes through a link"},
      {project, "docs/new/a.txt", "docs/new/a.txt passes through a link"},
      {project, "index.html", "index.html is a link; not replacing it"},
      {temp / "sites/linked", "secret.txt", "the site folder is a link; not writing into it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto written = write_file_atomic(c.project, c.path, bytes("changed"), 100);
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error(), c.error);
  }
  EXPECT_EQ(file_text(outside / "secret.txt"), "keep");
  // The "docs/new/a.txt" case would have made a folder here if folders were created before the
  // link was noticed. The full listing rules that out, not just a changed secret.txt.
  EXPECT_EQ(names_in(outside), (std::vector<std::string>{"secret.txt"}));
}

TEST_F(LinkedProject, FolderSwappedForALinkAfterItWasEntered) {
  // Preparing creates docs, enters it and hands back that open folder together with the file's
  // last name. Nothing is written to the file yet.
  auto prepared = prepare_file(project, "docs/secret.txt");
  ASSERT_TRUE(prepared.ok()) << prepared.error();
  // The folder that was entered moves to docs.old, and the name docs then leads outside. A write
  // that looked the path up again would replace the secret.
  fs::rename(project / "docs", project / "docs.old");
  fs::create_directory_symlink(outside, project / "docs");

  // The write goes through the folder already held, so it lands in docs.old. The temporary name is
  // made beside the final one because both have to be in that same folder for the replacement.
  const auto written = prepared->folder.replace_file(prepared->name, temp_name_beside(prepared->name), bytes("new"));
  ASSERT_TRUE(written.ok()) << written.error().message;
  EXPECT_EQ(file_text(project / "docs.old/secret.txt"), "new");
  EXPECT_EQ(file_text(outside / "secret.txt"), "keep");
}

}  // namespace
}  // namespace tq::studio
