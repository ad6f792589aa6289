// Gathering a site's files: the skip rules of the folder walk, the byte
// and file-count limits (checked before a file is read), files that are
// not regular files, inline files, the streamed launch body and the
// project record's texts.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <fcntl.h>

#include <fstream>

#include "base/atomic_file.h"
#include "base/base64.h"
#include "common/temp_dir.h"
#include "live/launch_body.h"
#include "live/launch_files.h"
#include "records/json/json_writer.h"
#include "records/live_records.h"

namespace tq::live {
namespace {

namespace fs = std::filesystem;

// Missing parent folders are made first, so a test can name a nested file directly. Binary mode
// keeps the bytes as given, and the temporary stream closes at the end of the statement, so the
// file is complete on disk before the next line runs.
void write(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// Keeps the collector's order and does not sort, so a comparison with the result checks the order
// of the files as well as their names.
std::vector<std::string> paths_of(const CollectedFiles& c) {
  std::vector<std::string> out;
  for (const UploadFile& f : c.files) out.push_back(f.path);
  return out;
}

TEST(LaunchFolder, SkipRulesAndEncodings) {
  tq::testing::TempDir site;
  tq::testing::TempDir outside;
  write(site / "index.html", "<h1>hi</h1>");
  write(site / "b.txt", "b");
  write(site / ".well-known/security.txt", "Contact: x");
  write(site / ".env", "SECRET=1");
  write(site / ".git/config", "x");
  write(site / "node_modules/x/index.js", "x");
  // The name target is skipped for a folder but sent for a plain file; this line and the next set
  // up both cases.
  write(site / "sub/target", "a file named target is sent");
  write(site / "sub/target-folder/target/x", "x");
  // The length is given because the literal holds a NUL byte, at which a string built from the
  // bare pointer would end, leaving 8 of the 10 bytes.
  write(site / "img/logo.png", std::string("\x89PNG\r\n\x1a\n\0\xff", 10));
  // The byte 0xff can't occur in UTF-8, so the path can't go out as it is; the expected path has
  // U+FFFD, the bytes EF BF BD, in its place.
  write(site / std::string("bad-\xff-name.txt"), "n");
  write(outside / "secret.txt", "outside");
  fs::create_symlink(outside.path(), site / "linked-folder");
  fs::create_symlink(outside / "secret.txt", site / "linked-file.txt");
  // This link leads back to the folder being walked, so a walk that followed it would go round in
  // circles.
  fs::create_symlink(site.path(), site / "sub" / "loop");
  // Opening a FIFO for reading normally blocks until a writer comes, so the walk has to tell from
  // the file type that this is no regular file.
  ASSERT_EQ(::mkfifo((site / "pipe").c_str(), 0600), 0);

  auto got = collect_launch_folder(site.path(), kLaunchByteLimit);
  ASSERT_TRUE(got.ok()) << got.error().text();
  // Byte order puts "b.txt" before "bad-" because '.' is 0x2E and 'a' is 0x61.
  EXPECT_EQ(paths_of(*got), (std::vector<std::string>{".well-known/security.txt", "b.txt",
                                                       "bad-\xEF\xBF\xBD-name.txt", "img/logo.png", "index.html",
                                                       "sub/target"}));
  // Walk order: names in byte order, subfolders taken last name first.
  EXPECT_EQ(got->skipped, (std::vector<std::string>{".env", ".git", "linked-file.txt", "linked-folder",
                                                     "node_modules", "pipe", "sub/loop", "sub/target-folder/target"}));
  // Index 3 is img/logo.png in the sorted list above. Its bytes 0x89 and 0xff can't be read as
  // UTF-8, so it travels as base64, while index.html at index 4 stays text.
  EXPECT_EQ(got->files[3].encoding, "base64");
  EXPECT_EQ(got->files[3].content, "iVBORw0KGgoA/w==");
  EXPECT_EQ(got->files[4].encoding, "utf8");
  EXPECT_EQ(got->files[4].content, "<h1>hi</h1>");
  // Sizes are those on disk, not of the encoded text: the logo adds 10, although its base64 has 16
  // characters. The sum is 60.
  EXPECT_EQ(got->total_bytes, 11u + 1 + 10 + 10 + 1 + 27);
}

TEST(LaunchFolder, Refusals) {
  tq::testing::TempDir site;
  // Neither file counts as the start page: one lies in a subfolder, the other has a capital I.
  write(site / "sub/index.html", "x");
  write(site / "Index.html", "x");
  auto no_index = collect_launch_folder(site.path(), kLaunchByteLimit);
  ASSERT_FALSE(no_index.ok());
  EXPECT_EQ(no_index.error().text(), site.path().string() + " has no index.html at its top level");
  EXPECT_EQ(no_index.error().error_code(), "live_folder");

  auto missing = collect_launch_folder(site / "nothing", kLaunchByteLimit);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(), "no folder at " + (site / "nothing").string());

  // This path exists, so its refusal has to differ from the one for a missing folder.
  auto file = collect_launch_folder(site / "Index.html", kLaunchByteLimit);
  ASSERT_FALSE(file.ok());
  EXPECT_EQ(file.error().text(), (site / "Index.html").string() + " is not a folder");
}

TEST(LaunchFolder, ByteLimitIsCheckedBeforeReading) {
  tq::testing::TempDir site;
  write(site / "index.html", std::string(600, 'a'));
  write(site / "more.txt", std::string(400, 'b'));
  // 600 + 400 comes to exactly the limit, which is still allowed; with 999 the same folder is
  // refused.
  auto exact = collect_launch_folder(site.path(), 1000);
  ASSERT_TRUE(exact.ok()) << exact.error().text();
  EXPECT_EQ(exact->total_bytes, 1000u);

  auto over = collect_launch_folder(site.path(), 999);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().kind, LiveError::Kind::kTooLarge);
  // The error reports the sum reached, 1000, not the limit of 999.
  EXPECT_EQ(over.error().bytes, 1000u);

