// The scheduled compaction pass on a live store behind its SharedStore: what
// it publishes, what it leaves in memory, when it declines, and what a
// failure or a stop leaves behind.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "common/file_contents.h"
#include "maintenance_test_util.h"
#include "store/checkpoint.h"
#include "backup/snapshot_restore.h"
#include "engine/open_store.h"
#include "store/compaction_intent.h"
#include "store/file_names.h"
#include "store/segment_file.h"
#include "engine/store_test_peer.h"

namespace tq::engine {
namespace {

using testing::forget_at;
using testing::key_n;
using testing::kDayMs;
using testing::live_text;
using testing::text_of_key;

CompactionPassOptions every_sealed_segment() {
  CompactionPassOptions o;  // no settings: every sealed segment is an input
  return o;
}

// Memories 1..40 over two sealed segments; 5 forgotten 40 days ago (past the
// retention), 6 forgotten yesterday; 41..45 in the active segment.
void fill(Store& s) {
  const uint64_t now = base::now_unix_ms();
  testing::remember_range(s, 1, 20);
  testing::seal(s);
  testing::remember_range(s, 21, 20);
  forget_at(s, 5, now - 40 * kDayMs);
  forget_at(s, 6, now - kDayMs);
  testing::seal(s);
  testing::remember_range(s, 41, 5);
}

// `purged`: a pass ran, so memory 5 lost its content.
void expect_contents(const Store& s, bool purged = true) {
  for (uint64_t n = 1; n <= 45; ++n) {
    if (n == 5) {
      EXPECT_TRUE(engine::StoreTestPeer(s).key_index().get(key_n(n))->deleted);
      EXPECT_EQ(text_of_key(s, key_n(n)), purged ? "<deleted>" : live_text(n));
    } else if (n == 6) {
      EXPECT_TRUE(engine::StoreTestPeer(s).key_index().get(key_n(n))->deleted);
      EXPECT_EQ(text_of_key(s, key_n(n)), live_text(n));  // content kept until its retention
    } else {
      EXPECT_EQ(text_of_key(s, key_n(n)), live_text(n)) << n;
    }
  }
}

// A shared store in a fresh folder, optionally over a file system that can
// be told to fail, and passes run on it.
class CompactionPassTest : public ::testing::Test {
 protected:
  // Opens the store and runs `prepare` on it under an admin hold.
  void open_shared(const std::function<void(Store&)>& prepare = fill, bool through_faulty = false) {
    StoreEnvironment env = default_environment();
    if (through_faulty) env.file_system = &faulty;
    shared = testing::shared_or_die(dir.path(), env);
    ASSERT_TRUE(shared);
    prepare(*admin());
  }

  HeldStoreGuard admin() { return shared->blocking_write_as(HolderKind::admin()); }

  EngineResult<std::optional<store::PublishResult>> pass(const CompactionPassOptions& options = every_sealed_segment()) {
    return Store::compaction_pass(*shared, options, stop);
  }

