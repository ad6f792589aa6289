// The write protocol: commits, the poison of a failed write, the key index
// and derived index upkeep, and the reopen that replaces a poisoned store.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/atomic_file.h"
#include "engine/blocking_sections.h"
#include "engine/engine_errors.h"
#include "engine/mapping_warmup.h"
#include "engine/store_test_peer.h"
#include "engine_test_util.h"
#include "store/compaction_intent.h"
#include "store/file_names.h"
#include "store/segment_file.h"
#include "store/segment_reader.h"
#include "store/store_lock.h"

namespace tq::engine {
namespace {

using store::testing::FaultyFileSystem;
using testing::key_n;
using testing::memory_body;
using testing::MemoryDraft;
using testing::open_or_die;
using testing::plain_memory;
using testing::remember_range;
using testing::TempDir;

// Drives stores in temporary folders through failed and successful commits and checks what is left
// in memory and on disk. A fault is armed by setting a plan field to the current count of writes
// or creates, so that the next one fails. The failed commit poisons the store, later commits are
// refused, and a reopen either puts a fresh store into the caller's pointer or leaves the old one
// there. Further tests use StoreTestPeer to check that the in-memory indexes follow each write.
// The folder and the faulty file system are declared before the store that uses them, so they
// outlive it.
std::string poisoned_text(const fs::path& dir, const std::string& first_error) {
  return "recovery required: this store (" + dir.string() +
         ") is poisoned by a previous write failure and refuses further mutations: " + first_error +
         ". Reopen it (a fresh `Store::open`) to recover; that re-derives everything from a real scan of the log "
         "instead of trusting this process's possibly-stale in-memory state.";
}

TEST(StoreWritesTest, FailedWritePoisonsTheStoreUntilItIsReopened) {
  TempDir dir;
  FaultyFileSystem faulty;
  StoreEnvironment env = default_environment();
  env.file_system = &faulty;
  auto s = open_or_die(dir.path(), testing::fixed_embedder(), env);
  ASSERT_TRUE(s);
  remember_range(*s, 1, 3);

  // The count of writes so far is the zero-based number of the next one: after 7 writes, the value
  // 7 makes the eighth fail.
  faulty.plan.fail_write_at = faulty.writes.load();
  store::GroupBuilder group;
  group.add(store::record_type::kMemory, key_n(10), memory_body(plain_memory(10)));
  auto failed = StoreTestPeer(*s).commit(std::move(group));
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(failed.error().is(EngineError::Kind::Io));
  EXPECT_TRUE(is_disk_full(failed.error()));
  // Kept as text because the poison stores this wording and each later refusal quotes it.
  const std::string first_error = failed.error().to_string();
  ASSERT_TRUE(s->poisoned());
  EXPECT_EQ(*engine::StoreTestPeer(*s).poison(), first_error);

  // Every later commit of either form is refused with the one message, and
  // the segment files are not touched again.
  faulty.plan.fail_write_at = -1;
  // Counted after the fault is disarmed, so an unchanged count later proves that the refusal comes
  // before the file system is reached, not that a write was tried and failed again.
  const int writes = faulty.writes.load();
  store::GroupBuilder next;
  next.add(store::record_type::kMemory, key_n(11), memory_body(plain_memory(11)));
  auto refused = StoreTestPeer(*s).commit(std::move(next));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().to_string(), poisoned_text(dir.path(), first_error));
  auto single = StoreTestPeer(*s).commit_single(store::record_type::kMemory, key_n(12), memory_body(plain_memory(12)));
  ASSERT_FALSE(single.ok());
  // The second refusal must still quote the first failure. If a refusal replaced the stored poison
  // text, this message would hold the earlier refusal nested inside it.
  EXPECT_EQ(single.error().to_string(), poisoned_text(dir.path(), first_error));
  EXPECT_EQ(faulty.writes.load(), writes);

  // What was committed before the failure is still there to read.
  EXPECT_TRUE(engine::StoreTestPeer(*s).key_index().get(key_n(2)));
  // The failed record must not show up in any index, since an entry for key 10 would point at
  // bytes that were never committed.
  EXPECT_FALSE(engine::StoreTestPeer(*s).key_index().get(key_n(10)));
  EXPECT_TRUE(engine::StoreTestPeer(*s).derived().filter_index->contains(key_n(2)));
  EXPECT_FALSE(engine::StoreTestPeer(*s).derived().filter_index->contains(key_n(10)));
  testing::expect_indexes_agree(*s);