  // A sparse file of 64 GiB: reading it whole before the size check would
  // take minutes and all memory; its size alone refuses it.
  const int fd = ::open((site / "huge.bin").c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  // ftruncate sets the length without writing any data. The shift is done in off_t because 64 <<
  // 30 doesn't fit in a 32-bit int.
  ASSERT_EQ(::ftruncate(fd, off_t{64} << 30), 0);
  ::close(fd);
  auto huge = collect_launch_folder(site.path(), kLaunchByteLimit);
  ASSERT_FALSE(huge.ok());
  EXPECT_EQ(huge.error().kind, LiveError::Kind::kTooLarge);
  // huge.bin comes before index.html in byte order, so the walk refuses on it before adding the
  // 1000 bytes of the other two files.
  EXPECT_EQ(huge.error().bytes, (uint64_t{64} << 30) + 0);
  // A MB is 1048576 bytes here, so 64 GiB is 64 * 1024 = 65536 of them.
  EXPECT_EQ(huge.error().text(), "these files come to 65536.0 MB, over the 25 MB limit for one launch");
}

TEST(LaunchFolder, FileCountLimit) {
  tq::testing::TempDir site;
  write(site / "index.html", "x");
  // The loop makes 19999 files and index.html brings the count to 20000, the highest allowed. They
  // are empty so that the byte total stays at 1 and can't be what refuses the folder.
  for (int i = 1; i < 20000; ++i) write(site / "f" / std::to_string(i), "");
  auto full = collect_launch_folder(site.path(), kLaunchByteLimit);
  ASSERT_TRUE(full.ok()) << full.error().text();
  EXPECT_EQ(full->files.size(), 20000u);
  write(site / "f" / "one-more", "");
  auto over = collect_launch_folder(site.path(), kLaunchByteLimit);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().text(), "more than 20000 files; publish a smaller folder");
}

TEST(LaunchFiles, InlineFiles) {
  using catalogue::LaunchFileParam;
  // "<p>" counts 3 bytes. Base64 is counted by its length, padding included: 8 / 4 * 3 = 6,
  // although it decodes to 4 bytes. The sum of 9 just meets the limit.
  auto got = collect_launch_files({{"index.html", "<p>", std::nullopt}, {"a.bin", "AAECAw==", "base64"}}, 9);
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(got->total_bytes, 3u + 6);
  EXPECT_EQ(got->files[1], (UploadFile{"a.bin", "AAECAw==", "base64"}));
  EXPECT_TRUE(got->skipped.empty());

  auto over = collect_launch_files({{"index.html", "<p>", std::nullopt}, {"a.bin", "AAECAw==", "base64"}}, 8);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().bytes, 9u);
  // The encoding's name must match exactly: another case, a hyphen or a leading blank is refused,
  // not guessed at.
  for (const char* encoding : {"UTF8", "utf-8", " base64"}) {
    auto refused = collect_launch_files({{"x.txt", "a", std::string(encoding)}}, 100);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().text(), std::string("x.txt: encoding must be utf8 or base64, not ") + encoding);
  }
  auto none = collect_launch_files({}, 100);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().text(), "no files to publish");
}

