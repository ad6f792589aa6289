// The tools as an AI client meets them: the official MCP TypeScript SDK
// client, started through tavelquorn_stdio, against the daemon's handlers
// on a real store with the tiny embedding model. Every result is checked
// against its tool's output schema with Ajv (and by the SDK itself).
#include <gtest/gtest.h>

#include <algorithm>

#include "common/mcp_sdk_client.h"
#include "store_daemon.h"
#include "common/json_literal.h"

using tq::testing::json_literal;

namespace tq::handlers::testing {
namespace {

// Runs the tools end to end: SetUp starts a daemon on its own store, then a client process that
// reaches it through the bridge. The tests talk through ok() and failed(), which send the call as
// one client step, check which way it went and unwrap the structured result or the error object.
// Where a client cannot arrange a situation, a test takes the daemon's store or undo list
// directly. Such a store guard has to be released before a tool that needs the store is expected
// to succeed.
class SdkTools : public ::testing::Test {
 protected:
  void SetUp() override {
    // Missing client modules fail the test instead of skipping it, and a fatal failure in SetUp
    // keeps the test body from running.
    const std::optional<fs::path> modules = tq::testing::mcp_sdk_modules();
    ASSERT_TRUE(modules) << tq::testing::kSdkMissing;
    StoreDaemonOptions options;
    options.store_endpoint = true;
    // A read that finds the store held gives up after this time with store_busy, so a short value
    // keeps the busy test quick.
    options.read_deadline_ms = 300;
    daemon = std::make_unique<StoreDaemon>(options);
    // The daemon has to exist by now: its two folders go into the client's environment, which is
    // how the bridge finds it.
    sdk = std::make_unique<tq::testing::SdkClient>(
        tq::testing::through_bridge(),
        std::vector<std::string>{"XDG_RUNTIME_DIR=" + daemon->runtime_dir().string(),
                                 "TAVELQUORN_DIR=" + daemon->store_dir().string()},
        *modules);
    ASSERT_TRUE(sdk->connected()) << "the SDK client did not connect";
  }

  // ASSERT macros work only in functions returning void, so this records a failure with EXPECT and
  // hands back an empty list.
  std::vector<std::string> tools() {
    const Json listed = sdk->step(json_literal(R"json({"op":"list"})json"));
    EXPECT_EQ(listed["ok"], true) << listed.dump();
    return listed["ok"] == true ? listed["result"].get<std::vector<std::string>>() : std::vector<std::string>{};
  }
  // The structured result of a call that must succeed and match its schema.
  Json ok(const std::string& tool, Json arguments = Json::object()) {
    const Json answer = call(tool, std::move(arguments));
    EXPECT_EQ(answer["ok"], true) << tool << ": " << answer.dump();
    // The failure is already recorded; without this return the lines below would look for a result
    // in an error answer.
    if (answer["ok"] != true) return Json();
    EXPECT_TRUE(answer["schema_errors"].is_null()) << tool << ": " << answer["schema_errors"];
    return answer["result"]["structuredContent"];
  }
  // The counterpart of ok(): the call has to be refused, and the caller gets the error object with
  // its code and data.
  Json failed(const std::string& tool, Json arguments) {
    const Json answer = call(tool, std::move(arguments));
    EXPECT_EQ(answer["ok"], false) << tool << ": " << answer.dump();
    return answer["ok"] == false ? answer["error"] : Json();
  }

  // Members are destroyed in reverse order, so the client goes first while the daemon it talks to
  // is still there.
  std::unique_ptr<StoreDaemon> daemon;
  std::unique_ptr<tq::testing::SdkClient> sdk;

