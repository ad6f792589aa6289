// The store under a power cut at every step of a commit, a segment
// roll-over, a checkpoint, a compaction publish and a run of commits
// flushed once, and at random moments of sixteen writers that flush after
// giving the store back. The file system keeps
// only what was flushed (or, in the kinder variants, part of what was not);
// after each cut the store opens again and must hold every acknowledged
// write, nothing of an unacknowledged group but all of it or none, no
// forgotten memory back alive, indexes that agree with its records, and it
// must take the next write.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/power_cut_file_system.h"
#include "engine/commit_run.h"
#include "engine/maintenance_types.h"
#include "engine/shared_store.h"
#include "engine/store_test_peer.h"
#include "engine_test_util.h"
#include "store/checkpoint.h"
#include "store/recovery.h"
#include "store/segment_file.h"
#include "store/segment_reader.h"
#include "store/store_lock.h"

namespace tq::engine {
namespace {

using tq::testing::PowerCutFileSystem;
using testing::key_n;
using CutMode = PowerCutFileSystem::CutMode;

const fs::path kDir = "/power-cut/store";
// A few memories to a segment, so that ordinary commits roll over.
constexpr uint64_t kSegmentLimit = 700;

// The first half of open_store, with the small segment limit.
EngineResult<std::unique_ptr<Store>> open_on(PowerCutFileSystem& files) {
  return testing::open_on_file_system(kDir, files, kSegmentLimit);
}

// What a step does to the memories once it is acknowledged.
struct Effect {
  std::vector<uint64_t> written;    // memory numbers written (new, or a new version)
  std::vector<uint64_t> forgotten;  // memory numbers forgotten
};

struct Step {
  std::string name;
  std::function<EngineStatus(Store&, PowerCutFileSystem&)> run;
  Effect effect;
  // A step of several write groups: each of them all there or not at all
  // when the step is cut. Empty: the step is one group.
  std::vector<Effect> groups;
};

// One write group: new versions of `written` and tombstones of `forgotten`.
Step group_step(std::vector<uint64_t> written, std::vector<uint64_t> forgotten = {}) {
  Step step;
  step.name = "commit";
  step.effect = Effect{written, forgotten};
  step.run = [written, forgotten](Store& s, PowerCutFileSystem&) -> EngineStatus {
    store::GroupBuilder group;
    for (uint64_t n : written)
      group.add(store::record_type::kMemory, key_n(n), testing::memory_body(testing::plain_memory(n)));
    for (uint64_t n : forgotten) group.add(store::record_type::kMemory, key_n(n), testing::tombstone_body());
    TQ_TRY(StoreTestPeer(s).commit(std::move(group)));
    return {};
  };
  return step;
}

// The groups committed in one CommitRun, acknowledged when its finish
// succeeds; `checkpoint_after`: a checkpoint is written inside the run after
// that many groups.
Step run_step(std::vector<Effect> groups, std::optional<size_t> checkpoint_after = std::nullopt) {
  Step step;
  step.name = "commit run";
  for (const Effect& group : groups) {
    step.effect.written.insert(step.effect.written.end(), group.written.begin(), group.written.end());
    step.effect.forgotten.insert(step.effect.forgotten.end(), group.forgotten.begin(), group.forgotten.end());
  }
  step.groups = groups;
  step.run = [groups, checkpoint_after](Store& s, PowerCutFileSystem& files) -> EngineStatus {
    CommitRun run(s);
    for (size_t i = 0; i < groups.size(); ++i) {
      if (checkpoint_after && *checkpoint_after == i) TQ_TRY(s.write_checkpoint());
      TQ_TRY(group_step(groups[i].written, groups[i].forgotten).run(s, files));
    }
    return run.finish();
  };
  return step;
}

Step checkpoint_step() {
  Step step;
  step.name = "checkpoint";
  step.run = [](Store& s, PowerCutFileSystem&) -> EngineStatus {
    TQ_TRY(s.write_checkpoint());
    return {};
  };
  return step;
}

Step compaction_step() {
  Step step;
  step.name = "compaction";
  step.run = [](Store& s, PowerCutFileSystem&) -> EngineStatus {
    TQ_ASSIGN_OR_RETURN(CompactionOutcome outcome, s.run_compaction(CompactionRequest{}));
    if (outcome.skipped() || outcome.published->retired_inputs.empty())
      return make_err(EngineError::corrupt("the pass published nothing"));
    return {};
  };
  return step;
}

// Memory number -> live (true) or forgotten (false).
using Model = std::map<uint64_t, bool>;

void apply(Model& model, const Effect& effect) {
  for (uint64_t n : effect.written) model[n] = true;
  for (uint64_t n : effect.forgotten) model[n] = false;
}

class PowerCutTest : public ::testing::Test {
 protected:
  // Builds the starting store from `setup` (flushed and closed cleanly).
  void start_with(const std::vector<Step>& setup) {
    ASSERT_TRUE(base_.create_dirs(kDir).ok());
    auto opened = open_on(base_);
    ASSERT_TRUE(opened.ok()) << opened.error().to_string();
    for (const Step& step : setup) {
      auto done = step.run(**opened, base_);
      ASSERT_TRUE(done.ok()) << step.name << ": " << done.error().to_string();
      apply(base_model_, step.effect);
    }
  }

