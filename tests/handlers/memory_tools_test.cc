// remember, expand and forget over a real store with the tiny embedding
// model, reached through a real MCP connection: what a save keeps and
// reports, the argument checks, the supersede chain and its undo entries,
// split memories read whole and piece by piece, and the undo list that
// must be able to take a forget before the forget is answered "ok".
#include <gtest/gtest.h>

#include <thread>

#include "engine/lock_holders.h"
#include "store_daemon.h"
#include "common/json_literal.h"

using tq::testing::json_literal;

namespace tq::handlers::testing {
namespace {

using namespace std::chrono_literals;

// GoogleTest builds a new fixture object for each test, so each test gets its own daemon, store
// and undo list. That is why a test can expect an exact number of memories or undo entries without
// clearing anything first.
class MemoryToolsTest : public ::testing::Test {
 protected:
  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. On an error
  // answer the test is marked failed and the caller gets a null Json. Tests that expect a refusal
  // therefore call client.call directly.
  Json remember(Json arguments) {
    Json answer = client.call("remember", std::move(arguments));
    EXPECT_TRUE(answer.contains("result")) << answer.dump();
    return answer.contains("result") ? answer["result"] : Json();
  }
  // The key argument is written into extra last, so it replaces any "key" a caller put there.
  Json expand(const std::string& key, Json extra = Json::object()) {
    extra["key"] = key;
    Json answer = client.call("expand", std::move(extra));
    EXPECT_TRUE(answer.contains("result")) << answer.dump();
    return answer.contains("result") ? answer["result"] : Json();
  }

