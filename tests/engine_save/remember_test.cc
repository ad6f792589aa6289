// Saving memories: partition choice, target checks in their order, edges on
// both ends, memory groups with glue flags, vector checks before the commit,
// the key generator, the journal, and the remember latency ring.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>

#include "engine_save_fixture.h"
#include "engine/store_test_peer.h"

namespace tq::engine::testing {
namespace {

using EK = EngineError::Kind;

// Drives saves through remember_chunked and checks either the refusal, by kind and exact message,
// or the stored records and the indexes built from them. The helpers save a request as one piece
// with one vector and hand back its key, so a test can feed earlier keys into later saves as
// relation or supersedes targets. Tests that need another embedder or environment release the
// store before opening the same directory again. The remaining tests cover seeded keys, the
// latency ring, and the flags that mark a piece cut inside a word.
class RememberTest : public SaveFixture {
 protected:
  // A memory of one piece with its vector.
  EngineResult<RememberResult> save(RememberRequest request, std::optional<ObjectKey> partition = std::nullopt) {
    // The whole text goes in as one piece, so a successful save yields the single key that save_ok
    // returns.
    std::vector<RememberPiece> pieces{{request.text, {}, true}};
    std::vector<std::vector<float>> vectors{vector_for(request.text.size())};
    return store->remember_chunked(request, std::move(pieces), std::move(vectors), partition, std::nullopt);
  }
  // Records a non-fatal failure and returns the zero key when the save fails, because the fatal
  // ASSERT macros cannot be used in a function that returns a value. The calling test goes on
  // after such a failure.
  ObjectKey save_ok(RememberRequest request, std::optional<ObjectKey> partition = std::nullopt) {
    auto saved = save(std::move(request), partition);
    EXPECT_TRUE(saved.ok()) << saved.error().to_string();
    return saved.ok() ? saved->keys.at(0) : ObjectKey();
  }
  static RememberRequest text(std::string t) {
    RememberRequest r;
    r.text = std::move(t);
    return r;
  }
  static RememberRequest relating(std::string t, std::vector<RememberRelation> relations) {
    RememberRequest r = text(std::move(t));
    r.relations = std::move(relations);
    return r;
  }
  // The ASSERT leaves only this helper, not the calling test. It keeps error() from being read on
  // a result that succeeded.
  void expect_refused(const EngineResult<RememberResult>& result, EK kind, const std::string& message) {
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().kind(), kind);
    EXPECT_EQ(result.error().message(), message);
  }
  ObjectKey make_partition(const std::string& name) {
    auto created = store->partitions().create(name);
    EXPECT_TRUE(created.ok());
    return created.ok() ? created->id : ObjectKey();
  }
};

TEST_F(RememberTest, SingleRecordHasItsSectionsInOrderAndIsIndexed) {
  RememberRequest request = text("the kettle is in the left cupboard");
  request.tags = {"home", "role:user"};
  request.object_type = "fact";
  request.block_type = 1;
  request.visibility = 0;
  Author author;
  author.client = "cli";
  auto saved = store->remember_chunked(request, {{request.text, {}, true}}, {vector_for(3)}, std::nullopt, author);
  ASSERT_TRUE(saved.ok()) << saved.error().to_string();
  ASSERT_EQ(saved->keys.size(), 1u);
  EXPECT_TRUE(store::is_zero_key(saved->partition));

  // Fetches the raw record through the key index, so the sections can be checked as stored and not
  // as load presents them.
  auto record = store->read_record(*engine::StoreTestPeer(*store).key_index().get(saved->keys[0]));
  ASSERT_TRUE(record.ok());
  const store::DataBody& body = *store::as_data(record->body);
  std::vector<uint8_t> kinds;
  for (const auto& s : body.sections) kinds.push_back(s.kind);
  // The order is part of the expectation: the kinds are not sorted by number, since 7 comes after
  // 16.
  EXPECT_EQ(kinds, (std::vector<uint8_t>{0, 1, 9, 16, 7}));
  EXPECT_TRUE(body.header.vector_eligible);
  EXPECT_FALSE(body.header.pending);
  EXPECT_EQ(body.header.block_type, 1);

  auto hits = engine::StoreTestPeer(*store).fts().search("kettle", false);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].key, saved->keys[0]);
  // The "role:user" tag does more than read back as a tag: it also puts the key into a derived
  // set.
  EXPECT_TRUE(engine::StoreTestPeer(*store).derived().role_user_keys.contains(saved->keys[0]));
  EXPECT_EQ(load(saved->keys[0]).author->client, "cli");
  expect_indexes_agree(*store);
}