  testing::TempDir dir;
  store::testing::FaultyFileSystem faulty;
  std::unique_ptr<SharedStore> shared;
  std::atomic<bool> stop{false};
};

TEST_F(CompactionPassTest, OnlyTheActiveSegmentIsNoChangeAndClearsTheFigures) {
  ASSERT_NO_FATAL_FAILURE(open_shared([](Store& s) {
    testing::remember_range(s, 1, 3);
    s.storage_reports().with_cache([](StorageReportCache& c) { c.latest.emplace(store::StorageReport{}, 1); });
  }));
  CompactionPassOptions options;
  options.settings = store::CompactionSettings{};
  auto r = pass(options);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_FALSE(*r);
  auto held = admin();
  bool cleared = false;
  held->storage_reports().with_cache([&](StorageReportCache& c) { cleared = !c.latest.has_value(); });
  EXPECT_TRUE(cleared);
  EXPECT_FALSE(engine::StoreTestPeer(*held).compaction_running());
  EXPECT_FALSE(engine::StoreTestPeer(*held).checkpoints_held_back());
}

TEST_F(CompactionPassTest, PublishesPurgesAndLeavesMemoryInStepWithDisk) {
  ASSERT_NO_FATAL_FAILURE(open_shared([](Store& s) {
    fill(s);
    EXPECT_GT(engine::StoreTestPeer(s).bytes_since_checkpoint(), 0u);
  }));
  auto r = pass();
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  ASSERT_TRUE(*r);
  EXPECT_EQ((*r)->retired_inputs, (std::vector<uint64_t>{1, 2}));
  EXPECT_GE((*r)->records_relocated, 39u);
  {
    auto held = admin();
    const Store& s = *held;
    EXPECT_FALSE(engine::StoreTestPeer(s).compaction_running());
    EXPECT_FALSE(engine::StoreTestPeer(s).checkpoints_held_back());
    EXPECT_TRUE(StoreTestPeer(*held).storage_changed());
    EXPECT_EQ(engine::StoreTestPeer(s).bytes_since_checkpoint(), 0u);
    bool stale = false;
    s.storage_reports().with_cache([&](StorageReportCache& c) { stale = c.tombstone_detail_stale; });
    EXPECT_TRUE(stale);
    for (uint64_t out : (*r)->outputs.empty() ? std::vector<uint64_t>{} : std::vector<uint64_t>{(*r)->outputs[0].segment_id})
      EXPECT_TRUE(engine::StoreTestPeer(s).key_index().segment_stats()->get(out).has_value());
    EXPECT_FALSE(engine::StoreTestPeer(s).key_index().segment_stats()->get(1).has_value());
    expect_contents(s);
    testing::expect_indexes_agree(s);
  }
  EXPECT_TRUE(testing::names_with_suffix(dir.path(), store::kIntentSuffix).empty());
  // The pass hands its retired inputs to the store's deleter and returns.
  {
    auto held = admin();
    engine::StoreTestPeer(*held).wait_for_retired_segments();
  }
  EXPECT_FALSE(fs::exists(store::segment_file_path(dir.path(), 1)));

  shared.reset();
  auto reopened = testing::open_or_die(dir.path());
  ASSERT_TRUE(reopened);
  expect_contents(*reopened);
  testing::expect_indexes_agree(*reopened);
}

TEST_F(CompactionPassTest, SecondPassWhileOneRunsTouchesNothing) {
  ASSERT_NO_FATAL_FAILURE(open_shared([](Store& s) {
    fill(s);
    StoreTestPeer(s).compaction_running_flag().store(true);
  }));
  const auto before = testing::names_with_suffix(dir.path(), ".tqseg");
  auto r = pass();
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_FALSE(*r);
  EXPECT_EQ(testing::names_with_suffix(dir.path(), ".tqseg"), before);
  auto held = admin();
  EXPECT_TRUE(engine::StoreTestPeer(*held).compaction_running());  // still the other pass's
  EXPECT_FALSE(engine::StoreTestPeer(*held).checkpoints_held_back());
  StoreTestPeer(*held).compaction_running_flag().store(false);
}

TEST_F(CompactionPassTest, StoppedPassLeavesNoOutputNoIntentAndNoFlag) {
  ASSERT_NO_FATAL_FAILURE(open_shared());
  const auto before = testing::names_with_suffix(dir.path(), ".tqseg");
  stop = true;
  auto r = pass();
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_FALSE(*r);
  EXPECT_TRUE(testing::names_with_suffix(dir.path(), store::kIntentSuffix).empty());
  auto held = admin();
  // Only the planning's own log writes may have added to the active segment.
  EXPECT_EQ(testing::names_with_suffix(dir.path(), ".tqseg"), before);
  EXPECT_FALSE(engine::StoreTestPeer(*held).compaction_running());
  EXPECT_FALSE(engine::StoreTestPeer(*held).checkpoints_held_back());
  expect_contents(*held, false);
}

TEST_F(CompactionPassTest, FailedPassHoldsCheckpointsBackUntilReopen) {
  ASSERT_NO_FATAL_FAILURE(open_shared(fill, /*through_faulty=*/true));
  faulty.plan.fail_create_new_at = faulty.creates.load();  // the first output file
  auto r = pass();
  ASSERT_FALSE(r.ok());
  {
    auto held = admin();
    EXPECT_TRUE(engine::StoreTestPeer(*held).checkpoints_held_back());
    EXPECT_FALSE(engine::StoreTestPeer(*held).compaction_running());
    expect_contents(*held, false);
  }
  shared.reset();
  auto reopened = testing::open_or_die(dir.path());
  ASSERT_TRUE(reopened);
  EXPECT_FALSE(engine::StoreTestPeer(*reopened).checkpoints_held_back());
  expect_contents(*reopened, false);
}

TEST_F(CompactionPassTest, PoisonedStoreIsRefusedWithTheStoreAndItsWriteError) {
  ASSERT_NO_FATAL_FAILURE(open_shared(
      [this](Store& s) {
        fill(s);
        testing::poison(s, faulty, 100);
      },
      /*through_faulty=*/true));
  auto r = pass();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), EngineError::Kind::RecoveryRequired);
  EXPECT_NE(r.error().message().find("this store (" + dir.path().string() + ") is poisoned"), std::string::npos);
  EXPECT_NE(r.error().message().find("Reopen it (a fresh `Store::open`) to recover"), std::string::npos);
}

