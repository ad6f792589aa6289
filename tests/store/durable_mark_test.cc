// Group commit on the write log's durable mark: groups appended while a
// flush runs share the next one, the mark never passes a group the flush
// did not cover, a failed flush fails every waiter past the mark and
// poisons the writer, and only a group written alone has its writeback
// started before its flush.
#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <vector>

#include "common/gated_sync_file_system.h"
#include "store/write_log.h"
#include "store_test_util.h"

namespace tq::store {
namespace {

using testing::key_n;
using testing::open_writer;
using testing::TempDir;
using testing::text_body;
using tq::testing::GatedSyncFileSystem;
using Kind = EngineError::Kind;

uint64_t deferred_group(Writer& w, uint64_t key) {
  GroupBuilder g;
  g.add(record_type::kMemory, key_n(key), text_body("payload" + std::to_string(key)));
  auto out = w.commit(std::move(g), Durability::kDeferred);
  EXPECT_TRUE(out.ok()) << out.error().to_string();
  return out.ok() ? out->lsn : 0;
}

std::future<EngineStatus> wait_on(const std::shared_ptr<DurableMark>& mark, uint64_t lsn) {
  return std::async(std::launch::async, [mark, lsn] { return mark->wait_durable(lsn); });
}

TEST(DurableMarkTest, GroupsAppendedDuringAFlushShareTheNextOne) {
  TempDir dir;
  GatedSyncFileSystem files;
  Writer w = open_writer(dir.path(), kDefaultSegmentSizeLimit, 0, files);
  const std::shared_ptr<DurableMark> mark = w.durable_mark();
  const uint64_t first = deferred_group(w, 1);
  files.shut();
  const int flushes_before = files.flushes();

  // The first waiter flushes; while it is at the disk, four more groups are
  // appended and their writers wait.
  std::future<EngineStatus> leader = wait_on(mark, first);
  ASSERT_TRUE(files.wait_for_arrivals(1));
  std::vector<uint64_t> later;
  for (uint64_t key = 2; key <= 5; ++key) later.push_back(deferred_group(w, key));
  std::vector<std::future<EngineStatus>> followers;
  for (uint64_t lsn : later) followers.push_back(wait_on(mark, lsn));

  files.permit();
  ASSERT_TRUE(leader.get().ok());
  // That flush began before the four were appended: it covers none of them.
  EXPECT_EQ(mark->durable_lsn(), first);
  EXPECT_TRUE(w.has_unflushed());

  // One flush carries all four.
  ASSERT_TRUE(files.wait_for_arrivals(2));
  files.permit();
  for (auto& follower : followers) EXPECT_TRUE(follower.get().ok());
  EXPECT_EQ(mark->durable_lsn(), later.back());
  EXPECT_FALSE(w.has_unflushed());
  EXPECT_EQ(files.flushes() - flushes_before, 2);
  files.open();
}

TEST(DurableMarkTest, AFailedFlushFailsEveryWaiterPastTheMarkAndPoisonsTheWriter) {
  TempDir dir;
  GatedSyncFileSystem files;
  Writer w = open_writer(dir.path(), kDefaultSegmentSizeLimit, 0, files);
  const std::shared_ptr<DurableMark> mark = w.durable_mark();
  const uint64_t kept = deferred_group(w, 1);
  ASSERT_TRUE(mark->wait_durable(kept).ok());

  const uint64_t second = deferred_group(w, 2);
  const uint64_t third = deferred_group(w, 3);
  files.shut();
  files.fail_flushes();
  std::future<EngineStatus> one = wait_on(mark, second);
  std::future<EngineStatus> other = wait_on(mark, third);
  ASSERT_TRUE(files.wait_for_arrivals(1));
  files.permit();
  for (std::future<EngineStatus>* waiter : {&one, &other}) {
    EngineStatus st = waiter->get();
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().kind(), Kind::Io);
  }
  files.open();

