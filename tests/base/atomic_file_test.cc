/*
 * Exercises the file helpers on a real temporary folder: capped reads, atomic replacement,
 * create-once writes, setting corrupt files aside and flushing a directory. Each test plants
 * files, links, pipes or folders, calls a helper, then checks the returned error together with
 * what is left on disk. Listing the whole folder matters as much as reading the target, since a
 * stray temporary file shows up only there. The fixture fixes the umask for the length of a test,
 * because permission bits are compared exactly.
 */
#include "base/atomic_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/log.h"
#include "common/small_disk.h"

namespace tq::base {
namespace {

namespace fs = std::filesystem;

class FilesTest : public ::testing::Test {
 protected:
  // mkdtemp replaces the X characters inside pattern itself, so dir_ is taken from it only after
  // the call. The umask belongs to the whole process; 022 makes a requested 0644 come out as 0644
  // whatever the caller's setting, and TearDown restores the old one.
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "tq-base-files-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    old_umask_ = ::umask(022);
  }
  void TearDown() override {
    ::umask(old_umask_);
    std::error_code ec;
    // The error_code overload reports a failed cleanup through ec instead of throwing out of
    // TearDown.
    fs::remove_all(dir_, ec);
  }

  static void put(const fs::path& p, const std::string& bytes) {
    std::ofstream out(p, std::ios::binary);
    out << bytes;
  }
  // On failure it returns the message in angle brackets, so a failed comparison prints the reason
  // for the read error.
  static std::string get(const fs::path& p) {
    auto r = read_file(p);
    return r.ok() ? r.value() : "<" + r.error().message() + ">";
  }
  // Uses lstat, so a link would be reported itself and not what it points to. The mask 07777 drops
  // the file type and keeps the permission bits.
  static mode_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    // directory_iterator gives no fixed order, so the names are sorted before being compared with
    // a list.
    std::sort(out.begin(), out.end());
    return out;
  }

  fs::path dir_;
  mode_t old_umask_ = 022;
};

TEST_F(FilesTest, ReadFileGivesBytesOrNotFound) {
  // The length is given because the text holds a zero byte, at which the plain constructor would
  // stop.
  const std::string binary("a\0b\xff\n", 5);
  put(dir_ / "bin", binary);
  put(dir_ / "empty", "");
  EXPECT_EQ(read_file(dir_ / "bin").value(), binary);
  EXPECT_EQ(read_file(dir_ / "empty").value(), "");

  const auto missing = read_file(dir_ / "missing.json");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().not_found());
  EXPECT_EQ(missing.error().path, (dir_ / "missing.json").string());
  EXPECT_EQ(missing.error().message(), "No such file or directory (os error 2)");

  const auto folder = read_file(dir_);
  ASSERT_FALSE(folder.ok());
  EXPECT_FALSE(folder.error().not_found());
}

TEST_F(FilesTest, ReadFileIntoTheCallersBuffer) {
  std::vector<uint8_t> buffer;
  // The reader calls this with the file's size and fills the span it returns, so the bytes land in
  // memory that the caller owns.
  auto into = [&](size_t size) {
    buffer.assign(size, 0);
    return std::span<uint8_t>(buffer);
  };
  put(dir_ / "secret", std::string("\x00\x01key", 5));
  ASSERT_TRUE(read_file_into(dir_ / "secret", 5, into).ok());
  EXPECT_EQ(buffer, (std::vector<uint8_t>{0, 1, 'k', 'e', 'y'}));
  put(dir_ / "empty", "");
  ASSERT_TRUE(read_file_into(dir_ / "empty", 5, into).ok());
  // The buffer still held five bytes from the read before, so finding it empty shows that the
  // callback is called for an empty file too, with size 0.
  EXPECT_TRUE(buffer.empty());

  EXPECT_TRUE(read_file_into(dir_ / "missing", 5, into).error().not_found());
  // The file has 5 bytes: a cap of 5 let it through above, a cap of 4 refuses it.
  EXPECT_EQ(read_file_into(dir_ / "secret", 4, into).error().os_code, EFBIG) << "over the cap";
  fs::create_directory(dir_ / "folder");
  EXPECT_EQ(read_file_into(dir_ / "folder", 5, into).error().os_code, EINVAL) << "not a regular file";
  fs::create_symlink(dir_ / "secret", dir_ / "link");
  // Stricter than read_file, which follows a link and judges what it leads to, as the /dev/zero
  // case in the next test shows.
  EXPECT_EQ(read_file_into(dir_ / "link", 5, into).error().os_code, ELOOP) << "a link is not followed";
}

