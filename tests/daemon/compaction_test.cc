/*
 * Checks automatic compaction from its small decisions up to whole passes: reading the checkpoint
 * threshold, writing a checkpoint once enough has been logged, stamping the purge selection, and
 * running passes directly, in the background and after a stop request. The scheduler tests build a
 * real store in a temporary folder, let a CompactionScheduler work on it, and then compare
 * last_pass() with the captured log or the files left behind. A LogCapture has to exist before the
 * pass it observes, since the pass line is looked up in what it gathered. The final test makes a
 * pass throw, so it runs in a child process that is expected to exit.
 */
#include <gtest/gtest.h>

#include "base/time.h"
#include "engine/store_test_peer.h"
#include "common/bench_store.h"
#include "common/temp_dir.h"
#include "daemon/compaction_scheduler.h"
#include "daemon_test_util.h"
#include "engine/engine_test_util.h"
#include "engine_maintenance/maintenance_test_util.h"
#include "store/compaction_intent.h"
#include "store/compaction_settings.h"

namespace tq::daemon {
namespace {

namespace fs = std::filesystem;

using engine::testing::fixed_embedder;
using engine::testing::kWidth;
using engine::testing::test_model_id;
using engine::testing::kDayMs;

// The pass line of a finished pass, or "" when there is none.
std::string pass_line(const testing::LogCapture& capture) {
  for (const std::string& line : capture.lines()) {
    // Searching backwards from position 0 can match only at the start of the line, so this is a
    // prefix test.
    if (line.rfind("[tavelquorn] compaction pass: trigger=tick ", 0) == 0) return line;
  }
  return "";
}

// 200 memories sealed into a segment of their own, one of them forgotten 40
// days ago: enough for a pass to rewrite the segment.
std::unique_ptr<engine::Store> store_worth_compacting(const fs::path& dir, store::FileSystem* file_system = nullptr) {
  auto store = engine::testing::store_with(dir, {.memories = 200, .file_system = file_system});
  if (!store) return nullptr;
  // The forget comes before the seal, so one sealed segment is all a pass finds; the sealed=1
  // selected=1 figures checked further down rest on that.
  engine::testing::forget_at(*store, 7, base::now_unix_ms() - 40 * kDayMs);
  engine::testing::seal(*store);
  return store;
}

// The setting counts MiB: "1" gives 1 x 1,048,576 bytes, and 17592186044416 is 2^44, which times
// 2^20 would be 2^64, one past the largest uint64_t, so the result saturates. Text that is not an
// accepted number, "off" and "-0" included, gives the 32 MiB default and does not switch
// checkpoints off; only a zero does, with or without a plus sign or surrounding spaces.
TEST(CompactionSettings, CheckpointThreshold) {
  const struct {
    std::optional<std::string> value;
    uint64_t bytes;
    bool off;
  } cases[] = {
      {std::nullopt, 33'554'432, false}, {"", 33'554'432, false},  {"off", 33'554'432, false},
      {"-0", 33'554'432, false},         {"0", 0, true},           {"+0", 0, true},
      {" 0 ", 0, true},                  {"1", 1'048'576, false},  {"17592186044416", UINT64_MAX, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(checkpoint_threshold_from(c.value), c.bytes) << c.value.value_or("<unset>");
    EXPECT_EQ(checkpoint_switched_off(c.value), c.off) << c.value.value_or("<unset>");
  }
}

// A store of `count` memories written without a checkpoint, so that the
// bytes since the last checkpoint are all of them.
fs::path written_store(const tq::testing::TempDir& dir, uint64_t count) {
  bench::LogStorePlan plan;
  plan.model = test_model_id();
  plan.width = kWidth;
  plan.count = count;
  plan.group_size = 100;
  plan.key = [](uint64_t n) { return bench::sequence_key(n); };
  plan.memory = [](uint64_t n) {
    // The filler makes size predictable: 1200 memories carry over 1,200,000 bytes of text, which
    // puts CheckpointWhenDue above its 1,048,576 byte threshold.
    return bench::memory_body("memory " + std::to_string(n) + " " + std::string(1000, 'x'), {},
                              bench::ramp_vector(n, kWidth));
  };
  plan.checkpoint = false;
  const fs::path store = dir / "store";
  // A true result here is a failure. EXPECT is used because a fatal ASSERT cannot return from a
  // function that has a value to give back.
  EXPECT_FALSE(bench::build_log_store(store, plan));
  return store;
}

TEST(CompactionSettings, CheckpointWhenDue) {
  tq::testing::TempDir dir("tq-ckpt");
  auto store = engine::testing::open_or_die(written_store(dir, 1200));
  ASSERT_TRUE(store);
  // Without enough bytes logged, the refusals below would pass for the wrong reason.
  ASSERT_GE(engine::StoreTestPeer(*store).bytes_since_checkpoint(), 1'048'576u);

  // Zero is the switched-off value, so it must not be taken as a threshold that is reached at
  // once.
  EXPECT_EQ(checkpoint_when_due(*store, 0).kind, CheckpointAttempt::Kind::kNotDue);
  EXPECT_EQ(checkpoint_when_due(*store, UINT64_MAX).kind, CheckpointAttempt::Kind::kNotDue);
  // A compaction step that has not been resolved yet forbids a checkpoint.
  testing::write_text(store::compaction_intent_path(store->dir(), 99), "{}");
  // The same threshold leads to a written checkpoint once the intent file is removed, so the
  // intent alone accounts for this refusal.
  EXPECT_EQ(checkpoint_when_due(*store, 1'048'576).kind, CheckpointAttempt::Kind::kNotDue);
  store::remove_compaction_intent(store->dir(), 99, store::FileSystem::real());

  const CheckpointAttempt written = checkpoint_when_due(*store, 1'048'576);
  ASSERT_EQ(written.kind, CheckpointAttempt::Kind::kWritten) << written.error;
  EXPECT_TRUE(fs::exists(store::checkpoint_file_path(store->dir(), written.id)));
  // Writing a checkpoint sets the count back to zero, so even a threshold of one byte is not
  // reached afterwards.
  EXPECT_EQ(engine::StoreTestPeer(*store).bytes_since_checkpoint(), 0u);
  EXPECT_EQ(checkpoint_when_due(*store, 1).kind, CheckpointAttempt::Kind::kNotDue);
}

TEST(CompactionSettings, PurgeSelectionStamp) {
  tq::testing::TempDir dir("tq-stamp");
  // Either flag being false leaves no stamp. These two calls come first because a stamp from the
  // call with both flags true would hide a wrong write.
  record_purge_selection(dir.path(), 1234, false, true);
  record_purge_selection(dir.path(), 1234, true, false);
  EXPECT_FALSE(store::read_purge_selection_stamp(dir.path(), store::FileSystem::real()));
  record_purge_selection(dir.path(), 1234, true, true);
  EXPECT_EQ(testing::file_text(dir / "purge_selection.stamp"), "1234");
  EXPECT_EQ(store::read_purge_selection_stamp(dir.path(), store::FileSystem::real()), 1234u);
  EXPECT_FALSE(fs::exists(dir / "purge_selection.stamp.tmp"));
}

TEST(CompactionScheduler, DirectPassRecordsAndLogsItsOutcome) {
  tq::testing::TempDir dir("tq-pass");
  auto store = engine::testing::open_or_die(written_store(dir, 50));
  ASSERT_TRUE(store);
  testing::LogCapture capture;
  CompactionScheduler scheduler;
  // The pass runs within this call, so its outcome can be read without waiting.
  scheduler.run_compaction_pass(*store, true, nullptr);
  auto last = scheduler.last_pass();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->outcome, "nothing_to_do");
  bool logged = false;
  for (const std::string& line : capture.lines()) {
    // The recorded start time ties the log line to this very pass.
    if (line.rfind("[tavelquorn] compaction pass: trigger=tick started_unix_ms=" + std::to_string(last->started_unix_ms),
                   0) == 0) {
      EXPECT_NE(line.find(" outcome=nothing_to_do duration_ms="), std::string::npos) << line;
      EXPECT_NE(line.find(" purge_checked=true connector_retention_hours="), std::string::npos) << line;
      logged = true;
    }
  }
  EXPECT_TRUE(logged);
  // The purge selection was due (no stamp), so the pass stamped it.
  EXPECT_TRUE(store::read_purge_selection_stamp(store->dir(), store::FileSystem::real()));
  EXPECT_TRUE(fs::exists(store->dir() / "placement.stats"));
}

TEST(CompactionScheduler, OnePassAtATimeAndNoneOnceStopping) {
  tq::testing::TempDir dir("tq-sched");
  engine::SharedStore shared(engine::testing::open_or_die(written_store(dir, 20)), false);
  testing::LogCapture capture;
  CompactionScheduler scheduler;
  {
    // A held store is answered with kBusy instead of being waited for. The braces release the
    // guard, or the next start would find the store busy too.
    engine::StoreWriteGuard held = shared.try_lock_store();
    ASSERT_TRUE(held);
    EXPECT_EQ(scheduler.try_start_compaction(shared, false), CompactionScheduler::StartAnswer::kBusy);
  }
  EXPECT_EQ(scheduler.try_start_compaction_if_idle(shared, false), CompactionScheduler::StartAnswer::kStarted);
  // Without this wait, the next start could meet the first pass still running.
  EXPECT_TRUE(scheduler.wait_for_running_pass(std::chrono::seconds(60)));
  ASSERT_TRUE(scheduler.last_pass());
  EXPECT_EQ(scheduler.try_start_compaction(shared, false), CompactionScheduler::StartAnswer::kStarted);
  EXPECT_TRUE(scheduler.wait_for_running_pass(std::chrono::seconds(60)));
  scheduler.request_stop();
  EXPECT_EQ(scheduler.try_start_compaction(shared, false), CompactionScheduler::StartAnswer::kStopping);
  EXPECT_EQ(scheduler.try_start_compaction_if_idle(shared, false), CompactionScheduler::StartAnswer::kStopping);
}

TEST(CompactionScheduler, ACompactedPassSaysWhatItDid) {
  tq::testing::TempDir dir("tq-pass");
  auto store = store_worth_compacting(dir / "store");
  ASSERT_TRUE(store);
  testing::LogCapture capture;
  CompactionScheduler scheduler;
  scheduler.run_compaction_pass(*store, true, nullptr);
  auto last = scheduler.last_pass();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->outcome, "compacted");
  EXPECT_TRUE(last->checkpoint_id);
  const std::string line = pass_line(capture);
  EXPECT_NE(line.find(" outcome=compacted duration_ms="), std::string::npos) << line;
  // Figures fixed by the setup are matched with their values; those that end in "=" may vary, so
  // only their presence is checked.
  for (const char* figure : {" purge_checked=true connector_retention_hours=24 sealed=1 selected=1 relocated=",
                             " relocated_bytes=", " deferred=0 codebook_refit=", " vectors_collected="}) {
    EXPECT_NE(line.find(figure), std::string::npos) << figure << " in " << line;
  }
  EXPECT_TRUE(capture.contains("[tavelquorn-daemon diag] automatic compaction: hot_relocated="));
  // The direct pass asks for a fresh storage report as it finishes.
  EXPECT_TRUE(store->storage_reports().requested());
}

TEST(CompactionScheduler, APassStoppedForShutdownSaysSo) {
  tq::testing::TempDir dir("tq-pass");
  engine::SharedStore shared(store_worth_compacting(dir / "store"), false);
  testing::LogCapture capture;
  CompactionScheduler scheduler;
  // The stop is asked for before the pass begins, yet the pass is still recorded and logged.
  scheduler.request_stop();
  scheduler.scheduled_compaction_pass(shared, false);
  auto last = scheduler.last_pass();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->outcome, "stopped");
  const std::string line = pass_line(capture);
  const std::string tail = " outcome=stopped_for_shutdown duration_ms=" + std::to_string(last->elapsed_ms) + " ";
  // A missing pass line would be empty, and the subtraction below would then wrap around and make
  // substr throw.
  ASSERT_GE(line.size(), tail.size()) << line;
  EXPECT_EQ(line.substr(line.size() - tail.size()), tail);
  // Nothing was rewritten: the forgotten memory is still in the log.
  EXPECT_FALSE(store::read_purge_selection_stamp(dir / "store", store::FileSystem::real()));
}

