// The file key store (TAVELQUORN_KEYSTORE=file): names that cannot leave
// the folder, owner-only files written whole, and missing entries.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "account/keystore.h"
#include "common/file_contents.h"
#include "common/scoped_env.h"
#include "common/temp_dir.h"

namespace tq::account {
namespace {

namespace fs = std::filesystem;

// The tests of this file choose the file form.
class FileForm : public ::testing::Test {
  // Set before the test body runs, so Keystore::open already finds the variable there.
  testing::ScopedEnv keystore_{"TAVELQUORN_KEYSTORE", std::string("file")};
};

// lstat looks at the entry itself and not at a link's target. The mask keeps the nine permission
// bits and drops the file type. If lstat fails, the failure is recorded and the result is 0.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

TEST_F(FileForm, SetGetRemove) {
  testing::TempDir dir;
  auto store = Keystore::open(dir.path());
  auto missing = store->get("device-sign");
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->has_value());
  EXPECT_TRUE(store->remove("device-sign").ok()) << "a missing entry counts as deleted";

  // Zero bytes, one of them last, a line break and 0xff would show handling that treats the value
  // as text.
  const crypto::Bytes value = {0, 1, 2, 0xff, '\n', 0};
  ASSERT_TRUE(store->set("vault-keys-acct-1", value).ok());
  auto read = store->get("vault-keys-acct-1");
  ASSERT_TRUE(read.ok() && read->has_value());
  EXPECT_EQ(crypto::Bytes((*read)->data(), (*read)->data() + (*read)->size()), value);
  EXPECT_EQ(testing::file_bytes(dir / "secrets/vault-keys-acct-1"), value) << "stored unencoded";
  EXPECT_EQ(mode_of(dir / "secrets"), 0700u);
  EXPECT_EQ(mode_of(dir / "secrets/vault-keys-acct-1"), 0600u);

  // One byte replaces six, so a size of 1 shows that nothing of the longer value remains.
  ASSERT_TRUE(store->set("vault-keys-acct-1", crypto::Bytes{7}).ok());
  EXPECT_EQ((*store->get("vault-keys-acct-1"))->size(), 1u);
  size_t files = 0;
  for (const auto& entry : fs::directory_iterator(dir / "secrets")) {
    ++files;
    EXPECT_EQ(entry.path().filename(), "vault-keys-acct-1") << "no temporary file left behind";
  }
  EXPECT_EQ(files, 1u);

  ASSERT_TRUE(store->remove("vault-keys-acct-1").ok());
  EXPECT_FALSE(store->get("vault-keys-acct-1")->has_value());
}

TEST_F(FileForm, BadNamesTouchNothing) {
  testing::TempDir dir;
  auto store = Keystore::open(dir.path());
  // Besides the path forms, an underscore, a dot and a line break are refused. "pending-pk-org/.."
  // begins like an acceptable name, so checking only the start would not do.
  for (const char* name : {"", "a_b", "a.b", "..", "../account.json", "a/b", "pending-pk-org/..", "x\n"}) {
    SCOPED_TRACE(name);
    const std::string expected = std::string("bad secret name ") + name;
    EXPECT_EQ(store->set(name, crypto::Bytes{1}).error(), expected);
    EXPECT_EQ(store->get(name).error(), expected);
    EXPECT_EQ(store->remove(name).error(), expected);
  }
  // This is where "../account.json" would lead from inside the secrets folder.
  EXPECT_FALSE(fs::exists(dir / "account.json"));
  EXPECT_TRUE(!fs::exists(dir / "secrets") || fs::is_empty(dir / "secrets"));
}

TEST_F(FileForm, EntryThroughALinkIsNotFollowedOnWrite) {
  testing::TempDir dir;
  fs::create_directories(dir / "secrets");
  fs::permissions(dir / "secrets", fs::perms::owner_all, fs::perm_options::replace);
  // The target does not exist, so a write through the link would create it and be noticed.
  fs::create_symlink(dir / "elsewhere", dir / "secrets/device-sign");
  auto store = Keystore::open(dir.path());
  ASSERT_TRUE(store->set("device-sign", crypto::Bytes(32, 1)).ok());
  EXPECT_FALSE(fs::exists(dir / "elsewhere")) << "the link is replaced, not written through";
  EXPECT_FALSE(fs::is_symlink(dir / "secrets/device-sign"));
}

TEST_F(FileForm, EntryThroughALinkIsNotRead) {
  testing::TempDir dir;
  fs::create_directories(dir / "secrets");
  // Here the target exists and can be read, so following the link would succeed; the failure must
  // come from the link itself.
  std::ofstream(dir / "elsewhere") << "not a key of ours";
  fs::create_symlink(dir / "elsewhere", dir / "secrets/device-sign");
  auto store = Keystore::open(dir.path());
  auto read = store->get("device-sign");
  ASSERT_FALSE(read.ok());
  // On Linux 40 is ELOOP, which open gives for a link when told not to follow it.
  EXPECT_NE(read.error().find("os error 40"), std::string::npos) << read.error();
}

}  // namespace
}  // namespace tq::account