TEST_F(CompactionPassTest, PlacementPassMarksColdKeysAndTheyStayReadable) {
  {
    auto s = testing::open_or_die(dir.path());
    ASSERT_TRUE(s);
    fill(*s);
  }
  // Reopened, the access tracker knows every live key; key 1 was just
  // read twice, the others were made years ago and never read.
  ASSERT_NO_FATAL_FAILURE(open_shared([](Store& s) {
    const ObjectKey read[] = {key_n(1)};
    s.note_access(read);
    s.note_access(read);  // a second read keeps it above the cold line
  }));
  CompactionPassOptions options = every_sealed_segment();
  options.placement = store::PlacementSettings{};
  auto r = pass(options);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  ASSERT_TRUE(*r);
  EXPECT_FALSE((*r)->placement.empty());
  auto held = admin();
  std::optional<store::AccessStat> hot, cold;
  engine::StoreTestPeer(*held).with_access_tracker([&](store::AccessTracker& t) {
    hot = t.get(key_n(1));
    cold = t.get(key_n(2));
  });
  ASSERT_TRUE(hot && cold);
  EXPECT_FALSE(hot->placed_cold);
  EXPECT_TRUE(cold->placed_cold);
  EXPECT_GT(cold->record_bytes, 0u);
  expect_contents(*held);
  testing::expect_indexes_agree(*held);
}

TEST_F(CompactionPassTest, RefitPublishesUnderTheLockAndSwapsInANewSidecar) {
  ASSERT_NO_FATAL_FAILURE(open_shared([](Store& s) {
    fill(s);
    testing::remember_range(s, 100, 100);
    ASSERT_FALSE(engine::StoreTestPeer(s).sidecar().approximate());
  }));
  CompactionPassOptions options = every_sealed_segment();
  options.refit = vector::RefitOptions{64, 4, 2, 16};
  auto r = pass(options);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  ASSERT_TRUE(*r);
  EXPECT_TRUE((*r)->codebook_changed);
  auto held = admin();
  EXPECT_FALSE(engine::StoreTestPeer(*held).compaction_running());
  EXPECT_TRUE(engine::StoreTestPeer(*held).sidecar().approximate());
  ASSERT_TRUE(engine::StoreTestPeer(*held).codebook());
  EXPECT_EQ(engine::StoreTestPeer(*held).sidecar().codebook(), engine::StoreTestPeer(*held).codebook());
  EXPECT_EQ(engine::StoreTestPeer(*held).bytes_since_checkpoint(), 0u);
  expect_contents(*held);
  testing::expect_indexes_agree(*held);
}

