/*
 * Builds small directory trees in temporary directories, walks them and checks which Markdown
 * files are listed. The root, exclusions and size cap go into a walker, and the walk from depth 0
 * fills its members and skipped lists, which the tests then read.
 */
#include "notes/claude_code_files.h"

#include <gtest/gtest.h>

#include "common/temp_dir.h"
#include "ingest_fixture.h"

namespace tq::notes {
namespace {

namespace fs = std::filesystem;
using ingest::testing::write_file;

std::vector<std::string> member_paths(const ClaudeCodeWalker& walker) {
  std::vector<std::string> out;
  for (const ClaudeCodeMember& m : walker.members) out.push_back(m.relative_path);
  return out;
}

TEST(ClaudeCodeFilesTest, OrderDepthHiddenAndExcluded) {
  tq::testing::TempDir dir("tq-claude");
  const fs::path root = dir.path();
  for (const char* name : {"b.md", "A.md", "a.md", ".hidden.md", "~$budget.md", ".git/x.md", "notes.MD", "notes.txt",
                           "Archive/old.md", "sub/ARCHIVE/old.md", "sub/keep.md"}) {
    write_file(root / name, "x");
  }
  fs::path deep = root;
  // Writes one f.md per level. With the root at depth 0, the one eight directories down must be
  // listed and the one nine down must not.
  for (int level = 1; level <= 9; ++level) {
    deep /= "d" + std::to_string(level);
    write_file(deep / "f.md", "x");
  }
  // The padding, trailing slash and lower case are deliberate: this one entry must still exclude
  // both Archive and sub/ARCHIVE.
  ClaudeCodeWalker walker = claude_code_walker(root, {" archive/ "}, 1000);
  walk_claude_code_dir(walker, root, 0);
  const std::vector<std::string> paths = member_paths(walker);
  EXPECT_NE(std::find(paths.begin(), paths.end(), "notes.MD"), paths.end());
  EXPECT_NE(std::find(paths.begin(), paths.end(), "sub/keep.md"), paths.end());
  EXPECT_NE(std::find(paths.begin(), paths.end(), "d1/d2/d3/d4/d5/d6/d7/d8/f.md"), paths.end());
  EXPECT_EQ(std::find(paths.begin(), paths.end(), "d1/d2/d3/d4/d5/d6/d7/d8/d9/f.md"), paths.end());
  for (const char* absent : {".hidden.md", "~$budget.md", ".git/x.md", "notes.txt", "Archive/old.md", "sub/ARCHIVE/old.md"})
    EXPECT_EQ(std::find(paths.begin(), paths.end(), absent), paths.end()) << absent;
  EXPECT_EQ(paths[0], "A.md");
  EXPECT_EQ(paths[1], "a.md");
  EXPECT_EQ(paths[2], "b.md");
  // Passing over d9 for its depth leaves the walk complete.
  EXPECT_TRUE(walker.complete);
  EXPECT_TRUE(walker.members[0].modified_unix_ms.has_value());
}

TEST(ClaudeCodeFilesTest, CapsAndLinks) {
  tq::testing::TempDir dir("tq-claude");
  tq::testing::TempDir outside("tq-outside");
  const fs::path root = dir.path();
  write_file(root / "exact.md", std::string(10, 'x'));
  write_file(root / "over.md", std::string(11, 'x'));
  write_file(root / "real/target.md", "x");
  write_file(outside / "far.md", "x");
  fs::create_symlink(root / "real/target.md", root / "inside.md");
  fs::create_symlink(outside / "far.md", root / "outside.md");
  fs::create_directory_symlink(outside.path(), root / "junction.md");
  // The cap is inclusive: 10 bytes are kept, 11 are skipped.
  ClaudeCodeWalker walker = claude_code_walker(root, {}, 10);
  walk_claude_code_dir(walker, root, 0);
  // A link to a file under the root is listed under its own path beside its target.
  EXPECT_EQ(member_paths(walker), (std::vector<std::string>{"exact.md", "inside.md", "real/target.md"}));
  // Links leading outside are dropped without a skipped entry; only the oversized file gets one.
  EXPECT_EQ(walker.skipped, (std::vector<ClaudeCodeSkipped>{{"over.md", std::string(kClaudeCodeTooLarge)}}));
}

}  // namespace
}  // namespace tq::notes
