// Writing site versions into a project folder: limits, local edits set
// aside, the previous version archived and the history pruned, files that
// left the site deleted, and links in the old file list never followed.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include "backup_service.h"
#include "studio/site_versions.h"

namespace tq::studio::testing {
namespace {

namespace fs = std::filesystem;

// Writes site versions into temporary project folders with `write_site_files`, then checks three
// things against each other: the returned report, the files on disk and the metadata read back.
// The first write in a test starts from `site_record`; later ones pass what `read_project_meta`
// returns, because the file list and fingerprints of the previous write decide what counts as
// edited or gone. Local changes therefore have to be made between two writes. The last number of
// each call is the time, and it names the folder for files set aside. History pruning is driven
// directly through `archive_version_files`.
std::vector<uint8_t> bytes(const std::string& text) { return {text.begin(), text.end()}; }

Meta site_record() {
  Meta meta;
  meta.name = "Menu";
  meta.slug = "menu";
  return meta;
}

TEST(SiteVersions, LimitsOnFilesAndSizes) {
  tq::testing::TempDir project("tq-site");
  // All 2001 entries name the same path, so the refusal depends on the length of the list, not on
  // how many different files it would make.
  std::vector<SiteFile> many(2001, SiteFile{"a.html", bytes("x")});
  auto refused = write_site_files(project.path(), site_record(), 1, std::nullopt, many, {}, 100);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "the site has more files than Studio will save in one go");
  // The count is checked before anything is written, so a refused site leaves no partial copy.
  EXPECT_FALSE(fs::exists(project.path() / "a.html"));

  // One leading slash is dropped, so `/exact.bin` is written as `exact.bin`, and a file of exactly
  // the limit passes while one byte more does not. Two leading slashes or a `..` step get a file
  // skipped.
  std::vector<SiteFile> files = {{"/exact.bin", std::vector<uint8_t>(kMaxSiteFileBytes, 'e')},
                                 {"over.bin", std::vector<uint8_t>(kMaxSiteFileBytes + 1, 'o')},
                                 {"//root.html", bytes("r")},
                                 {"../up.html", bytes("u")}};
  auto report = write_site_files(project.path(), site_record(), 1, 1, files, {}, 100);
  ASSERT_TRUE(report.ok()) << report.error();
  EXPECT_EQ(report->written, std::vector<std::string>{"exact.bin"});
  // Skipped files do not fail the write; they are reported under the paths as they were given.
  EXPECT_EQ(report->skipped, (std::vector<std::string>{"over.bin", "//root.html", "../up.html"}));
  const auto meta = read_project_meta(project.path());
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->synced_version, 1u);
  EXPECT_EQ(meta->published_version, std::optional<uint64_t>(1));
  // The fingerprint is stored under the cleaned path, without the slash, which is the key a later
  // write has to look up.
  EXPECT_EQ(meta->base.at("exact.bin"), content_fingerprint(std::vector<uint8_t>(kMaxSiteFileBytes, 'e')));
}

TEST(SiteVersions, LocalEditsAreSetAsideAndTheOldVersionArchived) {
  tq::testing::TempDir project("tq-site");
  const fs::path root = project.path();
  ASSERT_TRUE(write_site_files(root, site_record(), 1, std::nullopt,
                               {{"index.html", bytes("v1 home")}, {"old.html", bytes("v1 old")},
                                {"kept.html", bytes("v1 kept")}, {"deleted.html", bytes("v1 deleted")}},
                               {}, 100)
                  .ok());
  // Done after the first write, so the recorded fingerprint is still that of "v1 home" and the
  // file on disk no longer matches it.
  write_text(root / "index.html", "edited here");
  fs::remove(root / "deleted.html");

  // The same version again: edits set aside, nothing archived.
  auto again = write_site_files(root, *read_project_meta(root), 1, std::nullopt,
                                {{"index.html", bytes("v1 home")}, {"old.html", bytes("v1 old")},
                                 {"kept.html", bytes("v1 kept")}, {"deleted.html", bytes("v1 deleted")}},
                                {}, 200);
  ASSERT_TRUE(again.ok());
  // Only the edited file is listed: `deleted.html` has no local content left to save and is simply
  // written again.
  EXPECT_EQ(again->set_aside, std::vector<std::string>{"index.html"});
  EXPECT_EQ(tq::testing::file_text(root / ".tavelquorn/history/local-200/index.html"), "edited here");
  EXPECT_FALSE(fs::exists(root / ".tavelquorn/history/v1"));
  EXPECT_EQ(tq::testing::file_text(root / "deleted.html"), "v1 deleted");

  // Version 2: version 1 archived whole, old.html gone, kept.html kept but
  // without a base entry.
  auto second = write_site_files(root, *read_project_meta(root), 2, 2, {{"index.html", bytes("v2 home")}},
                                 {"/kept.html"}, 300);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(tq::testing::file_text(root / ".tavelquorn/history/v1/old.html"), "v1 old");
  // Reads "v1 home" only because the archive is made before version 2 overwrites the file.
  EXPECT_EQ(tq::testing::file_text(root / ".tavelquorn/history/v1/index.html"), "v1 home");
  // Listed by version 1, but neither among the new files nor in the list of files to keep, so it
  // is deleted.
  EXPECT_FALSE(fs::exists(root / "old.html"));
  EXPECT_EQ(tq::testing::file_text(root / "kept.html"), "v1 kept");
  const auto meta = read_project_meta(root);
  EXPECT_EQ(meta->files, (std::vector<std::string>{"index.html", "kept.html"}));
  EXPECT_EQ(meta->base.count("kept.html"), 0u);
}

