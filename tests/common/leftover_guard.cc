// Part of every test program: fails the program when its tests leave a
// process or a folder behind. Before the first test it gives the program a
// temporary folder of its own (TMPDIR), under which the tests' folders,
// sandboxes and daemons' stores are made. When the last test is over, a
// process that still names that folder (lingering_processes.h) was started
// by a test, or by the product for one, and never stopped: the guard names
// it and kills it, so that it neither takes the CPU of the tests that follow
// nor writes into a folder after its test removed it. An entry left in the
// folder, other than the folders kept for the whole program
// (process_temp_dir), is a folder a test did not remove. The folder itself
// is removed when the program exits. The same holds of the short folder it
// makes for the tests' sockets (socket_temp_directory()), which a long
// TMPDIR would leave no room for.
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "common/lingering_processes.h"
#include "common/temp_dir.h"

namespace tq::testing {
namespace {

namespace fs = std::filesystem;

fs::path& guarded_dir() {
  static fs::path dir;
  return dir;
}

fs::path& guarded_socket_dir() {
  static fs::path dir;
  return dir;
}

pid_t& guard_owner() {
  static pid_t pid = 0;
  return pid;
}

// Only by the program that made the folder: a test's forked child that
// exits runs the same handlers.
void remove_guarded_dir() {
  std::error_code ignored;
  if (guarded_dir().empty() || ::getpid() != guard_owner()) return;
  fs::remove_all(guarded_dir(), ignored);
  if (!guarded_socket_dir().empty()) fs::remove_all(guarded_socket_dir(), ignored);
}

// A fresh folder from `pattern` (ending in XXXXXX) that others may pass
// through, as they may through the folder it stands in: a test that lets
// another user reach a socket of its own opens the folders below it.
std::string make_passable_dir(const fs::path& pattern) {
  std::string name = pattern.string();
  if (!::mkdtemp(name.data())) return {};
  ::chmod(name.c_str(), 0711);
  return name;
}

// Entries of `dir` a test left behind: all but the folders kept for the
// whole program and the death tests' children's folders.
void fail_on_leftovers(const fs::path& dir) {
  const std::vector<fs::path> kept = process_temp_dirs();
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    if (std::find(kept.begin(), kept.end(), entry.path()) != kept.end()) continue;
    const std::string name = entry.path().filename().string();
    if (name.starts_with("tqt-death-") || name.starts_with("tqs-death-")) continue;
    ADD_FAILURE() << "the tests left " << name << " behind in "
                  << (dir == guarded_dir() ? "the temporary folder" : "the sockets' folder");
  }
}

class LeftoverGuard : public ::testing::Environment {
 public:
  void SetUp() override {
    // A death test's child runs the test again up to the statement that
    // ends it, so the folders it made are never removed by it: they go in
    // a folder of its own inside the parent's, which the parent removes
    // with its own at exit.
    death_test_child_ = !::testing::GTEST_FLAG(internal_run_death_test).empty();
    const fs::path pattern = fs::temp_directory_path() / (death_test_child_ ? "tqt-death-XXXXXX" : "tqt-XXXXXX");
    const std::string name = make_passable_dir(pattern);
    if (name.empty()) {
      ADD_FAILURE() << "cannot make the tests' temporary folder " << pattern.string();
      return;
    }
    ::setenv("TMPDIR", name.c_str(), 1);
    // The sockets' folder: under /tmp, whatever TMPDIR is (or in the
    // program's own temporary folder where /tmp takes nothing); inside the
    // sockets' folder of the program that started this one (a death test's
    // child, a test program a test runs), as the temporary folders nest.
    const char* parent_sockets = std::getenv("TQ_TEST_SOCKET_DIR");
    std::error_code ec;
    const bool nested = parent_sockets && *parent_sockets && fs::is_directory(parent_sockets, ec);
    const char* socket_name = death_test_child_ ? "tqs-death-XXXXXX" : "tqs-XXXXXX";
    std::string sockets =
        make_passable_dir(nested ? fs::path(parent_sockets) / socket_name : fs::path("/tmp") / socket_name);
    if (sockets.empty()) sockets = name;
    ::setenv("TQ_TEST_SOCKET_DIR", sockets.c_str(), 1);
    if (death_test_child_) return;
    guarded_dir() = name;
    if (sockets != name) guarded_socket_dir() = sockets;
    guard_owner() = ::getpid();
    // Registered after the program's statics are made, so it runs after
    // they are gone: the folders they keep lie in it.
    std::atexit(remove_guarded_dir);
  }

  void TearDown() override {
    if (guarded_dir().empty()) return;
    std::vector<fs::path> dirs = {guarded_dir()};
    if (!guarded_socket_dir().empty()) dirs.push_back(guarded_socket_dir());
    for (const std::string& command : end_processes_naming(dirs, SIGKILL))
      ADD_FAILURE() << "a process the tests started outlived them (" << command << ")";
    for (const fs::path& dir : dirs) fail_on_leftovers(dir);
  }

 private:
  bool death_test_child_ = false;
};

[[maybe_unused]] ::testing::Environment* const kGuard = ::testing::AddGlobalTestEnvironment(new LeftoverGuard);

}  // namespace
}  // namespace tq::testing