  // Runs `steps` once without a cut to count their changing calls, then
  // again from the starting store for every cut point and every cut mode.
  // `segments_started`: how many segments the steps must start (roll-overs
  // and compaction outputs do), so that the scenario does what it names.
  void cut_everywhere(const std::vector<Step>& steps, uint64_t segments_started = 0) {
    uint64_t total = 0;
    {
      PowerCutFileSystem files(base_);
      auto opened = open_on(files);
      ASSERT_TRUE(opened.ok()) << opened.error().to_string();
      const uint64_t first_free = engine::StoreTestPeer(*(*opened)).writer().next_segment_id();
      files.reset_count();
      for (const Step& step : steps) ASSERT_TRUE(step.run(**opened, files).ok()) << step.name;
      total = files.count();
      EXPECT_GE(engine::StoreTestPeer(*(*opened)).writer().next_segment_id() - first_free, segments_started);
    }
    ASSERT_GT(total, 0u);
    for (CutMode mode : {CutMode::kDropUnsynced, CutMode::kKeepHalfOfUnsynced, CutMode::kTearLastWrite}) {
      for (uint64_t at = 0; at <= total; ++at) {
        SCOPED_TRACE("cut before changing call " + std::to_string(at) + " of " + std::to_string(total) + ", mode " +
                     std::to_string(static_cast<int>(mode)));
        ASSERT_NO_FATAL_FAILURE(cut_at(steps, at, mode));
      }
    }
  }

 private:
  void cut_at(const std::vector<Step>& steps, uint64_t at, CutMode mode) {
    PowerCutFileSystem files(base_);
    Model acknowledged = base_model_;
    std::optional<Step> in_flight;
    {
      auto opened = open_on(files);
      ASSERT_TRUE(opened.ok()) << opened.error().to_string();
      files.reset_count();
      files.arm_cut(at, mode);
      for (const Step& step : steps) {
        in_flight = step;
        if (!step.run(**opened, files).ok()) break;
        apply(acknowledged, step.effect);
        in_flight.reset();
      }
    }
    files.restart();

    auto reopened = open_on(files);
    ASSERT_TRUE(reopened.ok()) << reopened.error().to_string();
    Store& s = **reopened;
    expect_model(s, acknowledged, in_flight);
    testing::expect_indexes_agree(s);

    // The store takes writes again, and they read back.
    auto next = group_step({9000}).run(s, files);
    ASSERT_TRUE(next.ok()) << next.error().to_string();
    auto entry = engine::StoreTestPeer(s).key_index().get(key_n(9000));
    ASSERT_TRUE(entry && !entry->deleted);
    ASSERT_TRUE(s.read_record(*entry).ok());
  }

  static void expect_model(const Store& s, const Model& acknowledged, const std::optional<Step>& in_flight) {
    auto touched_in_flight = [&](uint64_t n) {
      if (!in_flight) return false;
      const auto& w = in_flight->effect.written;
      const auto& f = in_flight->effect.forgotten;
      return std::find(w.begin(), w.end(), n) != w.end() || std::find(f.begin(), f.end(), n) != f.end();
    };
    for (const auto& [n, live] : acknowledged) {
      if (touched_in_flight(n)) continue;
      auto entry = engine::StoreTestPeer(s).key_index().get(key_n(n));
      ASSERT_TRUE(entry) << "acknowledged memory " << n << " is missing";
      ASSERT_EQ(!entry->deleted, live) << "memory " << n << (live ? " was forgotten" : " came back");
      if (!live) continue;
      auto record = s.read_record(*entry);
      ASSERT_TRUE(record.ok()) << "memory " << n << ": " << record.error().to_string();
      const store::DataBody* body = store::as_data(record->body);
      ASSERT_NE(body, nullptr);
      EXPECT_EQ(decode_text_section(body->sections), testing::plain_memory(n).text) << "memory " << n;
    }
    if (!in_flight) return;
    if (in_flight->groups.empty()) return expect_whole_or_absent(s, acknowledged, in_flight->effect);
    for (const Effect& group : in_flight->groups) expect_whole_or_absent(s, acknowledged, group);
  }