// Inline base64 goes out in the padded form, which every decoder reads as
// the bytes the outgoing check judges, whatever form the call wrote it in;
// what no lenient decoder reads is refused.
TEST(LaunchFiles, InlineBase64GoesOutPadded) {
  using catalogue::LaunchFileParam;
  // The first three bytes encode to "+/8A", which has both characters that the URL-safe alphabet
  // replaces. The 73 bytes give 100 characters ending in "==", so there is a line to wrap and
  // padding to take away.
  const std::string bytes =
      std::string("\xFB\xFF\0", 3) + " a key's bytes, long enough to wrap at 76 columns as base64(1) does it";
  const std::string padded = base::encode_base64(bytes);
  const struct {
    const char* form;
    std::string content;
  } forms[] = {
      {"padded", padded},
      {"wrapped, with a line feed at the end", padded.substr(0, 76) + "\n" + padded.substr(76) + "\n"},
      {"after a blank", " " + padded},
      {"without padding", padded.substr(0, padded.find('='))},
      {"URL-safe", "-_8A" + padded.substr(4)},
  };
  for (const auto& f : forms) {
    auto got = collect_launch_files({{"index.html", "<p>", std::nullopt}, {"key.bin", f.content, "base64"}}, 1000);
    ASSERT_TRUE(got.ok()) << f.form << ": " << got.error().text();
    EXPECT_EQ(got->files[1], (UploadFile{"key.bin", padded, "base64"})) << f.form;
    // 100 / 4 * 3 = 75, plus 3 for "<p>", gives 78 for each form. The count comes from the padded
    // text: the 98 characters of the unpadded form would give 72.
    EXPECT_EQ(got->total_bytes, 3 + padded.size() / 4 * 3) << f.form;
  }
  // In turn: a character outside the alphabet, a fifth character whose 6 bits make no whole byte,
  // data after padding, and a data URL, whose prefix is not base64.
  for (const char* content : {"AAAA*", "AAAAA", "AA=A", "data:application/octet-stream;base64,AAAA"}) {
    auto refused = collect_launch_files({{"index.html", "<p>", std::nullopt}, {"key.bin", content, "base64"}}, 1000);
    ASSERT_FALSE(refused.ok()) << content;
    EXPECT_EQ(refused.error().text(), "key.bin: content isn't valid base64");
  }
}

