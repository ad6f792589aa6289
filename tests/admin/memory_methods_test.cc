// Pending memories, authority, the partition list, and the undo of recent
// forgets, each through a real connection to a real store.
#include <gtest/gtest.h>

#include "admin_fixture.h"
#include "engine/store_test_peer.h"
#include "base/text.h"
#include "base/time.h"
#include "engine/recall_filter.h"
#include "common/json_literal.h"

using tq::testing::json_literal;

namespace tq::admin::testing {
namespace {

using InboxMethods = AdminFixture;

// A settled memory and a pending one go through the same calls, so each answer shows which of the
// two a method acts on. The refusals run while the second memory is still pending, and the
// approval after them must still find it.
TEST_F(InboxMethods, ListsApprovesAndSetsAuthorityByCanonicalKeys) {
  const ObjectKey kept = save("settled fact", false);
  const ObjectKey pending = save("inferred preference for tea", true, {"drink"});

  const Json listed = call("tavelquorn/inbox_list");
  ASSERT_TRUE(listed.contains("result")) << listed.dump();
  ASSERT_EQ(listed["result"]["items"].size(), 1u);
  const Json& item = listed["result"]["items"][0];
  EXPECT_EQ(item["key"], pending.to_string());
  EXPECT_EQ(item["text"], "inferred preference for tea");
  EXPECT_EQ(item["tags"], Json::array({"drink"}));
  // Only the length is checked, because the value comes from the clock: ten characters of date, a
  // T, eight of time and a Z make 20.
  EXPECT_EQ(item["created_at"].get<std::string>().size(), 20u);  // 2025-01-31T08:05:09Z
  // A limit of 0 is taken literally and gives an empty list; it does not stand for "no limit",
  // since one memory is pending at this point.
  EXPECT_EQ(call("tavelquorn/inbox_list", Json(json_literal(R"json({"limit":0})json")))["result"].dump(), R"({"items":[]})");

  struct Refusal {
    std::string method;
    Json params;
    std::string message;
  };
  // A key has one accepted spelling. The lower-case form of a real key is refused instead of being
  // folded to upper case and looked up.
  const std::string lower = base::ascii_lower(pending.to_string());
  // An absent params value and an object that lacks a field are refused in different words: the
  // first names everything the method needs, the second the one missing field. Each refusal must
  // carry -32602, the JSON-RPC code for invalid params.
  for (const Refusal& r : std::vector<Refusal>{
           {"tavelquorn/inbox_list", Json(json_literal(R"json({"limit":"5"})json")),
            "bad inbox_list params: invalid type: string \"5\", expected u64"},
           {"tavelquorn/inbox_approve", Json(), "inbox_approve requires a key"},
           {"tavelquorn/inbox_approve", Json{{"key", lower}}, "not a valid key: not canonical"},
           {"tavelquorn/set_authoritative", Json(), "set_authoritative requires a key and authoritative"},
           {"tavelquorn/set_authoritative", Json{{"key", pending.to_string()}},
            "bad set_authoritative params: missing field `authoritative`"},
       }) {
    const Json answer = call(r.method, r.params);
    EXPECT_EQ(error_message(answer), r.message) << r.method << " " << r.params.dump();
    EXPECT_EQ(answer["error"]["code"], -32602);
  }

  // Approval takes the memory off the pending list, so the list that had one item is empty in the
  // next check.
  EXPECT_EQ(call("tavelquorn/inbox_approve", Json{{"key", pending.to_string()}})["result"].dump(),
            R"({"found":true})");
  EXPECT_EQ(call("tavelquorn/inbox_list")["result"]["items"].size(), 0u);
  // A live memory that was not pending is found and left as it was.
  EXPECT_EQ(call("tavelquorn/inbox_approve", Json{{"key", kept.to_string()}})["result"].dump(), R"({"found":true})");
  // This key is well formed but belongs to no memory in the store. That is a normal result with
  // found false, not an error like the malformed key above.
  EXPECT_EQ(call("tavelquorn/inbox_approve", Json(json_literal(R"json({"key":"01ARZ3NDEKTSV4RRFFQ69G5FAV"})json")))["result"].dump(),
            R"({"found":false})");

  EXPECT_EQ(call("tavelquorn/set_authoritative", Json{{"key", kept.to_string()}, {"authoritative", true}})["result"]
                .dump(),
            R"({"found":true})");
  // The store is locked only after the last call, so no request runs while the test holds it.
  // Reading the object directly shows that the flag was stored and not just acknowledged.
  auto guard = shared->blocking_lock();
  EXPECT_TRUE((*guard->load_object(kept))->authoritative);
}

TEST_F(InboxMethods, ApprovingOnePieceApprovesTheWholeMemory) {
  engine::RememberRequest request;
  request.text = "first half. second half.";
  request.pending = true;
  // The pieces are handed over ready-made, and joined by a space they equal the request's text.
  // The pending flag is set once on the request and is meant for both pieces.
  const std::vector<ObjectKey> pieces = save_pieces({"first half.", "second half."}, request);
  ASSERT_EQ(pieces.size(), 2u);
  // The second piece's key is used on purpose: approving by the first would not show that any
  // piece leads to the whole memory.
  EXPECT_EQ(call("tavelquorn/inbox_approve", Json{{"key", pieces[1].to_string()}})["result"]["found"], true);
  auto guard = shared->blocking_lock();
  for (const ObjectKey& k : pieces) EXPECT_FALSE((*guard->load_object(k))->pending) << k.to_string();
}

TEST_F(InboxMethods, PartitionListShowsActivePartitionsOnly) {
  std::string archived_id;
  {
    // The write guard lives only in this block, so the store is free again before the list is
    // requested. The archived id is copied out as text because it is needed after the block ends.
    auto guard = shared->blocking_write_as(engine::HolderKind::named("test"));
    ASSERT_TRUE(guard->partitions().create("work").ok());
    auto old = guard->partitions().create("old");
    ASSERT_TRUE(old.ok());
    archived_id = old->id.to_string();
    ASSERT_TRUE(guard->partitions().archive(old->id).ok());
  }
  // The parameter is unknown to the method and must not cause a refusal.
  const Json listed = call("tavelquorn/partition_list", Json(json_literal(R"json({"ignored":1})json")));
  ASSERT_TRUE(listed.contains("result")) << listed.dump();
  const Json& partitions = listed["result"]["partitions"];
  // The test creates two partitions and archives one, yet two are listed: the first was in the
  // store before the test began, and "work" follows it.
  ASSERT_EQ(partitions.size(), 2u);
  EXPECT_EQ(partitions[0]["id"], std::string(26, '0'));
  EXPECT_EQ(partitions[1]["name"], "work");
  EXPECT_EQ(partitions[1].dump().find(archived_id), std::string::npos);
}

// --- recent forgets ---------------------------------------------------------

class RecentForgetMethods : public AdminFixture {
 protected:
  // What the forget tool records: one entry per forgotten piece.
  void forget(const ObjectKey& key) {
    std::vector<ObjectKey> tombstoned;
    {
      // The store guard is released before the recent list's mutex is taken, so this helper never
      // holds both locks at once.
      auto guard = shared->blocking_write_as(engine::HolderKind::named("test"));
      auto outcome = guard->forget_keys(key, engine::ForgetMode::Revert);
      ASSERT_TRUE(outcome.ok()) << outcome.error().to_string();
      tombstoned = std::get<engine::Forgotten>(*outcome).tombstoned;
    }
    std::lock_guard lock(recent->mutex);
    // Forgetting by one key can tombstone several pieces, and each gets its own entry: a
    // three-piece memory adds three. The kind is left at its default, which the list shows as
    // "forget".
    for (const ObjectKey& k : tombstoned) {
      mcp::RecentForgetEntry entry;
      entry.key = k.to_string();
      entry.deleted_at_unix_ms = base::now_unix_ms();
      entry.client = "claude";
      entry.mode = "revert";
      recent->entries.push_back(entry);
    }
  }
};

// Three entries made by one forget are followed through listing, undo and recall, and have to
// behave as a single memory throughout.
TEST_F(RecentForgetMethods, AThreePieceMemoryIsOneItemAndComesBackWholeByAnyPieceKey) {
  const std::string text = "the harbour office opens at nine. the ferry leaves at ten. tickets sell at the pier.";
  engine::RememberRequest request;
  request.text = text;
  const std::vector<ObjectKey> pieces = save_pieces(
      {"the harbour office opens at nine.", "the ferry leaves at ten.", "tickets sell at the pier."}, request);
  ASSERT_EQ(pieces.size(), 3u);
  forget(pieces[0]);
  ASSERT_EQ(recent->entries.size(), 3u);

  const Json listed = call("tavelquorn/recent_forgets_list");
  ASSERT_TRUE(listed.contains("result")) << listed.dump();
  // The list groups entries by memory, so the three recorded above collapse into one item.
  ASSERT_EQ(listed["result"]["recent"].size(), 1u);
  const Json& item = listed["result"]["recent"][0];
  // This order is not alphabetical, so the comparison holds only while Json keeps its fields in
  // the order they were added.
  const std::vector<std::string> keys_in_order = {"key", "chunk_keys", "deleted_at_unix_ms", "kind", "partition_id",
                                                  "client", "mode", "text_preview"};
  std::vector<std::string> keys;
  for (auto it = item.begin(); it != item.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, keys_in_order);
  EXPECT_EQ(item["key"], pieces[0].to_string());
  // The item is named by the first piece, and chunk_keys holds just the remaining pieces, in their
  // order in the text.
  EXPECT_EQ(item["chunk_keys"], Json::array({pieces[1].to_string(), pieces[2].to_string()}));
  EXPECT_EQ(item["kind"], "forget");
  EXPECT_TRUE(item["partition_id"].is_null());
  EXPECT_EQ(item["text_preview"], "the harbour office opens at nine.");

  // Undo is asked for by the third piece alone. It still reports one restoration, from the first
  // piece's key, and clears all three entries.
  const Json undone = call("tavelquorn/undo_recent_forgets", Json{{"keys", Json::array({pieces[2].to_string()})}});
  ASSERT_TRUE(undone.contains("result")) << undone.dump();
  ASSERT_EQ(undone["result"]["restored"].size(), 1u) << undone.dump();
  EXPECT_EQ(undone["result"]["skipped"], Json::array());
  EXPECT_EQ(undone["result"]["restored"][0]["from"], pieces[0].to_string());
  const std::string to = undone["result"]["restored"][0]["to"];
  // A restored memory gets a new key instead of reviving the tombstoned one, so callers have to
  // use "to" from here on.
  EXPECT_NE(to, pieces[0].to_string());
  EXPECT_TRUE(recent->entries.empty());

  // The content is a live memory again, found by recall.
  auto guard = shared->blocking_lock();
  const std::vector<float> query = *embedder->embed_document(text);
  auto found = engine::StoreTestPeer(*guard).recall_plain("ferry leaves", query, 5, engine::RecallFilter{});
  ASSERT_TRUE(found.ok()) << found.error().to_string();
  bool hit = false;
  // The restored key may stand anywhere among the results; its rank is not part of the check.
  for (const auto& c : *found) hit = hit || c.key.to_string() == to;
  EXPECT_TRUE(hit);
  // The guard is given up before the next call, so the daemon is not left waiting for a lock that
  // this test holds.
  guard.release();
  EXPECT_EQ(call("tavelquorn/recent_forgets_list")["result"].dump(), R"({"recent":[]})");
}

TEST_F(RecentForgetMethods, ArchivesPreviewsRefusalsAndExpiry) {
  // The text is 207 bytes: 200 of x, the three UTF-8 bytes of a euro sign, and "tail". The preview
  // expected below is 80 of x, so it ends well before the sign.
  const ObjectKey memory = save(std::string(200, 'x') + std::string("\xE2\x82\xAC") + "tail");
  forget(memory);
  ObjectKey partition;
  {
    auto guard = shared->blocking_write_as(engine::HolderKind::named("test"));
    auto made = guard->partitions().create("trips");
    ASSERT_TRUE(made.ok());
    partition = made->id;
    ASSERT_TRUE(guard->partitions().archive(partition).ok());
  }
  {
    std::lock_guard lock(recent->mutex);
    mcp::RecentForgetEntry archive;
    archive.key = partition.to_string();
    archive.kind = mcp::RecentForgetEntry::Kind::kPartitionArchive;
    archive.partition_id = partition.to_string();
    archive.deleted_at_unix_ms = base::now_unix_ms();
    recent->entries.push_back(archive);
    mcp::RecentForgetEntry expired;
    expired.key = save("old").to_string();
    // The entry is dated 960,001 ms back, a little over sixteen minutes.
    expired.deleted_at_unix_ms = base::now_unix_ms() - 900'001 - 60'000;
    recent->entries.push_back(expired);
    mcp::RecentForgetEntry unparsable;
    unparsable.key = "not a key";
    unparsable.deleted_at_unix_ms = base::now_unix_ms();
    recent->entries.push_back(unparsable);
  }

  const Json listed = call("tavelquorn/recent_forgets_list")["result"]["recent"];
  // Four entries are recorded, but the expired one and the one whose key does not parse are left
  // out of the answer.
  ASSERT_EQ(listed.size(), 2u) << listed.dump();
  EXPECT_EQ(listed[0]["text_preview"], std::string(80, 'x'));
  EXPECT_EQ(listed[1]["text_preview"], "(archived partition)");
  EXPECT_EQ(listed[1]["partition_id"], partition.to_string());

  // An entry whose memory is live is refused and stays; the partition is
  // restored under its own id. `keys` that is not a list means all.
  const ObjectKey live_memory = save("never forgotten");
  {
    std::lock_guard lock(recent->mutex);
    // The forgotten memory's own entry is taken out and one for a live memory takes its place at
    // the front, so undo has nothing to restore for the first key.
    recent->entries.erase(recent->entries.begin());
    mcp::RecentForgetEntry entry;
    entry.key = live_memory.to_string();
    entry.deleted_at_unix_ms = base::now_unix_ms();
    recent->entries.insert(recent->entries.begin(), entry);
  }
  // The string names a memory that no longer has an entry. Were it read as a key to undo, nothing
  // would be restored; the partition coming back shows that all entries were taken.
  const Json undone = call("tavelquorn/undo_recent_forgets", Json{{"keys", memory.to_string()}});
  ASSERT_TRUE(undone.contains("result")) << undone.dump();
  // Both ends carry the same id, unlike a restored memory, which moves to a new key.
  EXPECT_EQ(undone["result"]["restored"].dump(),
            Json::array({Json{{"from", partition.to_string()}, {"to", partition.to_string()}}}).dump());
  EXPECT_EQ(undone["result"]["skipped"].dump(),
            Json::array({Json{{"key", live_memory.to_string()}, {"reason", "already live"}}}).dump());
  // Of the four entries, the restored archive and the expired one are gone.
  ASSERT_EQ(recent->entries.size(), 2u);  // the refused entry and the unparsable one
  auto guard = shared->blocking_lock();
  EXPECT_FALSE(guard->partitions().archived_ids()->contains(partition));
}

TEST_F(RecentForgetMethods, UndoOfAnEmptyListStillSavesTheList) {
  // The count is compared with its value just before the call, so saves made while the fixture was
  // set up do not matter.
  const int saves = recent->saves;
  EXPECT_EQ(call("tavelquorn/undo_recent_forgets")["result"].dump(), R"({"restored":[],"skipped":[]})");
  EXPECT_EQ(recent->saves, saves + 1);
}

}  // namespace
}  // namespace tq::admin::testing