TEST(SiteVersions, LinksInTheOldFileListAreNeitherReadNorDeleted) {
  tq::testing::TempDir project("tq-site");
  tq::testing::TempDir outside("tq-outside");
  const fs::path root = project.path();
  write_text(outside.path() / "page.html", "outside");
  write_text(outside.path() / "docs/a.html", "outside docs");
  ASSERT_TRUE(write_site_files(root, site_record(), 1, std::nullopt,
                               {{"page.html", bytes("one")}, {"docs/a.html", bytes("docs")}}, {}, 100)
                  .ok());
  // Two ways to lead outside: `page.html` becomes a link itself, while `docs/a.html` is an
  // ordinary file reached through a linked folder.
  fs::remove(root / "page.html");
  fs::create_symlink(outside.path() / "page.html", root / "page.html");
  fs::remove_all(root / "docs");
  fs::create_directory_symlink(outside.path() / "docs", root / "docs");
  // The new version lists neither old path, which makes both candidates for setting aside and
  // deletion.
  auto report = write_site_files(root, *read_project_meta(root), 2, std::nullopt, {{"new.html", bytes("new")}}, {}, 200);
  ASSERT_TRUE(report.ok());
  // The outside text differs from the recorded "one" and "docs", so reading through a link would
  // have reported an edit here.
  EXPECT_TRUE(report->set_aside.empty());
  EXPECT_EQ(tq::testing::file_text(outside.path() / "page.html"), "outside");
  EXPECT_EQ(tq::testing::file_text(outside.path() / "docs/a.html"), "outside docs");
  EXPECT_TRUE(fs::is_symlink(root / "page.html"));
}

TEST(SiteVersions, HistoryKeepsTwentyFoldersOldestGoFirst) {
  tq::testing::TempDir project("tq-site");
  const fs::path root = project.path();
  for (int i = 0; i < 20; ++i) {
    const fs::path folder = root / ".tavelquorn/history" / ("local-" + std::to_string(i));
    fs::create_directories(folder);
    struct utimbuf times {};
    // Folder 3 gets time 1000 and the others 1010 to 1029, so the oldest is neither the first by
    // name nor the first created.
    times.actime = times.modtime = 1000 + (i == 3 ? 0 : i + 10);
    ASSERT_EQ(::utime(folder.c_str(), &times), 0);
  }
  write_text(root / "index.html", "home");
  // The new `v7` makes 21 folders, one too many, so exactly one has to go.
  ASSERT_TRUE(archive_version_files(root, 7).ok());
  EXPECT_TRUE(fs::exists(root / ".tavelquorn/history/v7/index.html"));
  EXPECT_FALSE(fs::exists(root / ".tavelquorn/history/local-3"));
  EXPECT_EQ(std::distance(fs::directory_iterator(root / ".tavelquorn/history"), {}), 20);
  // An archive folder that exists already is left as it is.
  write_text(root / "index.html", "changed");
  ASSERT_TRUE(archive_version_files(root, 7).ok());
  EXPECT_EQ(tq::testing::file_text(root / ".tavelquorn/history/v7/index.html"), "home");
}

}  // namespace
}  // namespace tq::studio::testing