  // Must stay declared before client: members are built in order and client's initializer asks the
  // daemon for its socket path. Destruction runs the other way, so the client goes first.
  StoreDaemon daemon;
  ToolClient client{daemon.socket_path()};
};

TEST_F(MemoryToolsTest, RememberKeepsTheTextAndTheTagsItMay) {
  // One call mixes what is kept with what is dropped: padding around the text, reserved tag
  // prefixes, a capitalised look-alike and two unknown arguments.
  const Json saved = remember(json_literal(R"json({"text":"  The kettle lives on the second shelf.  ","tags":["kitchen","role:user","sourcekind:mail","src_date_ms:1","Role:kept"],"speaker":"assistant","object_type":"fact","foo":1,"bar":true})json"));
  ASSERT_EQ(saved["key"].get<std::string>().size(), 26u);
  EXPECT_EQ(saved["partition"], "unsorted");
  EXPECT_EQ(saved["partition_id"], std::string(26, '0'));
  EXPECT_EQ(saved["chunk_keys"], Json::array());
  EXPECT_EQ(saved["status"], "ok") << saved.dump();
  // The unknown arguments come back as bar, foo although the call writes foo first. The dropped
  // role: tag is reported with a hint, while the dropped sourcekind: and src_date_ms: tags are not
  // listed.
  EXPECT_EQ(saved["ignored_params"], (Json{"bar", "foo", "tags: role: (use speaker)"}));

  const Json read = expand(saved["key"]);
  EXPECT_TRUE(read["found"].get<bool>());
  EXPECT_EQ(read["text"], "The kettle lives on the second shelf.");
  // Of the five tags sent, two survive. "Role:kept" stays because the reserved prefix is matched
  // with its case, and role:assistant is added from the speaker argument, not from the role:user
  // tag.
  EXPECT_EQ(read["tags"], (Json{"kitchen", "Role:kept", "role:assistant"}));
  EXPECT_EQ(read["object_type"], "fact");
  EXPECT_EQ(read["source"], "user");
  EXPECT_EQ(read["author"]["client"], "test-client");
  EXPECT_EQ(read["source_date_kind"], "indexed");
}

TEST_F(MemoryToolsTest, RememberRefusesBadArgumentsBeforeSaving) {
  struct Case {
    Json arguments;
    std::string code;
    std::string message_start;
  };
  // Each row has one fault, so the code shows which check fired. The long text is 65537 bytes, one
  // over the limit; "SuperSedes" shows that the relation type is compared without regard to case;
  // the last row's key is well formed and fails only when it is looked up.
  const std::vector<Case> cases = {
      {json_literal(R"json({"text":" \n\t "})json"), "empty_text", "text must not be empty or whitespace-only"},
      {{{"text", std::string(65537, 'a')}}, "text_too_long", "text is 65537 bytes, over the 65536-byte limit"},
      {json_literal(R"json({"text":"x","similar_min_relevance":1.5})json"), "invalid_params", "similar_min_relevance is 1.5"},
      {json_literal(R"json({"text":"x","tags":["ok","  "]})json"), "invalid_tag", "tags must not be empty"},
      {json_literal(R"json({"text":"x","relations":[{"to":"01ARZ3NDEKTSV4RRFFQ69G5FAV","relation_type":"SuperSedes"}]})json"),
       "invalid_params",
       "relations[].relation_type cannot be \"supersedes\""},
      {json_literal(R"json({"text":"x","relations":[{"to":"01ARZ3NDEKTSV4RRFFQ69G5FAV","relation_type":" "}]})json"),
       "empty_text",
       "relations[].relation_type must not be empty"},
      {json_literal(R"json({"text":"x","supersedes":"not-a-key"})json"), "invalid_key", "not a valid key: "},
      {json_literal(R"json({"text":"x","partition":"all"})json"), "invalid_partition_target", "\"all\" isn't a valid target"},
      {json_literal(R"json({"text":"x","partition":"Nowhere"})json"), "partition_not_found", "partition not found: no active partition"},
      {json_literal(R"json({"text":"x","supersedes":"01ARZ3NDEKTSV4RRFFQ69G5FAV"})json"), "relation_target_not_found",
       "relation target not found: supersedes target 01ARZ3NDEKTSV4RRFFQ69G5FAV does not exist"},
  };
  for (const Case& c : cases) {
    const Json answer = client.call("remember", c.arguments);
    // The dump is cut to 200 characters so that a failure in the 65537-byte row does not flood the
    // output.
    EXPECT_EQ(error_code_of(answer), c.code) << c.arguments.dump().substr(0, 200);
    if (answer.contains("error")) {
      // rfind with position 0 can match only at index 0, so this tests that the message starts
      // with the expected text.
      EXPECT_EQ(answer["error"]["message"].get<std::string>().rfind(c.message_start, 0), 0u)
          << answer["error"]["message"];
    }
  }
  // A count of zero shows that no refused call left a memory behind, including those that fail on
  // a lookup instead of on the argument's form.
  const Json listed = client.call("list_memories");
  if (listed.contains("result")) {
    EXPECT_EQ(listed["result"]["count"], 0);
  }
}

TEST_F(MemoryToolsTest, ASplitMemoryReadsWholeOrOnePiece) {
  // Lines are grouped 200 at a time, so 450 lines make three pieces.
  std::string text;
  for (int i = 0; i < 450; ++i) text += "line " + std::to_string(i) + " of the long note\n";
  const Json saved = remember({{"text", text}});
  ASSERT_EQ(saved["chunk_keys"].size(), 3u) << saved.dump().substr(0, 300);
  // A split memory is known by its first piece's key.
  EXPECT_EQ(saved["key"], saved["chunk_keys"][0]);

  // Asking with the middle piece's key still returns the whole text. requested_piece counts from
  // zero, so the second key gives 1.
  const Json whole = expand(saved["chunk_keys"][1]);
  EXPECT_TRUE(whole["found"].get<bool>());
  EXPECT_EQ(whole["chunk_keys"], saved["chunk_keys"]);
  EXPECT_EQ(whole["requested_piece"], 1);
  EXPECT_FALSE(whole.contains("glued"));
  EXPECT_FALSE(whole.contains("truncated"));
  EXPECT_FALSE(whole.contains("incomplete"));
  const std::string joined = whole["text"];
  EXPECT_EQ(joined.rfind("line 0 of the long note line 1 of", 0), 0u);
  EXPECT_NE(joined.find("line 199 of the long note line 200 of the long note"), std::string::npos);
  EXPECT_NE(joined.find("line 449 of the long note"), std::string::npos);

  const Json piece = expand(saved["chunk_keys"][1], json_literal(R"json({"piece_only":true})json"));
  const std::string piece_text = piece["text"];
  EXPECT_EQ(piece_text.rfind("line 200 of the long note", 0), 0u);
  EXPECT_EQ(piece_text.find("line 400"), std::string::npos);
  EXPECT_EQ(piece["requested_piece"], 1);
  EXPECT_EQ(piece["glued"], false);
}

TEST_F(MemoryToolsTest, SupersedeThenForgetInRevertModeLeavesAnUndoEntry) {
  const Json first = remember(json_literal(R"json({"text":"the team meets on Mondays"})json"));
  const Json second = remember({{"text", "the team meets on Tuesdays now"}, {"supersedes", first["key"]}});
  const std::string a = first["key"], b = second["key"];

  const Json history = expand(b, json_literal(R"json({"history":true,"edges":true})json"));
  // Braces around one string make a one-element array, not a string, and the outer parentheses
  // keep the macro from splitting at commas in such lists.
  EXPECT_EQ(history["history"], (Json{a}));
  ASSERT_TRUE(history.contains("edges"));
  EXPECT_EQ(history["edges"][0]["relation_type"], "supersedes");

  // No mode is passed; the undo entry checked below shows that revert is the default.
  const Json forgotten = client.call("forget", {{"key", b}});
  ASSERT_TRUE(forgotten.contains("result")) << forgotten.dump();
  EXPECT_EQ(forgotten["result"]["forgotten"], true);
  EXPECT_EQ(forgotten["result"]["tombstoned"], (Json{b}));
  EXPECT_EQ(forgotten["result"]["new_head"], a);
  EXPECT_EQ(forgotten["result"]["status"], "ok");

  const auto entries = daemon.undo->entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].key, b);
  EXPECT_EQ(entries[0].mode, "revert");
  // The entry names the older version as well as the forgotten one, so the supersede link is on
  // record and not just the deleted key.
  EXPECT_EQ(entries[0].restore_supersedes, a);
  EXPECT_EQ(entries[0].client, "test-client");
  EXPECT_EQ(entries[0].partition_id, "");