  // The flush failed outside any hold: the writer knows at once, and
  // refuses from then on with that failure's text.
  EXPECT_TRUE(w.poisoned());
  ASSERT_TRUE(w.poison().has_value());
  EXPECT_TRUE(w.poison()->starts_with("fsync of the active segment file failed: ")) << *w.poison();
  GroupBuilder g;
  g.add(record_type::kMemory, key_n(4), text_body("payload4"));
  auto refused = w.commit(std::move(g));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), Kind::RecoveryRequired);
  EXPECT_NE(refused.error().message().find(*w.poison()), std::string::npos);
  EXPECT_FALSE(w.sync_appended().ok());
  // What was on disk before the failure stays acknowledged.
  EXPECT_TRUE(mark->wait_durable(kept).ok());
  EXPECT_EQ(mark->durable_lsn(), kept);
}

// A deferred group written while no other is in flight or waiting starts
// towards the disk at once; groups that will share a flush leave it to the
// flush, as long as flushes keep carrying more than one.
TEST(DurableMarkTest, OnlyAGroupWrittenAloneStartsItsWritebackEarly) {
  TempDir dir;
  GatedSyncFileSystem files;
  Writer w = open_writer(dir.path(), kDefaultSegmentSizeLimit, 0, files);
  const std::shared_ptr<DurableMark> mark = w.durable_mark();
  const int before = files.writebacks_started();
  const uint64_t first = deferred_group(w, 1);
  EXPECT_EQ(files.writebacks_started() - before, 1) << "a fresh writer's first group";
  ASSERT_TRUE(mark->wait_durable(first).ok());
  const uint64_t second = deferred_group(w, 2);
  EXPECT_EQ(files.writebacks_started() - before, 2) << "after a flush of one group";

  files.shut();
  std::future<EngineStatus> leader = wait_on(mark, second);
  ASSERT_TRUE(files.wait_for_arrivals(1));
  deferred_group(w, 3);
  deferred_group(w, 4);
  EXPECT_EQ(files.writebacks_started() - before, 2) << "while a flush runs";
  files.permit();
  ASSERT_TRUE(leader.get().ok());
  files.open();
  deferred_group(w, 5);
  EXPECT_EQ(files.writebacks_started() - before, 2) << "while groups wait for a flush";
  ASSERT_TRUE(w.sync_appended().ok());
  const uint64_t sixth = deferred_group(w, 6);
  EXPECT_EQ(files.writebacks_started() - before, 2) << "after a flush that carried three";
  ASSERT_TRUE(mark->wait_durable(sixth).ok());
  const uint64_t seventh = deferred_group(w, 7);
  EXPECT_EQ(files.writebacks_started() - before, 3) << "after a flush of one group again";
  ASSERT_TRUE(mark->wait_durable(seventh).ok());
  // A commit that flushes at once has nothing to overlap the writeback with.
  GroupBuilder g;
  g.add(record_type::kMemory, key_n(8), text_body("payload8"));
  ASSERT_TRUE(w.commit(std::move(g)).ok());
  EXPECT_EQ(files.writebacks_started() - before, 3) << "a flushed commit";
}

// A flushed commit made while another writer's flush runs waits for that
// one and then flushes its own group: it never returns on the strength of
// a flush that began before it was written.
TEST(DurableMarkTest, AFlushedCommitDuringAnotherFlushWaitsForItsOwn) {
  TempDir dir;
  GatedSyncFileSystem files;
  Writer w = open_writer(dir.path(), kDefaultSegmentSizeLimit, 0, files);
  const std::shared_ptr<DurableMark> mark = w.durable_mark();
  const uint64_t first = deferred_group(w, 1);
  files.shut();
  std::future<EngineStatus> outside = wait_on(mark, first);
  ASSERT_TRUE(files.wait_for_arrivals(1));

  std::future<EngineResult<CommitOutcome>> flushed = std::async(std::launch::async, [&w] {
    GroupBuilder g;
    g.add(record_type::kMemory, key_n(2), text_body("payload2"));
    return w.commit(std::move(g));
  });
  files.permit();
  ASSERT_TRUE(outside.get().ok());
  ASSERT_TRUE(files.wait_for_arrivals(2));
  EXPECT_LT(mark->durable_lsn(), mark->appended_lsn());
  files.permit();
  auto out = flushed.get();
  ASSERT_TRUE(out.ok()) << out.error().to_string();
  EXPECT_EQ(mark->durable_lsn(), out->lsn);
  files.open();
}

}  // namespace
}  // namespace tq::store
