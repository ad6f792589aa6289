// Bookmark stores and the bookmarks kind: a Chrome file, a Firefox
// places.sqlite written by sqlite3 with an uncheckpointed write-ahead log,
// and a Safari plist written by Python's plistlib.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "common/temp_dir.h"
#include "sources/bookmark_stores.h"
#include "sources/kind_readers.h"
#include "sources/member_ids.h"
#include "test_files.h"

namespace tq::sources {
namespace {

using J = nlohmann::ordered_json;

// Chrome stores a time as microseconds since 1601, so taking this offset away and dividing by 1000
// gives Unix milliseconds. The fixtures below add small amounts to it to land just on and just
// under one millisecond.
constexpr int64_t kEpochMicros = 11644473600000000;  // 1601 to 1970 in microseconds

// The date is a JSON value so that a caller can pass text or a number. The null default leaves the
// key out altogether, which is not the same input as a date_added of null.
J url(const std::string& name, const std::string& u, J added = nullptr) {
  J j = {{"type", "url"}, {"name", name}, {"url", u}};
  if (!added.is_null()) j["date_added"] = added;
  return j;
}

// Each branch of this tree feeds one rule checked in the Chrome test: where a folder's label comes
// from, which entries are dropped and which dates count.
std::string chrome_file() {
  // The dates are strings, as in a real Chrome file. The third child has no url, so only two
  // bookmarks are expected from this folder.
  J work = {{"type", "folder"}, {"name", "Work"}, {"guid", "g-work"},
            {"children", J::array({url("Docs", "https://docs", std::to_string(kEpochMicros + 1000)),
                                   url("", "https://second", std::to_string(kEpochMicros + 999)),
                                   J{{"type", "url"}, {"name", "no url"}}})}};
  // The title carries outer spaces and a line break to show the clean-up in the rendered list, and
  // its date is a bare number, which the reader ignores.
  J bar = {{"name", "Bookmarks bar"}, {"guid", "g-bar"}, {"type", "folder"},
           {"children", J::array({work, url(" Title\nsplit ", "https://bar", 5)})}};
  // There is no guid here, so the label falls back to the id, 7.
  J other = {{"name", "Other"}, {"id", "7"}, {"type", "folder"}, {"children", J::array({url("t", "https://o")})}};
  // With neither guid nor id, the label has to be a hash of the folder's path.
  J unnamed = {{"name", "Loose"}, {"type", "folder"}, {"children", J::array({url("t", "https://l")})}};
  // The root named x is a number, not a folder. It must be passed over without failing the other
  // three.
  return J{{"roots", {{"bookmark_bar", bar}, {"other", other}, {"synced", unnamed}, {"x", 5}}}}.dump();
}

// The store is picked from the last part of the path, whatever its letter case, and the whole name
// has to match. That keeps the places.sqlite-wal side file from being read as a store of its own.
TEST(BookmarkStoresTest, KindsByName) {
  EXPECT_EQ(bookmark_store_kind("a/Bookmarks"), "chrome");
  EXPECT_EQ(bookmark_store_kind("BOOKMARKS.PLIST"), "safari");
  EXPECT_EQ(bookmark_store_kind("places.sqlite"), "firefox");
  for (const char* no : {"Bookmarks.bak", "places.sqlite-wal", "bookmarks.json", ""}) {
    EXPECT_EQ(bookmark_store_kind(no), std::nullopt) << no;
  }
}

TEST(BookmarkStoresTest, Chrome) {
  auto folders = chrome_bookmark_roots(chrome_file());
  ASSERT_TRUE(folders.ok());
  ASSERT_EQ(folders->size(), 4u);
  // A child folder comes before its parent, so Work is at index 0 although the bookmarks bar
  // contains it.
  const BookmarkFolder& work = (*folders)[0];
  EXPECT_EQ(work.label, "g-work");
  EXPECT_EQ(work.path, (std::vector<std::string>{"Bookmarks bar", "Work"}));
  ASSERT_EQ(work.bookmarks.size(), 2u);
  // The stored value is 1000 microseconds past 1970, which makes 1 millisecond.
  EXPECT_EQ(work.bookmarks[0].added, 1);
  // 999 microseconds is less than one whole millisecond, so it comes out as no date and not as 0.
  EXPECT_EQ(work.bookmarks[1].added, std::nullopt);
  EXPECT_EQ((*folders)[1].label, "g-bar");
  EXPECT_EQ((*folders)[1].bookmarks[0].added, std::nullopt);  // a JSON number is no time
  EXPECT_EQ((*folders)[2].label, "7");
  EXPECT_EQ((*folders)[3].label, hash_parts_hex({"Loose"}));
  // A bookmark without a name is listed by its address alone, with no empty title or colon before
  // it.
  EXPECT_EQ(bookmark_folder_path(work), "# Bookmarks bar / Work\n\n- Docs: https://docs\n- https://second\n");
  // The line break inside the title becomes a space, which keeps each bookmark on one line of the
  // list.
  EXPECT_EQ(bookmark_folder_path((*folders)[1]), "# Bookmarks bar\n\n- Title split: https://bar\n");
  EXPECT_EQ(chrome_bookmark_roots("{}").error().message(), "no \"roots\" in the bookmarks file");
  EXPECT_FALSE(chrome_bookmark_roots("not json").ok());
}

TEST(BookmarkStoresTest, ChromeDepthLimitAndDeepJson) {
  // The only bookmark sits at the very bottom. Folders without bookmarks of their own are not
  // reported, so once the depth limit cuts this one off the result is empty but still ok.
  J node = {{"type", "folder"}, {"name", "deepest"}, {"children", J::array({url("d", "https://deep")})}};
  // Each round wraps the tree in one more folder, which puts 65 folders above the deepest one.
  for (int i = 0; i < 65; ++i) node = {{"type", "folder"}, {"name", "f"}, {"children", J::array({node})}};
  auto folders = chrome_bookmark_roots(J{{"roots", {{"r", node}}}}.dump());
  ASSERT_TRUE(folders.ok());
  EXPECT_TRUE(folders->empty());
  // Thousands of nested arrays neither recurse nor fail the file.
  const std::string deep = "{\"roots\": {\"x\": " + std::string(100000, '[') + std::string(100000, ']') + "}}";
  EXPECT_TRUE(chrome_bookmark_roots(deep).ok());
}

TEST(BookmarkStoresTest, StoreCap) {
  tq::testing::TempDir dir;
  testing::write_file(dir / "Bookmarks", "");
  // Growing an empty file gives it a size one byte over the cap without writing the data. The size
  // in the expected message is the cap, 268435456, plus 1.
  std::filesystem::resize_file(dir / "Bookmarks", kBookmarkStoreCapBytes + 1);
  EXPECT_EQ(read_bookmark_store(dir / "Bookmarks").error().message(),
            "container is 268435457 bytes, over the 268435456-byte container cap; refusing to read it");
  // The name decides before the content does: this file lies under the cap and is still refused.
  testing::write_file(dir / "bookmarks.json", "{}");
  EXPECT_EQ(read_bookmark_store(dir / "bookmarks.json").error().message(), "not a bookmarks store");
}

// ASSERT_EQ needs a function that returns void, and it leaves only this helper. After a failed
// statement the test is marked as failed, but the caller runs on.
void exec(sqlite3* db, const std::string& sql) {
  char* error = nullptr;
  ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
}

// A Firefox-schema database whose last changes sit in its WAL.
void make_places(const std::filesystem::path& path, bool null_guid = false) {
  std::filesystem::create_directories(path.parent_path());
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  // Without automatic checkpoints the commits below stay in the WAL and are not moved into the
  // main file.
  exec(db, "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;");
  // Type 1 is a bookmark, 2 a folder and 3 a separator; fk points into moz_places and parent
  // builds the tree root, toolbar, Dev. Of the rows in Dev only row 4 should survive, since row 5
  // is a place: query and row 6 a separator.
  exec(db, "CREATE TABLE moz_places (id INTEGER PRIMARY KEY, url TEXT);"
           "CREATE TABLE moz_bookmarks (id INTEGER PRIMARY KEY, type INTEGER, fk INTEGER, parent INTEGER, "
           "title TEXT, dateAdded INTEGER, guid TEXT);"
           "INSERT INTO moz_places VALUES (1, 'https://a'), (2, 'place:sort=8'), (3, 'https://b');"
           "INSERT INTO moz_bookmarks VALUES (1, 2, NULL, 0, '', 0, 'root________'),"
           "(2, 2, NULL, 1, 'toolbar', 0, 'toolbar_____'), (3, 2, NULL, 2, 'Dev', 0, 'dev_guid'),"
           "(4, 1, 1, 3, 'A site', 1700000000123456, 'bm_a'), (5, 1, 2, 3, 'query', 0, 'bm_q'),"
           "(6, 3, NULL, 3, NULL, 0, 'sep');");
  // Row 7 sits directly in the toolbar folder and has no date. With null_guid it also lacks a
  // guid, which is the one difference between the two databases.
  exec(db, null_guid ? "INSERT INTO moz_bookmarks VALUES (7, 1, 3, 2, 'B', NULL, NULL);"
                     : "INSERT INTO moz_bookmarks VALUES (7, 1, 3, 2, 'B', NULL, 'bm_b');");
  // Leave the WAL uncheckpointed: a copy of the main file alone lacks it all.
  sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  // Closing the last connection normally checkpoints the WAL and deletes it, so the option above
  // has to be set before this call.
  sqlite3_close(db);
}

TEST(BookmarkStoresTest, FirefoxCopyWithWal) {
  tq::testing::TempDir dir;
  make_places(dir / "places.sqlite");
  // This guards the premise: with no WAL on disk the test could pass for a reader that ignores it.
  ASSERT_TRUE(std::filesystem::exists(dir / "places.sqlite-wal"));
  // The bytes of both files are kept so that the comparison after the read shows that neither was
  // changed.
  const std::string before = testing::file_text(dir / "places.sqlite") + testing::file_text(dir / "places.sqlite-wal");
  auto folders = read_bookmark_store(dir / "places.sqlite");
  ASSERT_TRUE(folders.ok()) << folders.error().to_string();
  ASSERT_EQ(folders->size(), 2u);
  EXPECT_EQ((*folders)[0].label, "dev_guid");
  EXPECT_EQ((*folders)[0].path, (std::vector<std::string>{"toolbar", "Dev"}));
  ASSERT_EQ((*folders)[0].bookmarks.size(), 1u);
  // Firefox counts microseconds from 1970, so no offset is taken off: 1700000000123456 is cut to
  // 1700000000123 milliseconds.
  EXPECT_EQ((*folders)[0].bookmarks[0], (BookmarkEntry{"A site", "https://a", 1700000000123}));
  EXPECT_EQ((*folders)[1].bookmarks[0], (BookmarkEntry{"B", "https://b", std::nullopt}));
  EXPECT_EQ(testing::file_text(dir / "places.sqlite") + testing::file_text(dir / "places.sqlite-wal"), before);
  // No copy folder is left behind.
  for (const auto& e : std::filesystem::directory_iterator(std::filesystem::temp_directory_path())) {
    // A search from position 0 backwards can match only at the start of the name. The process id
    // in the prefix keeps copies made by other test processes out of the check.
    EXPECT_EQ(e.path().filename().string().rfind("tavelquorn-places-" + std::to_string(::getpid()) + "-", 0),
              std::string::npos);
  }
}

// A single bookmark without a guid fails the store as a whole, so the caller never gets a partial
// list that looks complete.
TEST(BookmarkStoresTest, FirefoxNullGuidFailsTheWholeRead) {
  tq::testing::TempDir dir;
  make_places(dir / "places.sqlite", true);
  auto folders = read_bookmark_store(dir / "places.sqlite");
  ASSERT_FALSE(folders.ok());
  EXPECT_EQ(folders.error().kind(), EngineError::Kind::DocumentExtraction);
  // SQLite accepts a file of zero bytes as a database without tables. That must be an error here,
  // not a store with no folders.
  testing::write_file(dir / "empty/places.sqlite", "");
  EXPECT_FALSE(read_bookmark_store(dir / "empty/places.sqlite").ok());
}

TEST(BookmarkStoresTest, SafariPlist) {
  tq::testing::TempDir dir;
  // Python writes the binary plist to the path given as its last argument. The outermost list has
  // no title, and the list nested in BookmarksBar has neither a title nor a UUID.
  const auto made = testing::run({"/usr/bin/python3", "-c", R"(
import plistlib, sys
leaf = lambda t, u: {'WebBookmarkType': 'WebBookmarkTypeLeaf', 'URLString': u, 'URIDictionary': {'title': t}}
tree = {'WebBookmarkType': 'WebBookmarkTypeList', 'Children': [
  {'WebBookmarkType': 'WebBookmarkTypeList', 'Title': 'BookmarksBar', 'WebBookmarkUUID': 'U-1',
   'Children': [leaf('Apple', 'https://apple'), leaf('empty', ''),
                {'WebBookmarkType': 'WebBookmarkTypeProxy', 'Title': 'History'},
                {'WebBookmarkType': 'WebBookmarkTypeList', 'Children': [leaf('inner', 'https://inner')]}]},
  leaf('top', 'https://top')]}
plistlib.dump(tree, open(sys.argv[1], 'wb'), fmt=plistlib.FMT_BINARY)
)",
                                 (dir / "Bookmarks.plist").string()});
  ASSERT_EQ(made.code, 0);
  auto folders = read_bookmark_store(dir / "Bookmarks.plist");
  ASSERT_TRUE(folders.ok()) << folders.error().to_string();
  ASSERT_EQ(folders->size(), 3u);
  EXPECT_EQ((*folders)[0].path, (std::vector<std::string>{"BookmarksBar", ""}));
  // Without a UUID the label is the hash of the path joined by slashes. The second part is empty,
  // hence the slash at the end.
  EXPECT_EQ((*folders)[0].label, hash_parts_hex({"BookmarksBar/"}));
  EXPECT_EQ((*folders)[1].label, "U-1");
  // Of the four children only Apple counts: one leaf has an empty address, the proxy is no
  // bookmark, and the nested list is a folder of its own.
  EXPECT_EQ((*folders)[1].bookmarks.size(), 1u);
  // The outermost list adds nothing to the path, so its own bookmark is shown under the plain
  // heading Bookmarks.
  EXPECT_TRUE((*folders)[2].path.empty());
  EXPECT_EQ(bookmark_folder_path((*folders)[2]), "# Bookmarks\n\n- top: https://top\n");
  EXPECT_EQ(bookmark_folder_path((*folders)[0]), "# BookmarksBar / \n\n- inner: https://inner\n");
}

TEST(BookmarksKindTest, MembersCacheAndReReads) {
  tq::testing::TempDir dir;
  // Both folders claim the same guid, so their member ids would collide if the guid were used as
  // it is.
  J dup1 = {{"type", "folder"}, {"name", "A"}, {"guid", "same"}, {"children", J::array({url("a", "https://a")})}};
  J dup2 = {{"type", "folder"}, {"name", "B"}, {"guid", "same"}, {"children", J::array({url("b", "https://b")})}};
  testing::write_file(dir / "chrome/Bookmarks",
                      J{{"roots", {{"r", {{"name", "R"}, {"guid", "g"}, {"children", J::array({dup1, dup2})}}}}}}.dump());
  make_places(dir / "firefox/places.sqlite");
  testing::write_file(dir / "broken/Bookmarks", "{");
  auto r = bookmarks_read_members(dir.path().string(), testing::walk_settings());
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->unread_containers.size(), 1u);
  EXPECT_EQ(r->unread_containers[0].source_uri, "broken/Bookmarks");
  std::vector<std::string> uris;
  for (const auto& e : r->entries) uris.push_back(e.source_uri);
  // The first folder keeps the bare guid. The second gets the hash of its path R/B added, so its
  // id can be worked out again from the store alone.
  const std::string suffixed = "same-" + hash_parts_hex({"R/B"});
  EXPECT_EQ(uris, (std::vector<std::string>{"chrome/Bookmarks#bookmarks/same", "chrome/Bookmarks#bookmarks/" + suffixed,
                                            "firefox/places.sqlite#bookmarks/dev_guid",
                                            "firefox/places.sqlite#bookmarks/toolbar_____"}));
  // Entry 2 is the Dev folder. Its date is that of its one bookmark, not the 0 in the folder's own
  // row.
  EXPECT_EQ(r->entries[2].member->source_date_ms, 1700000000123u);
  const SourceEntry second = r->entries[1];
  EXPECT_EQ(bookmarks_read_member(second)->text, "# R / B\n\n- b: https://b\n");
  // A re-read without the cache (a new process) still finds the suffixed
  // member, and a removed folder is gone.
  SourceEntry uncached = second;
  // The detour names the same file by a different path, so nothing cached under the first spelling
  // matches.
  uncached.path = dir / "chrome/../chrome/Bookmarks";
  EXPECT_EQ(bookmarks_read_member(uncached)->text, "# R / B\n\n- b: https://b\n");
  // The locator is what finds the folder in the store again, and one that matches nothing gives an
  // error, not empty text.
  uncached.member->locator = "nope";
  EXPECT_EQ(bookmarks_read_member(uncached).error().message(), "the bookmark folder is gone from its store");
}

}  // namespace
}  // namespace tq::sources