  // The reopen replaces the store in place; the fresh store takes writes.
  auto outcome = Store::reopen_after_write_failure(s);
  ASSERT_TRUE(outcome.ok()) << outcome.error().to_string();
  EXPECT_EQ(outcome->kind, ReopenOutcome::Kind::Reopened);
  EXPECT_FALSE(s->poisoned());
  // A success leaves the count at zero, so a later poisoning starts with the full number of
  // attempts.
  EXPECT_EQ(engine::StoreTestPeer(*s).reopen_attempts(), 0u);
  EXPECT_TRUE(StoreTestPeer(*s).holds_lock());
  // The second argument is a count, so this writes memories 20 and 21.
  remember_range(*s, 20, 2);
  testing::expect_indexes_agree(*s);
}

// The checkpoint member keeps its own rule: over an unresolved compaction
// step it writes nothing and keeps the count of bytes since the last one.
TEST(StoreWritesTest, CheckpointWaitsForAPendingCompactionIntent) {
  TempDir dir;
  auto s = open_or_die(dir.path(), testing::fixed_embedder());
  ASSERT_TRUE(s);
  remember_range(*s, 1, 3);
  const auto checkpoint_files = [&] {
    size_t n = 0;
    for (const auto& file : fs::directory_iterator(dir.path()))
      n += file.path().string().ends_with(store::kCheckpointSuffix) ? 1 : 0;
    return n;
  };
  const size_t before = checkpoint_files();
  const uint64_t unwritten = s->properties().bytes_since_checkpoint;
  // Keeps the test from passing emptily: with nothing unwritten, a count that was kept could not
  // be told from one that was reset.
  ASSERT_GT(unwritten, 0u);

  // No compaction runs here. An intent file under this name is enough to make a step look
  // unresolved.
  ASSERT_TRUE(base::write_file_atomic(store::compaction_intent_path(dir.path(), 99), "{}").ok());
  auto held = s->write_checkpoint();
  ASSERT_TRUE(held.ok()) << held.error().to_string();
  // Holding back is not an error: the result is ok and carries false, so a caller must look at the
  // value as well as at ok() to know whether a checkpoint exists.
  EXPECT_FALSE(held.value());
  EXPECT_EQ(checkpoint_files(), before);
  EXPECT_EQ(s->properties().bytes_since_checkpoint, unwritten);

  store::remove_compaction_intent(dir.path(), 99, store::FileSystem::real());
  // The same open store now writes, so the intent is looked for at each call and not remembered
  // from the one before.
  auto written = s->write_checkpoint();
  ASSERT_TRUE(written.ok()) << written.error().to_string();
  ASSERT_TRUE(written.value());
  EXPECT_EQ(checkpoint_files(), before + 1);
  EXPECT_EQ(s->properties().bytes_since_checkpoint, 0u);
}

// A group without records is refused and poisons the store just as a failed write does, so code
// that builds a group must not commit it when nothing was added.
TEST(StoreWritesTest, EmptyGroupPoisonsToo) {
  TempDir dir;
  auto s = open_or_die(dir.path());
  ASSERT_TRUE(s);
  auto empty = StoreTestPeer(*s).commit(store::GroupBuilder{});
  ASSERT_FALSE(empty.ok());
  EXPECT_TRUE(s->poisoned());
}

// Whether another process can take the folder's store lock now.
bool another_process_can_lock(const fs::path& dir) {
  pid_t child = ::fork();
  if (child == 0) {
    // The child leaves through _exit, which skips the exit handlers and buffered output it
    // inherited from the test process, so nothing is run or printed twice.
    auto lock = store::StoreLock::acquire(dir, store::FileSystem::real());
    ::_exit(lock.ok() ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  // Exit code 0 is the child's sign that it got the lock. A child ended by a signal counts as not
  // having got it.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A store over `faulty` holding memories 1 and 2, poisoned by a failed write
// of memory 9; null when it could not be made so.
std::unique_ptr<Store> open_poisoned(const fs::path& dir, FaultyFileSystem& faulty) {
  StoreEnvironment env = default_environment();
  env.file_system = &faulty;
  auto s = open_or_die(dir, testing::fixed_embedder(), env);
  if (!s) return nullptr;
  remember_range(*s, 1, 2);
  faulty.plan.fail_write_at = faulty.writes.load();
  const bool failed =
      !StoreTestPeer(*s).commit_single(store::record_type::kMemory, key_n(9), memory_body(plain_memory(9))).ok();
  // Disarmed before the store is handed back, so that the poison is all that is left of the fault
  // and a reopen meets a working file system.
  faulty.plan.fail_write_at = -1;
  return failed ? std::move(s) : nullptr;
}

TEST(StoreWritesTest, FailedReopenKeepsTheLockAndCountsTheAttempt) {
  TempDir dir;
  FaultyFileSystem faulty;
  auto s = open_poisoned(dir.path(), faulty);
  ASSERT_TRUE(s && s->poisoned());

  // A segment whose header names another id makes every open refuse.
  auto header = store::testing::file_bytes(store::segment_file_path(dir.path(), 1));
  // The header of segment 1 under the file name of segment 77 gives the mismatch, and no records
  // are needed for it.
  header.resize(store::kSegmentHeaderBytes);
  store::testing::write_bytes(store::segment_file_path(dir.path(), 77), header);

  // Kept only to compare addresses: a failed reopen must leave the very same store in the caller's
  // pointer.
  Store* old = s.get();
  // Each failed open spends one attempt, so the stored count equals the loop number on every pass.
  for (uint32_t attempt = 1; attempt <= kMaxReopenAttempts; ++attempt) {
    auto failed = Store::reopen_after_write_failure(s);
    ASSERT_FALSE(failed.ok());
    EXPECT_TRUE(failed.error().is(EngineError::Kind::RecoveryRequired));
    EXPECT_EQ(s.get(), old);
    EXPECT_EQ(engine::StoreTestPeer(*s).reopen_attempts(), attempt);
    // The store keeps the text of the error it returned, so the reason for the latest failure can
    // still be read from it afterwards.
    EXPECT_EQ(StoreTestPeer(*s).last_reopen_failure(), failed.error().to_string());
    EXPECT_TRUE(StoreTestPeer(*s).holds_lock());
    EXPECT_FALSE(another_process_can_lock(dir.path()));
  }
  // The fourth call gives up without touching the disk.
  fs::remove(store::segment_file_path(dir.path(), 77));
  // The bad segment is gone by now, so this shows that the spent attempts alone decide. Giving up
  // is reported as an outcome with ok() true, not as an error.
  auto gave_up = Store::reopen_after_write_failure(s);
  ASSERT_TRUE(gave_up.ok());
  EXPECT_EQ(gave_up->kind, ReopenOutcome::Kind::GaveUp);
  EXPECT_EQ(s.get(), old);
}

// The lock must not be free for a moment while a reopen runs: probed from
// another process at the point where the fresh store creates its segment,
// once in an attempt that then fails there and once in one that succeeds.
TEST(StoreWritesTest, ReopenHoldsTheLockWhileItRuns) {
  TempDir dir;
  FaultyFileSystem faulty;
  auto s = open_poisoned(dir.path(), faulty);
  ASSERT_TRUE(s && s->poisoned());

  // Holds one answer per segment creation, so its length also tells how often the reopen got that
  // far.
  std::vector<bool> lockable_during;
  faulty.before_create_new = [&](const fs::path& path) {
    // Only segment files are probed, as other files created on the way would add answers of their
    // own.
    if (path.extension() == ".tqseg") lockable_during.push_back(another_process_can_lock(dir.path()));
  };
  // Works as for writes: the present count names the next create. The callback still gets its
  // answer in the attempt that fails.
  faulty.plan.fail_create_new_at = faulty.creates.load();
  auto failed = Store::reopen_after_write_failure(s);
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(is_disk_full(failed.error())) << failed.error().to_string();
  // Exactly one answer, and it is false. An empty list would fail here too, so the test cannot
  // pass without the callback having run.
  EXPECT_EQ(lockable_during, std::vector<bool>{false});
  // A disk that fills up inside the open does cost an attempt, unlike one that the probe file
  // finds unwritable beforehand.
  EXPECT_EQ(engine::StoreTestPeer(*s).reopen_attempts(), 1u);
  EXPECT_TRUE(StoreTestPeer(*s).holds_lock());
  EXPECT_FALSE(another_process_can_lock(dir.path()));

  faulty.plan.fail_create_new_at = -1;
  lockable_during.clear();
  auto reopened = Store::reopen_after_write_failure(s);
  ASSERT_TRUE(reopened.ok()) << reopened.error().to_string();
  EXPECT_EQ(reopened->kind, ReopenOutcome::Kind::Reopened);
  EXPECT_EQ(lockable_during, std::vector<bool>{false});
  EXPECT_TRUE(StoreTestPeer(*s).holds_lock());
  EXPECT_FALSE(another_process_can_lock(dir.path()));
  // The callback refers to a vector that is destroyed before the store is. Once it is unset,
  // nothing created while the store closes can reach that vector.
  faulty.before_create_new = nullptr;
}

// Covers the outcomes that come back with ok() true although nothing was reopened. They leave the
// attempt count at 0, so a caller can keep asking while it waits without nearing the limit.
TEST(StoreWritesTest, ReopenWaitsAndSpendsNoAttemptWhileItCannotWrite) {
  TempDir dir;
  FaultyFileSystem faulty;
  StoreEnvironment env = default_environment();
  env.file_system = &faulty;
  auto s = open_or_die(dir.path(), testing::fixed_embedder(), env);
  ASSERT_TRUE(s);

  // A store that is not poisoned is left as it is, so a caller may ask without checking first.
  auto healthy = Store::reopen_after_write_failure(s);
  ASSERT_TRUE(healthy.ok());
  EXPECT_EQ(healthy->kind, ReopenOutcome::Kind::NotPoisoned);

  faulty.plan.fail_write_at = faulty.writes.load();
  ASSERT_FALSE(StoreTestPeer(*s).commit_single(store::record_type::kMemory, key_n(1), memory_body(plain_memory(1))).ok());
  faulty.plan.fail_write_at = -1;

  // The flag is raised by hand and must be lowered again below, or the later reopens would go on
  // answering CompactionRunning.
  StoreTestPeer(*s).compaction_running_flag() = true;
  auto busy = Store::reopen_after_write_failure(s);
  ASSERT_TRUE(busy.ok());
  EXPECT_EQ(busy->kind, ReopenOutcome::Kind::CompactionRunning);
  StoreTestPeer(*s).compaction_running_flag() = false;

  // The probe file cannot be written while a folder sits in its place.
  fs::create_directory(dir.path() / kSpaceProbeFileName);
  auto refused = Store::reopen_after_write_failure(s);
  ASSERT_TRUE(refused.ok());
  EXPECT_EQ(refused->kind, ReopenOutcome::Kind::StillRefusesWrites);
  // The outcome carries the text of the refused write, since there is no error result for the
  // caller to read it from.
  EXPECT_FALSE(refused->write_error.empty());
  EXPECT_EQ(engine::StoreTestPeer(*s).reopen_attempts(), 0u);
  fs::remove(dir.path() / kSpaceProbeFileName);

  // The section takes the write side as admin and reopens.
  SharedStore shared(std::move(s), false);
  // The shared store owns the store from here on and s is null, so every later look goes through
  // its lock.
  auto reopened = reopen_section(shared);
  ASSERT_TRUE(reopened.ok());
  EXPECT_EQ(reopened->kind, ReopenOutcome::Kind::Reopened);
  EXPECT_FALSE(shared.blocking_lock()->poisoned());
  // The guard taken in the line above is a temporary that ends with its statement, so a holder
  // still recorded here would be one the section left behind.
  EXPECT_FALSE(LockHolders::held_for(shared.identity()));
}

// Warming after an open maps every segment through the shared handle cache
// and touches all of its bytes, so that the first search finds them mapped;
// a stop request ends it before it touches anything.
TEST(StoreWritesTest, WarmingMapsEverySegmentAndAStopEndsIt) {
  TempDir dir;
  auto s = open_or_die(dir.path());
  ASSERT_TRUE(s);
  remember_range(*s, 1, 3);
  // Rolling puts memories 4 to 9 into a new segment. Without it there might be a single segment,
  // and the test could not tell warming one from warming all.
  ASSERT_TRUE(StoreTestPeer(*s).writer().force_roll().ok());
  remember_range(*s, 4, 6);
  auto ids = store::list_segment_files(dir.path(), store::FileSystem::real());
  ASSERT_TRUE(ids.ok());
  ASSERT_GE(ids->size(), 2u);
  // Summed from the whole files, headers included, because warming must report every byte and not
  // just those of the records.
  uint64_t bytes_on_disk = 0;
  for (uint64_t id : *ids) bytes_on_disk += fs::file_size(store::segment_file_path(dir.path(), id));
  // Taken while s still owns the store, to compare with the index after warming.
  const auto entries = StoreTestPeer(*s).key_index().snapshot();
  SharedStore shared(std::move(s), false);

  const std::atomic<bool> stopped{true};
  // Drops handles left by the open and the writes, so that the ones found in the cache at the end
  // come from the warming. The stopped call in between maps nothing, so one eviction does for
  // both.
  store::evict_store_handles(dir.path());
  const MappingWarmup none = warm_segment_mappings(shared, &stopped);
  EXPECT_EQ(none.segments, 0u);
  EXPECT_EQ(none.bytes, 0u);

  const MappingWarmup warmed = warm_segment_mappings(shared);
  EXPECT_EQ(warmed.segments, ids->size());
  EXPECT_EQ(warmed.bytes, bytes_on_disk);
  for (uint64_t id : *ids) EXPECT_TRUE(store::SegmentHandleCache::instance().contains(dir.path(), id)) << id;
  // The store is as it was.
  EXPECT_EQ(StoreTestPeer(*shared.blocking_lock()).key_index().snapshot(), entries);
}

TEST(StoreWritesTest, ReopenKeepsWhatBelongsToTheRunningProcess) {
  TempDir dir;
  FaultyFileSystem faulty;
  StoreEnvironment env = default_environment();
  env.file_system = &faulty;
  auto s = open_or_die(dir.path(), testing::fixed_embedder(), env);
  ASSERT_TRUE(s);
  remember_range(*s, 1, 2);
  // The values set from here on are picked by the test, so finding them again after the reopen
  // shows that they were carried over.
  engine::StoreTestPeer(*s).set_open_ms(1234);
  engine::StoreTestPeer(*s).recall_settings().ranking.rerank_depth = 20;
  for (int i = 0; i < 5; ++i) s->rerank_counters().count_error();
  for (int i = 0; i < 7; ++i) s->rerank_counters().count_stalled_skip();
  StoreTestPeer(*s).restore_current_partition(key_n(900));
  const ObjectKey read_key = key_n(1);
  // One noted access, so the tracker must still count exactly 1 for this key in the reopened
  // store.
  s->note_access(std::span<const ObjectKey>(&read_key, 1));
  faulty.plan.fail_write_at = faulty.writes.load();
  ASSERT_FALSE(StoreTestPeer(*s).commit_single(store::record_type::kMemory, key_n(3), memory_body(plain_memory(3))).ok());
  faulty.plan.fail_write_at = -1;

  ASSERT_TRUE(Store::reopen_after_write_failure(s).ok());
  EXPECT_EQ(engine::StoreTestPeer(*s).open_ms(), 1234u);
  EXPECT_EQ(engine::StoreTestPeer(*s).recall_settings().ranking.rerank_depth, 20u);
  EXPECT_EQ(s->properties().rerank.errors, 5u);
  // The two counters part here: the 5 errors are carried over, while the 7 stalled skips start
  // again from zero.
  EXPECT_EQ(s->properties().rerank.stalled_skips, 0u);
  EXPECT_EQ(s->partitions().current(), key_n(900));
  engine::StoreTestPeer(*s).with_access_tracker([&](store::AccessTracker& t) { EXPECT_EQ(t.get(read_key)->access_count, 1u); });
}

TEST(StoreWritesTest, IndexInsertKeepsTheHighestLsnAndForgetsAccessOfTombstones) {
  TempDir dir;
  auto s = open_or_die(dir.path());
  ASSERT_TRUE(s);
  auto outcome = remember_range(*s, 1, 2);
  const uint64_t highest = engine::StoreTestPeer(*s).key_index().highest_lsn();
  store::MemberLocation moved = outcome.locations[0];
  moved.offset = 12345;
  // The order of calls decides the location, not the LSN. With a highest LSN of 12, this insert at
  // 11 still replaces the offset with 12345, and the highest stays 12.
  StoreTestPeer(*s).index_insert(highest - 1, moved);
  EXPECT_EQ(engine::StoreTestPeer(*s).key_index().get(key_n(1))->offset, 12345u);
  EXPECT_EQ(engine::StoreTestPeer(*s).key_index().highest_lsn(), highest);

  // Marked as built by hand, so that the inserts below count as writes made after the build.
  StoreTestPeer(*s).with_chunk_catalogue([](SourceCatalogue& c) { c.built = true; });
  store::MemberLocation tombstone = outcome.locations[1];
  tombstone.deleted = true;
  StoreTestPeer(*s).index_insert(highest + 1, tombstone);
  EXPECT_EQ(engine::StoreTestPeer(*s).key_index().highest_lsn(), highest + 1);
  engine::StoreTestPeer(*s).with_access_tracker([](store::AccessTracker& t) { EXPECT_FALSE(t.get(key_n(2))); });
  // A tombstone is not listed as written since the build, whereas the live record inserted next
  // is.
  StoreTestPeer(*s).with_chunk_catalogue([](SourceCatalogue& c) { EXPECT_TRUE(c.written_since_build.empty()); });
  store::MemberLocation live = outcome.locations[0];
  StoreTestPeer(*s).index_insert(highest + 2, live);
  StoreTestPeer(*s).with_chunk_catalogue([&](SourceCatalogue& c) {
    EXPECT_EQ(c.written_since_build, std::vector<ObjectKey>{key_n(1)});
  });
}

TEST(StoreWritesTest, DerivedIndexesFollowEachIndexing) {
  TempDir dir;
  auto s = open_or_die(dir.path());
  ASSERT_TRUE(s);
  const ObjectKey k = key_n(1);
  // The fields as a commit takes them: read from a record.
  std::vector<std::string> tags;
  std::optional<MemoryGroupRef> group;
  std::optional<ChunkProvenance> provenance;
  // Reads tags, group and provenance by reference and encodes them anew on each call, so each step
  // below changes a variable and then indexes the same key again.
  auto fields = [&] {
    store::DataBody body;
    body.sections.push_back(store::Section{kind_byte(SectionKind::Tags), encode_tags_section(tags)});
    if (group) body.sections.push_back(encode_memory_group_section(group->group_id, group->index, false, 2));
    if (provenance)
      body.sections.push_back(store::Section{kind_byte(SectionKind::Provenance), encode_chunk_provenance(*provenance)});
    return indexed_fields_of(k, body);
  };
  tags = {"role:user", "other"};
  StoreTestPeer(*s).index_object(k, fields());
  EXPECT_TRUE(engine::StoreTestPeer(*s).derived().role_user_keys.contains(k));
  tags = {"other"};
  // Nothing is unindexed in between: indexing a key again replaces what it had, so losing the role
  // tag must also take it out of this set.
  StoreTestPeer(*s).index_object(k, fields());
  EXPECT_FALSE(engine::StoreTestPeer(*s).derived().role_user_keys.contains(k));

  const ObjectKey group_a = key_n(100), group_b = key_n(200);
  group = MemoryGroupRef{group_a, 0};
  StoreTestPeer(*s).index_object(k, fields());
  group = MemoryGroupRef{group_b, 1};
  StoreTestPeer(*s).index_object(k, fields());
  // A reference to the live map, not a copy, so the checks further down see each later indexing
  // through it.
  const auto& groups = engine::StoreTestPeer(*s).derived().group_index.groups();
  // k was the only member of group_a. Moving it away must remove the group's entry altogether and
  // not leave an empty list.
  EXPECT_FALSE(groups.contains(group_a));
  EXPECT_EQ(groups.at(group_b), std::vector<ObjectKey>{k});
  group.reset();
  StoreTestPeer(*s).index_object(k, fields());
  EXPECT_FALSE(groups.contains(group_b));

  // A piece written again in the same group (a flag, a partition move)
  // keeps its place in the group's list.
  const ObjectKey other = key_n(2);
  group = MemoryGroupRef{group_a, 0};
  StoreTestPeer(*s).index_object(k, fields());
  StoreTestPeer(*s).index_object(other, indexed_fields_of(other, [&] {
                                   store::DataBody body;
                                   body.sections.push_back(encode_memory_group_section(group_a, 1, false, 2));
                                   return body;
                                 }()));
  StoreTestPeer(*s).index_object(k, fields());
  // Taking k out and appending it again would give {other, k}, which changes the order of the
  // pieces on a plain rewrite.
  EXPECT_EQ(groups.at(group_a), (std::vector<ObjectKey>{k, other}));
  StoreTestPeer(*s).unindex_key(other);
  group.reset();
  StoreTestPeer(*s).index_object(k, fields());

  provenance = ChunkProvenance{"c", "u"};
  StoreTestPeer(*s).index_object(k, fields());
  EXPECT_TRUE(engine::StoreTestPeer(*s).derived().provenance_keys.contains(k));
  EXPECT_EQ(engine::StoreTestPeer(*s).derived().filter_index->at(k).connector_id, "c");
  // The body built above holds no time, so the creation time has to come from the key itself.
  EXPECT_EQ(engine::StoreTestPeer(*s).derived().filter_index->at(k).created_ms, key_created_ms(k));

  StoreTestPeer(*s).unindex_key(key_n(55));  // never indexed: nothing changes
  StoreTestPeer(*s).unindex_key(k);
  EXPECT_FALSE(engine::StoreTestPeer(*s).derived().filter_index->contains(k));
  EXPECT_FALSE(engine::StoreTestPeer(*s).derived().provenance_keys.contains(k));
  EXPECT_FALSE(engine::StoreTestPeer(*s).derived().ordered_keys.contains(k));
}

TEST(StoreWritesTest, FilterIndexKeysAnswerFromTheIndex) {
  TempDir dir;
  auto s = open_or_die(dir.path());
  ASSERT_TRUE(s);
  remember_range(*s, 1, 5);
  MemoryDraft pending = plain_memory(6);
  pending.pending = true;
  store::GroupBuilder group;
  group.add(store::record_type::kMemory, key_n(6), memory_body(pending));
  ASSERT_TRUE(StoreTestPeer(*s).commit(std::move(group)).ok());
  auto keys = s->filter_index_keys([](const FilterEntry& e) { return e.pending; });
  ASSERT_TRUE(keys.ok());
  EXPECT_EQ(*keys, (KeySet{key_n(6)}));
  // Taken away by hand to reach the state of a store that has no filter index. The answer must be
  // an error, because an empty set would read as no match.
  StoreTestPeer(*s).derived().filter_index.reset();
  auto absent = s->filter_index_keys([](const FilterEntry&) { return true; });
  ASSERT_FALSE(absent.ok());
  EXPECT_EQ(absent.error().to_string(), "recovery required: the filter index was not built at open");
}

TEST(StoreWritesTest, LiveObjectCountLeavesOutEverythingButLiveMemories) {
  TempDir dir;
  auto s = open_or_die(dir.path());
  ASSERT_TRUE(s);
  remember_range(*s, 1, 3);
  store::GroupBuilder group;
  group.add(store::record_type::kMemory, key_n(1), testing::tombstone_body());
  store::DataBody partition;
  partition.sections.push_back(
      store::Section{kind_byte(SectionKind::PartitionMeta), encode_partition_meta({"work", false, std::nullopt})});
  group.add(store::record_type::kPartition, key_n(50), partition);
  std::vector<PendingRecord> source;
  SyncSourceProvenance state;
  state.connector_id = "c";
  state.source_uri = "u";
  state.content_hash = "h";
  state.ingest_status = "complete";
  // The builder appends to a list of pending records, from which the parts are copied into the
  // group so that all three records go in one commit.
  build_source_state_record(source, key_n(60), state);
  group.add(source[0].record_type, source[0].key, source[0].body);
  ASSERT_TRUE(StoreTestPeer(*s).commit(std::move(group)).ok());
  // Memories 1 to 3 less the deleted 1 make 2. The partition and the source record would bring it
  // to 4 if they counted.
  EXPECT_EQ(engine::StoreTestPeer(*s).key_index().live_object_count(), 2u);
  testing::expect_indexes_agree(*s);
}

TEST(StoreWritesTest, VectorsAreCheckedBeforeTheCommit) {
  TempDir dir;
  auto s = open_or_die(dir.path());
  ASSERT_TRUE(s);
  EXPECT_TRUE(StoreTestPeer(*s).check_embedding(testing::vector_for(1)).ok());
  auto narrow = StoreTestPeer(*s).check_embedding(std::vector<float>(3, 0.5f));
  ASSERT_FALSE(narrow.ok());
  EXPECT_TRUE(narrow.error().is(EngineError::Kind::Embedding));
  std::vector<float> huge = testing::vector_for(1);
  // 70000 is a finite float, so the check must limit size as well as width. The rest of the vector
  // passed above, which shows that one bad component is enough for a refusal.
  huge[2] = 70000.0f;
  EXPECT_FALSE(StoreTestPeer(*s).check_embedding(huge).ok());
  huge[2] = std::numeric_limits<float>::quiet_NaN();
  EXPECT_FALSE(StoreTestPeer(*s).check_embedding(huge).ok());
}

TEST(StoreWritesTest, CommittedMemoryWhoseVectorTheSidecarRefusesIsStillIndexed) {
  TempDir dir;
  auto s = open_or_die(dir.path());
  ASSERT_TRUE(s);
  remember_range(*s, 1, 1);
  MemoryDraft odd = plain_memory(2);
  // Committing through the peer does not go through check_embedding first, which is how a vector
  // of width 3 gets as far as the indexes.
  odd.embedding = std::vector<float>(3, 0.5f);  // a width the sidecar refuses
  store::GroupBuilder group;
  group.add(store::record_type::kMemory, key_n(2), memory_body(odd));
  group.add(store::record_type::kMemory, key_n(3), memory_body(plain_memory(3)));
  auto outcome = StoreTestPeer(*s).commit(std::move(group));
  // The record is already committed when the sidecar refuses its vector, so the refusal must not
  // turn the commit into a failure.
  ASSERT_TRUE(outcome.ok());
  EXPECT_FALSE(engine::StoreTestPeer(*s).sidecar().slot_of(key_n(2)));
  // Every later index update still happened.
  EXPECT_TRUE(engine::StoreTestPeer(*s).derived().filter_index->contains(key_n(2)));
  EXPECT_TRUE(engine::StoreTestPeer(*s).fts().text_hash(key_n(2)));
  // Key 3 comes after the refused one in the same group and must still get its slot, so one bad
  // vector does not end the loop over the records.
  EXPECT_TRUE(engine::StoreTestPeer(*s).sidecar().slot_of(key_n(3)));
  EXPECT_TRUE(engine::StoreTestPeer(*s).derived().filter_index->contains(key_n(3)));
}

TEST(StoreWritesTest, DiskFullIsRecognisedByThisPlatformsErrorNumbers) {
  struct Case {
    const char* text;
    bool full;
  };
  // Either sign is enough: the wording in any letter case, or the number alone as in "something
  // (os error 28)". On Linux 28 is ENOSPC and 122 is EDQUOT.
  const Case cases[] = {
      {"No Space Left On Device", true},
      {"writing: No space left on device (os error 28)", true},
      {"Disk quota exceeded (os error 122)", true},
      {"something (os error 28)", true},
      {"permission denied", false},
      // 39 is ENOTEMPTY here and 112 is EHOSTDOWN: neither means a full disk.
      {"Directory not empty (os error 39)", false},
      {"Host is down (os error 112)", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_disk_full_error(c.text), c.full) << c.text;
  // Here the error is built from the platform's own constants, which ties the numbers spelled out
  // in the table to the real ones.
  EXPECT_TRUE(is_disk_full(EngineError::io(IoError::from_os(EDQUOT, "writing"))));
  EXPECT_FALSE(is_disk_full(EngineError::io(IoError::from_os(ENOTEMPTY, "writing"))));
}

}  // namespace
}  // namespace tq::engine