TEST_F(RememberTest, RelationTargetsAreCheckedAndGetIncomingEdges) {
  const ObjectKey b = save_ok(text("target b"));
  const ObjectKey gone = save_ok(text("target gone"));
  commit({{gone, tombstone_body()}});
  // Counted after the tombstone commit, so only the refused save could change the number.
  const size_t records_before = engine::StoreTestPeer(*store).key_index().size();

  expect_refused(save(relating("a", {{"relates_to", gone}})), EK::RelationTargetNotFound,
                 "relation target " + gone.to_string() + " does not exist or has been forgotten");
  EXPECT_EQ(engine::StoreTestPeer(*store).key_index().size(), records_before) << "nothing written";

  // Three relations hold two distinct pairs. The second relates_to is dropped and cites stays,
  // because the relation type is part of an edge's identity; the edges keep the order of first
  // appearance.
  const ObjectKey a = save_ok(relating("a", {{"relates_to", b}, {"relates_to", b}, {"cites", b}}));
  auto loaded_a = load(a);
  ASSERT_EQ(loaded_a.edges.size(), 2u) << "a repeated (target, relation) pair is one edge";
  EXPECT_EQ(loaded_a.edges[0].relation_type, "relates_to");
  EXPECT_EQ(loaded_a.edges[1].relation_type, "cites");
  // Saving A also changed B, which now holds one incoming edge for each of A's two edges.
  auto loaded_b = load(b);
  ASSERT_EQ(loaded_b.edges.size(), 2u);
  for (const MemoryEdge& e : loaded_b.edges) {
    EXPECT_EQ(e.direction, ranking::EdgeDirection::In);
    EXPECT_EQ(e.key, a);
  }
  expect_indexes_agree(*store);
}

TEST_F(RememberTest, PartitionComesFromArgumentCurrentOrTargets) {
  const ObjectKey work = make_partition("work");
  const ObjectKey home = make_partition("home");
  const ObjectKey in_work = save_ok(text("in work"), work);
  const ObjectKey in_home = save_ok(text("in home"), home);

  // With no partition argument, the save lands in the partition of its only target.
  auto inferred = save(relating("follows work", {{"relates_to", in_work}}));
  ASSERT_TRUE(inferred.ok());
  EXPECT_EQ(inferred->partition, work);

  const std::string conflict =
      "this save's relation/supersedes targets belong to different partitions, and no `partition` was given to "
      "resolve the conflict; pass `partition` explicitly";
  // The message is split over two literals; the length check catches a space lost or doubled where
  // they meet.
  EXPECT_EQ(conflict.size(), 153u);
  expect_refused(save(relating("both", {{"relates_to", in_work}, {"relates_to", in_home}})), EK::CrossPartitionEdge,
                 conflict);
  // Passing a partition settles which one to use but does not permit edges across partitions. With
  // home chosen, in_home is acceptable and in_work is the target the message names.
  expect_refused(save(relating("both", {{"relates_to", in_work}, {"relates_to", in_home}}), home),
                 EK::CrossPartitionEdge,
                 "relation target " + in_work.to_string() +
                     " belongs to a different partition than the object being saved");

  // With neither an argument nor targets, the current partition decides. It is set only now, after
  // the cases that depend on the targets.
  ASSERT_TRUE(StoreTestPeer(*store).set_current_partition(home).ok());
  EXPECT_EQ(save(text("plain"))->partition, home);
}