 private:
  Json call(const std::string& tool, Json arguments) {
    return sdk->step({{"op", "call"}, {"name", tool}, {"arguments", std::move(arguments)}});
  }
};

TEST_F(SdkTools, RememberSupersedeForgetAndUndo) {
  const std::vector<std::string> listed = tools();
  // Looks for these names without comparing the whole list, so adding a tool does not break the
  // test.
  for (const char* tool :
       {"remember", "recall", "expand", "forget", "list_memories", "partition_list", "diagnostics", "ping"}) {
    EXPECT_NE(std::find(listed.begin(), listed.end(), tool), listed.end()) << tool;
  }
  // Unknown parameters do not fail the call. They are reported sorted by name, although zeta is
  // sent before alpha.
  const Json first = ok("remember", json_literal(R"json({"text":"lunch is at noon","zeta":1,"alpha":"x"})json"));
  EXPECT_EQ(first["ignored_params"], (Json{"alpha", "zeta"}));
  const Json second = ok("remember", {{"text", "lunch moved to one o'clock"}, {"supersedes", first["key"]}});

  // Revert forgets the newest version and makes the one it superseded the head again.
  const Json forgotten = ok("forget", {{"key", second["key"]}, {"mode", "revert"}});
  EXPECT_EQ(forgotten["forgotten"], true);
  EXPECT_EQ(forgotten["new_head"], first["key"]);
  const auto entries = daemon->undo->entries();
  ASSERT_EQ(entries.size(), 1u);
  // The undo entry remembers which memory the forgotten one had superseded, which the undo below
  // needs to link them again.
  EXPECT_EQ(entries[0].restore_supersedes, first["key"]);

  // The undo the system's own programs make from the entry brings the
  // forgotten version back as a new memory that supersedes the old one again.
  std::vector<ObjectKey> undone = {ObjectKey::parse(entries[0].key).value()};
  ObjectKey restored_key;
  {
    // One guard covers reading the text, embedding it and undoing, so the vectors belong to the
    // text that is restored. The block ends before expand, which could not get at the store while
    // the guard is held.
    engine::HeldStoreGuard guard = daemon->store().blocking_write_as(engine::HolderKind::named("undo_forget"));
    auto text = guard->undo_text(undone);
    ASSERT_TRUE(text.ok() && std::holds_alternative<std::string>(*text));
    auto embedded = guard->embedder_handle()->embed_memory_text(std::get<std::string>(*text));
    ASSERT_TRUE(embedded.ok()) << embedded.error().to_string();
    auto undo = guard->undo_forgets(undone, ObjectKey::parse(*entries[0].restore_supersedes),
                                    std::get<std::string>(*text), std::move(*embedded));
    ASSERT_TRUE(undo.ok()) << undo.error().to_string();
    ASSERT_TRUE(std::holds_alternative<engine::UndoRestored>(undo.value()));
    restored_key = std::get<engine::UndoRestored>(undo.value()).restored_keys.front();
  }
  const Json restored = ok("expand", {{"key", restored_key.to_string()}, {"history", true}});
  EXPECT_EQ(restored["found"], true);
  EXPECT_EQ(restored["text"], "lunch moved to one o'clock");
  // The restored memory has a new key, and its history lists just the first version.
  EXPECT_EQ(restored["history"], (Json{first["key"]}));

  const Json unknown_mode = failed("forget", {{"key", first["key"]}, {"mode", "everything"}});
  EXPECT_EQ(unknown_mode["code"], -32602);
  EXPECT_EQ(unknown_mode["data"]["error_code"], "invalid_forget_mode");
}

// Found again by its words: the remembered memory leads the hits, its key
// and text as saved, and the whole answer passes recall's output schema.
TEST_F(SdkTools, RecallFindsARememberedMemoryByItsWords) {
  const std::vector<std::string> texts = {"the harbour ferry leaves at nine", "the dentist moved to Tuesday afternoons",
                                          "Jonas prefers tea without sugar", "the boiler service is due in October"};
  std::vector<Json> keys;
  // Keys are kept in the order of the texts, so index 1 is the dentist memory in both lists.
  for (const std::string& text : texts) keys.push_back(ok("remember", {{"text", text}})["key"]);

  const Json found = ok("recall", json_literal(R"json({"query":"dentist Tuesday afternoons","k":3})json"));
  ASSERT_FALSE(found["hits"].empty()) << found.dump();
  // k is an upper bound, not a promised number of hits.
  EXPECT_LE(found["hits"].size(), 3u);
  EXPECT_EQ(found["hits"][0]["key"], keys[1]) << found.dump();
  EXPECT_EQ(found["hits"][0]["text"], texts[1]);

  const Json unknown = failed("recall", json_literal(R"json({"query":"dentist","scope":"everything"})json"));
  EXPECT_EQ(unknown["code"], -32602);
  EXPECT_EQ(unknown["data"]["error_code"], "invalid_scope");
}

TEST_F(SdkTools, ASplitMemoryWholeAndOnePiece) {
  std::string text;
  for (int i = 0; i < 420; ++i) text += "entry " + std::to_string(i) + " of the travel log\n";
  const Json saved = ok("remember", {{"text", text}});
  // The three pieces, and entry 400 as the start of the last one below, follow from where the
  // splitter cuts this text; a change to the splitter moves both numbers.
  ASSERT_EQ(saved["chunk_keys"].size(), 3u);
  const Json whole = ok("expand", {{"key", saved["chunk_keys"][2]}});
  // Asking with a piece's key gives the whole memory and says which piece was meant, counted from
  // 0.
  EXPECT_EQ(whole["requested_piece"], 2);
  // The line break after entry 0 has become a space in the glued text.
  EXPECT_NE(whole["text"].get<std::string>().find("entry 0 of the travel log entry 1"), std::string::npos);
  EXPECT_NE(whole["text"].get<std::string>().find("entry 419 of the travel log"), std::string::npos);
  const Json piece = ok("expand", {{"key", saved["chunk_keys"][2]}, {"piece_only", true}});
  EXPECT_EQ(piece["text"].get<std::string>().rfind("entry 400 of the travel log", 0), 0u);
  EXPECT_EQ(piece["glued"], false);
}

TEST_F(SdkTools, ListMemoriesPagesFortyFiveByTwenty) {
  for (int i = 0; i < 45; ++i) ok("remember", {{"text", "numbered memory " + std::to_string(i)}});
  std::vector<std::string> seen;
  Json cursor;
  std::vector<size_t> page_sizes;
  // Three pages are enough for 45 memories; the fourth round bounds the loop and would show up in
  // page_sizes if the cursor did not end.
  for (int page = 0; page < 4; ++page) {
    Json arguments = json_literal(R"json({"limit":20,"query":"not a listing argument"})json");
    if (!cursor.is_null()) arguments["after_key"] = cursor;
    const Json listed = ok("list_memories", arguments);
    // The count covers the whole listing, not the page.
    EXPECT_EQ(listed["count"], 45);
    EXPECT_EQ(listed["ignored_params"], (Json{"query"}));
    page_sizes.push_back(listed["memories"].size());
    for (const Json& m : listed["memories"]) seen.push_back(m["key"]);
    // A missing next_cursor marks the last page. Otherwise it is the last key shown, and the next
    // page starts after it.
    if (!listed.contains("next_cursor")) break;
    EXPECT_EQ(listed["next_cursor"], listed["memories"].back()["key"]);
    cursor = listed["next_cursor"];
  }
  EXPECT_EQ(page_sizes, (std::vector<size_t>{20, 20, 5}));
  ASSERT_EQ(seen.size(), 45u);
  // Sorted when read backwards means the keys fall from first to last.
  EXPECT_TRUE(std::is_sorted(seen.rbegin(), seen.rend()));  // newest first
  // 45 entries and 45 distinct keys together show that no memory was repeated or left out between
  // pages.
  EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), 45u);
  const Json past = ok("list_memories", {{"after_key", seen.back()}});
  EXPECT_TRUE(past["memories"].empty());
  EXPECT_TRUE(past.contains("note"));
  EXPECT_FALSE(past.contains("next_cursor"));
}

TEST_F(SdkTools, StoreBusyWhileABlockingSectionHoldsTheStore) {
  const Json saved = ok("remember", json_literal(R"json({"text":"read me later"})json"));
  {
    // Held from the test itself, so the client's read waits until its deadline and is told who
    // holds the store and when to try again.
    engine::HeldStoreGuard held = daemon->store().blocking_write_as(engine::HolderKind::backup());
    const Json busy = failed("expand", {{"key", saved["key"]}});
    EXPECT_EQ(busy["code"], -32603);
    EXPECT_EQ(busy["data"]["error_code"], "store_busy");
    EXPECT_EQ(busy["data"]["holder"], "backup");
    EXPECT_EQ(busy["data"]["retry_after_ms"], 1500);
    // ping never waits for the store.
    EXPECT_EQ(ok("ping")["alive"], true);
  }
  // The same call succeeds once the guard is gone, so the refusal left nothing behind.
  EXPECT_EQ(ok("expand", {{"key", saved["key"]}})["found"], true);
  // No values are compared for these three: ok() already requires success and a result that
  // matches the schema.
  ok("diagnostics");
  ok("partition_list");
  ok("usage");
}

}  // namespace
}  // namespace tq::handlers::testing