// The phased pass takes the pass's figures out of the store's report cache;
// they become the store's last storage report, which diagnostics shows,
// unless a newer one is there already.
TEST(CompactionScheduler, AScheduledPassKeepsItsStorageReport) {
  tq::testing::TempDir dir("tq-pass");
  engine::SharedStore shared(store_worth_compacting(dir / "store"), false);
  testing::LogCapture capture;
  CompactionScheduler scheduler;
  const uint64_t before = base::now_unix_ms();
  scheduler.scheduled_compaction_pass(shared, false);
  ASSERT_TRUE(scheduler.last_pass());
  {
    engine::StoreReadGuard guard = shared.blocking_lock();
    // This reference points into the store, so it is used only under the guard. The guard must be
    // gone before the write lock is taken below.
    const std::optional<store::StorageReport>& kept = guard->storage_reports().requested();
    ASSERT_TRUE(kept);
    EXPECT_GE(kept->measured_at_unix_ms, before);
    EXPECT_GE(kept->segment_count, 1u);
  }

  store::StorageReport newer;
  // One hour ahead (3,600,000 ms), so the report the second pass measures is the older one; the
  // count of 999 shows which of the two survived.
  newer.measured_at_unix_ms = base::now_unix_ms() + 3'600'000;
  newer.segment_count = 999;
  shared.blocking_write_as(engine::HolderKind::admin())->storage_reports().set_requested(newer);
  scheduler.scheduled_compaction_pass(shared, false);
  EXPECT_EQ(shared.blocking_lock()->storage_reports().requested()->segment_count, 999u);
}

