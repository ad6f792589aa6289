// A handle on a process by its pid: what it says of the process, and that a
// signal through it never reaches anything once its own process has ended.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/child_process.h"
#include "platform/identity.h"
#include "platform/process_handle.h"

namespace tq::platform {
namespace {

ChildProcess start_sleep() {
  SpawnOptions options;
  options.program = "/bin/sleep";
  options.args = {"60"};
  auto child = spawn_process(options);
  EXPECT_TRUE(child.ok());
  return std::move(child).value();
}

TEST(ProcessHandle, TellsTheUserAndTheProgramOfARunningProcess) {
  ChildProcess child = start_sleep();
  auto handle = ProcessHandle::open(child.pid());
  ASSERT_TRUE(handle.ok()) << handle.error().message;
  EXPECT_TRUE(handle.value().running());
  EXPECT_TRUE(handle.value().runs_as(current_uid()).value());
  EXPECT_FALSE(handle.value().runs_as(current_uid() + 1).value());
  EXPECT_TRUE(handle.value().runs_program("/bin/sleep").value());
  EXPECT_FALSE(handle.value().runs_program("/bin/sh").value());
  EXPECT_FALSE(handle.value().runs_program("/no/such/program").ok());

  ASSERT_TRUE(handle.value().send_signal(SIGKILL).ok());
  auto status = child.wait();
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status.value().kind, ExitStatus::Kind::kSignaled);
  // Ended and reaped: the handle knows, and its pid may belong to a
  // newcomer now, which a signal through the handle cannot reach.
  EXPECT_FALSE(handle.value().running());
  auto again = handle.value().send_signal(SIGKILL);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().code, ESRCH);
}

TEST(ProcessHandle, NoProcessNoHandle) {
  ChildProcess child = start_sleep();
  const pid_t pid = child.pid();
  ASSERT_TRUE(child.kill().ok());
  ASSERT_TRUE(child.wait().ok());
  auto gone = ProcessHandle::open(pid);
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().code, ESRCH);
  EXPECT_FALSE(ProcessHandle::open(0).ok());
  EXPECT_FALSE(ProcessHandle::open(-1).ok());
}

// An upgrade in place renames a new program over the running one: /proc
// then shows the old path with " (deleted)", and the program's name is
// still the one it was started as.
TEST(ProcessHandle, AProgramReplacedWhileItRunsKeepsItsName) {
  char folder_template[] = "/tmp/tq-program-name-XXXXXX";
  ASSERT_NE(::mkdtemp(folder_template), nullptr);
  const std::filesystem::path folder = folder_template;
  const std::filesystem::path program = folder / "tavelquorn_tray";
  std::filesystem::copy_file("/bin/sleep", program);
  SpawnOptions options;
  options.program = program;
  options.args = {"60"};
  auto child = spawn_process(options);
  ASSERT_TRUE(child.ok());
  EXPECT_EQ(process_program_name(child.value().pid()), "tavelquorn_tray");
  std::filesystem::copy_file("/bin/sleep", folder / "incoming");
  std::filesystem::rename(folder / "incoming", program);
  const auto path = process_exe_path(child.value().pid());
  ASSERT_TRUE(path);
  EXPECT_EQ(path->filename().string(), "tavelquorn_tray (deleted)");
  EXPECT_EQ(process_program_name(child.value().pid()), "tavelquorn_tray");
  ASSERT_TRUE(child.value().kill().ok());
  ASSERT_TRUE(child.value().wait().ok());
  std::filesystem::remove_all(folder);
}

// Which program of a folder a process runs: the file there now, under any
// of its names, or an earlier copy renamed over or removed since the start,
// which the file's inode alone no longer finds; a file whose name merely
// ends like the kernel's mark is that file, and another folder's program
// is none of the folder's.
TEST(ProcessHandle, TellsTheProgramOfAFolderItRunsAlsoAfterItWasReplaced) {
  char folder_template[] = "/tmp/tq-program-folder-XXXXXX";
  ASSERT_NE(::mkdtemp(folder_template), nullptr);
  const std::filesystem::path root = folder_template;
  const std::filesystem::path folder = root / "installed";
  const std::filesystem::path other = root / "other";
  std::filesystem::create_directories(folder);
  std::filesystem::create_directories(other);
  std::filesystem::copy_file("/bin/sleep", folder / "tavelquorn_daemon");
  std::filesystem::create_hard_link(folder / "tavelquorn_daemon", other / "linked_daemon");
  std::filesystem::copy_file("/bin/sleep", folder / "tavelquorn_tray (deleted)");
  std::filesystem::copy_file("/bin/sleep", other / "tavelquorn_daemon");
  const auto start = [](const std::filesystem::path& program) {
    SpawnOptions options;
    options.program = program;
    options.args = {"60"};
    auto child = spawn_process(options);
    EXPECT_TRUE(child.ok());
    return std::move(child).value();
  };
  ChildProcess replaced = start(folder / "tavelquorn_daemon");
  ChildProcess removed = start(folder / "tavelquorn_daemon");
  ChildProcess through_link = start(other / "linked_daemon");
  ChildProcess marked = start(folder / "tavelquorn_tray (deleted)");
  ChildProcess elsewhere = start(other / "tavelquorn_daemon");
  const auto name_in = [&](const ChildProcess& child) -> std::optional<std::string> {
    auto handle = ProcessHandle::open(child.pid());
    EXPECT_TRUE(handle.ok());
    auto name = handle.value().program_name_in(folder);
    EXPECT_TRUE(name.ok()) << name.error().message;
    return name.ok() ? name.value() : std::nullopt;
  };
  EXPECT_EQ(name_in(replaced), "tavelquorn_daemon");
  EXPECT_EQ(name_in(through_link), "tavelquorn_daemon");
  EXPECT_EQ(name_in(marked), "tavelquorn_tray (deleted)");
  EXPECT_EQ(name_in(elsewhere), std::nullopt);

  // An install's copy renamed over the running program.
  std::filesystem::copy_file("/bin/sleep", folder / ".incoming");
  std::filesystem::rename(folder / ".incoming", folder / "tavelquorn_daemon");
  auto handle = ProcessHandle::open(replaced.pid());
  ASSERT_TRUE(handle.ok());
  EXPECT_FALSE(handle.value().runs_program(folder / "tavelquorn_daemon").value());
  EXPECT_EQ(name_in(replaced), "tavelquorn_daemon");
  EXPECT_EQ(name_in(removed), "tavelquorn_daemon");
  EXPECT_EQ(name_in(through_link), std::nullopt) << "the file it runs is no longer in the folder";
  EXPECT_EQ(name_in(marked), "tavelquorn_tray (deleted)");
  // Removed outright, as an uninstall would.
  std::filesystem::remove(folder / "tavelquorn_daemon");
  EXPECT_EQ(name_in(removed), "tavelquorn_daemon");
  EXPECT_EQ(name_in(elsewhere), std::nullopt);

  for (ChildProcess* child : {&replaced, &removed, &through_link, &marked, &elsewhere}) {
    ASSERT_TRUE(child->kill().ok());
    ASSERT_TRUE(child->wait().ok());
  }
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace tq::platform