// Whatever sits at a path where a file is expected: the read ends at once
// with a reason naming what it is, never waiting on a pipe or reading a
// device without end.
TEST_F(FilesTest, ReadFileRefusesWhatIsNotARegularFileAtOnce) {
  // Opening a pipe for reading normally blocks until a writer appears, and none does here.
  ASSERT_EQ(::mkfifo((dir_ / "pipe").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", dir_ / "zero");
  fs::create_directory(dir_ / "folder");
  struct Case {
    std::string name;
    int os_code;
    std::string reason;
  };
  // A folder fails as reading one always did, with the system's own words
  // that callers pass on.
  const std::vector<Case> cases = {
      {"pipe", EINVAL, "it is a named pipe (FIFO), not a regular file, so it was not read"},
      {"zero", EINVAL, "it is a character device, not a regular file, so it was not read"},
      {"folder", EISDIR, "Is a directory (os error 21)"},
  };
  for (const Case& c : cases) {
    const fs::path path = dir_ / c.name;
    // Runs on its own thread so that a read that hangs is noticed after 20 seconds instead of
    // stopping the whole test program. The path is captured by value, so the thread does not
    // depend on the loop's variable.
    auto read = std::async(std::launch::async, [path] { return read_file(path); });
    if (read.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      ADD_FAILURE() << c.name << ": the read still waits";
      // A writer that comes and goes lets a reader stuck on the pipe end.
      const int writer = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
      if (writer >= 0) ::close(writer);
    }
    const auto result = read.get();
    ASSERT_FALSE(result.ok()) << c.name;
    EXPECT_EQ(result.error().os_code, c.os_code) << c.name;
    EXPECT_EQ(result.error().path, path.string()) << c.name;
    EXPECT_EQ(result.error().message(), c.reason) << c.name;
  }
}

TEST_F(FilesTest, ReadFileStopsAtItsCap) {
  put(dir_ / "ten", "0123456789");
  // The cap is inclusive: 10 bytes pass a cap of 10 and are refused at 9, with both numbers in the
  // message.
  EXPECT_EQ(read_file(dir_ / "ten", 10).value(), "0123456789");
  const auto over = read_file(dir_ / "ten", 9);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().os_code, EFBIG);
  EXPECT_EQ(over.error().message(), "it is 10 bytes, over the 9-byte cap for this file, so it was not read");
}

// A new file is there whole or not at all: on a full disk the failed write
// leaves no file and no temporary one, and an existing file is never
// replaced.
TEST_F(FilesTest, NewFileOnAFullDiskLeavesNothing) {
  const fs::path disk = dir_ / "disk";
  tq::testing::SmallDisk small(disk, 64 * 1024);
  // Mounting may not be possible where the test runs; it is then skipped with the reason, not
  // failed.
  if (!small.mounted()) GTEST_SKIP() << "cannot mount a small disk here: " << small.why_not();
  small.fill();
  const auto failed = write_new_file(disk / "backup", std::string(16 * 1024, 'b'), 0600);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().os_code, ENOSPC);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(disk)) left.push_back(e.path().filename().string());
  // Only the file that fills the disk remains, so neither the target nor a partial temporary file
  // was left.
  EXPECT_EQ(left, std::vector<std::string>{".filler"});

  small.make_room();
  ASSERT_TRUE(write_new_file(disk / "backup", "whole", 0600).ok());
  EXPECT_EQ(get(disk / "backup"), "whole");
  EXPECT_EQ(mode_of(disk / "backup"), 0600u);
  // Unlike write_file_atomic, this call refuses a name that is taken, and the first content must
  // still be there afterwards.
  const auto again = write_new_file(disk / "backup", "other", 0600);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().kind, FileError::Kind::kAlreadyExists);
  EXPECT_EQ(get(disk / "backup"), "whole");
  left.clear();
  for (const auto& e : fs::directory_iterator(disk)) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"backup"});
}