// Readers and writers keep using the store through its SharedStore while
// passes run: what was written during a pass reads back from its newest
// record afterwards, and what was forgotten during one stays forgotten.
TEST_F(CompactionPassTest, ReadersAndWritersRunBesideThePass) {
  ASSERT_NO_FATAL_FAILURE(open_shared());
  std::atomic<bool> done{false};
  std::atomic<uint64_t> written{1000};
  std::atomic<int> read_failures{0};

  std::thread writer([&] {
    uint64_t n = 1000;
    while (!done.load()) {
      auto held = shared->blocking_write_as(HolderKind::named("remember"));
      testing::remember_range(*held, n, 3);
      // Rewrites an old memory and forgets another that the pass may be
      // copying at this moment.
      store::GroupBuilder group;
      group.add(store::record_type::kMemory, key_n(n), testing::memory_body(testing::plain_memory(n)));
      group.add(store::record_type::kMemory, key_n(n + 1), testing::forgotten_body(n + 1, base::now_unix_ms()));
      ASSERT_TRUE(StoreTestPeer(*held).commit(std::move(group)).ok());
      if (n % 9 == 0) testing::seal(*held);
      n += 3;
      written.store(n);
    }
  });
  std::thread reader([&] {
    while (!done.load()) {
      auto guard = shared->blocking_lock();
      for (uint64_t n = 1; n <= 45; ++n) {
        if (n == 5 || n == 6) continue;
        if (text_of_key(*guard, key_n(n)) != live_text(n)) ++read_failures;
      }
    }
  });
  int published = 0;
  for (int round = 0; round < 6; ++round) {
    auto r = pass();
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    if (*r) ++published;
  }
  done.store(true);
  writer.join();
  reader.join();
  EXPECT_GT(published, 0);
  EXPECT_EQ(read_failures.load(), 0);

  auto check = [&](const Store& s) {
    expect_contents(s);
    for (uint64_t n = 1000; n < written.load(); n += 3) {
      EXPECT_EQ(text_of_key(s, key_n(n)), live_text(n)) << n;
      EXPECT_TRUE(engine::StoreTestPeer(s).key_index().get(key_n(n + 1))->deleted) << n + 1;
      EXPECT_EQ(text_of_key(s, key_n(n + 2)), live_text(n + 2)) << n + 2;
    }
    testing::expect_indexes_agree(s);
  };
  {
    auto held = admin();
    EXPECT_FALSE(engine::StoreTestPeer(*held).checkpoints_held_back());
    check(*held);
  }
  shared.reset();
  auto reopened = testing::open_or_die(dir.path());
  ASSERT_TRUE(reopened);
  check(*reopened);
}

}  // namespace
}  // namespace tq::engine