TEST_F(RememberTest, SupersedeChecksInTheirOrder) {
  const ObjectKey old = save_ok(text("old"));
  // This request breaks two rules at once: its target does not exist, and it is pending. The
  // not-found error shows that the target is looked up first.
  RememberRequest pending_replacement = text("new");
  pending_replacement.supersedes = key_n(404);
  pending_replacement.pending = true;
  expect_refused(save(pending_replacement), EK::RelationTargetNotFound,
                 "supersedes target " + key_n(404).to_string() + " does not exist or has been forgotten");
  // With a live target the same request gets past the lookup and fails on the pending rule.
  pending_replacement.supersedes = old;
  expect_refused(save(pending_replacement), EK::PendingConflict,
                 "an inferred (pending) save cannot supersede an existing object; remove `inferred` or "
                 "`supersedes` from this call");

  RememberRequest replacement = text("newer");
  replacement.supersedes = old;
  const ObjectKey newer = save_ok(replacement);
  EXPECT_EQ(load(newer).edges.at(0).relation_type, "supersedes");

  // The target is live, but newer already supersedes it, so a second superseder is refused.
  RememberRequest again = text("newest");
  again.supersedes = old;
  expect_refused(save(again), EK::SupersedesConflict,
                 old.to_string() + " is already superseded by something else; supersedes chains are one hop at a time");
  // Forgetting newer frees old again, and the unchanged request that was just refused now
  // succeeds.
  commit({{newer, tombstone_body()}});
  EXPECT_TRUE(save(again).ok()) << "the earlier superseder is gone";

  RememberRequest pending_memory = text("unreviewed");
  pending_memory.pending = true;
  const ObjectKey unreviewed = save_ok(pending_memory);
  // Here the target is the pending side. An ordinary save may not supersede it either, and the
  // message differs from the one for a pending replacement.
  RememberRequest over_pending = text("over");
  over_pending.supersedes = unreviewed;
  expect_refused(save(over_pending), EK::PendingConflict,
                 unreviewed.to_string() +
                     " is a pending (unreviewed) object and cannot be superseded; approve or reject it first");
}

TEST_F(RememberTest, GroupOfPiecesKeysSectionsAndWeights) {
  const ObjectKey target = save_ok(text("target"));
  RememberRequest request = relating("alpha beta gamma delta", {{"relates_to", target}});
  // The last two pieces split "gamma" into "gam" and "ma delta", so only the fourth piece
  // continues a word of the piece before it.
  std::vector<RememberPiece> pieces{{"alpha", {}, true}, {"beta", {}, true}, {"gam", {}, true}, {"ma delta", {}, true}};
  std::vector<std::vector<float>> vectors{vector_for(1), vector_for(2), vector_for(3), vector_for(4)};
  auto saved = store->remember_chunked(request, pieces, vectors, std::nullopt, std::nullopt);
  ASSERT_TRUE(saved.ok()) << saved.error().to_string();
  ASSERT_EQ(saved->keys.size(), 4u);
  // Keys ascend in piece order, so sorting by key also restores the order of the text.
  EXPECT_TRUE(std::is_sorted(saved->keys.begin(), saved->keys.end()));

  const std::vector<bool> expected_glue{false, false, false, true};
  for (uint32_t i = 0; i < 4; ++i) {
    auto record = store->read_record(*engine::StoreTestPeer(*store).key_index().get(saved->keys[i]));
    ASSERT_TRUE(record.ok());
    const Sections& sections = store::as_data(record->body)->sections;
    // Each piece names the first piece's key as its group, the first piece included, and adds its
    // own zero-based index.
    EXPECT_EQ(decode_memory_group_section(sections), (MemoryGroupRef{saved->keys[0], i}));
    EXPECT_EQ(decode_group_shape_section(sections), (GroupShape{expected_glue[i], 4}));
    // Only piece 0 carries the outgoing edges, so the relation is stored once and not four times.
    EXPECT_EQ(decode_edges_section(sections, SectionKind::EdgesOut).empty(), i != 0);
    EXPECT_EQ(decode_text_section(sections), pieces[i].text);
    // The floor is counted over the pieces as cut: alpha, beta, gam, ma and delta make 5, although
    // the uncut text has four words. Each piece carries this total, not its own count.
    EXPECT_EQ(engine::StoreTestPeer(*store).fts().length_floor(saved->keys[i]), 5u) << "the whole memory's terms";
  }
  EXPECT_EQ(load(saved->keys[2]).piece, (ranking::PiecePosition{2, 4}));
  // The key of any piece leads to the group; here it is the second one.
  auto group = store->group_pieces(saved->keys[1]);
  ASSERT_TRUE(group.ok() && group->has_value());
  // Joining puts a space before an unglued piece and nothing before a glued one, so "gam" and "ma
  // delta" become "gamma delta" again.
  EXPECT_EQ(join_text_parts(ranking::MemoryGroupView{
                (*group)->keys,
                {{(*group)->texts[0], (*group)->glued[0]},
                 {(*group)->texts[1], (*group)->glued[1]},
                 {(*group)->texts[2], (*group)->glued[2]},
                 {(*group)->texts[3], (*group)->glued[3]}}}),
            "alpha beta gamma delta");
  expect_indexes_agree(*store);
}