TEST_F(FilesTest, WritesAndReplacesWithTheGivenMode) {
  const fs::path target = dir_ / "state.json";
  ASSERT_TRUE(write_file_atomic(target, "{\"a\":1}").ok());
  EXPECT_EQ(get(target), "{\"a\":1}");
  // No mode was given, so this is the default.
  EXPECT_EQ(mode_of(target), 0644u);

  ASSERT_TRUE(write_file_atomic(target, "{\"a\":2}").ok());
  EXPECT_EQ(get(target), "{\"a\":2}");

  const fs::path secret = dir_ / "device.key";
  ASSERT_TRUE(write_file_atomic(secret, "s3cret", {.mode = 0600}).ok());
  EXPECT_EQ(mode_of(secret), 0600u);
  ASSERT_TRUE(write_file_atomic(secret, "n3w", {.mode = 0600}).ok());
  // Replacing a file puts a new one in its place, so the mode has to be applied on the second
  // write as well; otherwise a secret could become readable by others.
  EXPECT_EQ(mode_of(secret), 0600u);

  ASSERT_TRUE(write_file_atomic(dir_ / "empty", "").ok());
  EXPECT_EQ(get(dir_ / "empty"), "");
  EXPECT_EQ(names(), (std::vector<std::string>{"device.key", "empty", "state.json"}));
}

TEST_F(FilesTest, StaleTemporaryFileFromACrashDoesNotBlockWrites) {
  const fs::path target = dir_ / "foo.json";
  EXPECT_EQ(temporary_path_for(target), dir_ / "foo.json.tmp");
  put(target, "old");
  // Stands at the very name the writer uses, and is made read-only below, so a writer that tried
  // to reopen it could be denied. It has to be removed first.
  put(dir_ / "foo.json.tmp", "half-written garbage from a crash");
  ::chmod((dir_ / "foo.json.tmp").c_str(), 0444);

  ASSERT_TRUE(write_file_atomic(target, "new").ok());
  EXPECT_EQ(get(target), "new");
  // 0644 rather than the leftover's 0444 shows that a new file was created and the old one not
  // reused.
  EXPECT_EQ(mode_of(target), 0644u);
  EXPECT_EQ(names(), std::vector<std::string>{"foo.json"});
}

TEST_F(FilesTest, NeverWritesThroughALink) {
  const fs::path victim = dir_ / "victim";
  put(victim, "untouched");
  // A link planted at the temporary name is removed, not followed.
  fs::create_symlink(victim, dir_ / "foo.json.tmp");
  ASSERT_TRUE(write_file_atomic(dir_ / "foo.json", "data").ok());
  EXPECT_EQ(get(victim), "untouched");
  EXPECT_EQ(get(dir_ / "foo.json"), "data");
  // Had the planted link been renamed into place, foo.json would now be a link to victim.
  EXPECT_FALSE(fs::is_symlink(dir_ / "foo.json"));

  // A target that is a link is replaced by the file; the link's target stays.
  fs::create_symlink(victim, dir_ / "linked.json");
  ASSERT_TRUE(write_file_atomic(dir_ / "linked.json", "data").ok());
  // Renaming onto a link replaces the link itself, so the data never reaches victim.
  EXPECT_FALSE(fs::is_symlink(dir_ / "linked.json"));
  EXPECT_EQ(get(victim), "untouched");
  EXPECT_EQ(names(), (std::vector<std::string>{"foo.json", "linked.json", "victim"}));
}

TEST_F(FilesTest, FailedWriteLeavesTargetAndNoTemporaryFile) {
  // Missing folder.
  const auto missing = write_file_atomic(dir_ / "no-such-folder" / "a.json", "x");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().not_found());

  // The rename fails: the target is a non-empty folder.
  fs::create_directory(dir_ / "busy.json");
  put(dir_ / "busy.json" / "inside", "keep");
  // The temporary file is already written when the rename fails, so this covers the cleanup after
  // a late failure; the missing folder above fails before any file exists.
  const auto onto_folder = write_file_atomic(dir_ / "busy.json", "x");
  ASSERT_FALSE(onto_folder.ok());
  EXPECT_EQ(get(dir_ / "busy.json" / "inside"), "keep");
  EXPECT_EQ(names(), std::vector<std::string>{"busy.json"});
}

