// Project folders: the slug proposed for a typed name, the project record
// on disk, listing a project's files, conflict-copy names, and removing a
// project folder that was never used, never through a link.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "common/file_contents.h"
#include "common/temp_dir.h"
#include "studio/project_files.h"
#include "studio/project_listing.h"
#include "studio/project_meta.h"
#include "studio/project_names.h"
#include "studio/project_paths.h"
#include "studio/snapshot_paths.h"

namespace tq::studio {
namespace {

namespace fs = std::filesystem;
using tq::testing::file_text;
using tq::testing::TempDir;

// Creates the parent folders first, because ofstream makes no directories: without them the open
// would fail quietly and the test would run with the file absent.
void put(const fs::path& path, std::string_view text = "x") {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

TEST(ProjectNames, SlugifyTable) {
  // The last row shows the length limit meeting the hyphen rule: 39 letters, a hyphen and "b" make
  // 41 characters, a cut at 40 would end on the hyphen, so the slug is the 39 letters alone.
  // Letters with no plain equivalent here are dropped, as in "uvre", and a name that leaves
  // nothing becomes "site-new". The second row's literal is in two pieces because the "c" of
  // "code" is a hex digit and would otherwise join the \xaf escape.
  const std::pair<std::string, std::string> cases[] = {
      {"Tom & Jerry's Caf\xc3\xa9", "tom-and-jerrys-cafe"},
      {"\xc3\x9cn\xc3\xaf" "code \xc5\x92uvre", "unicode-uvre"},
      {"", "site-new"},
      {"!!! ...", "site-new"},
      {"\xc3\x9f", "site-new"},
      {"AB", "site-ab"},
      {"Dev", "dev-site"},
      {"TavelQuorn", "tavelquorn-site"},
      {std::string(60, 'Q'), std::string(40, 'q')},
      {"a-----b", "a-b"},
      {"Con", "con"},
      {"  Tom\xe2\x80\x99s  ", "toms"},
      {std::string(39, 'a') + " b", std::string(39, 'a')},
  };
  for (const auto& [name, slug] : cases) EXPECT_EQ(slugify_name(name), slug) << name;
  // A proposed slug is not yet a valid one: "Con" gives "con", a device name on Windows, which
  // is_valid_slug refuses. Code that takes a slug from slugify_name still has to check it.
  EXPECT_FALSE(is_valid_slug(slugify_name("Con")));
}

TEST(ProjectNames, KindsIdsAndFolders) {
  EXPECT_EQ(normalize_project_kind("report"), "report");
  // Kinds are matched with their case, so "Report" is unknown and falls back to "site" just as an
  // empty kind does.
  EXPECT_EQ(normalize_project_kind("Report"), "site");
  EXPECT_EQ(normalize_project_kind(""), "site");
  // The id is computed from the account and the slug, so the same pair gives the same id again,
  // and a change to either one gives another id.
  const std::string legacy = legacy_project_id("acct", "shop");
  EXPECT_TRUE(is_project_id(legacy));
  EXPECT_EQ(legacy, legacy_project_id("acct", "shop"));
  EXPECT_NE(legacy, legacy_project_id("acct", "shop2"));
  EXPECT_NE(legacy, legacy_project_id("acct2", "shop"));
  EXPECT_EQ(project_dir_for_slug("/r", "shop").value(), fs::path("/r/shop"));
  // The slug is checked before it is joined to the root, so "../x" gives an error and no path
  // beside the root.
  EXPECT_EQ(project_dir_for_slug("/r", "../x").error(), "\"../x\" is not a valid site name");
  // Times before 1970 are raised to zero: five seconds before the epoch gives 0, not -5.
  EXPECT_EQ(unix_seconds(std::chrono::system_clock::time_point(std::chrono::seconds(-5))), 0);
}

TEST(ProjectMeta, WrittenFormAndReading) {
  Meta meta;
  meta.name = "Shop";
  meta.slug = "shop";
  meta.files = {"a.html", "b/c.css"};
  meta.base = {{"a.html", "f1"}};
  const std::string text = project_meta_json(meta);
  // The two positions agree when the first line break after the name key is the one that starts
  // the slug line. That pins both the two-space indent and the slug following directly after the
  // name.
  EXPECT_EQ(text.find("\n  \"slug\": \"shop\""), text.find('\n', text.find("\"name\"")));
  EXPECT_NE(text.back(), '\n');
  EXPECT_EQ(parse_project_meta_json(text), meta);

  // Name and slug are enough for a record. The missing id reads as empty, the published version as
  // unset and both collections as empty, while the unknown "later" is passed over.
  const auto sparse = parse_project_meta_json(R"({"name":"n","slug":"s","later":1})");
  ASSERT_TRUE(sparse.has_value());
  EXPECT_EQ(sparse->id, "");
  EXPECT_EQ(sparse->published_version, std::nullopt);
  EXPECT_TRUE(sparse->files.empty() && sparse->base.empty());
  // Each text breaks one rule: no slug, a repeated key, a slug that is a number, text after the
  // closing brace, and no JSON whatever.
  for (const char* bad : {R"({"name":"n"})", R"({"name":"n","slug":"s","slug":"t"})", R"({"name":"n","slug":1})",
                          R"({"name":"n","slug":"s"} x)", "not json"}) {
    EXPECT_FALSE(parse_project_meta_json(bad).has_value()) << bad;
  }
}

TEST(ProjectMeta, AnEmptyIdKeepsTheStoredOne) {
  TempDir temp{"tq-studio"};
  const fs::path project = temp / "shop";
  Meta meta;
  meta.name = "Shop";
  meta.slug = "shop";
  // Asked before anything is written: with no record on disk this is an error, and no id is made
  // up for the folder.
  EXPECT_EQ(project_id_or_new(project).error(), "this folder is not a Studio project");
  ASSERT_TRUE(write_project_meta(project, meta).ok());
  // The record was written with an empty id, so this call has to make one and store it. The reads
  // below find the same id on disk.
  const auto id = project_id_or_new(project);
  ASSERT_TRUE(id.ok());
  EXPECT_TRUE(is_project_id(*id));
  meta.name = "Shop 2";
  // meta still holds an empty id, since the new one went to the disk and not into this object. The
  // write therefore has to carry over the stored id, or a rename would cost the project its
  // identity.
  ASSERT_TRUE(write_project_meta(project, meta).ok());
  EXPECT_EQ(read_project_meta(project)->id, *id);
  EXPECT_EQ(read_project_meta(project)->name, "Shop 2");
  EXPECT_EQ(project_id_or_new(project).value(), *id);

  // Opening the stream truncates the file, so the record is now nothing but broken text. The write
  // after it must still succeed, which lets a damaged record be replaced.
  put(project / ".tavelquorn/project.json", "{broken");
  ASSERT_TRUE(write_project_meta(project, meta).ok());
  EXPECT_EQ(read_project_meta(project)->id, "") << "an unreadable record gives no id to keep";
}

TEST(ProjectMeta, ALinkedStudioFolderIsNeitherReadNorWritten) {
  TempDir temp{"tq-studio"};
  const fs::path project = temp / "shop";
  const fs::path outside = temp / "outside";
  // This record is readable in itself, with a name and a slug, so the empty result below comes
  // from refusing the link and not from a parse failure.
  put(outside / "project.json", R"({"name":"elsewhere","slug":"x"})");
  fs::create_directories(project);
  fs::create_directory_symlink(outside, project / ".tavelquorn");
  EXPECT_FALSE(read_project_meta(project).has_value());
  Meta meta;
  meta.name = "Shop";
  meta.slug = "shop";
  EXPECT_EQ(write_project_meta(project, meta).error(), ".tavelquorn is a link; not writing into it");
  EXPECT_EQ(file_text(outside / "project.json"), R"({"name":"elsewhere","slug":"x"})");
}

TEST(ProjectListing, SkipsLinksOwnFilesAndTooDeep) {
  TempDir temp{"tq-studio"};
  const fs::path project = temp / "shop";
  const fs::path outside = temp / "outside";
  put(outside / "secret.txt");
  put(project / "index.html");
  put(project / "b/a.css");
  put(project / ".tavelquorn/project.json");
  put(project / ".DS_Store");
  // A temporary name is a dot, the target's name, twelve hex digits and .tqtmp. The listing leaves
  // it out along with .DS_Store and everything under .tavelquorn.
  put(project / ".index.html.0123456789ab.tqtmp");
  fs::create_directory_symlink(outside, project / "linked");
  fs::create_symlink(outside / "secret.txt", project / "link.txt");
  // The string starts with one folder and the loop adds twelve, so deep is 13 folders down and its
  // parent 12. A file in the twelfth folder is listed; the thirteenth is past the limit.
  std::string deep = "d";
  for (int i = 1; i < 13; ++i) deep += "/d";
  put(project / deep / "too-deep.txt");
  put(project / fs::path(deep).parent_path() / "deepest.txt");

  const auto listed = list_project_files(project);
  ASSERT_TRUE(listed.ok()) << listed.error();
  const std::string deepest = fs::path(deep).parent_path().generic_string() + "/deepest.txt";
  // Paths come back sorted and relative to the project, with forward slashes, and neither link
  // appears, by its own name or through its target.
  EXPECT_EQ(listed->files, (std::vector<std::string>{"b/a.css", deepest, "index.html"}));
  // The folder is reported and not the file in it: the walk stops at its door, so what lies below
  // is unknown to the caller.
  EXPECT_EQ(listed->too_deep, (std::vector<std::string>{deep}));
  // The same missing folder gives an empty list from one function and an error from the other, so
  // a caller that must tell "no files" from "not readable" needs the second.
  EXPECT_TRUE(list_project_files_or_empty(temp / "missing").empty());
  EXPECT_TRUE(list_project_files(temp / "missing").error().starts_with("cannot read the folder "));
}

TEST(ProjectListing, CaseOnlyTwinsOnACaseSensitiveDisk) {
  // ext4 keeps both names; the listing shows both as they are, and a push
  // keeps the first and reports the second, so a snapshot never holds two
  // names a case-insensitive computer would merge.
  TempDir temp{"tq-studio"};
  const fs::path project = temp / "shop";
  put(project / "Notes.txt", "upper");
  put(project / "notes.txt", "lower");
  const auto listed = list_project_files(project);
  ASSERT_TRUE(listed.ok());
  // Capitals sort before small letters in byte order, so "Notes.txt" comes first. That order
  // decides which twin the screening accepts.
  EXPECT_EQ(listed->files, (std::vector<std::string>{"Notes.txt", "notes.txt"}));
  const auto screened = screen_backup_paths(listed->files);
  EXPECT_EQ(screened.accepted, (std::vector<std::string>{"Notes.txt"}));
  // Stops the test here if the count is wrong, because the next line indexes the first problem.
  ASSERT_EQ(screened.problems.size(), 1u);
  EXPECT_EQ(screened.problems[0].path, "notes.txt");
  EXPECT_EQ(file_text(project / "notes.txt"), "lower") << "left on disk as it was";
}

TEST(ConflictCopies, SourceNames) {
  // The marker is .conflict or .conflict-N, at the end or before the extension. N runs from 2 to
  // 999 without a leading zero, so 1, 02 and 1000 do not count. A doubled marker loses the first
  // one, and a name with nothing before the marker has no source.
  const std::pair<std::string, std::string> cases[] = {
      {"docs/a.conflict.txt", "docs/a.txt"},
      {"docs/a.conflict-2.txt", "docs/a.txt"},
      {"a.conflict-999", "a"},
      {"a.conflict", "a"},
      {"a.conflict.conflict-2.txt", "a.conflict-2.txt"},
      {"a.conflict-1.txt", ""},
      {"a.conflict-02.txt", ""},
      {"a.conflict-1000.txt", ""},
      {"a.conflictx", ""},
      {".conflict.txt", ""},
      {"a.txt", ""},
  };
  for (const auto& [path, source] : cases) {
    // An absent result is folded into an empty string, so "" in the table means the path is not a
    // conflict copy.
    EXPECT_EQ(conflict_copy_source(path).value_or(""), source) << path;
  }
  // The name pattern is not enough: the source path must also be among the files given, so the
  // same copy fails when b.txt is the one listed.
  EXPECT_TRUE(is_conflict_copy_of("a.conflict.txt", {{"a.txt", "x"}}));
  EXPECT_FALSE(is_conflict_copy_of("a.conflict.txt", {{"b.txt", "x"}}));
}

TEST(DiscardEmptyNewProject, OnlyAnUnusedFolderAndNeverThroughALink) {
  TempDir temp{"tq-studio"};
  const fs::path root = temp / "sites";
  const fs::path outside = temp / "outside";
  put(outside / "keep.txt");
  Meta meta;
  meta.name = "New";
  meta.slug = "new";
  ASSERT_TRUE(write_project_meta(root / "new", meta).ok());
  // The link sits inside the project's own folder, where a removal that followed it would delete
  // keep.txt. The folder still counts as unused with this link in it.
  fs::create_directory_symlink(outside, root / "new/.tavelquorn/trash");
  EXPECT_TRUE(discard_empty_new_project(root, "new"));
  EXPECT_FALSE(fs::exists(root / "new"));
  EXPECT_EQ(file_text(outside / "keep.txt"), "x") << "a link inside was removed, not followed";

  meta.slug = "used";
  ASSERT_TRUE(write_project_meta(root / "used", meta).ok());
  // One file beside the record makes the project used, so the call returns false and leaves the
  // whole folder in place.
  put(root / "used/index.html");
  EXPECT_FALSE(discard_empty_new_project(root, "used"));
  EXPECT_TRUE(fs::exists(root / "used/index.html"));
  EXPECT_FALSE(discard_empty_new_project(root, "Bad"));
}

}  // namespace
}  // namespace tq::studio