TEST_F(RememberTest, ShapeOfPiecesAndEmbeddings) {
  RememberRequest request = text("a b c");
  expect_refused(store->remember_chunked(request, {{"a", {}, true}, {"b", {}, true}, {"c", {}, true}},
                                         {vector_for(1), vector_for(2)}, std::nullopt, std::nullopt),
                 EK::Embedding,
                 "remember_chunked: chunks/embeddings length mismatch (3 vs 2); caller must pass the exact pair "
                 "`embed_remember_chunks` produced");
  // Zero pieces and zero vectors agree in length, so this call gets past the mismatch check above
  // and is refused for having no pieces.
  expect_refused(store->remember_chunked(request, {}, {}, std::nullopt, std::nullopt), EK::Embedding,
                 "remember: chunk_plain_text produced no chunks for non-empty text");
  // A single piece is accepted with a surplus vector, so the length rule tested above does not
  // apply to it.
  auto one = store->remember_chunked(request, {{"a b c", {}, true}}, {vector_for(1), vector_for(2)}, std::nullopt,
                                     std::nullopt);
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(one->keys.size(), 1u);
}

// A vector the store cannot hold is refused before anything is committed,
// never after, so a refused save never leaves a record behind.
TEST_F(RememberTest, BadVectorsAreRefusedBeforeTheCommit) {
  const size_t before = engine::StoreTestPeer(*store).key_index().size();
  std::vector<float> too_wide(kWidth + 1, 0.5f);
  std::vector<float> too_large = vector_for(1);
  // The value is finite and fits a float, so the refusal depends on its size and not on a check
  // for infinity or NaN.
  too_large[0] = 70000.0f;
  for (const auto& bad : {too_wide, too_large}) {
    // The bad vector comes second, behind a good one. Were pieces committed one at a time, the
    // first would be left behind and the key count below would differ.
    auto refused = store->remember_chunked(text("x y"), {{"x", {}, true}, {"y", {}, true}}, {vector_for(1), bad},
                                           std::nullopt, std::nullopt);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind(), EK::Embedding);
  }
  EXPECT_EQ(engine::StoreTestPeer(*store).key_index().size(), before);
  // A refusal at this stage must not put the store into its poisoned state.
  EXPECT_FALSE(store->poisoned());
}

TEST_F(RememberTest, JournalsSavedKeysOnlyAndHonoursReadOnlyPartitions) {
  // The store is released first, because the same directory is opened again with a different sync
  // environment.
  store.reset();
  SyncRecord sync;
  const ObjectKey shared = key_n(777);
  sync.read_only.insert(shared);
  store = open_or_die(dir.path(), embedder, recording_sync_environment(sync));
  ASSERT_NE(store, nullptr);

  const ObjectKey target = save_ok(text("target"));
  // Drops the entry made by saving the target itself, so that only the next save is compared.
  sync.journal.clear();
  auto saved = store->remember_chunked(relating("x y", {{"relates_to", target}}),
                                       {{"x", {}, true}, {"y", {}, true}}, {vector_for(1), vector_for(2)},
                                       std::nullopt, std::nullopt);
  ASSERT_TRUE(saved.ok());
  // The save writes two new pieces and also updates the target with an incoming edge, yet the
  // journal lists just the two new keys.
  EXPECT_EQ(journal_keys(sync), saved->keys) << "the rewritten target is not journalled";

  sync.journal.clear();
  // A partition marked read-only refuses the save as a Config error, and nothing reaches the
  // journal.
  auto refused = save(text("into shared"), shared);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), EK::Config);
  EXPECT_TRUE(sync.journal.empty());
}

