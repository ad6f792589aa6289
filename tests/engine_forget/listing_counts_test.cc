// The listing's counts and key order are kept by the writes themselves: after
// every kind of write (saves, forgets in each mode, undo, review and
// authority flags, a partition move, a branch change, compaction, a reopen)
// the totals that counting and listing give for a table of filters equal
// the totals walked over the filter index, and the listing holds exactly
// the filter index's keys.
#include "engine_forget/forget_fixture.h"
#include "engine/store_test_peer.h"

namespace tq::engine::testing {
namespace {

// Three totals are compared after each write: one walked over the filter index, one the listing
// answers from its own counts, and one reported with a listed page. The fixture builds the filters
// and runs each of them twice, with no partition hidden and with `work` hidden. The first test
// drives a single store through a chain of writes in which later steps use keys, tags and versions
// left by earlier ones, so the steps cannot be reordered freely. The second test starts from an
// empty store and checks the summary figures instead.
class ListingCounts : public ForgetFixture {
 protected:
  // The reference total tests every entry of the filter index in turn and takes nothing from the
  // listing. A hidden partition wins over the filter: with `work` hidden, the filter for partition
  // `work` gives 0 whatever that partition holds.
  uint64_t walked(const RecallFilter& filter, const std::set<ObjectKey>& excluded) const {
    uint64_t n = 0;
    for (const auto& [key, entry] : *engine::StoreTestPeer(*store).derived().filter_index)
      if (!excluded.contains(entry.partition_id) && filter.matches(entry)) ++n;
    return n;
  }

  std::vector<std::pair<std::string, RecallFilter>> filters() const {
    std::vector<std::pair<std::string, RecallFilter>> out;
    // Every shape starts from a default filter, so a row narrows by nothing but the fields it sets
    // itself.
    const auto add = [&](std::string name, auto&& shape) {
      RecallFilter f;
      shape(f);
      out.emplace_back(std::move(name), std::move(f));
    };
    add("everything", [](RecallFilter&) {});
    add("tag a", [](RecallFilter& f) { f.tags_any = {"a"}; });
    add("tag b", [](RecallFilter& f) { f.tags_any = {"b"}; });
    add("tag nobody has", [](RecallFilter& f) { f.tags_any = {"nobody"}; });
    add("user", [](RecallFilter& f) { f.scope = ScopeUser{}; });
    add("connectors", [](RecallFilter& f) { f.scope = ScopeConnectors{}; });
    add("connector c1", [](RecallFilter& f) { f.scope = ScopeConnector{"c1"}; });
    // The table is rebuilt on each call of expect_counts, so this row reads the partition key as
    // it stands at that moment.
    add("partition work", [&](RecallFilter& f) { f.partition = work; });
    add("branch named main", [](RecallFilter& f) { f.branch_scope = BranchNamed{"main"}; });
    add("current branch dev", [](RecallFilter& f) { f.branch_scope = BranchCurrent{{{"c1", "dev"}}}; });
    add("tag a, user, default partition", [](RecallFilter& f) {
      f.tags_any = {"a"};
      f.scope = ScopeUser{};
      f.partition = ObjectKey{};
    });
    // Beyond what is counted: walked by the count itself.
    add("two tags", [](RecallFilter& f) { f.tags_any = {"a", "b"}; });
    add("tag a but not b", [](RecallFilter& f) {
      f.tags_any = {"a"};
      f.tags_none = {"b"};
    });
    return out;
  }

  void expect_counts(const std::string& after) {
    SCOPED_TRACE("after " + after);
    expect_indexes_agree(*store);
    for (const auto& [name, filter] : filters()) {
      for (const std::set<ObjectKey>& excluded : {std::set<ObjectKey>{}, std::set<ObjectKey>{work}}) {
        SCOPED_TRACE(name + (excluded.empty() ? "" : ", work hidden"));
        const uint64_t expected = walked(filter, excluded);
        const std::optional<uint64_t> counted = engine::StoreTestPeer(*store).derived().listing.count(filter, excluded);
        // A count must be given exactly for the filters that narrow by place and at most one tag.
        // Answering for another filter fails the check just as declining a countable one does.
        EXPECT_EQ(counted.has_value(), filter.narrows_by_place_and_one_tag());
        if (counted) {
          EXPECT_EQ(*counted, expected);
        }
        auto page = store->list_memories(filter, excluded, 3, true, std::nullopt);
        // A failed assertion leaves only expect_counts, not the test that called it, so the
        // following writes still run and are checked.
        ASSERT_TRUE(page.ok()) << page.error().to_string();
        EXPECT_EQ(page->total, expected);
      }
    }
  }