// A path the folder walk never sends is left out of an inline launch the
// same way, and named among the skipped files.
TEST(LaunchFiles, InlinePathsTakeTheWalksRules) {
  using catalogue::LaunchFileParam;
  std::vector<LaunchFileParam> files;
  // "css/target" is a file with a skipped folder's name, and "a..b" holds two dots without being a
  // step up to the parent, so both are sent.
  const std::vector<std::string> sent = {"index.html", ".well-known/jwks.json", "css/target", "a..b/c.js"};
  const std::vector<std::string> left_out = {".pgpass", ".docker/config.json", "./.env", "app/.git/config",
                                             "node_modules/x/index.js", "a/__pycache__/m.pyc", "venv/bin/activate",
                                             "target/site.js", "../index.html"};
  for (const std::string& path : sent) files.push_back({path, "x", std::nullopt});
  for (const std::string& path : left_out) files.push_back({path, "x", std::nullopt});
  auto got = collect_launch_files(files, 1000);
  ASSERT_TRUE(got.ok()) << got.error().text();
  std::vector<std::string> paths;
  for (const UploadFile& file : got->files) paths.push_back(file.path);
  // The files keep the order of the call: index.html stays ahead of .well-known, where the folder
  // walk would sort it behind.
  EXPECT_EQ(paths, sent);
  // Skipped paths are named as the call wrote them, so "./.env" keeps its "./".
  EXPECT_EQ(got->skipped, left_out);
  EXPECT_EQ(got->total_bytes, sent.size());
  // Emptiness is judged after the skip rules, so a launch of one hidden file is refused like a
  // launch without files.
  auto only_hidden = collect_launch_files({{".env", "KEY=1", std::nullopt}}, 1000);
  ASSERT_FALSE(only_hidden.ok());
  EXPECT_EQ(only_hidden.error().text(), "no files to publish");
}

TEST(LaunchBody, StreamedBodyIsTheJsonDocument) {
  const std::vector<UploadFile> files = {{"index.html", "<p>\"q\"\n</p>", "utf8"}, {"a.bin", "AAEC", "base64"}};
  records::json::JsonWriter whole;
  whole.begin_object().key("name").string("Café \"x\"").key("source").string("inline").key("files").begin_array();
  for (const UploadFile& f : files) {
    whole.begin_object().key("path").string(f.path).key("content").string(f.content);
    whole.key("encoding").string(f.encoding).end_object();
  }
  whole.end_array().key("publish").boolean(true).end_object();

  LaunchBody body("Café \"x\"", "inline", files, true);
  // size() is asked before the first read, so the length must be known without streaming the body.
  // It counts bytes, so é adds two.
  EXPECT_EQ(body.size(), whole.text().size());
  std::string streamed;
  // A 7-byte buffer cuts the body inside keys and strings, so read has to carry on where the last
  // call stopped. A return of 0 means the end.
  char buffer[7];
  for (size_t n; (n = body.read(buffer, sizeof buffer)) > 0;) streamed.append(buffer, n);
  EXPECT_EQ(streamed, whole.text());
}

TEST(LaunchRecord, SummaryAndTags) {
  records::LaunchOutcome outcome;
  outcome.name = "Harbor";
  outcome.url = "https://harbor.example";
  outcome.project_id = "p1";
  outcome.slug = "harbor";
  outcome.version = 3;
  outcome.status = "live";
  outcome.files = 2;
  // Kilobytes are rounded up: 1 byte shows as 1, 1024 bytes still as 1 and 1025 as 2, while 0
  // stays 0.
  for (auto [bytes, kb] : {std::pair<uint64_t, const char*>{0, "0"}, {1, "1"}, {1024, "1"}, {1025, "2"}}) {
    outcome.total_bytes = bytes;
    EXPECT_EQ(records::launch_summary_text(outcome, "folder"),
              std::string("TavelQuorn Live project: Harbor\nurl: https://harbor.example\nproject_id: p1\n"
                          "slug: harbor\nversion: 3\nstatus: live\nsource: folder\nfiles: 2 (") +
                  kb + " KB)\nTo update it, launch again with the same name.");
  }
  EXPECT_EQ(live_project_tags("harbor"), (std::vector<std::string>{"tavelquorn-live", "live-project:harbor"}));
}

}  // namespace
}  // namespace tq::live