TEST_F(FilesTest, UniqueTemporaryNames) {
  const fs::path target = dir_ / "connectors.json";
  // The default writer would remove this file as a stale leftover. With unique_temporary the name
  // is not its own, so it must be left alone.
  put(dir_ / "connectors.json.tmp", "belongs to a fixed-name writer");
  ASSERT_TRUE(write_file_atomic(target, "one", {.unique_temporary = true}).ok());
  ASSERT_TRUE(write_file_atomic(target, "two", {.unique_temporary = true}).ok());
  EXPECT_EQ(get(target), "two");
  // Only its own temporary file is touched.
  EXPECT_EQ(names(), (std::vector<std::string>{"connectors.json", "connectors.json.tmp"}));
}

TEST_F(FilesTest, SetAsideTakesTheSmallestFreeNumberAndNeverOverwrites) {
  const fs::path state = dir_ / "state.json";
  put(state, "garbage 1");
  auto first = set_aside_corrupt(state);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first.value(), dir_ / "state.json.corrupt-1");
  EXPECT_FALSE(fs::exists(state));

  // Leaves a gap: 1 and 3 are taken, so the next file gets 2, and the one after that skips 3 and
  // becomes 4.
  put(dir_ / "state.json.corrupt-3", "garbage 3");
  put(state, "garbage 2");
  auto second = set_aside_corrupt(state);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second.value(), dir_ / "state.json.corrupt-2");

  put(state, "garbage 4");
  EXPECT_EQ(set_aside_corrupt(state).value(), dir_ / "state.json.corrupt-4");

  EXPECT_EQ(get(dir_ / "state.json.corrupt-1"), "garbage 1");
  EXPECT_EQ(get(dir_ / "state.json.corrupt-2"), "garbage 2");
  EXPECT_EQ(get(dir_ / "state.json.corrupt-3"), "garbage 3");
  EXPECT_EQ(get(dir_ / "state.json.corrupt-4"), "garbage 4");

  // Numbered by time, as the sync state does; a taken name moves to the next.
  put(dir_ / "sync_meta.json", "{");
  put(dir_ / "sync_meta.json.corrupt-1700000000000", "earlier");
  // The second argument is the number to start from instead of 1. As 1700000000000 is taken, the
  // search goes up by one.
  EXPECT_EQ(set_aside_corrupt(dir_ / "sync_meta.json", 1700000000000).value(),
            dir_ / "sync_meta.json.corrupt-1700000000001");
  EXPECT_EQ(get(dir_ / "sync_meta.json.corrupt-1700000000000"), "earlier");

  const auto missing = set_aside_corrupt(dir_ / "nothing.json");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().not_found());
}

TEST_F(FilesTest, DirectoryFlushFailureWarnsOnceAndNeverFails) {
  std::vector<std::string> lines;
  // Collects log lines in a local vector, so the sink must be taken out again before the test
  // returns.
  set_log_sink_for_testing([&lines](std::string_view line) { lines.emplace_back(line); });
  fsync_dir(dir_);
  fsync_dir(dir_ / "missing-folder");
  // A different path that also fails, yet only one line is expected: the limit is not kept per
  // folder.
  fsync_dir(dir_ / "another-missing-folder");
  // Done before the first ASSERT, which returns from the test when it fails and would leave the
  // sink pointing at a destroyed vector.
  set_log_sink_for_testing({});
  ASSERT_EQ(lines.size(), 1u);
  // rfind with position 0 matches only at the start, so this is a prefix check that leaves the
  // rest of the line open. The path shows that the line came from the first failure, not the
  // second.
  EXPECT_EQ(lines[0].rfind("tavelquorn: could not flush a directory entry at " + (dir_ / "missing-folder").string(), 0),
            0u)
      << lines[0];
}

}  // namespace
}  // namespace tq::base
