// Review state: the inbox of pending memories, their approval (every piece
// of a split memory in one write group) and the authoritative mark.
#include "engine_forget/forget_fixture.h"
#include "engine/store_test_peer.h"

namespace tq::engine::testing {
namespace {

// Memories are saved as pending, listed, approved and marked, and the outcome is read back from
// the inbox, the stored header and the filter index. The two flags behave differently: approval
// reaches every piece of a split memory and writes nothing when nothing is pending, while the
// authoritative mark touches only the named record and appends on every call. The log sequence
// number shows whether anything was written and whether several records went in together. The sync
// journal, emptied after the setup saves, shows which keys were passed on.
class MemoryState : public ForgetFixture {
 protected:
  std::vector<ObjectKey> inbox(uint32_t limit) {
    auto listed = store->inbox_keys(limit);
    // A failed listing is recorded as a failure here and then gives an empty list, so a check for
    // an empty inbox cannot hide the error.
    EXPECT_TRUE(listed.ok()) << listed.error().to_string();
    std::vector<ObjectKey> keys;
    if (listed.ok())
      for (const MemoryObject& m : *listed) keys.push_back(m.key);
    return keys;
  }
  // The key has to be in the filter index, so ask only about memories that are live.
  bool filter_pending(const ObjectKey& key) { return engine::StoreTestPeer(*store).derived().filter_index->at(key).pending; }
};

TEST_F(MemoryState, InboxListsPendingMemoriesNewestFirstUpToTheLimit) {
  EXPECT_TRUE(inbox(10).empty());
  const ObjectKey a = save("inferred a", {.pending = true});
  save("reviewed already");
  const ObjectKey b = save("inferred b", {.pending = true});
  const ObjectKey c = save("inferred c", {.pending = true});
  // Three memories are pending, saved in the order a, b, c. A limit of 2 keeps c and b and drops
  // a, the oldest; the reviewed memory saved between a and b takes no place.
  EXPECT_EQ(inbox(2), (std::vector<ObjectKey>{c, b}));
  EXPECT_EQ(inbox(10), (std::vector<ObjectKey>{c, b, a}));
  EXPECT_TRUE(inbox(0).empty());
  ASSERT_TRUE(store->forget_keys(b, ForgetMode::Object).ok());
  EXPECT_EQ(inbox(10), (std::vector<ObjectKey>{c, a}));
}

TEST_F(MemoryState, ApprovalAnswersFoundAndWritesOnlyWhatChanges) {
  const ObjectKey reviewed = save("not pending");
  const ObjectKey gone = save("forgotten", {.pending = true});
  ASSERT_TRUE(store->forget_keys(gone, ForgetMode::Object).ok());
  // Taken after the saves and the forget, which append records themselves, so any later rise can
  // come only from the approvals below.
  const uint64_t lsn = engine::StoreTestPeer(*store).key_index().highest_lsn();

  struct ApproveCase {
    const char* name;
    ObjectKey key;
    bool found;
  };
  for (const ApproveCase& c : std::vector<ApproveCase>{
           {"not pending", reviewed, true}, {"forgotten", gone, false}, {"unknown", key_n(8080), false}}) {
    SCOPED_TRACE(c.name);
    auto approved = store->set_memory_state(c.key);
    ASSERT_TRUE(approved.ok()) << approved.error().to_string();
    // The answer tells whether a live memory was found, not whether it changed: one that is not
    // pending still gives true, while a forgotten and an unknown key give false without an error.
    EXPECT_EQ(*approved, c.found);
  }
  EXPECT_EQ(engine::StoreTestPeer(*store).key_index().highest_lsn(), lsn);
}

TEST_F(MemoryState, ApprovingOnePieceApprovesTheWholeMemoryInOneGroup) {
  fresh(true);
  const std::vector<ObjectKey> pieces =
      save_as_pieces({"one piece", "two piece", "three piece"}, "one piece two piece three piece", {.pending = true});
  ASSERT_EQ(pieces.size(), 3u);
  EXPECT_EQ(inbox(10).size(), 3u);
  sync.journal.clear();

  // The middle piece is named, so the approval has to reach both the piece before it and the one
  // after it.
  auto approved = store->set_memory_state(pieces[1]);
  ASSERT_TRUE(approved.ok()) << approved.error().to_string();
  EXPECT_TRUE(*approved);
  for (const ObjectKey& k : pieces) {
    EXPECT_FALSE(body(k).header.pending);
    EXPECT_FALSE(filter_pending(k));
    // Pieces written in separate groups would carry different sequence numbers, so equal ones show
    // that no piece can be approved without the others.
    EXPECT_EQ(entry(k).lsn, entry(pieces[0]).lsn) << "one write group";
  }
  EXPECT_EQ(journaled(), pieces);
  EXPECT_TRUE(inbox(10).empty());
  expect_indexes_agree(*store);
}

TEST_F(MemoryState, ApprovalInAReadOnlyPartitionIsRefusedOnlyWithSync) {
  for (bool with_sync : {true, false}) {
    SCOPED_TRACE(with_sync);
    fresh(with_sync);
    const ObjectKey shared = key_n(4321);
    const ObjectKey x = save("pending in a shared partition", {.pending = true, .partition = shared});
    sync.read_only.insert(shared);  // shared read-only after it was saved
    auto approved = store->set_memory_state(x);
    // The same partition is marked read-only in both rounds, but only the store with sync refuses.
    // The refusal must also leave the pending flag set.
    if (with_sync) {
      ASSERT_FALSE(approved.ok());
      EXPECT_TRUE(approved.error().is(EngineError::Kind::Config));
      EXPECT_TRUE(body(x).header.pending);
    } else {
      ASSERT_TRUE(approved.ok()) << approved.error().to_string();
      EXPECT_FALSE(body(x).header.pending);
      EXPECT_FALSE(filter_pending(x));
    }
  }
}

TEST_F(MemoryState, AuthoritativeMarkIsWrittenEveryTimeOnTheOneRecord) {
  fresh(true);
  const std::vector<ObjectKey> pieces = save_as_pieces({"first half", "second half"}, "first half second half");
  sync.journal.clear();
  uint64_t lsn = entry(pieces[0]).lsn;
  // The second true changes nothing and the false takes the mark away again, so a repeat and a
  // real change are both covered.
  for (bool value : {true, true, false}) {
    auto marked = store->set_authoritative(pieces[0], value);
    ASSERT_TRUE(marked.ok()) << marked.error().to_string();
    EXPECT_TRUE(*marked);
    EXPECT_GT(entry(pieces[0]).lsn, lsn) << "a record is appended even when nothing changes";
    // The baseline moves up each round, so every call has to append a record of its own.
    lsn = entry(pieces[0]).lsn;
    EXPECT_EQ(body(pieces[0]).header.authoritative, value);
    EXPECT_FALSE(body(pieces[1]).header.authoritative);
  }
  // Three calls give three journal entries, all for the first piece; the second piece is never
  // passed on.
  EXPECT_EQ(journaled(), (std::vector<ObjectKey>(3, pieces[0])));
  auto unknown = store->set_authoritative(key_n(1234), true);
  ASSERT_TRUE(unknown.ok());
  EXPECT_FALSE(*unknown);
  expect_indexes_agree(*store);
}

}  // namespace
}  // namespace tq::engine::testing