namespace tq::engine {
namespace {

// A snapshot of a store that compaction has run on restores with its
// compaction output certified against the snapshot's checkpoint, and opens
// with every memory as it was, a forget made after the pass included; a
// plain open of the same folder refuses the output it cannot account for.
TEST_F(CompactionPassTest, SnapshotOfACompactedStoreRestoresThroughTheCertifiedOpen) {
  ASSERT_NO_FATAL_FAILURE(open_shared());
  auto r = pass();
  ASSERT_TRUE(r.ok() && *r) << (r.ok() ? "no pass" : r.error().to_string());
  testing::TempDir destination;
  backup::BackupCipherKey key{};
  key.fill(0x42);
  {
    auto held = admin();
    testing::remember_range(*held, 46, 5);
    forget_at(*held, 10, base::now_unix_ms());
    auto written = held->backup_snapshot(destination.path(), key, 3);
    ASSERT_TRUE(written.ok()) << written.error().to_string();
    EXPECT_TRUE(written->contains_unrestorable_compaction_output);
  }
  shared.reset();

  testing::TempDir parent;
  const fs::path target = parent.path() / "restored";
  auto restored = backup::restore_snapshot_into(destination.path(), key, std::nullopt, target, store::FileSystem::real());
  ASSERT_TRUE(restored.ok()) << restored.error().to_string();
  ASSERT_FALSE(restored->certified_compaction_outputs.empty());

  {
    auto plain = open_store(target, testing::fixed_embedder(), default_environment());
    ASSERT_FALSE(plain.ok());
    EXPECT_NE(plain.error().message().find("does not account for as either live or retired"), std::string::npos)
        << plain.error().to_string();
  }
  auto opened = open_store_certified(target, testing::fixed_embedder(), default_environment(),
                                     restored->certified_compaction_outputs);
  ASSERT_TRUE(opened.ok()) << opened.error().to_string();
  const Store& s = **opened;
  for (uint64_t n = 1; n <= 50; ++n) {
    if (n == 5 || n == 6 || n == 10) {
      EXPECT_TRUE(engine::StoreTestPeer(s).key_index().get(key_n(n))->deleted) << n;
    } else {
      EXPECT_EQ(text_of_key(s, key_n(n)), live_text(n)) << n;
    }
  }
  EXPECT_TRUE(s.properties().degraded_reasons().empty());
  testing::expect_indexes_agree(s);
}

// A pass cut short used up the id of its output and holds checkpoints back,
// so the segments rolled after it skip that id with no checkpoint to name
// them. A snapshot is reported as made only when its restore takes it: the
// first one, whose segments still follow on, restores every memory; the
// next, past the gap, is refused without touching the destination; after a
// reopen the snapshot brings a checkpoint of its own that names every
// segment, and restores.
TEST_F(CompactionPassTest, AfterAPassCutShortOnlySnapshotsThatRestoreAreMade) {
  ASSERT_NO_FATAL_FAILURE(open_shared(fill, /*through_faulty=*/true));
  faulty.plan.fail_create_new_at = faulty.creates.load();  // the first output file
  ASSERT_FALSE(pass().ok());
  faulty.plan.fail_create_new_at = -1;
  testing::TempDir destination;
  backup::BackupCipherKey key{};
  key.fill(0x24);
  const auto restores_every_memory = [&](uint64_t memories) {
    testing::TempDir parent;
    const fs::path target = parent.path() / "restored";
    auto restored =
        backup::restore_snapshot_into(destination.path(), key, std::nullopt, target, store::FileSystem::real());
    ASSERT_TRUE(restored.ok()) << restored.error().to_string();
    auto opened = open_store_certified(target, testing::fixed_embedder(), default_environment(),
                                       restored->certified_compaction_outputs);
    ASSERT_TRUE(opened.ok()) << opened.error().to_string();
    for (uint64_t n = 1; n <= memories; ++n)
      if (n != 5 && n != 6) EXPECT_EQ(text_of_key(**opened, key_n(n)), live_text(n)) << n;
  };
  {
    auto held = admin();
    ASSERT_TRUE(engine::StoreTestPeer(*held).checkpoints_held_back());
    auto first = held->backup_snapshot(destination.path(), key, 7);
    ASSERT_TRUE(first.ok()) << first.error().to_string();
  }
  ASSERT_NO_FATAL_FAILURE(restores_every_memory(45));
  {
    auto held = admin();
    testing::remember_range(*held, 46, 3);
    const std::string manifest_before = tq::testing::file_text(destination.path() / "manifest.json");
    auto refused = held->backup_snapshot(destination.path(), key, 7);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind(), EngineError::Kind::Backup);
    EXPECT_EQ(refused.error().message().rfind("the snapshot was not taken, because its restore would refuse it: ", 0),
              0u)
        << refused.error().message();
    EXPECT_NE(refused.error().message().find("Restart TavelQuorn"), std::string::npos);
    EXPECT_EQ(tq::testing::file_text(destination.path() / "manifest.json"), manifest_before);
  }
  shared.reset();
  shared = testing::shared_or_die(dir.path(), default_environment());
  ASSERT_TRUE(shared);
  {
    auto held = admin();
    auto again = held->backup_snapshot(destination.path(), key, 7);
    ASSERT_TRUE(again.ok()) << again.error().to_string();
  }
  ASSERT_NO_FATAL_FAILURE(restores_every_memory(48));
}

}  // namespace
}  // namespace tq::engine
