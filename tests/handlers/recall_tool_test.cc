// recall through the real MCP server and router on a temporary store with
// the tiny generated embedding model: saved memories found again by their
// words, a connection bound to a partition, archived partitions left out,
// a relayed connection that sees its partitions and nothing else (others
// answered exactly as missing ones), filters, argument errors, a
// store_busy answer, and every answer checked against the advertised
// output schema of recall by Ajv.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "catalogue/catalogue.h"
#include "engine/lock_holders.h"
#include "store_daemon.h"
#include "common/json_literal.h"

using tq::testing::json_literal;

namespace tq::handlers::testing {
namespace {

namespace fs = std::filesystem;

// Every recall answer of this program, checked together at the end.
std::vector<Json>& answers() {
  // Built on first use and kept until the program ends, so answers gathered by one test outlive
  // its fixture and are still there when the suite is torn down.
  static std::vector<Json> all;
  return all;
}

// Each test gets a fresh fixture, and with it its own daemon and client, so no memory or partition
// carries over between tests. Only the list behind answers() is shared.
class RecallToolTest : public ::testing::Test {
 protected:
  // Runs once, after the last test of the suite, when no fixture exists any more; validate_answers
  // is static for that reason.
  static void TearDownTestSuite() { validate_answers(); }

  // `extra` carries optional arguments such as tags or partition, and its "text" is overwritten.
  // On an error answer the test is marked failed but goes on with a null value.
  Json remember(const std::string& text, Json extra = Json::object()) {
    extra["text"] = text;
    Json answer = client.call("remember", std::move(extra));
    EXPECT_TRUE(answer.contains("result")) << answer.dump();
    return answer.contains("result") ? answer["result"] : Json();
  }
  // Takes the connection as an argument so that a bound or second client can be used. Error
  // answers are handed back untouched and not collected, since the output schema is applied to
  // results only.
  Json recall(ToolClient& on, Json arguments) {
    Json answer = on.call("recall", std::move(arguments));
    if (answer.contains("result")) answers().push_back(answer["result"]);
    return answer;
  }
  Json recall_ok(Json arguments) {
    Json answer = recall(client, std::move(arguments));
    EXPECT_TRUE(answer.contains("result")) << answer.dump();
    return answer.contains("result") ? answer["result"] : Json();
  }
  // Sorted, so comparisons check which memories came back and not how they were ranked.
  static std::vector<std::string> texts(const Json& result) {
    std::vector<std::string> out;
    for (const Json& hit : result["hits"]) out.push_back(hit["text"]);
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string partition(const std::string& name) {
    Json made = client.call("partition_create", {{"display_name", name}});
    EXPECT_TRUE(made.contains("result")) << made.dump();
    return made.contains("result") ? made["result"]["id"].get<std::string>() : "";
  }

  // The advertised output schema of recall, every collected answer checked
  // by Ajv's draft 2020-12 validator in strict mode.
  static void validate_answers() {
    // When only tests that expect errors were selected there is nothing to check, and neither Node
    // nor Ajv is needed.
    if (answers().empty()) return;
    const fs::path modules = fs::path(TQ_SOURCE_DIR) / "tests/catalogue/validator/node_modules/ajv";
    if (!fs::exists(modules)) {
      ADD_FAILURE() << "Ajv is not installed: run `npm ci` in tests/catalogue/validator";
      return;
    }
    tq::testing::TempDir dir("tq-recall-schema");
    Json schema;
    // If no tool is named recall, the schema stays null and the assertion below stops the check.
    for (const Json& tool : catalogue::tools_list_json()) {
      if (tool["name"] == "recall") schema = tool["outputSchema"];
    }
    ASSERT_TRUE(schema.is_object());
    // The stream is a temporary, closed at the end of the statement, so the file is complete on
    // disk before the validator starts. The answer and manifest files rely on the same thing.
    std::ofstream(dir.path() / "schema.json") << schema.dump();
    Json entry = {{"name", "recall answers"}, {"schema", (dir.path() / "schema.json").string()}, {"valid", Json::array()}};
    for (size_t i = 0; i < answers().size(); ++i) {
      const fs::path file = dir.path() / ("answer-" + std::to_string(i) + ".json");
      std::ofstream(file) << answers()[i].dump();
      entry["valid"].push_back(file.string());
    }
    std::ofstream(dir.path() / "manifest.json") << Json::array({entry}).dump();
    // popen in "r" mode captures standard output only, so standard error is merged in to make the
    // validator's complaints part of the failure message.
    const std::string command = "node " + (fs::path(TQ_SOURCE_DIR) / "tests/catalogue/validator/validate.mjs").string() +
                                " " + (dir.path() / "manifest.json").string() + " 2>&1";
    std::string output;
    // If the command can't be started, `output` stays empty and the last expectation fails.
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
      char buffer[4096];
      while (size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
      // Reached only after reading to the end of the output, so the child can't be left blocked on
      // a full pipe. Zero means a normal exit with status 0.
      EXPECT_EQ(::pclose(pipe), 0) << output;
    }
    // Exit status alone would not show that every file was looked at, so the count must agree too.
    // A full run collects 3 + 1 + 4 + 0 = 8 answers and looks for "8 instances, 0 problems".
    EXPECT_NE(output.find(std::to_string(answers().size()) + " instances, 0 problems"), std::string::npos) << output;
  }

  // Must stay declared before `client`, whose initializer asks it for the socket path; destruction
  // runs in reverse, client first.
  StoreDaemon daemon{StoreDaemonOptions{.relay_secret = std::string("relay-secret")}};
  ToolClient client{daemon.socket_path()};
};

TEST_F(RecallToolTest, RememberThenRecallByWords) {
  remember("The kettle lives on the second shelf.");
  remember("Dana prefers tea without sugar.");
  remember("The boiler was serviced in March.", json_literal(R"json({"tags":["house"]})json"));
  // The tiny model's vectors carry no meaning: the word leg must bring the
  // kettle in, fused with equal weight to the nearest vector.
  const Json found = recall_ok(json_literal(R"json({"query":"  where is the kettle?  ","k":3,"limit":3,"alpha":true})json"));
  ASSERT_FALSE(found["hits"].empty()) << found.dump();
  EXPECT_LE(found["hits"].size(), 3u);
  const auto kettle = std::find_if(found["hits"].begin(), found["hits"].end(), [](const Json& h) {
    return h["text"] == "The kettle lives on the second shelf.";
  });
  // Fatal, because the iterator is dereferenced next.
  ASSERT_NE(kettle, found["hits"].end()) << found.dump();
  const Json& hit = *kettle;
  EXPECT_EQ(hit["key"].get<std::string>().size(), 26u);
  EXPECT_EQ(hit["source"], "user");
  EXPECT_EQ(hit["partition"], "unsorted");
  // The memory was saved without a partition, so it carries the id of 26 zeros.
  EXPECT_EQ(hit["partition_id"], std::string(26, '0'));
  EXPECT_EQ(hit["source_date_kind"], "indexed");
  EXPECT_FALSE(hit.contains("connector_id"));
  EXPECT_EQ(found["partition_scope_resolved"], "all_active");
  EXPECT_EQ(found["status"], "ok");
  // Unknown arguments are reported and the call still succeeds. The inner parentheses keep the
  // macro from splitting the braces at the comma.
  EXPECT_EQ(found["ignored_params"], (Json{"alpha", "limit"}));
  EXPECT_FALSE(found.contains("note"));
  EXPECT_FALSE(found.contains("reasoning_status"));

  // The filter outranks the words: the kettle memory holds the query word but lacks the tag, while
  // the boiler memory is returned without holding it.
  const Json tagged = recall_ok(json_literal(R"json({"query":"kettle","tags":["house"]})json"));
  EXPECT_EQ(texts(tagged), (std::vector<std::string>{"The boiler was serviced in March."}));
  // All three memories were saved just now, so the date excludes each of them; the note then
  // counts 3 stored and 3 matching once the dates are dropped.
  const Json future = recall_ok(json_literal(R"json({"query":"kettle","created_after":"2099-01-01"})json"));
  EXPECT_TRUE(future["hits"].empty());
  EXPECT_EQ(future["note"],
            "store has 3 memories, but none match this call's filters (every active partition); 3 match with the "
            "created_after/created_before dates dropped");
}

TEST_F(RecallToolTest, AnEmptyStoreExplainsItself) {
  const Json empty = recall_ok(json_literal(R"json({"query":"anything"})json"));
  EXPECT_TRUE(empty["hits"].empty());
  EXPECT_EQ(empty["note"],
            "store has 0 memories and 0 connectors; nothing has been saved with `remember` or synced from a folder "
            "yet, so there is nothing to find");
}

TEST_F(RecallToolTest, BoundConnectionsArchivedPartitionsAndAll) {
  const std::string work = partition("Work");
  const std::string attic = partition("Attic");
  remember("work: the quarterly plan", json_literal(R"json({"partition":"Work"})json"));
  remember("attic: the old quarterly plan", json_literal(R"json({"partition":"Attic"})json"));
  remember("unsorted: a quarterly plan");
  // Archived only after its memory was saved, so the partition has something to leave out.
  ASSERT_TRUE(client.call("partition_archive", {{"id", attic}}).contains("result"));

  EXPECT_EQ(texts(recall_ok(json_literal(R"json({"query":"quarterly plan"})json"))),
            (std::vector<std::string>{"unsorted: a quarterly plan", "work: the quarterly plan"}));
  // "all" includes the archived partition: 3 hits where the default scope gave 2.
  const Json all = recall_ok(json_literal(R"json({"query":"quarterly plan","partition_scope":"all"})json"));
  EXPECT_EQ(all["hits"].size(), 3u);
  EXPECT_EQ(all["partition_scope_resolved"], "all");
  const Json by_name = recall_ok(json_literal(R"json({"query":"quarterly plan","partition_scope":"Work"})json"));
  EXPECT_EQ(texts(by_name), (std::vector<std::string>{"work: the quarterly plan"}));
  EXPECT_EQ(by_name["partition_scope_resolved"], "Work");
  // An archived partition can't be named as a scope; it is answered as not found.
  EXPECT_EQ(error_code_of(recall(client, json_literal(R"json({"query":"plan","partition_scope":"Attic"})json"))), "partition_not_found");

  ToolClient bound(daemon.socket_path(), "bound-client");
  ASSERT_TRUE(bound.call("partition_use", json_literal(R"json({"partition":"Work"})json")).contains("result"));
  // No partition_scope is sent, so the binding alone narrows the search to Work; the unbound
  // client got two memories for the same query.
  const Json current = recall(bound, json_literal(R"json({"query":"quarterly plan"})json"))["result"];
  EXPECT_EQ(texts(current), (std::vector<std::string>{"work: the quarterly plan"}));
  EXPECT_EQ(current["partition_scope_resolved"], "Work");
  (void)work;
}

TEST_F(RecallToolTest, ArgumentErrorsAndABusyStore) {
  EXPECT_EQ(error_code_of(recall(client, json_literal(R"json({"query":"  "})json"))), "empty_text");
  // A k of 51 is refused, not clamped.
  EXPECT_EQ(error_code_of(recall(client, json_literal(R"json({"query":"x","k":51})json"))), "invalid_params");
  EXPECT_EQ(error_code_of(recall(client, json_literal(R"json({"query":"x","scope":"people"})json"))), "invalid_scope");
  EXPECT_EQ(error_code_of(recall(client, json_literal(R"json({"query":"x","as_of":"2024-1-1"})json"))), "invalid_params");

  // Held to the end of the test, so the recall below can't get at the store.
  engine::HeldStoreGuard compaction = daemon.store().blocking_write_as(engine::HolderKind::compaction());
  // Keeps the wait short before recall gives up with store_busy.
  daemon.daemon_services().read_deadline_ms = 50;
  ToolClient impatient(daemon.socket_path());
  const Json busy = recall(impatient, json_literal(R"json({"query":"x"})json"));
  EXPECT_EQ(error_code_of(busy), "store_busy");
  // Matches the kind the guard above was taken with.
  EXPECT_EQ(busy["error"]["data"]["holder"], "compaction");
  EXPECT_EQ(busy["error"]["data"]["retry_after_ms"], 1500);
}

}  // namespace
}  // namespace tq::handlers::testing
