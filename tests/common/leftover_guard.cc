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
// is removed when the program exits.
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

pid_t& guard_owner() {
  static pid_t pid = 0;
  return pid;
}

// Only by the program that made the folder: a test's forked child that
// exits runs the same handlers.
void remove_guarded_dir() {
  std::error_code ignored;
  if (!guarded_dir().empty() && ::getpid() == guard_owner()) fs::remove_all(guarded_dir(), ignored);
}

class LeftoverGuard : public ::testing::Environment {
 public:
  void SetUp() override {
    // A death test's child runs the test again up to the statement that
    // ends it, so the folders it made are never removed by it: they go in
    // a folder of its own inside the parent's, which the parent removes
    // with its own at exit.
    death_test_child_ = !::testing::GTEST_FLAG(internal_run_death_test).empty();
    std::string name = (fs::temp_directory_path() / (death_test_child_ ? "tqt-death-XXXXXX" : "tqt-XXXXXX")).string();
    if (!::mkdtemp(name.data())) {
      ADD_FAILURE() << "cannot make the tests' temporary folder " << name;
      return;
    }
    // Others may pass through, as they may through the folder it stands
    // in: a test that lets another user reach a socket of its own opens
    // the folders below this one.
    ::chmod(name.c_str(), 0711);
    ::setenv("TMPDIR", name.c_str(), 1);
    if (death_test_child_) return;
    guarded_dir() = name;
    guard_owner() = ::getpid();
    // Registered after the program's statics are made, so it runs after
    // they are gone: the folders they keep lie in it.
    std::atexit(remove_guarded_dir);
  }

  void TearDown() override {
    if (guarded_dir().empty()) return;
    for (const std::string& command : end_processes_naming({guarded_dir()}, SIGKILL))
      ADD_FAILURE() << "a process the tests started outlived them (" << command << ")";
    const std::vector<fs::path> kept = process_temp_dirs();
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(guarded_dir(), ec)) {
      if (std::find(kept.begin(), kept.end(), entry.path()) != kept.end()) continue;
      if (entry.path().filename().string().starts_with("tqt-death-")) continue;
      ADD_FAILURE() << "the tests left " << entry.path().filename().string() << " behind in the temporary folder";
    }
  }

 private:
  bool death_test_child_ = false;
};

[[maybe_unused]] ::testing::Environment* const kGuard = ::testing::AddGlobalTestEnvironment(new LeftoverGuard);

}  // namespace
}  // namespace tq::testing
