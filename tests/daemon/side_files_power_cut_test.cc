// The small files of the store folder that its programs replace whole,
// under a power cut at every changing call of a save, in every cut mode:
// after the restart the file is the old one or the new one, whole, its
// reader reads one of the two, and the next save leaves no temporary file
// of the cut save behind.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/power_cut_file_system.h"
#include "local_state/connector_registry.h"
#include "local_state/run_state_file.h"
#include "records/run_state.h"

namespace tq::daemon {
namespace {

using tq::testing::PowerCutFileSystem;
using CutMode = PowerCutFileSystem::CutMode;

// Only a name inside the PowerCutFileSystem: the test creates it with create_dirs before putting a
// file there.
const std::filesystem::path kDir = "/power-cut/store";

// The start time follows the count, so two ledgers with different counts differ there too: 0 gives
// 1000 ms, 3 gives 1003 ms. A count of 0 leaves the map empty instead of storing a zero for the
// version.
records::RunState ledger(bool running, const char* version, uint64_t abnormal) {
  records::RunState state;
  state.running = running;
  state.version = version;
  state.started_unix_ms = 1'000 + abnormal;
  if (abnormal != 0) state.abnormal_by_version[version] = abnormal;
  return state;
}

// One file under test. Both texts are in the form the file's own writer gives, and read_back
// returns that same form, so plain string comparison tells old, new and anything else apart. The
// test runs save twice on one file system, so it must be repeatable.
struct SideFileSave {
  const char* name;
  std::string file;
  std::string old_text;
  std::string new_text;
  std::function<void(PowerCutFileSystem&)> save;
  // What the file's reader makes of the file, written back as text.
  std::function<std::string(PowerCutFileSystem&)> read_back;
};

ConnectorEntry connector_at(const char* id, const char* root) {
  ConnectorEntry entry;
  entry.connector_id = id;
  entry.root = root;
  return entry;
}

std::string registry_json(const ConnectorList& entries) { return state::write_connector_registry_json(entries).value(); }

// The lambdas capture the new registry and ledger by copy, because the returned cases outlive
// these locals.
std::vector<SideFileSave> saves() {
  const records::RunState old_ledger = ledger(true, "2.0.0", 0);
  const records::RunState new_ledger = ledger(false, "2.0.1", 3);
  const ConnectorList old_registry = {connector_at("notes", "/home/me/notes")};
  const ConnectorList new_registry = {connector_at("notes", "/home/me/notes"), connector_at("code", "/home/me/code")};
  return {
      {"the connector registry", std::string(kConnectorRegistryFile), registry_json(old_registry),
       registry_json(new_registry),
       [new_registry](PowerCutFileSystem& files) { (void)save_connector_registry(new_registry, kDir, files); },
       [](PowerCutFileSystem& files) {
         // A failed load becomes a text equal to neither the old nor the new one, so the
         // comparison fails and prints the reason.
         auto loaded = load_connector_registry(kDir, files);
         return loaded.ok() ? registry_json(*loaded) : "unreadable: " + loaded.error().to_string();
       }},
      {"the exit ledger", std::string(records::kRunStateFile), records::write_run_state_text(old_ledger),
       records::write_run_state_text(new_ledger),
       [new_ledger](PowerCutFileSystem& files) { write_run_state(kDir, new_ledger, files); },
       [](PowerCutFileSystem& files) { return records::write_run_state_text(read_run_state(kDir, files)); }},
  };
}

// A missing file gets a text that matches no expected one, so losing the file fails the test too.
std::string text_of(const std::optional<std::vector<uint8_t>>& bytes) {
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string("<missing>");
}

TEST(SideFilesPowerCut, ASaveLeavesTheOldFileOrTheNewWhole) {
  for (const SideFileSave& save : saves()) {
    SCOPED_TRACE(save.name);
    PowerCutFileSystem base;
    ASSERT_TRUE(base.create_dirs(kDir).ok());
    base.put_durable(kDir / save.file, save.old_text);
    uint64_t total = 0;
    {
      // An uncut run on a copy: it counts the changing calls and proves that save and read_back
      // give new_text. The base must keep the old file, as every cut run starts from it.
      PowerCutFileSystem files(base);
      save.save(files);
      total = files.count();
      ASSERT_EQ(text_of(files.contents(kDir / save.file)), save.new_text);
      ASSERT_EQ(save.read_back(files), save.new_text);
    }
    // With a total of 0 the loops below would cut nothing and still pass.
    ASSERT_GT(total, 0u);

    for (CutMode mode : {CutMode::kDropUnsynced, CutMode::kKeepHalfOfUnsynced, CutMode::kTearLastWrite}) {
      // With 5 changing calls, the cuts come before calls 0 to 4, in each mode.
      for (uint64_t at = 0; at < total; ++at) {
        SCOPED_TRACE("cut before changing call " + std::to_string(at) + " of " + std::to_string(total) + ", mode " +
                     std::to_string(static_cast<int>(mode)));
        PowerCutFileSystem files(base);
        files.reset_count();
        files.arm_cut(at, mode);
        save.save(files);
        // If the cut never fell, the save simply finished and the checks below would prove
        // nothing.
        ASSERT_TRUE(files.dead());
        files.restart();

        const std::string now = text_of(files.contents(kDir / save.file));
        EXPECT_TRUE(now == save.old_text || now == save.new_text) << now;
        const std::string read = save.read_back(files);
        EXPECT_TRUE(read == save.old_text || read == save.new_text) << read;

        // Saved again on the same restarted files, so whatever the cut save left is still there to
        // be cleared.
        save.save(files);
        EXPECT_EQ(text_of(files.contents(kDir / save.file)), save.new_text);
        EXPECT_EQ(files.file_names(kDir), std::vector<std::string>{save.file}) << "a temporary file was left";
      }
    }
  }
}

}  // namespace
}  // namespace tq::daemon
