// The store folder's sync files under a power cut at every changing call of
// each of their saves, in every cut mode: a file replaced whole is after the
// restart either what it was or what the save wrote, never a mix or
// missing; the append-only journal keeps its old lines and a run of whole
// appended lines after them once the open has mended it; and the store
// opens with sync on, with nothing set aside as damaged.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/power_cut_file_system.h"
#include "engine/engine_test_util.h"
#include "engine/open_store.h"
#include "records/sync_records.h"
#include "state/sync_meta.h"
#include "store/segment_reader.h"
#include "sync/journal_file.h"
#include "sync/sync_fixture.h"
#include "sync/sync_state.h"

namespace tq::sync {
namespace {

using engine::testing::key_n;
using tq::testing::PowerCutFileSystem;
using CutMode = PowerCutFileSystem::CutMode;

const fs::path kDir = "/power-cut/store";
constexpr const char* kJournal = "sync_journal.jsonl";
constexpr const char* kMeta = "sync_meta.json";
constexpr const char* kScope = "sync_scope.json";
constexpr const char* kSharedPartition = "01JPARTITION00000000000000";

JournalLine line_of(uint64_t s, uint64_t key, uint64_t t) {
  JournalLine line;
  line.s = s;
  line.k = records::JournalKind::kMemory;
  line.id = key_n(key).to_string();
  line.t = t;
  return line;
}

std::string text_of(const std::optional<std::vector<uint8_t>>& bytes) {
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string("<missing>");
}

struct SideFileSave {
  const char* name;
  // Files replaced whole by the save: old or new after any cut.
  std::vector<std::string> replaced;
  // The save appends to the journal.
  bool appends = false;
  std::function<void(JournalSyncState&)> run;
};

const std::vector<SideFileSave>& saves() {
  static const std::vector<SideFileSave> rows = {
      {"the meta and the scope",
       {kMeta, kScope},
       false,
       [](JournalSyncState& s) {
         s.meta.local_only.insert(kSharedPartition);
         s.meta.personal_acked = 1;
         s.dirty = true;
         (void)save_sync_meta(s);
       }},
      {"the journal's compaction",
       {kJournal},
       false,
       [](JournalSyncState& s) { (void)rewrite_sync_journal(s.dir, {line_of(2, 2, 2'000)}, s.files); }},
      {"the journal's appends",
       {},
       true,
       [](JournalSyncState& s) {
         for (uint64_t key = 3; key <= 5; ++key) append_sync_journal(s, engine::JournalKind::Memory, key_n(key));
       }},
      {"sync turned on afresh",
       {kJournal},
       false,
       [](JournalSyncState& s) { (void)new_sync_state(s.dir, s.files, s.clock); }},
  };
  return rows;
}

class PowerCutSyncFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_.set(5'000);
    ASSERT_TRUE(base_.create_dirs(kDir).ok());
    state::SyncMeta meta;
    meta.seq_repaired = true;
    meta.key_t[key_n(1).to_string()] = 1'000;
    meta.key_t[key_n(2).to_string()] = 2'000;
    base_.put_durable(kDir / kJournal, records::write_journal_line(line_of(1, 1, 1'000)) + "\n" +
                                           records::write_journal_line(line_of(2, 2, 2'000)) + "\n");
    base_.put_durable(kDir / kMeta, state::write_sync_meta_json(meta));
    base_.put_durable(kDir / kScope, state::write_sync_scope_json(state::SyncScope::from_meta(meta)));
  }

  // Opens the sync state on the disk, runs the save with the cut armed and
  // lets the state go: a clean close, or nothing once the power is gone.
  void run_save(PowerCutFileSystem& files, const SideFileSave& save, std::optional<std::pair<uint64_t, CutMode>> cut) {
    testing::LogCapture quiet;
    auto opened = open_sync_state(kDir, files, clock_.clock());
    ASSERT_TRUE(opened.ok()) << opened.error().to_string();
    ASSERT_TRUE(*opened);
    files.reset_count();
    if (cut) files.arm_cut(cut->first, cut->second);
    save.run(**opened);
  }

  engine::StoreEnvironment env(PowerCutFileSystem& files) {
    engine::StoreEnvironment h = engine::default_environment();
    h.open_sync_state = sync_state_opener(clock_.clock());
    h.file_system = &files;
    return h;
  }

  testing::ManualClock clock_;
  PowerCutFileSystem base_;
};

TEST_F(PowerCutSyncFiles, EverySaveLeavesTheOldFileOrTheNewAndTheStoreOpens) {
  for (const SideFileSave& save : saves()) {
    SCOPED_TRACE(save.name);
    std::map<std::string, std::string> before, after;
    uint64_t total = 0;
    {
      PowerCutFileSystem files(base_);
      run_save(files, save, std::nullopt);
      total = files.count();
      for (const char* name : {kJournal, kMeta, kScope}) {
        before[name] = text_of(base_.contents(kDir / name));
        after[name] = text_of(files.contents(kDir / name));
      }
    }
    ASSERT_GT(total, 0u);
    for (const std::string& name : save.replaced) {
      ASSERT_NE(before[name], after[name]) << name << " is saved";
    }
    if (save.appends) {
      ASSERT_GT(after[kJournal].size(), before[kJournal].size());
    }

    for (CutMode mode : {CutMode::kDropUnsynced, CutMode::kKeepHalfOfUnsynced, CutMode::kTearLastWrite}) {
      for (uint64_t at = 0; at < total; ++at) {
        SCOPED_TRACE("cut before changing call " + std::to_string(at) + " of " + std::to_string(total) + ", mode " +
                     std::to_string(static_cast<int>(mode)));
        PowerCutFileSystem files(base_);
        run_save(files, save, std::make_pair(at, mode));
        ASSERT_TRUE(files.dead());
        files.restart();

        for (const std::string& name : save.replaced) {
          const std::string now = text_of(files.contents(kDir / name));
          EXPECT_TRUE(now == before[name] || now == after[name]) << name << " holds:\n" << now;
        }

        testing::LogCapture quiet;
        store::evict_store_handles(kDir);  // handles of the disk before the cut
        auto store = engine::open_store(kDir, engine::testing::fixed_embedder(), env(files));
        ASSERT_TRUE(store.ok()) << store.error().to_string();
        EXPECT_TRUE((*store)->with_sync_state([](engine::SyncState&) {})) << "sync stays on";
        for (const std::string& name : files.file_names(kDir)) {
          EXPECT_EQ(name.find(".corrupt-"), std::string::npos) << name << " was set aside";
        }
        if (save.appends) {
          // The open cut any torn line, so what is left is the old lines
          // and whole appended lines after them, in order.
          const std::string mended = text_of(files.contents(kDir / kJournal));
          EXPECT_TRUE(mended.starts_with(before[kJournal]) && after[kJournal].starts_with(mended)) << mended;
          EXPECT_TRUE(mended.empty() || mended.back() == '\n') << mended;
        }
      }
    }
  }
}

}  // namespace
}  // namespace tq::sync
