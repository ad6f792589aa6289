// The partition tools over a real connection: listing, creating, renaming,
// archiving with its undo entry (or its refusal when the undo list is
// full), restoring, and binding one connection to a partition without
// touching another's.
#include <gtest/gtest.h>

#include "store_daemon.h"
#include "common/json_literal.h"

using tq::testing::json_literal;

namespace tq::handlers::testing {
namespace {

std::vector<std::string> names_of(const Json& list) {
  std::vector<std::string> out;
  for (const Json& p : list["result"]["partitions"]) out.push_back(p["display_name"]);
  return out;
}

class PartitionToolsTest : public ::testing::Test {
 protected:
  StoreDaemon daemon;
  ToolClient client{daemon.socket_path()};
};

TEST_F(PartitionToolsTest, AFreshStoreHasOnlyTheDefaultPartition) {
  const Json listed = client.call("partition_list");
  const Json unsorted = {{"id", std::string(26, '0')}, {"display_name", "unsorted"}, {"archived", false},
                         {"is_default", true}};
  EXPECT_EQ(listed["result"]["partitions"], Json::array({unsorted}));
  EXPECT_EQ(listed["result"]["current"], unsorted);
  EXPECT_EQ(listed["result"]["status"], "ok");
}

TEST_F(PartitionToolsTest, CreateRenameArchiveRestore) {
  const Json made = client.call("partition_create", json_literal(R"json({"display_name":"Work"})json"));
  ASSERT_TRUE(made.contains("result")) << made.dump();
  const std::string id = made["result"]["id"];
  EXPECT_EQ(made["result"]["display_name"], "Work");
  EXPECT_EQ(made["result"]["is_default"], false);

  for (const char* reserved : {"all", "none", "current", "all_active", "id:anything"}) {
    EXPECT_EQ(error_code_of(client.call("partition_create", {{"display_name", reserved}})), "reserved_partition_name")
        << reserved;
  }
  const Json duplicate = client.call("partition_create", json_literal(R"json({"display_name":"Work"})json"));
  EXPECT_EQ(error_code_of(duplicate), "duplicate_partition_name");
  EXPECT_EQ(duplicate["error"]["message"], "duplicate partition name: a partition named \"Work\" already exists");

  const Json renamed = client.call("partition_rename", {{"id", id}, {"display_name", "Office"}});
  EXPECT_EQ(renamed["result"]["display_name"], "Office");
  EXPECT_EQ(error_code_of(client.call("partition_rename", {{"id", std::string(26, '0')}, {"display_name", "x"}})),
            "default_partition_immutable");
  EXPECT_EQ(error_code_of(client.call("partition_rename", json_literal(R"json({"id":"01ARZ3NDEKTSV4RRFFQ69G5FAV","display_name":"x"})json"))),
            "partition_not_found");

  const Json archived = client.call("partition_archive", {{"id", id}});
  EXPECT_EQ(archived["result"]["archived"], true);
  EXPECT_EQ(archived["result"]["status"], "ok");
  const auto entries = daemon.undo->entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].kind, mcp::RecentForgetEntry::Kind::kPartitionArchive);
  EXPECT_EQ(entries[0].key, id);
  EXPECT_EQ(entries[0].partition_id, id);
  EXPECT_FALSE(entries[0].mode.has_value());

  EXPECT_EQ(names_of(client.call("partition_list")), (std::vector<std::string>{"unsorted"}));
  EXPECT_EQ(names_of(client.call("partition_list", json_literal(R"json({"include_archived":true})json"))),
            (std::vector<std::string>{"unsorted", "Office"}));

  const Json restored = client.call("partition_restore", {{"id", id}});
  EXPECT_EQ(restored["result"]["archived"], false);
  EXPECT_EQ(names_of(client.call("partition_list")), (std::vector<std::string>{"unsorted", "Office"}));
}

TEST_F(PartitionToolsTest, AnArchiveThatCouldNotBeUndoneIsRefusedOrSaysSo) {
  const std::string id = client.call("partition_create", json_literal(R"json({"display_name":"Old"})json"))["result"]["id"];
  EXPECT_EQ(error_code_of(client.call("partition_archive", {{"id", std::string(26, '0')}})), "default_partition_immutable");
  EXPECT_TRUE(daemon.undo->entries().empty());

  daemon.undo->set([](MemoryUndoList::State& s) { s.capacity = 0; });
  const Json full = client.call("partition_archive", {{"id", id}});
  EXPECT_EQ(error_code_of(full), "rate_limited");
  EXPECT_EQ(full["error"]["message"],
            "partition_archive is refused for now because TavelQuorn keeps 1000 recent forgets so they can be undone "
            "and that list is full. next: wait for the oldest to age out (about 15 minutes), or ask the owner to "
            "review recent forgets in TavelQuorn.");
  EXPECT_EQ(names_of(client.call("partition_list")), (std::vector<std::string>{"unsorted", "Old"}));

  daemon.undo->set([](MemoryUndoList::State& s) {
    s.capacity = 1000;
    s.fail_saves = true;
  });
  const Json degraded = client.call("partition_archive", {{"id", id}});
  EXPECT_EQ(degraded["result"]["archived"], true);
  EXPECT_EQ(degraded["result"]["status"], "degraded");
  EXPECT_NE(degraded["result"]["message"].get<std::string>().find("can't be undone"), std::string::npos);
}

TEST_F(PartitionToolsTest, PartitionUseBindsOneConnectionOnly) {
  client.call("partition_create", json_literal(R"json({"display_name":"Work"})json"));
  ToolClient other(daemon.socket_path());
  const Json used = client.call("partition_use", json_literal(R"json({"partition":"Work"})json"));
  ASSERT_TRUE(used.contains("result")) << used.dump();
  EXPECT_EQ(used["result"]["partition"]["display_name"], "Work");
  EXPECT_EQ(client.call("partition_list")["result"]["current"]["display_name"], "Work");
  EXPECT_EQ(other.call("partition_list")["result"]["current"]["display_name"], "unsorted");

  EXPECT_EQ(client.call("remember", json_literal(R"json({"text":"the sprint ends Friday"})json"))["result"]["partition"], "Work");
  EXPECT_EQ(other.call("remember", json_literal(R"json({"text":"buy milk"})json"))["result"]["partition"], "unsorted");
  {
    engine::StoreReadGuard guard = daemon.store().blocking_lock();
    EXPECT_FALSE(guard->partitions().current().has_value());
  }

  for (const char* all : {"all", "all_active"}) {
    const Json refused = client.call("partition_use", {{"partition", all}});
    EXPECT_EQ(error_code_of(refused), "invalid_partition_target");
    EXPECT_EQ(refused["error"]["message"],
              "\"all\" isn't a valid target for partition_use; a memory belongs to exactly one partition");
  }
  EXPECT_EQ(other.call("partition_use", json_literal(R"json({"partition":"current"})json"))["result"]["partition"]["display_name"],
            "unsorted");
  EXPECT_EQ(error_code_of(client.call("partition_use", json_literal(R"json({"partition":"Nowhere"})json"))), "partition_not_found");
}

}  // namespace
}  // namespace tq::handlers::testing