  // The group in flight is all there or not there at all.
  static void expect_whole_or_absent(const Store& s, const Model& acknowledged, const Effect& group) {
    size_t landed = 0, members = 0;
    for (uint64_t n : group.written) {
      ++members;
      auto entry = engine::StoreTestPeer(s).key_index().get(key_n(n));
      const bool before = acknowledged.contains(n) && acknowledged.at(n);
      // A new version of a live memory reads the same; only a new key tells.
      if (!before) landed += (entry && !entry->deleted) ? 1 : 0;
      else --members;
    }
    for (uint64_t n : group.forgotten) {
      ++members;
      auto entry = engine::StoreTestPeer(s).key_index().get(key_n(n));
      landed += (entry && entry->deleted) ? 1 : 0;
    }
    EXPECT_TRUE(landed == 0 || landed == members) << landed << " of " << members << " members of the group in flight";
  }

  PowerCutFileSystem base_;
  Model base_model_;
};

TEST_F(PowerCutTest, Commit) {
  ASSERT_NO_FATAL_FAILURE(start_with({group_step({1, 2, 3})}));
  cut_everywhere({group_step({4, 5}), group_step({6}, {2})});
}

TEST_F(PowerCutTest, SegmentRollOver) {
  ASSERT_NO_FATAL_FAILURE(start_with({group_step({1, 2})}));
  // Each group is about half a segment, so every other commit rolls over
  // in the middle of its group.
  cut_everywhere({group_step({3, 4, 5}), group_step({6, 7, 8}, {1}), group_step({9, 10, 11}),
                  group_step({12, 13, 14}, {6}), group_step({15, 16})},
                 2);
}

TEST_F(PowerCutTest, Checkpoint) {
  ASSERT_NO_FATAL_FAILURE(start_with({group_step({1, 2}), checkpoint_step()}));
  // The second checkpoint prunes the first.
  cut_everywhere({group_step({3}, {1}), checkpoint_step(), group_step({4}), checkpoint_step(), group_step({5})});
}

TEST_F(PowerCutTest, CompactionPublish) {
  // Sealed segments full of older versions and forgotten memories.
  ASSERT_NO_FATAL_FAILURE(start_with({group_step({1, 2, 3}), group_step({4, 5, 6}), group_step({1, 2}, {3}),
                                      group_step({7, 8}, {4}), checkpoint_step(), group_step({9})}));
  cut_everywhere({compaction_step(), group_step({10}, {5})}, 1);
}

// Groups committed in one run are flushed once, at its end: a cut anywhere
// in the run loses nothing acknowledged before it and leaves each of its
// groups whole or absent, across roll-overs and with a checkpoint written
// inside the run (which must never name log bytes that are not on disk).
TEST_F(PowerCutTest, CommitRun) {
  ASSERT_NO_FATAL_FAILURE(start_with({group_step({1, 2})}));
  cut_everywhere({run_step({{{3, 4, 5}, {}}, {{6}, {1}}, {{7, 8, 9}, {}}}), group_step({10}),
                  run_step({{{11, 12}, {}}, {{13}, {6}}}, 1)},
                 2);
}

// Inside a run nothing reaches the disk until its finish: a cut just
// before the finish's flush keeps none of the run's groups, though each was
// committed and indexed, and the finish reports the failure and leaves the
// store poisoned, so none of them is acknowledged. The commit before the
// run, flushed at once, stays.
TEST(PowerCutRunTest, NothingOfARunIsOnDiskBeforeItsFinish) {
  PowerCutFileSystem files;
  ASSERT_TRUE(files.create_dirs(kDir).ok());
  {
    auto opened = open_on(files);
    ASSERT_TRUE(opened.ok()) << opened.error().to_string();
    Store& s = **opened;
    ASSERT_TRUE(group_step({1}).run(s, files).ok());
    CommitRun run(s);
    for (uint64_t n : {2, 3, 4}) ASSERT_TRUE(group_step({n}).run(s, files).ok());
    EXPECT_TRUE(StoreTestPeer(s).key_index().get(key_n(4)).has_value()) << "indexed at its commit";
    files.reset_count();
    files.arm_cut(0, CutMode::kDropUnsynced);
    EXPECT_FALSE(run.finish().ok());
    EXPECT_TRUE(s.poisoned());
  }
  files.restart();
  auto reopened = open_on(files);
  ASSERT_TRUE(reopened.ok()) << reopened.error().to_string();
  EXPECT_TRUE(StoreTestPeer(**reopened).key_index().get(key_n(1)).has_value());
  for (uint64_t n : {2, 3, 4}) EXPECT_FALSE(StoreTestPeer(**reopened).key_index().get(key_n(n)).has_value()) << n;
}

// A run ended unflushed leaves its groups to the next flush: dropping the
// run object afterwards flushes nothing (a pull that gives the store back
// between chunks of one entry pays one flush for the entry, not one per
// chunk), and a later run's finish makes them durable.
TEST(PowerCutRunTest, ARunEndedUnflushedIsNotFlushedWhenItGoesAway) {
  PowerCutFileSystem files;
  ASSERT_TRUE(files.create_dirs(kDir).ok());
  auto opened = open_on(files);
  ASSERT_TRUE(opened.ok()) << opened.error().to_string();
  Store& s = **opened;
  {
    CommitRun run(s);
    ASSERT_TRUE(group_step({1}).run(s, files).ok());
    run.end_unflushed();
  }
  EXPECT_TRUE(StoreTestPeer(s).writer().has_unflushed()) << "the ended run's group was flushed when it went away";
  EXPECT_TRUE(CommitRun(s).finish().ok());
  EXPECT_FALSE(StoreTestPeer(s).writer().has_unflushed());
}

// Sixteen writers commit one memory per hold, give the store back, and
// count the memory acknowledged only once release_durable says it is on
// disk; they share flushes, across roll-overs. A cut at a random moment of
// the load loses none of the acknowledged memories.
TEST(PowerCutConcurrentTest, SixteenWritersFlushingAfterTheHoldLoseNothingAcknowledged) {
  constexpr uint64_t kWriters = 16;
  constexpr uint64_t kEach = 6;
  // The acknowledged memory numbers, and the changing calls the load made.
  auto run_load = [&](PowerCutFileSystem& files, std::optional<std::pair<uint64_t, CutMode>> cut) {
    std::set<uint64_t> acknowledged;
    auto opened = open_on(files);
    EXPECT_TRUE(opened.ok()) << opened.error().to_string();
    if (!opened.ok()) return std::make_pair(acknowledged, uint64_t{0});
    SharedStore shared(std::move(opened).value(), false);
    files.reset_count();
    if (cut) files.arm_cut(cut->first, cut->second);
    std::mutex mu;
    std::vector<std::thread> writers;
    for (uint64_t w = 0; w < kWriters; ++w) {
      writers.emplace_back([&, w] {
        for (uint64_t i = 0; i < kEach; ++i) {
          const uint64_t n = 1 + w * kEach + i;
          HeldStoreGuard held = shared.blocking_write_as(HolderKind::named("writer"));
          held.leave_flush_to_release();
          store::GroupBuilder group;
          group.add(store::record_type::kMemory, key_n(n), testing::memory_body(testing::plain_memory(n)));
          if (!StoreTestPeer(*held).commit(std::move(group)).ok()) return;
          if (!held.release_durable().ok()) return;
          std::lock_guard guard(mu);
          acknowledged.insert(n);
        }
      });
    }
    for (std::thread& t : writers) t.join();
    return std::make_pair(acknowledged, files.count());
  };

  PowerCutFileSystem base;
  ASSERT_TRUE(base.create_dirs(kDir).ok());
  uint64_t total = 0;
  {
    PowerCutFileSystem files(base);
    auto [acknowledged, count] = run_load(files, std::nullopt);
    ASSERT_EQ(acknowledged.size(), kWriters * kEach);
    total = count;
  }
  ASSERT_GT(total, 0u);

  std::mt19937 random(20261219);  // fixed: a failing round can be replayed
  const CutMode modes[] = {CutMode::kDropUnsynced, CutMode::kKeepHalfOfUnsynced, CutMode::kTearLastWrite};
  for (int round = 0; round < 12; ++round) {
    const uint64_t at = std::uniform_int_distribution<uint64_t>(0, total)(random);
    const CutMode mode = modes[round % 3];
    SCOPED_TRACE("round " + std::to_string(round) + ": cut before changing call " + std::to_string(at) +
                 ", mode " + std::to_string(static_cast<int>(mode)));
    PowerCutFileSystem files(base);
    const std::set<uint64_t> acknowledged = run_load(files, std::make_pair(at, mode)).first;
    files.restart();
    auto reopened = open_on(files);
    ASSERT_TRUE(reopened.ok()) << reopened.error().to_string();
    const Store& s = **reopened;
    for (uint64_t n : acknowledged) {
      auto entry = StoreTestPeer(s).key_index().get(key_n(n));
      ASSERT_TRUE(entry && !entry->deleted) << "acknowledged memory " << n << " is missing";
      auto record = s.read_record(*entry);
      ASSERT_TRUE(record.ok()) << "memory " << n << ": " << record.error().to_string();
      const store::DataBody* body = store::as_data(record->body);
      ASSERT_NE(body, nullptr);
      EXPECT_EQ(decode_text_section(body->sections), testing::plain_memory(n).text) << "memory " << n;
    }
    testing::expect_indexes_agree(s);
  }
}

}  // namespace
}  // namespace tq::engine
