// The digests a backup compares and the files it considers: plain files
// hashed (across the 1 MiB piece boundary too), anything else refused by
// name, nothing ever read through a link, and the saved conversation listed
// once among the project's files.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/temp_dir.h"
#include "crypto/bytes.h"
#include "crypto/sha256.h"
#include "studio/file_digests.h"

namespace tq::studio {
namespace {

namespace fs = std::filesystem;
using tq::testing::TempDir;

// The order of the members matters: project is built from temp, and members are initialised in the
// order they are declared. The project folder itself does not exist until something is put in it.
struct FileDigests : ::testing::Test {
  TempDir temp{"tq-studio-digests"};
  fs::path project = temp / "sites/shop";

  void put(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // file is complete before anything hashes it. Binary mode keeps the bytes as given on every
    // platform.
    std::ofstream(path, std::ios::binary) << text;
  }
};

TEST_F(FileDigests, PlainFilesHashWholeAcrossPieces) {
  // One piece is 1,048,576 bytes, so this content needs a second read that returns a single byte.
  const std::string one_piece_and_a_byte((1 << 20) + 1, 'q');
  const struct {
    const char* path;
    std::string content;
  } cases[] = {{"empty.txt", ""}, {"a/b/page.html", "<p>hi</p>"}, {"big.bin", one_piece_and_a_byte}};
  for (const auto& c : cases) {
    put(project / c.path, c.content);
    const auto digest = local_file_sha256(project, c.path);
    ASSERT_TRUE(digest.ok()) << digest.error();
    // The result has two layers: the outer one carries an error, and the inner one is empty when
    // there is nothing at the path. Hence the double dereference below.
    ASSERT_TRUE(digest->has_value()) << c.path;
    EXPECT_EQ(**digest, crypto::sha256_hex(crypto::bytes_of(c.content))) << c.path;
  }
  // This is the well-known SHA-256 of empty input, written out so that the check does not lean on
  // the project's own hash function.
  EXPECT_EQ(**local_file_sha256(project, "empty.txt"),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST_F(FileDigests, NothingThereAndNonFiles) {
  const fs::path outside = temp / "outside";
  put(outside / "secret.txt", "keep");
  put(project / "real.txt", "x");
  fs::create_directories(project / "folder");
  fs::create_symlink(outside / "secret.txt", project / "file-link");
  // This link stays inside the project and is refused all the same, so what counts is that it is a
  // link and not where it leads.
  fs::create_symlink(project / "real.txt", project / "inner-link");
  fs::create_directory_symlink(outside, project / "folder-link");

  // A missing file is an answer, not an error. That includes a path that runs through a plain file
  // as if it were a folder.
  for (const char* path : {"missing.txt", "no/such/folder/x", "real.txt/under-a-file"}) {
    const auto digest = local_file_sha256(project, path);
    ASSERT_TRUE(digest.ok()) << path << ": " << digest.error();
    EXPECT_FALSE(digest->has_value()) << path;
  }
  for (const char* path : {"folder", "file-link", "inner-link", "folder-link"}) {
    const auto digest = local_file_sha256(project, path);
    ASSERT_FALSE(digest.ok()) << path;
    EXPECT_EQ(digest.error(), "something other than a plain file is there") << path;
  }
  // The last part here is a plain file, so the refusal comes from the folder on the way to it and
  // has its own message.
  const auto through = local_file_sha256(project, "folder-link/secret.txt");
  ASSERT_FALSE(through.ok());
  EXPECT_EQ(through.error(), "folder-link/secret.txt passes through a link");
  // The folder "a" does not exist, yet the answer is a refusal and not "nothing there": the path's
  // text is judged before the disk is looked at.
  const auto climbing = local_file_sha256(project, "a/../../outside/secret.txt");
  ASSERT_FALSE(climbing.ok());
  EXPECT_EQ(climbing.error(), "unsafe file path \"a/../../outside/secret.txt\"");
}

TEST_F(FileDigests, TheSavedConversationIsReadFromTheStudioFolderOnly) {
  EXPECT_FALSE(local_file_sha256(project, ".tavelquorn/transcript.json")->has_value());
  put(project / ".tavelquorn/transcript.json", "[]");
  EXPECT_EQ(**local_file_sha256(project, ".tavelquorn/transcript.json"), crypto::sha256_hex(crypto::bytes_of("[]")));
  EXPECT_FALSE(local_file_sha256(project, ".tavelquorn/project.json").ok()) << "no other studio file";

  // The real folder has to go first, as a link cannot be created over an existing name. The link's
  // target does hold a transcript, so only the link can be the cause of the refusal.
  fs::remove_all(project / ".tavelquorn");
  put(temp / "outside/transcript.json", "[]");
  fs::create_directory_symlink(temp / "outside", project / ".tavelquorn");
  const auto linked = local_file_sha256(project, ".tavelquorn/transcript.json");
  ASSERT_FALSE(linked.ok());
  EXPECT_EQ(linked.error(), "the project's .tavelquorn folder is a link");
}

// Byte order puts "." (0x2e) before "0" (0x30) and both before the letters, so the transcript
// comes first. The other file in the studio folder, project.json, is left out.
TEST_F(FileDigests, BackupListCarriesTheConversationOnceInByteOrder) {
  put(project / "index.html", "x");
  put(project / "0.txt", "x");
  put(project / "a/b.css", "x");
  put(project / ".tavelquorn/project.json", "{}");
  put(project / ".tavelquorn/transcript.json", "[]");
  auto list = backup_file_list(project);
  ASSERT_TRUE(list.ok()) << list.error();
  EXPECT_EQ(list->files,
            (std::vector<std::string>{".tavelquorn/transcript.json", "0.txt", "a/b.css", "index.html"}));

  fs::remove(project / ".tavelquorn/transcript.json");
  fs::create_directories(project / ".tavelquorn/transcript.json");
  list = backup_file_list(project);
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(list->files, (std::vector<std::string>{"0.txt", "a/b.css", "index.html"})) << "a folder is not carried";

  fs::remove_all(project / ".tavelquorn");
  put(temp / "elsewhere/transcript.json", "[]");
  fs::create_directory_symlink(temp / "elsewhere", project / ".tavelquorn");
  // The list still succeeds and just omits the transcript, whereas local_file_sha256 gives an
  // error for the same linked folder.
  list = backup_file_list(project);
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(list->files, (std::vector<std::string>{"0.txt", "a/b.css", "index.html"})) << "nor one behind a link";
}

}  // namespace
}  // namespace tq::studio
