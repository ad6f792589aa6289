// The maintenance methods under the caller's exclusive access: compaction in
// its entry forms, the reclaim of forgotten content, the shared refusals of
// a poisoned or busy store.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "backup/snapshot_writer.h"
#include "engine/store_test_peer.h"
#include "maintenance_test_util.h"
#include "store/file_names.h"
#include "store/segment_deleter.h"
#include "store/segment_file.h"

namespace tq::engine {
namespace {

using testing::forget_at;
using testing::key_n;
using testing::kDayMs;
using testing::kHourMs;
using testing::live_text;
using testing::text_of_key;

// The first-fit threshold of 64 lies below the 199 vectors still live in the refit test, so that
// store is large enough for a first codebook to be fitted.
vector::RefitOptions small_refit() {
  vector::RefitOptions r;
  r.min_first_fit_vectors = 64;
  r.subspaces = 2;
  r.centroids = 16;
  return r;
}

TEST(RefitCompactionTest, PublishedPassMovesEveryInMemoryFigureAlong) {
  testing::TempDir dir;
  auto s = testing::store_with(dir.path(), {.memories = 200});
  ASSERT_TRUE(s);
  // Memory 7 is forgotten forty days back with its text still in the record, so the "<deleted>"
  // expected further down proves that the pass dropped the content rather than that the forget
  // did.
  forget_at(*s, 7, base::now_unix_ms() - 40 * kDayMs);
  testing::seal(*s);
  // The sidecar must start out exact; otherwise the approximate() check after the pass would say
  // nothing about what the pass changed.
  ASSERT_FALSE(engine::StoreTestPeer(*s).sidecar().approximate());

  CompactionRequest refit;
  refit.refit = small_refit();
  auto r = s->run_compaction(refit);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  ASSERT_FALSE(r->skipped());
  EXPECT_TRUE(r->published->codebook_changed);
  EXPECT_EQ(engine::StoreTestPeer(*s).bytes_since_checkpoint(), 0u);
  EXPECT_TRUE(StoreTestPeer(*s).storage_changed());
  EXPECT_FALSE(engine::StoreTestPeer(*s).checkpoints_held_back());
  // No statistics may remain under segment id 1 after publication, or later decisions would count
  // a segment that the pass has replaced.
  EXPECT_FALSE(engine::StoreTestPeer(*s).key_index().segment_stats()->get(1).has_value());
  // The sidecar now holds codes of the new codebook and still finds by meaning.
  EXPECT_TRUE(engine::StoreTestPeer(*s).sidecar().approximate());
  ASSERT_TRUE(engine::StoreTestPeer(*s).codebook());
  // Codes have meaning only with the codebook that made them, so the sidecar and the store must
  // hold the same one.
  EXPECT_EQ(engine::StoreTestPeer(*s).sidecar().codebook(), engine::StoreTestPeer(*s).codebook());
  EXPECT_EQ(engine::StoreTestPeer(*s).sidecar().size(), 199u);
  EXPECT_EQ(text_of_key(*s, key_n(7)), "<deleted>");
  testing::expect_indexes_agree(*s);

  // Closing first makes the second round of checks rest on what reached the disk, not on the
  // figures in memory.
  s.reset();
  auto reopened = testing::open_or_die(dir.path());
  ASSERT_TRUE(reopened);
  EXPECT_TRUE(engine::StoreTestPeer(*reopened).sidecar().approximate());
  testing::expect_indexes_agree(*reopened);
}

TEST(RefitCompactionTest, FailedPassHoldsCheckpointsBack) {
  testing::TempDir dir;
  store::testing::FaultyFileSystem faulty;
  auto s = testing::store_with(dir.path(), {.memories = 10, .sealed = true, .file_system = &faulty});
  ASSERT_TRUE(s);
  // The fault is aimed at the current value of the create counter, so the creations already made
  // by opening and sealing are past and the pass itself runs into it.
  faulty.plan.fail_create_new_at = faulty.creates.load();
  auto r = s->run_compaction(CompactionRequest{});
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(engine::StoreTestPeer(*s).checkpoints_held_back());
  // The running flag has to be cleared on the failure path too, since a flag left set makes later
  // passes skip, as BusyStoreSkipsCompactionAndRefusesBackups shows.
  EXPECT_FALSE(engine::StoreTestPeer(*s).compaction_running());
  for (uint64_t n = 1; n <= 10; ++n) EXPECT_EQ(text_of_key(*s, key_n(n)), live_text(n));
}

TEST(ReclaimTest, PurgesConnectorContentPastAnHourButKeepsYoungForgottenMemories) {
  testing::TempDir dir;
  auto s = testing::open_or_die(dir.path());
  ASSERT_TRUE(s);
  // One clock reading serves all four ages below, so they differ by exactly the offsets given.
  const uint64_t now = base::now_unix_ms();
  testing::remember_range(*s, 1, 10);
  forget_at(*s, 2, now - 2 * kHourMs, /*connector=*/true);
  forget_at(*s, 3, now - 2 * kHourMs);
  forget_at(*s, 4, now - 31 * kDayMs);
  forget_at(*s, 5, now - 10 * 60 * 1000, /*connector=*/true);  // ten minutes: too young

  auto r = s->reclaim_forgotten(false);  // seals the active segment itself
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_TRUE(r->compacted);
  EXPECT_GT(r->relocated, 0u);
  EXPECT_TRUE(StoreTestPeer(*s).storage_changed());
  EXPECT_EQ(text_of_key(*s, key_n(2)), "<deleted>");
  // text_of_key returns whatever text the newest record still holds, even for a deleted entry.
  // Equality with live_text therefore means "content kept", not "memory live": key 3 was forgotten
  // two hours ago but came from no connector.
  EXPECT_EQ(text_of_key(*s, key_n(3)), live_text(3));
  EXPECT_EQ(text_of_key(*s, key_n(4)), "<deleted>");
  EXPECT_EQ(text_of_key(*s, key_n(5)), live_text(5));
  for (uint64_t n : {1, 6, 7, 8, 9, 10}) EXPECT_EQ(text_of_key(*s, key_n(n)), live_text(n));

  // Passing true extends the purge to forgotten memories that came from no connector, so key 3 at
  // two hours goes now, while key 5 at ten minutes stays even in this form, as the check after
  // reopening shows.
  auto with_memories = s->reclaim_forgotten(true);
  ASSERT_TRUE(with_memories.ok()) << with_memories.error().to_string();
  EXPECT_EQ(text_of_key(*s, key_n(3)), "<deleted>");
  testing::expect_indexes_agree(*s);

  s.reset();
  auto reopened = testing::open_or_die(dir.path());
  ASSERT_TRUE(reopened);
  EXPECT_EQ(text_of_key(*reopened, key_n(3)), "<deleted>");
  EXPECT_EQ(text_of_key(*reopened, key_n(5)), live_text(5));
  testing::expect_indexes_agree(*reopened);
}

// Segment file removals held until the test lets them through.
class HeldSegmentRemovals : public store::testing::FaultyFileSystem {
 public:
  // Blocks the calling thread while a segment file is to be removed; other files go straight to
  // the real file system. The wait has no timeout, so whoever waits for the removal also waits for
  // release().
  IoStatus remove_file(const store::fs::path& path) override {
    if (path.string().ends_with(store::kSegmentSuffix)) {
      std::unique_lock lock(mu_);
      // The predicate covers spurious wakeups as well as removals that arrive after release(),
      // which find the flag set and do not wait.
      released_.wait(lock, [&] { return released; });
    }
    return real().remove_file(path);
  }
  // Opens the gate for good: the flag is never set back, so one call serves removals already
  // waiting and later ones.
  void release() {
    std::lock_guard guard(mu_);
    released = true;
    released_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable released_;
  bool released = false;
};

TEST(ReclaimTest, ReturnsBeforeItsInputsAreDeletedAndAClosedStoreHasDeletedThem) {
  testing::TempDir dir;
  // Declared before the store so that it is destroyed after it; the store keeps using this file
  // system until it has closed.
  HeldSegmentRemovals files;
  auto s = testing::store_with(dir.path(), {.memories = 6, .sealed = true, .file_system = &files});
  ASSERT_TRUE(s);
  for (uint64_t n = 1; n <= 3; ++n) forget_at(*s, n, base::now_unix_ms() - 2 * kHourMs);

  auto r = s->reclaim_forgotten(true);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  ASSERT_TRUE(r->compacted);
  // The ids are copied while the removals are held, because the same list is expected to be empty
  // after the close.
  const std::vector<uint64_t> held = store::segments_pending_deletion(dir.path(), files);
  ASSERT_FALSE(held.empty());
  auto listed = store::list_segment_files(dir.path(), files);
  ASSERT_TRUE(listed.ok());
  for (uint64_t id : held) {
    // A pending input is still on disk but must be absent from the segment listing, or its
    // replaced records could be taken for current ones.
    EXPECT_TRUE(store::fs::exists(store::segment_file_path(dir.path(), id))) << id;
    EXPECT_EQ(std::count(listed->begin(), listed->end(), id), 0) << id;
  }
  for (uint64_t n = 4; n <= 6; ++n) EXPECT_EQ(text_of_key(*s, key_n(n)), live_text(n));

  // The release has to come before the reset: closing completes the pending removals, and with the
  // gate shut it would wait without end.
  files.release();
  s.reset();
  for (uint64_t id : held) EXPECT_FALSE(store::fs::exists(store::segment_file_path(dir.path(), id))) << id;
  EXPECT_TRUE(store::segments_pending_deletion(dir.path(), files).empty());
  auto reopened = testing::open_or_die(dir.path());
  ASSERT_TRUE(reopened);
  for (uint64_t n = 1; n <= 3; ++n) EXPECT_EQ(text_of_key(*reopened, key_n(n)), "<deleted>");
  for (uint64_t n = 4; n <= 6; ++n) EXPECT_EQ(text_of_key(*reopened, key_n(n)), live_text(n));
}

TEST(MaintenanceGateTest, BusyStoreSkipsCompactionAndRefusesBackups) {
  testing::TempDir dir;
  testing::TempDir backups;
  auto s = testing::store_with(dir.path(), {.memories = 5, .sealed = true});
  ASSERT_TRUE(s);
  // Setting the flag by hand puts the store in the state of a running pass without a second thread
  // or any timing.
  StoreTestPeer(*s).compaction_running_flag().store(true);

  auto reclaimed = s->reclaim_forgotten(true);
  ASSERT_TRUE(reclaimed.ok());
  // Being busy is a successful outcome with nothing compacted and nothing relocated, not an error.
  EXPECT_EQ(*reclaimed, (ReclaimOutcome{false, 0}));
  auto compacted = s->run_compaction(CompactionRequest{});
  ASSERT_TRUE(compacted.ok());
  EXPECT_TRUE(compacted->skipped());
  auto ran = s->run_compaction(CompactionRequest{});
  ASSERT_TRUE(ran.ok());
  EXPECT_TRUE(ran->skipped());

  backup::BackupCipherKey key{};
  // A snapshot has no skipped form, so the same busy flag comes back as an error of kind Backup
  // whose text tells the caller that a retry follows.
  auto snapshot = s->backup_snapshot(backups.path(), key, 7);
  ASSERT_FALSE(snapshot.ok());
  EXPECT_EQ(snapshot.error().kind(), EngineError::Kind::Backup);
  EXPECT_EQ(snapshot.error().message(),
            "a compaction pass is in progress; the snapshot was not taken and will be retried on the next backup "
            "tick");
  StoreTestPeer(*s).compaction_running_flag().store(false);
}

TEST(MaintenanceGateTest, PoisonedStoreRefusesEveryForm) {
  testing::TempDir dir;
  testing::TempDir backups;
  store::testing::FaultyFileSystem faulty;
  auto s = testing::store_with(dir.path(), {.memories = 5, .file_system = &faulty});
  ASSERT_TRUE(s);
  // The ASSERTs inside poison() return only from that helper; the wrapper ends this test as well
  // when one of them fails.
  ASSERT_NO_FATAL_FAILURE(testing::poison(*s, faulty, 9));

  const std::string expected = "this store (" + dir.path().string() +
                               ") is poisoned by a previous write failure and refuses further mutations: " +
                               *engine::StoreTestPeer(*s).poison();
  // rfind with position 0 can match only at the start, so the message must begin with the expected
  // text but may go on after it.
  auto check = [&](const EngineError& e) {
    EXPECT_EQ(e.kind(), EngineError::Kind::RecoveryRequired);
    EXPECT_EQ(e.message().rfind(expected, 0), 0u) << e.message();
  };
  auto a = s->run_compaction(CompactionRequest{});
  ASSERT_FALSE(a.ok());
  check(a.error());
  CompactionRequest no_retention;
  // Zero retention is a separate form of the request, and it must meet the same refusal as the
  // default one.
  no_retention.memory_retention_ms = 0;
  auto b = s->run_compaction(no_retention);
  ASSERT_FALSE(b.ok());
  check(b.error());
  auto c = s->reclaim_forgotten(false);
  ASSERT_FALSE(c.ok());
  check(c.error());
  auto d = s->backup_snapshot(backups.path(), backup::BackupCipherKey{}, 7);
  ASSERT_FALSE(d.ok());
  check(d.error());
}

TEST(PlacementStatsTest, SavedStatisticsComeBackAtOpen) {
  testing::TempDir dir;
  auto s = testing::store_with(dir.path(), {.memories = 3});
  ASSERT_TRUE(s);
  // Only key 2 is touched, and once, which is where the access count of 1 after reopening comes
  // from.
  const ObjectKey touched[] = {key_n(2)};
  s->note_access(touched);
  ASSERT_TRUE(s->save_placement_stats().ok());
  s.reset();
  auto reopened = testing::open_or_die(dir.path());
  ASSERT_TRUE(reopened);
  std::optional<store::AccessStat> stat;
  engine::StoreTestPeer(*reopened).with_access_tracker([&](store::AccessTracker& t) { stat = t.get(key_n(2)); });
  ASSERT_TRUE(stat);
  EXPECT_EQ(stat->access_count, 1u);
}

}  // namespace
}  // namespace tq::engine
