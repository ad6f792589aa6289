/*
 * Makes backup key files in temporary folders, reads them back and derives their ids, comparing
 * the bytes on disk as well as the returned values. Key generation and reading are tied together
 * by the 32-byte size: what the first writes the second must accept, and other sizes are refused.
 * Failures are checked by their full message, because that text tells the user what would be lost
 * or what to do next.
 */
#include "backup/backup_key.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "backup_test_util.h"

namespace tq::backup {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

TEST(BackupKey, KeygenMakesAPrivate32ByteKeyThatReadsBack) {
  TempDir dir;
  // The "backup" folder does not exist in the fresh temporary folder, so key generation has to
  // create it.
  const fs::path path = dir.path() / "backup" / "backup.key";
  auto made = backup_keygen(path, store::FileSystem::real());
  ASSERT_TRUE(made.ok()) << made.error().to_string();

  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 32);
  // The mask keeps the permission bits only; 0600 lets the owner read and write and gives nobody
  // else access.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto key = read_backup_key(path);
  ASSERT_TRUE(key.ok()) << key.error().to_string();
  EXPECT_EQ(Bytes(key->begin(), key->end()), testing::file_bytes(path));

  const fs::path other = dir.path() / "other.key";
  ASSERT_TRUE(backup_keygen(other, store::FileSystem::real()).ok());
  // Two keys made in a row must differ, which a fixed key would not.
  EXPECT_NE(testing::file_bytes(other), testing::file_bytes(path));
}

// An existing key file is never replaced: whatever sits at the path (a key,
// any other file, a link to somewhere else) stays exactly as it was.
TEST(BackupKey, KeygenNeverReplacesAnythingAtThePath) {
  TempDir dir;
  const fs::path key = dir / "backup.key";
  testing::write_bytes(key, Bytes(32, 0xAB));
  const fs::path target = dir / "elsewhere";
  const fs::path link = dir / "link.key";
  fs::create_symlink(target, link);  // dangling: creation through it must not happen

  // The dangling link needs its own case: an existence check that follows links reports nothing
  // there, and a plain create would then write the key to the link's target.
  for (const fs::path& path : {key, link}) {
    auto made = backup_keygen(path, store::FileSystem::real());
    ASSERT_FALSE(made.ok()) << path;
    EXPECT_EQ(made.error().kind(), EngineError::Kind::Backup);
    EXPECT_EQ(made.error().message(),
              "refusing to overwrite an existing key file at " + path.string() +
                  "; every snapshot ever encrypted with the old key would become permanently unrecoverable the "
                  "moment it's replaced. Remove " +
                  path.string() +
                  " yourself first if you really want a new key (and understand that any existing snapshots under "
                  "it become unrecoverable), then re-run keygen.");
  }
  EXPECT_EQ(testing::file_bytes(key), Bytes(32, 0xAB));
  EXPECT_FALSE(fs::exists(target));
}

TEST(BackupKey, ReadRefusesMissingAndWrongSizedFiles) {
  TempDir dir;
  // An empty file and one byte to either side of 32, so neither a short key is padded nor a long
  // one cut.
  for (size_t size : {0u, 31u, 33u}) {
    const fs::path path = dir / ("key" + std::to_string(size));
    testing::write_bytes(path, Bytes(size, 1));
    auto key = read_backup_key(path);
    ASSERT_FALSE(key.ok());
    EXPECT_EQ(key.error().kind(), EngineError::Kind::Backup);
    EXPECT_EQ(key.error().message(), "key file " + path.string() + " is " + std::to_string(size) +
                                         " byte(s), expected exactly 32; this doesn't look like a key "
                                         "`tavelquorn_backup keygen` produced");
  }
  // A missing file is reported with the system's error, not as a key of 0 bytes.
  auto missing = read_backup_key(dir / "missing.key");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "failed to read key file " + (dir / "missing.key").string() +
                                           ": No such file or directory (os error 2)");
}

TEST(BackupKey, KeyIdNamesTheKeyWithoutShowingIt) {
  const BackupCipherKey a = testing::key_filled(0x11);
  const BackupCipherKey b = testing::key_filled(0x12);
  const std::string id = backup_key_id(a);
  // 32 hex digits stand for 16 bytes, half the length of the key, so the id cannot spell out a
  // whole key.
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(id, backup_key_id(a));
  EXPECT_NE(id, backup_key_id(b));
  // Key a is the byte 0x11 repeated, so printing its first 16 bytes in hex would give exactly 32
  // ones. The id must not be that.
  EXPECT_NE(id, std::string(32, '1'));
}

}  // namespace
}  // namespace tq::backup
