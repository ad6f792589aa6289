// The project's own trash: files moved under their stamp without ever
// replacing an earlier one, links refused with the outside untouched, and
// pruning that keeps anything within 30 days of either clock; the folder a
// restore writes into.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "common/file_contents.h"
#include "common/temp_dir.h"
#include "studio/project_names.h"
#include "studio/project_trash.h"

namespace tq::studio {
namespace {

namespace fs = std::filesystem;
using tq::testing::file_text;
using tq::testing::TempDir;

// The order of the members matters: project and trash are built from temp, so temp has to be
// declared first. GoogleTest makes a new fixture for each test, so no test sees files from
// another.
struct ProjectTrash : ::testing::Test {
  TempDir temp{"tq-studio-trash"};
  fs::path project = temp / "sites/shop";
  fs::path trash = project / ".tavelquorn/trash";

  void put(const fs::path& path, const std::string& text = "x") {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
};

TEST_F(ProjectTrash, TakenNamesGetTheNextNumber) {
  constexpr int64_t kStamp = 1700000000;
  // Both b.txt and b.txt.2 are taken under this stamp, so the search for a free name ends at
  // b.txt.3. Numbering starts at 2, the plain name being the first copy.
  put(trash / "1700000000/a/b.txt", "first");
  put(trash / "1700000000/a/b.txt.2", "second");
  put(project / "a/b.txt", "third");
  ASSERT_TRUE(move_to_project_trash(project, "a/b.txt", kStamp).ok());
  EXPECT_FALSE(fs::exists(project / "a/b.txt"));
  EXPECT_EQ(file_text(trash / "1700000000/a/b.txt"), "first");
  EXPECT_EQ(file_text(trash / "1700000000/a/b.txt.2"), "second");
  EXPECT_EQ(file_text(trash / "1700000000/a/b.txt.3"), "third");

  put(project / "c.txt", "fresh");
  // The stamp becomes the folder name as a plain signed number, so a clock before 1970 still gives
  // a usable folder, here "-1".
  ASSERT_TRUE(move_to_project_trash(project, "c.txt", -1).ok());
  EXPECT_EQ(file_text(trash / "-1/c.txt"), "fresh");

  EXPECT_FALSE(move_to_project_trash(project, "missing.txt", kStamp).ok()) << "a missing source fails";
  // The path is refused for its form, with a different error from a missing source, so ".." is not
  // looked up on disk.
  EXPECT_EQ(move_to_project_trash(project, "../x", kStamp).error(), "unsafe file path \"../x\"");
}

TEST_F(ProjectTrash, LinksAreNeverMovedThroughOrInto) {
  const fs::path outside = temp / "outside";
  put(outside / "secret.txt", "keep");
  put(project / "page.html");
  fs::create_directories(project / ".tavelquorn");
  // Here .tavelquorn is a real folder and the trash inside it is the link, so checking the outer
  // folder alone would let page.html out of the project.
  fs::create_directory_symlink(outside, trash);
  const auto into_link = move_to_project_trash(project, "page.html", 5);
  ASSERT_FALSE(into_link.ok());
  EXPECT_EQ(into_link.error(), "the project's .tavelquorn folder or its trash is a link; not moving files into it");
  EXPECT_TRUE(fs::exists(project / "page.html"));

  // Removing a symlink deletes the link and leaves its target, so outside is intact for the second
  // half and the trash can be made as a real folder.
  fs::remove(trash);
  fs::create_directory_symlink(outside, project / "linked");
  // The link is now a folder on the way to the source. The move further down names the link itself
  // as the last part of the path, which is allowed.
  const auto through = move_to_project_trash(project, "linked/secret.txt", 5);
  ASSERT_FALSE(through.ok());
  EXPECT_EQ(through.error(), "linked/secret.txt passes through a link");
  EXPECT_EQ(file_text(outside / "secret.txt"), "keep");

  // A link itself is moved as a link: its target stays where it is.
  ASSERT_TRUE(move_to_project_trash(project, "linked", 5).ok());
  EXPECT_TRUE(fs::is_symlink(trash / "5/linked"));
  EXPECT_EQ(file_text(outside / "secret.txt"), "keep");
}

TEST_F(ProjectTrash, PruningKeepsWhatEitherClockCallsRecent) {
  constexpr int64_t T = 1800000000;
  constexpr int64_t kDay = 86400;
  // The limit is 30 days, 30 * 86400 = 2592000 seconds. The stamps lie exactly on it, one second
  // past it, one second in the future, and 25 and 41 days back.
  const int64_t stamps[] = {T - 2592000, T - 2592001, T + 1, T - 25 * kDay, T - 41 * kDay};
  for (const int64_t stamp : stamps) put(trash / std::to_string(stamp) / "f.txt");
  put(trash / "old/f.txt");
  // A leading plus is still read as a number, so this folder counts as 50 days old and goes. "old"
  // and "12abc" are not whole numbers and have no age, so they stay.
  put(trash / ("+" + std::to_string(T - 50 * kDay)) / "f.txt");
  put(trash / "12abc/f.txt");

  prune_project_trash(project, T, T);
  EXPECT_TRUE(fs::exists(trash / std::to_string(T - 2592000))) << "exactly 30 days stays";
  EXPECT_FALSE(fs::exists(trash / std::to_string(T - 2592001)));
  EXPECT_TRUE(fs::exists(trash / std::to_string(T + 1)));
  EXPECT_TRUE(fs::exists(trash / "old"));
  EXPECT_TRUE(fs::exists(trash / "12abc"));
  EXPECT_FALSE(fs::exists(trash / ("+" + std::to_string(T - 50 * kDay))));

  // The clocks now differ by ten days: the stamp 25 days before T is 25 days old by one and 35 by
  // the other. A folder goes when both call it older than 30 days, so one wrong clock cannot empty
  // the trash.
  prune_project_trash(project, T, T + 10 * kDay);
  EXPECT_TRUE(fs::exists(trash / std::to_string(T - 25 * kDay))) << "within 30 days of one clock";
  EXPECT_FALSE(fs::exists(trash / std::to_string(T - 41 * kDay)));
}

TEST_F(ProjectTrash, PruningNeverFollowsALinkedTrash) {
  const fs::path outside = temp / "outside";
  // The stamp 1 is decades older than the time passed below, so this folder would be pruned if the
  // link were followed.
  put(outside / "1/keep.txt");
  fs::create_directories(project / ".tavelquorn");
  fs::create_directory_symlink(outside, trash);
  prune_project_trash(project, 1800000000, 1800000000);
  EXPECT_TRUE(fs::exists(outside / "1/keep.txt"));
}

TEST(RestoringDir, NamedByTheIdsFirstTwelveCharacters) {
  EXPECT_EQ(*restoring_dir_path("/sites", "0123456789abcdef0123456789abcdef"), fs::path("/sites/.restoring-0123456789ab"));
  // An id shorter than twelve characters is used whole, with no padding.
  EXPECT_EQ(*restoring_dir_path("/sites", "abc"), fs::path("/sites/.restoring-abc"));
  // The id becomes part of a folder name, so an empty one, one with dots or slashes, and one in
  // capitals are refused. Without that, "../../etc" could lead out of the sites folder.
  for (const char* id : {"", "../../etc", "ab/cd", "ABCDEF"}) {
    const auto path = restoring_dir_path("/sites", id);
    ASSERT_FALSE(path.ok()) << id;
    EXPECT_EQ(path.error(), "not a project id");
  }
}

}  // namespace
}  // namespace tq::studio
