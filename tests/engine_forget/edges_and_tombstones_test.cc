// The two record builders every forget and save share: the tombstone put
// into a write group, and the rewrite of a relation target's incoming-edge
// list; and the pick of "supersedes" targets.
#include "engine/forget_tombstone.h"
#include "engine/store_test_peer.h"
#include "engine_forget/forget_fixture.h"

namespace tq::engine::testing {
namespace {

using EK = EngineError::Kind;

// The match is on the exact bytes, so the capital in key 2 and the trailing space in key 3 both
// rule those edges out. The picks keep the order of the edge list, which gives 1 and then 5.
TEST(SupersedesTargets, TakesOnlyTheExactRelation) {
  const std::vector<Edge> edges = {{key_n(1), "supersedes"}, {key_n(2), "Supersedes"}, {key_n(3), "supersedes "},
                                   {key_n(4), "relates_to"}, {key_n(5), "supersedes"}};
  EXPECT_EQ(supersedes_targets(edges), (std::vector<ObjectKey>{key_n(1), key_n(5)}));
  EXPECT_TRUE(supersedes_targets({}).empty());
}

class EdgeRewrite : public ForgetFixture {};

TEST_F(EdgeRewrite, AppendsAfterTheExistingEdgesKeepingDuplicates) {
  const ObjectKey target = save("the target");
  const ObjectKey newer = save("replaces the target", {.supersedes = target});
  const store::DataBody before = body(target);

  store::GroupBuilder group;
  // rewrite_edges only puts a record into the group, and the store changes at the commit below.
  // Two edges for one target still make a single record, so the group size is 1. key_n(7) is never
  // saved: the far end of a new edge is taken as given.
  ASSERT_TRUE(StoreTestPeer(*store).rewrite_edges(group, target, {{key_n(7), "cites"}, {key_n(7), "cites"}}).ok());
  ASSERT_EQ(group.size(), 1u);
  ASSERT_TRUE(StoreTestPeer(*store).commit(std::move(group)).ok());

  EXPECT_EQ(incoming(target),
            (std::vector<Edge>{{newer, "supersedes"}, {key_n(7), "cites"}, {key_n(7), "cites"}}));
  const store::DataBody after = body(target);
  // The target's header must come through unchanged, so gaining an incoming edge does not look
  // like an edit of the memory itself.
  EXPECT_EQ(after.header, before.header);
  // The target already had an incoming-edge section from the save that superseded it. The rewrite
  // replaces that section with a longer one at the end, so the count below must stay at one.
  EXPECT_EQ(after.sections.back().kind, kind_byte(SectionKind::EdgesIn));
  EXPECT_EQ(std::count_if(after.sections.begin(), after.sections.end(),
                          [](const store::Section& s) { return s.kind == kind_byte(SectionKind::EdgesIn); }),
            1);
  expect_indexes_agree(*store);
}

TEST_F(EdgeRewrite, RefusesMissingAndForgottenTargets) {
  const ObjectKey gone = save("soon forgotten");
  ASSERT_TRUE(store->forget_keys(gone, ForgetMode::Object).ok());
  // One key has a tombstone and the other was never saved; both must give the same error kind and
  // message.
  for (const ObjectKey& target : {gone, key_n(31337)}) {
    store::GroupBuilder group;
    auto status = StoreTestPeer(*store).rewrite_edges(group, target, {{key_n(1), "cites"}});
    ASSERT_FALSE(status.ok());
    EXPECT_TRUE(status.error().is(EK::RelationTargetNotFound));
    EXPECT_EQ(status.error().message(),
              "relation target " + target.to_string() + " does not exist or has been forgotten");
    // The refusal comes before anything is added, so the caller's group holds no half-made change.
    EXPECT_TRUE(group.empty());
  }
}

class ForgetToGroup : public ForgetFixture {};

TEST_F(ForgetToGroup, AConnectorPieceKeepsOnlyWhatAResyncAndRelationsNeed) {
  const ObjectKey work = key_n(900);
  // The current partition is set only around the file commit and cleared straight after, so
  // nothing later in the test depends on it.
  StoreTestPeer(*store).restore_current_partition(work);
  const SourceCommitResult file = connector_file("notes", "file:///b.md", {"chunk with edges"});
  StoreTestPeer(*store).restore_current_partition(std::nullopt);
  const ObjectKey chunk = file.chunk_keys[0];
  // The edge is committed first because the tombstone is built from the stored record, not from
  // this group.
  store::GroupBuilder with_edge;
  ASSERT_TRUE(StoreTestPeer(*store).rewrite_edges(with_edge, chunk, {{key_n(3), "cites"}}).ok());
  ASSERT_TRUE(StoreTestPeer(*store).commit(std::move(with_edge)).ok());

  store::GroupBuilder group;
  std::vector<ObjectKey> journal;
  ASSERT_TRUE(
      StoreTestPeer(*store).add_forget_to_group(group, store::record_type::kMemory, chunk, false, &journal).ok());
  ASSERT_EQ(group.size(), 1u);
  const store::DataBody& tomb = *store::as_data(group.members()[0].body);
  std::vector<uint8_t> kinds;
  for (const store::Section& s : tomb.sections) kinds.push_back(s.kind);
  // A connector piece with neither partition nor edge keeps only {4}, as the connector test in
  // forget_modes_test.cc expects. The other two kinds here come with the partition and the edge
  // set up above.
  EXPECT_EQ(kinds, (std::vector<uint8_t>{4, 11, 3}));
  EXPECT_TRUE(tomb.header.deleted);
  EXPECT_TRUE(journal.empty()) << "connector content is never journaled";
}

TEST_F(ForgetToGroup, AForgottenKeyGetsANewTombstoneFromTheOldOne) {
  const ObjectKey x = save("forget me twice", {.tags = {"a"}});
  ASSERT_TRUE(store->forget_keys(x, ForgetMode::Object).ok());
  const store::DataBody first = body(x);
  store::GroupBuilder group;
  std::vector<ObjectKey> journal;
  // Store::forget_keys answers ForgetNotFound for a key already forgotten, but this lower-level
  // builder accepts it and journals it again.
  ASSERT_TRUE(StoreTestPeer(*store).add_forget_to_group(group, store::record_type::kMemory, x, false, &journal).ok());
  const store::DataBody& second = *store::as_data(group.members()[0].body);
  EXPECT_EQ(second.sections, first.sections);
  // Equality is allowed because both forgets can fall on the same clock reading.
  EXPECT_GE(*second.header.deleted_at, *first.header.deleted_at);
  EXPECT_EQ(journal, std::vector<ObjectKey>{x});
}

TEST_F(ForgetToGroup, AnUnreadableKeyIsRefusedOrGetsABareTombstone) {
  store::GroupBuilder group;
  auto refused = StoreTestPeer(*store).add_forget_to_group(group, store::record_type::kMemory, key_n(4040), false);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().is(EK::Corrupt));
  EXPECT_EQ(refused.error().message(), "cannot read the record to forget, so it was left as it is");
  EXPECT_TRUE(group.empty());

  // The same absent key is accepted once the record type is a source and the fourth argument is
  // true. No journal is passed in either call, so that argument can be left out.
  ASSERT_TRUE(StoreTestPeer(*store).add_forget_to_group(group, store::record_type::kSource, key_n(4040), true).ok());
  ASSERT_EQ(group.size(), 1u);
  EXPECT_EQ(group.members()[0].record_type, store::record_type::kSource);
  const store::DataBody& bare = *store::as_data(group.members()[0].body);
  EXPECT_TRUE(bare.sections.empty());
  // With no old record to copy from, the flags must be exactly these two bits, and the header
  // fields below take fixed values.
  EXPECT_EQ(bare.header.flags_byte(), store::record_flag::kDeleted | store::record_flag::kDeletedAtPresent);
  EXPECT_EQ(bare.header.block_type, 255);
  EXPECT_EQ(bare.header.visibility, 0);
  EXPECT_EQ(bare.header.dict_id, 0);
}

}  // namespace
}  // namespace tq::engine::testing
