// The rules a project-relative path passes: cleaning a path from outside,
// the one safe spelling inside a snapshot, fold keys under which names that
// differ only in case or composition meet, and the screening of a push's
// paths.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "studio/project_paths.h"
#include "studio/snapshot_paths.h"

namespace tq::studio {
namespace {

// Harmless variations are repaired, such as doubled slashes, "." parts and a trailing slash.
// Anything that could mean another file on some system is refused outright, and ".." is refused
// even where it would stay inside the project.
TEST(CleanRelativePath, Table) {
  struct Case {
    std::string path;
    std::string cleaned;  // empty: refused
  };
  // Device names are refused with an extension too, but "com10" passes because only a single digit
  // makes one. The string with a NUL needs its explicit length of 3, or it would end at "a". Paths
  // such as "." and "//" are refused because no component is left after cleaning.
  const Case cases[] = {
      {"./a//b/", "a/b"},
      {"a/./b", "a/b"},
      {".well-known/x.txt", ".well-known/x.txt"},
      {"caf\xc3\xa9/x", "caf\xc3\xa9/x"},
      {"/a", ""},
      {"../a", ""},
      {"a/../b", ""},
      {"a/..", ""},
      {"a/b.", ""},
      {"a /b", ""},
      {"a:b", ""},
      {"C:/x", ""},
      {"a\\b", ""},
      {std::string("a\0b", 3), ""},
      {".WELL-KNOWN/x", ""},
      {".htaccess", ""},
      {"docs/CON.txt", ""},
      {"aux", ""},
      {"com10/x", "com10/x"},
      {".TavelQuorn/x", ""},
      {"a/.tavelquorn", ""},
      {"TAVELQ~1/x", ""},
      {".", ""},
      {"./", ""},
      {"//", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto out = clean_relative_path(c.path);
    if (c.cleaned.empty()) {
      ASSERT_FALSE(out.ok());
      EXPECT_TRUE(out.error().starts_with("unsafe file path \"")) << out.error();
    } else {
      ASSERT_TRUE(out.ok()) << out.error();
      EXPECT_EQ(join_components(*out), c.cleaned);
    }
  }
  // The NUL is spelled as a backslash and a zero in the message, so the reported path is not cut
  // short.
  EXPECT_EQ(clean_relative_path(std::string("a\0b", 3)).error(), "unsafe file path \"a\\0b\"");
}

TEST(ProjectNames, SlugsIdsAndDeviceNames) {
  for (const char* slug : {"a", "com10", "my-site-2"}) EXPECT_TRUE(is_valid_slug(slug)) << slug;
  EXPECT_TRUE(is_valid_slug(std::string(63, 'a')));
  EXPECT_FALSE(is_valid_slug(std::string(64, 'a')));
  for (const char* slug : {"", "-a", "a-", "A", "a_b", "a.b", "com1", "lpt9", "nul", "caf\xc3\xa9"}) {
    EXPECT_FALSE(is_valid_slug(slug)) << slug;
  }

  EXPECT_TRUE(is_project_id(std::string(32, 'f')));
  EXPECT_FALSE(is_project_id(std::string(31, 'f')));
  EXPECT_FALSE(is_project_id(std::string(33, 'f')));
  // The length is right at 32 characters, so the capital letter alone is the reason for the
  // refusal.
  EXPECT_FALSE(is_project_id("A" + std::string(31, 'f')));
  const std::string id = new_project_id();
  EXPECT_TRUE(is_project_id(id));
  EXPECT_NE(id, new_project_id());
}

TEST(SnapshotPaths, SafeSpellingAndFoldKeys) {
  EXPECT_TRUE(is_safe_snapshot_path(".tavelquorn/transcript.json"));
  EXPECT_TRUE(is_safe_snapshot_path("docs/a.html"));
  // Unlike clean_relative_path, this check repairs nothing: "a//b" and "./a" could be cleaned, but
  // a snapshot accepts only the spelling that is already clean.
  for (const char* path : {"a//b", "/a", "a/", "a\\b", "./a", ".tavelquorn/project.json", ""}) {
    EXPECT_FALSE(is_safe_snapshot_path(path)) << path;
  }
  EXPECT_EQ(path_fold_key("Docs/Notes.TXT"), "docs/notes.txt");
  // The left side is "e" followed by a combining accent and the right side a single capital letter
  // with the accent built in, so the keys meet only if both composition and case are evened out.
  EXPECT_EQ(path_fold_key("cafe\xcc\x81"), path_fold_key("CAF\xc3\x89"));
  EXPECT_NE(path_fold_key("a"), path_fold_key("b"));
  // Only parent folders are collected. "x" has none and adds nothing, and the parents shared by
  // the first two paths appear once.
  const auto folders = fold_folder_set({"a/b/c", "a/b/d", "x"});
  EXPECT_EQ(folders, (std::unordered_set<std::string>{"a", "a/b"}));
}

TEST(SnapshotPaths, ScreeningAPush) {
  // Between two files the earlier one wins, so "a.txt" is the problem. Between a file and a folder
  // the folder wins even though "x" is listed first, so the folders must be known before the files
  // are judged.
  const auto collide = screen_backup_paths({"A.txt", "a.txt", "x", "X/y"});
  EXPECT_EQ(collide.accepted, (std::vector<std::string>{"A.txt", "X/y"}));
  ASSERT_EQ(collide.problems.size(), 2u);
  EXPECT_EQ(collide.problems[0].path, "a.txt");
  EXPECT_EQ(collide.problems[0].reason, "its name matches another file's once capitals are ignored");
  EXPECT_EQ(collide.problems[1].path, "x");
  EXPECT_EQ(collide.problems[1].reason, "a folder has the same name");

  std::vector<std::string> many;
  // The loop includes 20000 and so makes 20,001 names, one over the limit. Only the last is turned
  // away; the push as a whole is not.
  for (int i = 0; i <= 20000; ++i) many.push_back("f" + std::to_string(i));
  const auto screened = screen_backup_paths(many);
  EXPECT_EQ(screened.accepted.size(), 20000u);
  ASSERT_EQ(screened.problems.size(), 1u);
  EXPECT_EQ(screened.problems[0].path, "f20000");
  EXPECT_EQ(screened.problems[0].reason, "more than 20000 files");
}

}  // namespace
}  // namespace tq::studio