  ObjectKey work;
};

TEST_F(ListingCounts, FollowEveryKindOfWrite) {
  auto created = store->partitions().create("work");
  ASSERT_TRUE(created.ok()) << created.error().to_string();
  // This has to be set before the first check, since both the partition filter and the hidden set
  // are built from it.
  work = created->id;
  expect_counts("creating a partition");

  // The repeated tag must count once. The walk sees one entry for this memory, so a tag total
  // raised once per listed tag would be one too high.
  const ObjectKey a1 = save("first about apples", {.tags = {"a", "a"}});
  const ObjectKey ab = save("second about apples and bees", {.tags = {"a", "b"}});
  const ObjectKey b1 = save("third about bees", {.tags = {"b"}});
  const ObjectKey in_work = save("fourth kept at work", {.tags = {"a"}, .partition = work});
  const ObjectKey pending = save("fifth not yet reviewed", {.tags = {"b"}, .pending = true});
  const std::vector<ObjectKey> pieces =
      save_as_pieces({"sixth in pieces", " and more"}, "sixth in pieces and more", {.tags = {"a"}});
  // The two corrections build a chain a1, newer, newest, which the revert and chain forgets below
  // take apart. The last one also changes its tag from a to b, so the versions fall under
  // different tag totals.
  const ObjectKey newer = save("first about apples, corrected", {.tags = {"a"}, .supersedes = a1});
  const ObjectKey newest = save("first about apples, corrected again", {.tags = {"b"}, .supersedes = newer});
  connector_file("c1", "notes/one.md", {"connector piece one", "connector piece two"});
  connector_file("c2", "notes/two.md", {"another connector's piece"});
  expect_counts("saves and connector files");

  ASSERT_TRUE(store->sources().reindex("c1", "notes/one.md", std::string("main")).ok());
  expect_counts("a branch set");
  // The same file goes from main to dev, so its pieces have to leave one branch's total as well as
  // enter the other's.
  ASSERT_TRUE(store->sources().reindex("c1", "notes/one.md", std::string("dev")).ok());
  expect_counts("a branch moved");

  ASSERT_TRUE(store->set_memory_state(pending).value());
  expect_counts("a review flag cleared");
  ASSERT_TRUE(store->set_authoritative(b1, true).value());
  expect_counts("the authority flag set");

  // This memory carries both tags, so the move has to show in the totals of a and of b wherever a
  // partition is named or hidden.
  ASSERT_TRUE(StoreTestPeer(*store).move_memory_to_partition(ab, work).ok());
  expect_counts("a partition move");

  ASSERT_TRUE(store->forget_keys(newest, ForgetMode::Revert).ok());
  expect_counts("forget, mode revert");
  ASSERT_TRUE(store->forget_keys(newer, ForgetMode::Chain).ok());
  expect_counts("forget, mode chain");
  ASSERT_TRUE(store->forget_keys(b1, ForgetMode::Object).ok());
  expect_counts("forget, mode object");
  ASSERT_TRUE(store->forget_keys(pieces[1], ForgetMode::Object).ok());
  expect_counts("forget of a piece of a split memory");
  ASSERT_TRUE(store->sources().forget("c2", "notes/two.md").ok());
  expect_counts("forget of a connector file");

  auto undone = undo(*store, {b1}, std::nullopt);
  ASSERT_TRUE(undone.ok()) << undone.error().to_string();
  ASSERT_TRUE(std::holds_alternative<UndoRestored>(*undone));
  expect_counts("undo");

  // Undo has to come before this compaction: with a retention of zero the forgotten content may be
  // gone afterwards, and undo refuses a purged memory.
  CompactionRequest purge_now;
  purge_now.memory_retention_ms = 0;
  ASSERT_TRUE(store->run_compaction(purge_now).ok());
  expect_counts("compaction");

  open(false);
  expect_counts("reopen");
  // Equal totals would also be found in a store that had lost everything, so a memory that no step
  // forgot is checked to be live.
  EXPECT_TRUE(live(in_work));
}

// What the properties and entry counts say follows the store's writes, from
// an empty store through saves and a forget.
TEST_F(ListingCounts, PropertiesAndEntryCountsFollowTheWrites) {
  const StoreProperties empty = store->properties();
  EXPECT_EQ(empty.embedding_dim, embedder->width());
  EXPECT_EQ(empty.embedding_model_id, embedder->model_id());
  EXPECT_FALSE(empty.quantized);
  EXPECT_EQ(empty.codebook_version, 0u);
  EXPECT_TRUE(empty.filter_index_built);
  EXPECT_EQ(empty.live_entries, 0u);
  EXPECT_EQ(store->entry_counts().live_memories, 0u);

  const ObjectKey kept = save("a memory that stays");
  const ObjectKey gone = save("a memory to forget");
  ASSERT_TRUE(store->forget_keys(gone, ForgetMode::Object).ok());
  EXPECT_EQ(store->properties().live_entries, 1u);
  const StoreEntryCounts counts = store->entry_counts();
  EXPECT_EQ(counts.live_memories, 1u);
  // Two saves and one forget leave one live memory and one tombstone: the forgotten entry changes
  // column and does not vanish.
  EXPECT_EQ(counts.tombstoned_entries, 1u);
  EXPECT_TRUE(store->load_object(kept).value().has_value());
}

}  // namespace
}  // namespace tq::engine::testing