TEST_F(RememberTest, DeterministicKeysStepByOne) {
  // With the seed set, keys no longer follow the clock: the first has a fixed time part and the
  // next is its direct successor.
  reopen_with_env("TAVELQUORN_BENCH_DETERMINISTIC_KEY_SEED", "42");
  const ObjectKey first = store->next_key();
  const ObjectKey second = store->next_key();
  EXPECT_EQ(first.unix_ms(), 1700000000000ull);
  EXPECT_EQ(second, first.successor_saturating());
}

TEST_F(RememberTest, LaunchProjectEmbedsWithTheStoresEmbedder) {
  store.reset();
  // The store is opened with this embedder, which allows four tokens a piece, and the same one
  // cuts the text below, so the pieces fit the store's budget.
  embedder = std::make_shared<WordEmbedder>(4);
  store = open_or_die(dir.path(), embedder);
  const std::string text = "one two three four five six seven";
  auto embedded = embedder->embed_memory_text(text);
  ASSERT_TRUE(embedded.ok()) << embedded.error().to_string();
  auto launched = StoreTestPeer(*store).launch_project(text, std::move(*embedded), 1, 0, {"project"});
  ASSERT_TRUE(launched.ok()) << launched.error().to_string();
  EXPECT_TRUE(store::is_zero_key(*launched));
  // The seven words are cut as four and three, and the two pieces form one group.
  EXPECT_EQ(engine::StoreTestPeer(*store).derived().group_index.groups().size(), 1u) << "seven words at four tokens make two pieces";
  expect_indexes_agree(*store);
}

TEST(RememberLatency, RingAndPercentiles) {
  TempDir dir;
  auto store = open_or_die(dir.path());
  // Records one sample more than the ring holds. Sample 0 is overwritten, and the rest come back
  // oldest first, from 1 to 512.
  for (uint64_t i = 0; i < 513; ++i) {
    RememberLatencySample sample;
    sample.total_us = i;
    store->latency().record_remember(sample);
  }
  auto samples = StoreTestPeer(*store).remember_latency_samples();
  ASSERT_EQ(samples.size(), 512u);
  EXPECT_EQ(samples.front().total_us, 1u);
  EXPECT_EQ(samples.back().total_us, 512u);

  std::vector<uint64_t> twenty(20);
  std::iota(twenty.begin(), twenty.end(), 1);
  // Percentiles pick an existing sample by rank: 95 percent of 20 is rank 19, and the values 1 to
  // 20 make that the value 19. No value is interpolated, so the median of 20 samples is 10 and not
  // 10.5.
  EXPECT_EQ(latency_percentile(twenty, 95), 19u);
  EXPECT_EQ(latency_percentile(twenty, 50), 10u);
  EXPECT_EQ(latency_percentile(std::vector<uint64_t>{7}, 50), 7u);
  // No samples give 0 and not an error.
  EXPECT_EQ(latency_percentile(std::vector<uint64_t>{}, 95), 0u);
}

// One text with the pieces cut from it and one expected flag per piece. A flag is true when the
// piece continues the word in which the piece before it ended.
struct GlueCase {
  const char* name;
  std::string text;
  std::vector<std::string> pieces;
  std::vector<bool> glued;
};

TEST(PieceGlueFlags, Table) {
  // In the second row "alpha be" stops inside "beta", so "ta gamma" is glued. In the third, a
  // single blank in a piece matches a whole run of white space in the text, and only "ma" is
  // glued. Pieces that cannot be found in order, or that run past the end of the text, get false
  // flags and no error.
  const std::vector<GlueCase> cases = {
      {"between words", "alpha beta gamma", {"alpha", "beta gamma"}, {false, false}},
      {"inside a word", "alpha beta gamma", {"alpha be", "ta gamma"}, {false, true}},
      {"runs of white space", "alpha \t\n  beta\r\ngamma", {"alpha", "beta gam", "ma"}, {false, false, true}},
      {"out of order", "alpha beta gamma", {"beta", "alpha"}, {false, false}},
      {"text ends first", "alpha beta", {"alpha", "beta gamma"}, {false, false}},
      {"piece keeps a double blank", "alpha  beta", {"alpha  beta"}, {false}},
  };
  for (const GlueCase& c : cases) {
    std::vector<RememberPiece> pieces;
    for (const std::string& p : c.pieces) pieces.push_back({p, {}, true});
    EXPECT_EQ(piece_glue_flags(c.text, pieces), c.glued) << c.name;
  }
}

}  // namespace
}  // namespace tq::engine::testing