// A store whose next new file throws instead of failing: what a fault deep
// inside the engine looks like to the pass.
class ThrowingFileSystem : public store::testing::FaultyFileSystem {
 public:
  // The hook throws only while armed, so the store can first be built through this same file
  // system.
  ThrowingFileSystem() {
    before_create_new = [this](const fs::path&) {
      if (armed) throw std::runtime_error("injected fault");
    };
  }
  // Atomic because the test sets it on one thread while a background pass may read it on another.
  std::atomic<bool> armed{false};
};

TEST(CompactionSchedulerDeathTest, AFaultInsideAPassEndsTheDaemonWith101) {
  // The threadsafe style starts the test program afresh for the child, which matters because the
  // tested statement starts a thread.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  tq::testing::TempDir dir("tq-pass");
  // The exit(0) is reached only if the fault did not end the process; its code is not 101, so the
  // test then fails.
  EXPECT_EXIT(
      {
        ThrowingFileSystem faulty;
        engine::SharedStore shared(store_worth_compacting(dir / "store", &faulty), false);
        faulty.armed = true;
        CompactionScheduler scheduler;
        scheduler.try_start_compaction_if_idle(shared, false);
        scheduler.wait_for_running_pass(std::chrono::seconds(60));
        std::exit(0);
      },
      ::testing::ExitedWithCode(101),
      "\\[tavelquorn\\] compaction pass panicked; exiting so the next start recovers the store from disk");
}

}  // namespace
}  // namespace tq::daemon
