// The store's record of its daemon's runtime folder: what a program started
// without XDG_RUNTIME_DIR resolves for the store, and the records it must
// not follow.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <functional>

#include "common/scoped_env.h"
#include "platform/identity.h"
#include "platform/runtime_record.h"
#include "platform/store_naming.h"
#include "platform/user_folders.h"
#include "test_support.h"

namespace tq::platform {
namespace {

namespace fs = std::filesystem;
using tq::testing::ScopedEnv;
using testing::ScratchDir;

// Gives each test a scratch area holding a store, a private session folder and the TMPDIR, so that
// the machine's own runtime folders do not decide the result. The members are built in the order
// they are declared, and the paths and TMPDIR need scratch_ before them.
class RuntimeRecordTest : public ::testing::Test {
 protected:
  RuntimeRecordTest() {
    fs::create_directory(store_);
    ::mkdir(session_.c_str(), 0700);
    // This path is never created, so a lookup finds no login folder there and can go on to the one
    // under TMPDIR.
    set_login_runtime_root_for_testing(scratch_.path() / "no-run-user");
  }
  ~RuntimeRecordTest() override { set_login_runtime_root_for_testing(kept_root_); }
  // What the store must resolve to when XDG_RUNTIME_DIR is unset and the record is refused.
  fs::path fallback() const { return scratch_.path() / ("tavelquorn-" + current_user_id_text()); }
  // The temporary stream truncates an earlier record, and closes at the end of the statement, so
  // the text is on file before the next read.
  void write_record(const std::string& text) const { std::ofstream(store_ / kRuntimeRecordName) << text; }

  // Read before the constructor body replaces the root, so the destructor can put the former value
  // back.
  const fs::path kept_root_ = login_runtime_root();
  ScratchDir scratch_;
  const fs::path store_ = scratch_.path() / "store";
  const fs::path session_ = scratch_.path() / "session-runtime";
  ScopedEnv tmpdir_{"TMPDIR", scratch_.path().string()};
};

// The daemon ran with XDG_RUNTIME_DIR; a program started without it
// resolves the same endpoint and runtime folder.
TEST_F(RuntimeRecordTest, AProgramWithoutXdgRuntimeDirFindsTheRecordedFolder) {
  // Kept outside the block, so the path found with the variable set can be compared with the one
  // found without it.
  fs::path endpoint;
  {
    ScopedEnv runtime("XDG_RUNTIME_DIR", session_.string());
    ASSERT_TRUE(write_runtime_record(store_, session_).ok());
    auto path = store_endpoint_path(store_);
    ASSERT_TRUE(path.ok()) << path.error().message;
    endpoint = path.value();
  }
  ScopedEnv runtime("XDG_RUNTIME_DIR", std::nullopt);
  auto base = store_runtime_base(store_);
  ASSERT_TRUE(base.ok()) << base.error().message;
  EXPECT_EQ(base.value(), session_);
  auto path = store_endpoint_path(store_);
  ASSERT_TRUE(path.ok()) << path.error().message;
  EXPECT_EQ(path.value(), endpoint);
  // The socket lies one folder below the runtime base, hence two steps up.
  EXPECT_EQ(path.value().parent_path().parent_path(), session_);

  auto record = read_runtime_record(store_);
  ASSERT_TRUE(record.ok() && record.value());
  EXPECT_EQ(record.value()->pid, ::getpid());
  struct stat st {};
  ASSERT_EQ(::stat((store_ / kRuntimeRecordName).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A folder that fails the runtime folder's checks is never used: the
// program keeps its own, and says why the record was refused.
TEST_F(RuntimeRecordTest, ARecordOfAFolderThatFailsTheChecksIsRefused) {
  ScopedEnv runtime("XDG_RUNTIME_DIR", std::nullopt);
  // The chmod sets the mode outright, since mkdir's is cut by the umask: under 077 a requested
  // 0755 would become 0700 and pass the check.
  const fs::path open = scratch_.path() / "open";
  ::mkdir(open.c_str(), 0700);
  ::chmod(open.c_str(), 0755);
  const fs::path link = scratch_.path() / "link";
  // The target is a good folder, so only the link itself can be the reason for a refusal.
  fs::create_directory_symlink(session_, link);
  const fs::path foreign = scratch_.path() / "foreign";
  ::mkdir(foreign.c_str(), 0700);
  // Giving a folder away needs root, so this case joins the list only where the chown worked.
  const bool can_chown = ::chown(foreign.c_str(), 65534, 65534) == 0;
  const std::string pid_line = "pid " + std::to_string(::getpid()) + "\n";
  struct Case {
    std::string text;
    int code;
    std::string says;
  };
  // The first four cases pair a bad folder with a good pid line; the last three pair a good folder
  // with a pid line that is missing, missing along with its newline, or not a number.
  std::vector<Case> cases = {
      {open.string() + "\n" + pid_line, EPERM, "open to other users"},
      {link.string() + "\n" + pid_line, ELOOP, "symbolic link"},
      {(scratch_.path() / "gone").string() + "\n" + pid_line, ENOENT, "gone"},
      {"relative/folder\n" + pid_line, EINVAL, "not an absolute folder"},
      {session_.string() + "\n", EINVAL, "pid"},
      {session_.string(), EINVAL, "no pid line"},
      {session_.string() + "\npid x\n", EINVAL, "pid"},
  };
  if (can_chown) cases.push_back({foreign.string() + "\n" + pid_line, EPERM, "uid 65534"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    write_record(c.text);
    auto record = read_runtime_record(store_);
    ASSERT_FALSE(record.ok());
    EXPECT_EQ(record.error().code, c.code);
    EXPECT_NE(record.error().message.find(c.says), std::string::npos) << record.error().message;
    // A bad record is an error for whoever reads it, but the lookup still has to succeed with the
    // program's own folder.
    auto base = store_runtime_base(store_);
    ASSERT_TRUE(base.ok()) << base.error().message;
    EXPECT_EQ(base.value(), fallback());
  }
  // A link in place of the record itself is not read through.
  fs::remove(store_ / kRuntimeRecordName);
  // The text is a valid record, so ELOOP can come only from the link.
  std::ofstream(scratch_.path() / "elsewhere") << session_.string() << "\n" << pid_line;
  fs::create_symlink(scratch_.path() / "elsewhere", store_ / kRuntimeRecordName);
  auto linked = read_runtime_record(store_);
  ASSERT_FALSE(linked.ok());
  EXPECT_EQ(linked.error().code, ELOOP);
  EXPECT_EQ(store_runtime_base(store_).value(), fallback());
}

TEST_F(RuntimeRecordTest, WithoutARecordTheProgramsOwnFolderServes) {
  ScopedEnv runtime("XDG_RUNTIME_DIR", session_.string());
  auto record = read_runtime_record(store_);
  ASSERT_TRUE(record.ok());
  // A missing record is not an error: the result is ok and holds an empty value.
  EXPECT_FALSE(record.value());
  EXPECT_EQ(store_runtime_base(store_).value(), session_);
}

}  // namespace
}  // namespace tq::platform