  // The forgotten version keeps its last text for local callers; the older
  // one is current again.
  const Json gone = expand(b);
  EXPECT_TRUE(gone["deleted"].get<bool>());
  EXPECT_EQ(gone["text"], "the team meets on Tuesdays now");
  EXPECT_TRUE(gone.contains("deleted_at"));
  EXPECT_FALSE(expand(a)["deleted"].get<bool>());

  // Forgetting what is gone is no error.
  const Json again = client.call("forget", {{"key", b}, {"mode", "object"}});
  EXPECT_EQ(again["result"]["forgotten"], false);
  EXPECT_EQ(again["result"]["tombstoned"], Json::array());
  // Mode names are matched with their case: "Revert" is refused although "revert" is a mode.
  EXPECT_EQ(error_code_of(client.call("forget", {{"key", a}, {"mode", "Revert"}})), "invalid_forget_mode");
}

TEST_F(MemoryToolsTest, AForgetThatCannotBeUndoneIsRefusedOrSaysSo) {
  const std::string a = remember(json_literal(R"json({"text":"first memory"})json"))["key"];
  const std::string b = remember(json_literal(R"json({"text":"second memory"})json"))["key"];

  // No room: refused, and nothing is forgotten.
  daemon.undo->set([](MemoryUndoList::State& s) { s.capacity = 0; });
  const Json refused = client.call("forget", {{"key", a}});
  EXPECT_EQ(error_code_of(refused), "rate_limited");
  // The message says 1000 while the capacity is 0 here, so its number does not follow the current
  // state.
  EXPECT_NE(refused["error"]["message"].get<std::string>().find("keeps 1000 recent forgets"), std::string::npos);
  EXPECT_FALSE(expand(a)["deleted"].get<bool>());

  // Room, but the list cannot be saved: the forget is done and the answer
  // says it cannot be undone from the list.
  daemon.undo->set([](MemoryUndoList::State& s) {
    // The capacity has to be raised again, or the forget would be refused for lack of room as
    // above and never reach the failing save.
    s.capacity = 1000;
    s.fail_saves = true;
  });
  const Json degraded = client.call("forget", {{"key", b}});
  ASSERT_TRUE(degraded.contains("result")) << degraded.dump();
  EXPECT_EQ(degraded["result"]["forgotten"], true);
  EXPECT_EQ(degraded["result"]["status"], "degraded");
  EXPECT_NE(degraded["result"]["message"].get<std::string>().find("can't be undone"), std::string::npos);
}

