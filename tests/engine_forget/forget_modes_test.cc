// The forget tool's three modes over small histories: a plain memory, a
// chain of three versions, a memory saved in three pieces and a connector
// file; what each leaves live, what becomes current again, and what the
// journal hears.
#include <algorithm>

#include "engine_forget/forget_fixture.h"
#include "engine/store_test_peer.h"
#include "store/store_test_util.h"

namespace tq::engine::testing {
namespace {

enum class History { Plain, Chain, Group, Connector };

struct Built {
  std::vector<ObjectKey> keys;  // plain [X]; chain [A, B, C] newest last; group pieces; connector pieces
  // Set for the Connector history alone; the others leave it default-made.
  ObjectKey source_state;
};

class ForgetModes : public ForgetFixture {
 protected:
  // The order of keys is part of the contract, since ModeCase names its target and its expected
  // tombstones by position in this list.
  Built build(History history) {
    Built b;
    switch (history) {
      case History::Plain:
        b.keys = {save("the kettle is in the left cupboard")};
        break;
      // Each save supersedes the one before, so A gets an incoming edge from B and B gets one from
      // C, while C, the newest, has none.
      case History::Chain: {
        const ObjectKey a = save("the meeting is on monday");
        const ObjectKey bk = save("the meeting is on tuesday", {.supersedes = a});
        const ObjectKey c = save("the meeting is on wednesday", {.supersedes = bk});
        b.keys = {a, bk, c};
        break;
      }
      case History::Group:
        // The pieces must be found in the full text, in order, because the save works out from it
        // how they join.
        b.keys = save_as_pieces({"first part of", "a long note", "that was cut"},
                                "first part of a long note that was cut");
        break;
      case History::Connector: {
        // A second file under the same connector lets a test show that a forget stops at the
        // file's edge. Its keys are not returned; tests reach it by its URI.
        connector_file("notes", "file:///n/other.md", {"unrelated text"});
        SourceCommitResult r = connector_file("notes", "file:///n/a.md", {"alpha chunk", "beta chunk"});
        b.keys = r.chunk_keys;
        b.source_state = r.source_state_key;
        break;
      }
    }
    return b;
  }
};

struct ModeCase {
  const char* name;
  History history;
  ForgetMode mode;
  size_t target;
  std::vector<size_t> tombstoned;  // positions in Built::keys, in outcome order
  // Position of the version that becomes current again, or empty when the forget brings none back.
  std::optional<size_t> new_head;
};

TEST_F(ForgetModes, EachModeOverEachHistory) {
  // A chain forget starts from the newest version whatever the target: aiming at B (position 1)
  // gives {2, 1, 0}. Group pieces come out in piece order instead, so aiming at piece 2 still
  // gives {0, 1, 2}. Reverting C (2) makes B (1) current, but reverting B while C stands names no
  // new head, since C is still current.
  const std::vector<ModeCase> cases = {
      {"plain revert", History::Plain, ForgetMode::Revert, 0, {0}, std::nullopt},
      {"plain chain", History::Plain, ForgetMode::Chain, 0, {0}, std::nullopt},
      {"plain object", History::Plain, ForgetMode::Object, 0, {0}, std::nullopt},
      {"revert newest makes its predecessor current", History::Chain, ForgetMode::Revert, 2, {2}, 1},
      {"revert of a replaced version forgets only it", History::Chain, ForgetMode::Revert, 1, {1}, std::nullopt},
      {"chain from the middle, newest first", History::Chain, ForgetMode::Chain, 1, {2, 1, 0}, std::nullopt},
      {"chain from the oldest", History::Chain, ForgetMode::Chain, 0, {2, 1, 0}, std::nullopt},
      {"object on the newest", History::Chain, ForgetMode::Object, 2, {2}, std::nullopt},
      {"group revert", History::Group, ForgetMode::Revert, 1, {0, 1, 2}, std::nullopt},
      {"group chain", History::Group, ForgetMode::Chain, 2, {0, 1, 2}, std::nullopt},
      {"group object", History::Group, ForgetMode::Object, 0, {0, 1, 2}, std::nullopt},
  };
  for (const ModeCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case gets its own empty store, so no history left by an earlier row can affect the
    // next.
    fresh(false);
    const Built b = build(c.history);
    // Taken before the forget, because the stored body of each forgotten key is a tombstone
    // afterwards.
    std::vector<std::vector<uint8_t>> kinds_before;
    for (const ObjectKey& k : b.keys) kinds_before.push_back(section_kinds(k));

    auto outcome = store->forget_keys(b.keys[c.target], c.mode);
    const Forgotten f = as_forgotten(outcome);
    std::vector<ObjectKey> want;
    for (size_t i : c.tombstoned) want.push_back(b.keys[i]);
    EXPECT_EQ(f.tombstoned, want);
    EXPECT_EQ(f.new_head, c.new_head ? std::optional<ObjectKey>(b.keys[*c.new_head]) : std::nullopt);
    EXPECT_FALSE(f.group_ambiguity.has_value());

    // The loop runs over all keys, not just the expected tombstones, so a forget that reaches too
    // far fails here as well.
    for (size_t i = 0; i < b.keys.size(); ++i) {
      const bool forgotten = std::find(c.tombstoned.begin(), c.tombstoned.end(), i) != c.tombstoned.end();
      EXPECT_EQ(live(b.keys[i]), !forgotten) << i;
      if (!forgotten) continue;
      const store::DataBody tomb = body(b.keys[i]);
      EXPECT_TRUE(tomb.header.deleted);
      EXPECT_TRUE(tomb.header.deleted_at.has_value());
      if (c.new_head && i == c.target) {
        // The revert's own tombstone keeps everything; only the head changed.
        EXPECT_EQ(section_kinds(b.keys[i]), kinds_before[i]);
      } else {
        EXPECT_EQ(section_kinds(b.keys[i]), kinds_before[i]) << "a memory tombstone keeps every section";
      }
    }
    // Records of one write group share an LSN, so equal LSNs show that the forget landed in a
    // single commit.
    for (const ObjectKey& k : f.tombstoned)
      EXPECT_EQ(entry(k).lsn, entry(f.tombstoned.front()).lsn) << "one write group per forget";
    // Making a version current rewrites its record to drop the incoming edge from the reverted
    // one. After reverting C, B has the same LSN as C's tombstone and no "supersedes" edge from C.
    if (c.new_head) {
      EXPECT_EQ(entry(b.keys[*c.new_head]).lsn, entry(b.keys[c.target]).lsn) << "committed with the tombstone";
      for (const Edge& e : incoming(b.keys[*c.new_head]))
        EXPECT_FALSE(e.to == b.keys[c.target] && e.relation_type == kSupersedes);
    }
    expect_indexes_agree(*store);
  }
}

TEST_F(ForgetModes, ObjectModeLeavesThePredecessorPointingAtTheTombstone) {
  const Built b = build(History::Chain);
  // Object mode does not touch neighbours, so B keeps its edge from C. A revert of C would have
  // removed it.
  as_forgotten(store->forget_keys(b.keys[2], ForgetMode::Object));
  EXPECT_EQ(incoming(b.keys[1]), (std::vector<Edge>{{b.keys[2], "supersedes"}}));
}

TEST_F(ForgetModes, AnyModeOnAConnectorPieceForgetsTheWholeFile) {
  for (ForgetMode mode : {ForgetMode::Revert, ForgetMode::Chain, ForgetMode::Object}) {
    fresh(false);
    const Built b = build(History::Connector);
    // The second piece is the target, yet the result must list both pieces in file order.
    auto outcome = store->forget_keys(b.keys[1], mode);
    ASSERT_TRUE(outcome.ok()) << outcome.error().to_string();
    const auto* forgotten = std::get_if<ConnectorSourceForgotten>(&*outcome);
    ASSERT_NE(forgotten, nullptr);
    EXPECT_EQ(forgotten->connector_id, "notes");
    EXPECT_EQ(forgotten->source_uri, "file:///n/a.md");
    EXPECT_EQ(forgotten->tombstoned, b.keys);
    EXPECT_EQ(forgotten->sync_source_key, b.source_state);
    for (const ObjectKey& k : b.keys) {
      EXPECT_FALSE(live(k));
      // The piece's text and vector go; what a resync and relations need stays.
      EXPECT_EQ(section_kinds(k), (std::vector<uint8_t>{4}));
    }
    // The state record outlives the pieces: it is marked user_deleted and keeps its content hash.
    auto state = store->sources().state("notes", "file:///n/a.md");
    ASSERT_TRUE(state.ok() && state->has_value());
    EXPECT_TRUE((*state)->state.user_deleted);
    EXPECT_EQ((*state)->state.content_hash, "hash-file:///n/a.md");
    auto other = store->sources().state("notes", "file:///n/other.md");
    ASSERT_TRUE(other.ok() && other->has_value());
    EXPECT_FALSE((*other)->state.user_deleted);
    expect_indexes_agree(*store);
  }
}

TEST_F(ForgetModes, ResumingAForgottenSourceWorksOnce) {
  const Built b = build(History::Connector);
  ASSERT_TRUE(store->forget_keys(b.keys[0], ForgetMode::Object).ok());
  auto resumed = store->sources().resume("notes", "file:///n/a.md");
  ASSERT_TRUE(resumed.ok()) << resumed.error().to_string();
  // The result tells whether there was anything to resume: true while the source is marked
  // user_deleted, false once that mark is gone. Resuming also empties the content hash, so the
  // forgotten version's hash no longer stands in the state, while the ingest status stays as it
  // was.
  EXPECT_TRUE(*resumed);
  auto state = store->sources().state("notes", "file:///n/a.md");
  ASSERT_TRUE(state.ok() && state->has_value());
  EXPECT_FALSE((*state)->state.user_deleted);
  EXPECT_EQ((*state)->state.content_hash, "");
  EXPECT_EQ((*state)->state.ingest_status, "complete");
  auto again = store->sources().resume("notes", "file:///n/a.md");
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(*again);
}

TEST_F(ForgetModes, RevertPastAForgottenPredecessorNamesTheLiveOneBehindIt) {
  const Built b = build(History::Chain);  // A <- B <- C
  // Forgetting B by itself leaves A's incoming edge from B in place. The revert of C then has to
  // step over B's tombstone to reach A.
  as_forgotten(store->forget_keys(b.keys[1], ForgetMode::Object));
  const uint64_t a_lsn = entry(b.keys[0]).lsn;
  const Forgotten f = as_forgotten(store->forget_keys(b.keys[2], ForgetMode::Revert));
  EXPECT_EQ(f.tombstoned, std::vector<ObjectKey>{b.keys[2]});
  EXPECT_EQ(f.new_head, b.keys[0]);
  // A's only incoming edge names B, not C, so there is no edge to drop and no reason to write A
  // again.
  EXPECT_EQ(entry(b.keys[0]).lsn, a_lsn) << "the live predecessor is not rewritten";
}

TEST_F(ForgetModes, ChainSkipsMembersAlreadyForgotten) {
  const Built b = build(History::Chain);
  as_forgotten(store->forget_keys(b.keys[0], ForgetMode::Object));
  const Forgotten f = as_forgotten(store->forget_keys(b.keys[2], ForgetMode::Chain));
  // A already has a tombstone, so it is neither written again nor listed in the outcome.
  EXPECT_EQ(f.tombstoned, (std::vector<ObjectKey>{b.keys[2], b.keys[1]}));
}

TEST_F(ForgetModes, NothingToForgetWritesNothing) {
  const ObjectKey x = save("to be forgotten twice");
  as_forgotten(store->forget_keys(x, ForgetMode::Object));
  auto partition = store->partitions().create("work");
  ASSERT_TRUE(partition.ok()) << partition.error().to_string();
  // Read after the partition is created, so that the nine calls below are the only thing that
  // could raise it.
  const uint64_t lsn = engine::StoreTestPeer(*store).key_index().highest_lsn();
  // A key already forgotten, a key never saved, and a key that belongs to a partition rather than
  // a memory. All three are an ordinary ForgetNotFound outcome, not an error.
  for (const ObjectKey& k : {x, key_n(424242), partition->id}) {
    for (ForgetMode mode : {ForgetMode::Revert, ForgetMode::Chain, ForgetMode::Object}) {
      auto outcome = store->forget_keys(k, mode);
      ASSERT_TRUE(outcome.ok()) << outcome.error().to_string();
      EXPECT_TRUE(std::holds_alternative<ForgetNotFound>(*outcome));
    }
  }
  EXPECT_EQ(engine::StoreTestPeer(*store).key_index().highest_lsn(), lsn);
}

TEST_F(ForgetModes, CyclicChainsEndAtTheStepLimit) {
  // A supersedes B and B supersedes A: a history no save can make.
  const ObjectKey a = key_n(1), b = key_n(2);
  // Each record points at the other both ways, so a walk towards newer or older versions loops.
  auto with_edges = [](const std::string& text, const ObjectKey& other) {
    MemoryDraft d = plain_memory(1);
    d.text = text;
    d.edges_out = {{other, "supersedes"}};
    store::DataBody body = memory_body(d);
    body.sections.push_back(
        store::Section{kind_byte(SectionKind::EdgesIn), encode_edges_section({{other, "supersedes"}})});
    return body;
  };
  commit_raw({{a, with_edges("cycle a", b)}, {b, with_edges("cycle b", a)}});
  auto newest = store->newest_in_chain(a);
  ASSERT_TRUE(newest.ok());
  // One step from a leads to b and two lead back to a, so this result depends on the step limit
  // being even. An odd limit would end the walk on b.
  EXPECT_EQ(*newest, a) << "an even number of steps brings the walk back to a";
  auto chain = StoreTestPeer(*store).version_chain(a);
  ASSERT_TRUE(chain.ok());
  // Compared as sets because the order of members in a loop is not fixed by this test. The size
  // check after the forget then shows that each key is tombstoned once.
  EXPECT_EQ(std::set<ObjectKey>(chain->begin(), chain->end()), (std::set<ObjectKey>{a, b}));
  const Forgotten f = as_forgotten(store->forget_keys(b, ForgetMode::Chain));
  EXPECT_EQ(f.tombstoned.size(), 2u);
  EXPECT_FALSE(live(a));
  EXPECT_FALSE(live(b));
}

TEST_F(ForgetModes, ImpactCountsWhatAForgetWouldTouch) {
  const Built chain = build(History::Chain);
  const Built group = build(History::Group);
  const Built connector = build(History::Connector);
  const ObjectKey plain = save("a plain memory");
  const ObjectKey gone = save("a forgotten memory");
  as_forgotten(store->forget_keys(gone, ForgetMode::Object));

  struct ImpactCase {
    const char* name;
    ObjectKey key;
    bool chain;
    ForgetImpact want;
  };
  // The two numbers move apart for a group: one piece of three gives {3, 1}, while a chain of
  // three separate memories gives {3, 3}. A connector piece gives {0, 1}. Without the chain flag a
  // chain member counts for itself alone, {1, 1}, but a group piece brings its whole group.
  const std::vector<ImpactCase> cases = {
      {"forgotten", gone, false, {0, 0}},
      {"unknown", key_n(99999), true, {0, 0}},
      {"connector piece", connector.keys[0], false, {0, 1}},
      {"piece of three", group.keys[1], true, {3, 1}},
      {"plain", plain, false, {1, 1}},
      {"plain as a chain", plain, true, {1, 1}},
      {"chain member without chain", chain.keys[1], false, {1, 1}},
      {"live chain of three", chain.keys[0], true, {3, 3}},
  };
  for (const ImpactCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto impact = store->forget_impact(c.key, c.chain);
    ASSERT_TRUE(impact.ok()) << impact.error().to_string();
    EXPECT_EQ(*impact, c.want);
  }
  // This has to follow the table, which expects all three versions live. With A forgotten, the
  // same chain drops from {3, 3} to {2, 2}, as forgotten members are not counted.
  as_forgotten(store->forget_keys(chain.keys[0], ForgetMode::Object));
  auto impact = store->forget_impact(chain.keys[2], true);
  ASSERT_TRUE(impact.ok());
  EXPECT_EQ(*impact, (ForgetImpact{2, 2}));
}

// --- With sync on ------------------------------------------------------------

class ForgetWithSync : public ForgetModes {
 protected:
  // Replaces the base set-up so the store reports to the fixture's SyncRecord, whose journal and
  // read_only set these tests use.
  void SetUp() override { open(true); }
};

TEST_F(ForgetWithSync, OrdinaryMemoriesAreJournaledConnectorContentIsNot) {
  const ObjectKey x = save("journal me");
  const Built group = build(History::Group);
  const Built connector = build(History::Connector);
  // Clears whatever the saves above recorded, so each check below sees one forget only.
  sync.journal.clear();

  as_forgotten(store->forget_keys(x, ForgetMode::Object));
  EXPECT_EQ(journaled(), std::vector<ObjectKey>{x});
  sync.journal.clear();
  as_forgotten(store->forget_keys(group.keys[0], ForgetMode::Revert));
  // Aiming at the first piece journals every piece, in piece order.
  EXPECT_EQ(journaled(), group.keys);
  sync.journal.clear();
  // as_forgotten would fail here, since a connector piece yields ConnectorSourceForgotten.
  ASSERT_TRUE(store->forget_keys(connector.keys[0], ForgetMode::Object).ok());
  EXPECT_TRUE(journaled().empty());
}

TEST_F(ForgetWithSync, RevertJournalsTheForgottenVersionOnly) {
  const Built b = build(History::Chain);
  sync.journal.clear();
  as_forgotten(store->forget_keys(b.keys[2], ForgetMode::Revert));
  // B is rewritten in the same commit to drop its edge from C, but it was not forgotten and so
  // must not appear in the journal.
  EXPECT_EQ(journaled(), std::vector<ObjectKey>{b.keys[2]});
}

TEST_F(ForgetWithSync, APieceInAReadOnlyPartitionIsLeftAloneAndReported) {
  const Built group = build(History::Group);
  const ObjectKey shared = key_n(777);
  sync.read_only.insert(shared);
  // Move piece 2 into the shared partition behind the store's back.
  store::DataBody moved = body(group.keys[2]);
  // Any partition section already there is removed first, so the moved piece names just one
  // partition.
  std::erase_if(moved.sections, [](const store::Section& s) { return s.kind == kind_byte(SectionKind::Partition); });
  moved.sections.push_back(*encode_partition_section(shared));
  commit_raw({{group.keys[2], moved}});
  // Read after the raw commit, which gives the piece a new LSN; the reported candidate must carry
  // this one.
  const uint64_t lsn = entry(group.keys[2]).lsn;

  const Forgotten f = as_forgotten(store->forget_keys(group.keys[0], ForgetMode::Object));
  // The forget still succeeds for the two writable pieces. The third comes back as a candidate
  // with its position, LSN and partition, so the caller can tell what was left live.
  EXPECT_EQ(f.tombstoned, (std::vector<ObjectKey>{group.keys[0], group.keys[1]}));
  ASSERT_TRUE(f.group_ambiguity.has_value());
  EXPECT_EQ(f.group_ambiguity->candidates,
            (std::vector<MemoryGroupCandidate>{{group.keys[2], 2, lsn, shared}}));
  EXPECT_TRUE(live(group.keys[2]));
}

TEST_F(ForgetWithSync, AForgetInAReadOnlyPartitionIsRefused) {
  const ObjectKey shared = key_n(778);
  const ObjectKey x = save("in a shared partition");
  store::DataBody moved = body(x);
  moved.sections.push_back(*encode_partition_section(shared));
  commit_raw({{x, moved}});
  sync.read_only.insert(shared);
  sync.journal.clear();
  auto outcome = store->forget_keys(x, ForgetMode::Object);
  ASSERT_FALSE(outcome.ok());
  // Here the targeted key itself is in the read-only partition, so the whole call fails instead of
  // reporting a leftover piece.
  EXPECT_TRUE(outcome.error().is(EngineError::Kind::Config));
  EXPECT_TRUE(live(x));
  EXPECT_TRUE(sync.journal.empty());
}

// A failed commit leaves the key live in every index and the journal silent.
TEST_F(ForgetModes, AFailedCommitJournalsNothingAndChangesNothing) {
  for (History history : {History::Plain, History::Group, History::Chain}) {
    SCOPED_TRACE(static_cast<int>(history));
    store::testing::FaultyFileSystem faulty;
    fresh(true, &faulty);
    const Built b = build(history);
    sync.journal.clear();
    // Armed only after the history is built, so the saves succeed and the forget's own write is
    // the one that fails.
    faulty.fail_next_write = true;
    const ForgetMode mode = history == History::Chain ? ForgetMode::Chain : ForgetMode::Object;
    auto outcome = store->forget_keys(b.keys.back(), mode);
    ASSERT_FALSE(outcome.ok());
    EXPECT_TRUE(sync.journal.empty()) << "journaled a forget that never committed";
    for (const ObjectKey& k : b.keys) {
      EXPECT_TRUE(live(k));
      // The vector sidecar must still hold a slot for each key, which shows that a forget does not
      // clear it ahead of a successful commit.
      EXPECT_TRUE(engine::StoreTestPeer(*store).sidecar().slot_of(k).has_value());
    }
    // A failed write poisons the store, so the next history needs the new one that fresh opens.
    EXPECT_TRUE(store->poisoned());
    // The store was opened on a raw pointer to faulty, which is destroyed at the end of this pass,
    // while the store is a fixture member and would outlive it. Closing it here keeps it from
    // using a dead file system.
    store.reset();
  }
}

}  // namespace
}  // namespace tq::engine::testing
