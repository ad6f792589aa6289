// Forgetting a whole connector, listing forgotten sources and resuming
// them, through a real connection to a real store.
#include <gtest/gtest.h>

#include <fstream>

#include "admin_fixture.h"
#include "engine/store_test_peer.h"
#include "ingest/link_graph.h"
#include "common/json_literal.h"

using tq::testing::json_literal;

namespace tq::admin::testing {
namespace {

class ConnectorMethods : public AdminFixture {
 protected:
  // The lock is released on return, so the next request can have the store. A lookup that fails is
  // recorded as a test failure and counted as 0 pieces.
  size_t live_pieces(const std::string& connector, const std::string& uri) {
    auto guard = shared->blocking_lock();
    auto keys = engine::StoreTestPeer(*guard).source_chunk_keys(connector, uri);
    EXPECT_TRUE(keys.ok());
    return keys.ok() ? keys->size() : 0;
  }
};

TEST_F(ConnectorMethods, ForgetsARegisteredConnectorEverywhere) {
  connector_file("notes", "notes/a.md", {"alpha piece", "beta piece"});
  connector_file("notes", "notes/b.md", {"gamma piece"});
  connector_file("other", "other/c.md", {"delta piece"});
  registry->ids = {"notes", "other"};
  // The link graph file is written by hand, parent folders first because a stream does not create
  // them. Without it the later check that the file is gone would pass for nothing.
  const fs::path graph = ingest::link_graph_file(store_dir.path(), "notes");
  fs::create_directories(graph.parent_path());
  std::ofstream(graph) << "{}";

  // The id is trimmed; two files' pieces and state records go.
  const Json forgotten = call("tavelquorn/forget_connector", Json(json_literal(R"json({"connector_id":"  notes \t"})json")));
  ASSERT_TRUE(forgotten.contains("result")) << forgotten.dump();
  // Five records: 2 pieces of a.md, 1 piece of b.md and one state record for each of the two
  // files. Comparing the dumped text also fixes the order of the members.
  EXPECT_EQ(forgotten["result"].dump(), R"({"was_registered":true,"records_tombstoned":5})");
  EXPECT_EQ(registry->ids, std::set<std::string>{"other"});
  EXPECT_FALSE(registry->store_held_during_change);
  EXPECT_FALSE(fs::exists(graph));
  EXPECT_EQ(generations->current("notes"), 1u);
  EXPECT_EQ(live_pieces("notes", "notes/a.md"), 0u);
  EXPECT_EQ(live_pieces("other", "other/c.md"), 1u);

  // Content of a connector no longer registered is still forgotten; an id
  // with nothing is no failure, and its generation still moves.
  connector_file("stray", "stray/d.md", {"epsilon piece"});
  // One piece and one state record make 2, and the id was never put into the registry's set.
  EXPECT_EQ(call("tavelquorn/forget_connector", Json(json_literal(R"json({"connector_id":"stray"})json")))["result"].dump(),
            R"({"was_registered":false,"records_tombstoned":2})");
  EXPECT_EQ(call("tavelquorn/forget_connector", Json(json_literal(R"json({"connector_id":"nothing"})json")))["result"].dump(),
            R"({"was_registered":false,"records_tombstoned":0})");
  EXPECT_EQ(generations->current("nothing"), 1u);

  // Absent parameters and an empty object are told apart: the first gets the general message, the
  // second names the missing field. An id that is empty once trimmed is refused as well.
  for (const auto& [params, message] : std::vector<std::pair<Json, std::string>>{
           {Json(), "forget_connector requires a connector_id"},
           {Json::object(), "bad forget_connector params: missing field `connector_id`"},
           {Json(json_literal(R"json({"connector_id":7})json")), "bad forget_connector params: invalid type: integer `7`, expected a string"},
           {Json(json_literal(R"json({"connector_id":" \n"})json")), "connector_id must not be empty or whitespace-only"},
       }) {
    EXPECT_EQ(error_message(call("tavelquorn/forget_connector", params)), message) << params.dump();
  }
}

// A registry that cannot be saved stops the forget before anything is
// tombstoned: the watcher would otherwise read the still-registered folder
// again and bring back what the user forgot.
TEST_F(ConnectorMethods, ARegistryThatCannotBeSavedLeavesTheContentUntouched) {
  connector_file("notes", "notes/a.md", {"alpha piece", "beta piece"});
  registry->ids = {"notes"};
  registry->fail = true;
  const Json answer = call("tavelquorn/forget_connector", Json(json_literal(R"json({"connector_id":"notes"})json")));
  ASSERT_TRUE(answer.contains("error")) << answer.dump();
  EXPECT_NE(error_message(answer).find("connectors.json could not be saved"), std::string::npos);
  EXPECT_EQ(live_pieces("notes", "notes/a.md"), 2u);
  // The generation has moved although the registry refused, so it is raised even when the forget
  // ends in an error.
  EXPECT_EQ(generations->current("notes"), 1u);

  registry->fail = false;
  // The failed attempt left the id registered and the content whole, so the same request now finds
  // 2 pieces and 1 state record.
  EXPECT_EQ(call("tavelquorn/forget_connector", Json(json_literal(R"json({"connector_id":"notes"})json")))["result"]["records_tombstoned"], 3);
}

TEST_F(ConnectorMethods, ForgottenSourcesAreListedAndResumed) {
  for (int i = 0; i < 3; ++i) {
    const std::string uri = "notes/" + std::to_string(i) + ".md";
    connector_file("notes", uri, {"piece of file " + std::to_string(i)});
  }
  // This connector differs from the other in case alone and none of its files is forgotten, so it
  // must stay out of the list below.
  connector_file("Notes", "Notes/x.md", {"case twin"});
  // Each file has a single piece, so forgetting its first key forgets the file. The guard ends
  // with each round, before a request needs the store.
  for (const std::string uri : {"notes/0.md", "notes/2.md"}) {
    auto guard = shared->blocking_write_as(engine::HolderKind::named("test"));
    auto keys = engine::StoreTestPeer(*guard).source_chunk_keys("notes", uri);
    ASSERT_TRUE(keys.ok() && !keys->empty());
    ASSERT_TRUE(guard->forget_keys(keys->front(), engine::ForgetMode::Revert).ok());
  }

  EXPECT_EQ(call("tavelquorn/forgotten_sources_list")["result"].dump(),
            R"({"forgotten":[{"connector_id":"notes","source_uri":"notes/0.md"},)"
            R"({"connector_id":"notes","source_uri":"notes/2.md"}]})");
  EXPECT_EQ(error_message(call("tavelquorn/resume_synced_source", Json(json_literal(R"json({"connector_id":3})json")))),
            "resume_synced_source requires a connector_id");
  // Ids are compared with their case: NOTES matches neither connector, and the answer is an empty
  // list, not an error.
  EXPECT_EQ(call("tavelquorn/resume_synced_source", Json(json_literal(R"json({"connector_id":"NOTES"})json")))["result"].dump(),
            R"({"connector_id":"NOTES","resumed":[]})");
  // File 1 was never forgotten, so naming it resumes nothing and leaves files 0 and 2 forgotten
  // for the next request.
  EXPECT_EQ(call("tavelquorn/resume_synced_source", Json(json_literal(R"json({"connector_id":"notes","source_uri":"notes/1.md"})json")))
                ["result"]
                    .dump(),
            R"({"connector_id":"notes","resumed":[]})");
  // A source_uri that is not a text is ignored: every forgotten source goes.
  EXPECT_EQ(call("tavelquorn/resume_synced_source", Json(json_literal(R"json({"connector_id":"notes","source_uri":5})json")))["result"]
                .dump(),
            R"({"connector_id":"notes","resumed":["notes/0.md","notes/2.md"]})");
  // Resuming again finds nothing, because the request before it cleared both entries.
  EXPECT_EQ(call("tavelquorn/resume_synced_source", Json(json_literal(R"json({"connector_id":"notes"})json")))["result"]["resumed"],
            Json::array());
  EXPECT_EQ(call("tavelquorn/forgotten_sources_list")["result"].dump(), R"({"forgotten":[]})");
}

}  // namespace
}  // namespace tq::admin::testing