TEST_F(MemoryToolsTest, ReadsAnswerStoreBusyWhileABlockingSectionHoldsTheStore) {
  // A short deadline keeps the two blocked reads below brief.
  daemon.daemon_services().read_deadline_ms = 100;
  ToolClient impatient(daemon.socket_path());
  // Saved before the guard is taken, because the store is held from then on.
  const std::string key = remember(json_literal(R"json({"text":"something to read"})json"))["key"];
  {
    // Held by the test's own thread until the block closes. The kind given here is the name the
    // refused reads report as holder.
    engine::HeldStoreGuard held = daemon.store().blocking_write_as(engine::HolderKind::compaction());
    for (const auto& [tool, arguments] : std::vector<std::pair<std::string, Json>>{
             {"expand", {{"key", key}}}, {"list_memories", Json::object()}}) {
      const Json busy = impatient.call(tool, arguments);
      // ASSERT stops the test before the error fields below are read from an answer that may not
      // have them.
      ASSERT_EQ(error_code_of(busy), "store_busy") << tool << ": " << busy.dump();
      EXPECT_EQ(busy["error"]["code"], -32603);
      EXPECT_EQ(busy["error"]["data"]["holder"], "compaction");
      EXPECT_EQ(busy["error"]["data"]["retry_after_ms"], 1500);
    }
  }
  // The same connection reads normally once the guard is gone, so a busy answer does not spoil it.
  EXPECT_TRUE(impatient.call("expand", {{"key", key}}).contains("result"));
}

TEST_F(MemoryToolsTest, ABoundConnectionSavesThereWithoutMovingTheStoresCurrentPartition) {
  mcp::testing::RawClient raw(daemon.socket_path());
  // The binding line goes out before initialize. Its newline is a separate ordinary literal
  // because \n inside a raw string would be sent as two characters.
  raw.send(R"({"tavelquorn_role":"local","partition":"Work"})" "\n");
  raw.initialize("bound-client");
  const Json saved = raw.request("tools/call", mcp::testing::call_params("remember", json_literal(R"json({"text":"a work note"})json")), 2);
  ASSERT_TRUE(saved.contains("result")) << saved.dump();
  EXPECT_EQ(saved["result"]["structuredContent"]["partition"], "Work");
  {
    // The inner block releases this read guard before the next remember, which has to write to the
    // store.
    engine::StoreReadGuard guard = daemon.store().blocking_lock();
    EXPECT_FALSE(guard->partitions().current().has_value());
  }
  // The unbound connection still saves into the default partition.
  EXPECT_EQ(remember(json_literal(R"json({"text":"a home note"})json"))["partition"], "unsorted");
}

TEST_F(MemoryToolsTest, ExpandOfAnUnknownKeyIsNotAnError) {
  const Json missing = expand("01arz3ndektsv4rrffq69g5fav");
  EXPECT_FALSE(missing["found"].get<bool>());
  // The key was sent in lower case and comes back in upper case, so keys are normalised before the
  // lookup.
  EXPECT_EQ(missing["key"], "01ARZ3NDEKTSV4RRFFQ69G5FAV");
  EXPECT_EQ(missing["text"], "");
  EXPECT_EQ(missing["source"], "user");
  EXPECT_EQ(missing["status"], "ok");
  // This key has 25 characters instead of 26. A malformed key is an error, while a well-formed
  // unknown one is just not found.
  EXPECT_EQ(error_code_of(client.call("expand", json_literal(R"json({"key":"01ARZ3NDEKTSV4RRFFQ69G5FA"})json"))), "invalid_key");
}

}  // namespace
}  // namespace tq::handlers::testing
