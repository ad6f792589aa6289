// The exit ledger's file in a real store folder, through the real file system.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/temp_dir.h"
#include "local_state/run_state_file.h"

namespace tq::daemon {
namespace {

namespace fs = std::filesystem;
using records::RunState;

// Truncating matters because the tests write several texts in turn, and a shorter one must not
// keep the tail of the last.
void write_ledger_text(const fs::path& dir, const std::string& text) {
  std::ofstream(dir / "run_state.json", std::ios::binary | std::ios::trunc) << text;
}

std::string ledger_text(const fs::path& dir) {
  std::ifstream in(dir / "run_state.json", std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(RunStateFile, TheLedgerFileNeverFailsOutward) {
  tq::testing::TempDir folder("tq-run-state");
  store::FileSystem& files = store::FileSystem::real();
  EXPECT_EQ(read_run_state(folder.path(), files), RunState{});  // missing
  // Each text must read as a default RunState: an empty file, plain words, a string holding the
  // byte 0xFF, which no valid UTF-8 contains, and an object naming "running" twice. The last is
  // refused although both values agree.
  for (const std::string text : {"", "not json", "{\"version\":\"\xff\"}", R"({"running":true,"running":true})"}) {
    SCOPED_TRACE(text);
    write_ledger_text(folder.path(), text);
    EXPECT_EQ(read_run_state(folder.path(), files), RunState{});
  }

  // Unknown keys are gone after the next write, which leaves nothing else
  // in the folder.
  write_ledger_text(folder.path(), R"({"running":true,"mystery":[1]})");
  // An unknown key does not spoil the read; "running" still comes through beside it.
  RunState read = read_run_state(folder.path(), files);
  EXPECT_TRUE(read.running);
  write_run_state(folder.path(), read, files);
  // The raw text is searched because a RunState read back would not show a leftover key.
  EXPECT_EQ(ledger_text(folder.path()).find("mystery"), std::string::npos);
  EXPECT_EQ(read_run_state(folder.path(), files), read);
  std::vector<std::string> names;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder.path()))
    names.push_back(entry.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"run_state.json"});
}

}  // namespace
}  // namespace tq::daemon
