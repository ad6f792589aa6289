// `export` as a user runs it against the real daemon on a temporary store:
// memories saved through MCP in partitions whose names share a slug and one
// with non-ASCII letters, a memory that replaced two versions, then both
// layouts read back and compared with what list_memories and expand say.
// Also the checks made before the daemon is asked, and a leftover working
// folder.
#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "admin_tool.h"
#include "client_home.h"

namespace tq::clients::testing {
namespace {

using nlohmann::ordered_json;

struct Saved {
  std::string ops, groceries, v1, v2, v3, notes_partition_id;
};

class AdminExportTest : public AdminToolWithDaemonTest {
 protected:
  AdminExportTest() {
    auto session = open_test_client(sandbox_, "tq-export-test");
    EXPECT_TRUE(session.ok()) << (session.ok() ? "" : session.error());
    if (session.ok()) session_.emplace(std::move(session).value());
  }

  Json call(const std::string& tool, const Json& arguments) { return call_test_tool(*session_, tool, arguments); }
  std::string remember(Json arguments) { return call("remember", arguments).value("key", ""); }

  Saved save_memories() {
    for (const char* name : {"Work", "work!", "Été 2024 — Notes", "Empty"}) call("partition_create", {{"display_name", name}});
    Saved s;
    s.ops = remember({{"text", "deploy runbook: run make ship"},
                      {"tags", {"ops", "say \"hi\""}},
                      {"object_type", "procedure"},
                      {"partition", "Work"}});
    s.groceries = remember({{"text", "grocery list\n"}, {"partition", "work!"}});
    s.v1 = remember({{"text", "standup moved to nine"}, {"partition", "Été 2024 — Notes"}});
    s.v2 = remember({{"text", "standup moved to ten"}, {"partition", "Été 2024 — Notes"}, {"supersedes", s.v1}});
    s.v3 = remember({{"text", "standup moved to eleven"}, {"partition", "Été 2024 — Notes"}, {"supersedes", s.v2}});
    return s;
  }

  // Every current memory as expand gives it, listed page by page.
  std::map<std::string, Json> listed_memories() {
    std::map<std::string, Json> out;
    std::optional<std::string> cursor;
    for (;;) {
      Json arguments = {{"scope", "user"}, {"limit", 2}, {"newest_first", false}, {"partition_scope", "all"},
                        {"branch_scope", "all"}};
      if (cursor) arguments["after_key"] = *cursor;
      const Json page = call("list_memories", arguments);
      for (const Json& memory : page["memories"]) {
        const std::string key = memory["key"];
        out[key] = call("expand", {{"key", key}, {"edges", true}, {"history", true}});
      }
      if (!page.contains("next_cursor") || !page["next_cursor"].is_string()) break;
      cursor = page["next_cursor"].get<std::string>();
    }
    return out;
  }

  std::optional<McpSession> session_;
};

std::vector<ordered_json> jsonl_records(const fs::path& file) {
  std::vector<ordered_json> records;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) records.push_back(ordered_json::parse(line));
  return records;
}

TEST_F(AdminExportTest, JsonLinesHoldWhatTheDaemonListsAndMarkdownFollowsThePartitions) {
  const Saved s = save_memories();
  ASSERT_FALSE(s.v3.empty());
  const fs::path out = sandbox_.root() / "exports" / "all";
  const AdminRun run = admin_on_store({"export", "--out", out.string(), "--format", "jsonl"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out.rfind("Exported 3 memories in 3 partition(s) to " + out.string() +
                              " (memories.jsonl, one memory per line).\n",
                          0),
            0u)
      << run.out;
  EXPECT_FALSE(fs::exists(sandbox_.root() / "exports" / "all.partial"));

  // Each line against the daemon's own answer for that memory.
  const std::map<std::string, Json> listed = listed_memories();
  const auto records = jsonl_records(out / "memories.jsonl");
  ASSERT_EQ(records.size(), listed.size());
  std::string previous_created;
  for (const ordered_json& record : records) {
    std::vector<std::string> keys;
    for (auto it = record.begin(); it != record.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"key", "partition", "partition_id", "type", "tags", "created_at",
                                              "supersedes", "superseded_by", "relations", "source", "source_uri",
                                              "author", "pieces", "incomplete", "truncated", "text"}));
    const std::string key = record["key"];
    ASSERT_TRUE(listed.count(key)) << key;
    const Json& expanded = listed.at(key);
    EXPECT_EQ(record["text"], expanded["text"]);
    EXPECT_EQ(record["partition"], expanded["partition"]);
    EXPECT_EQ(record["partition_id"], expanded["partition_id"]);
    EXPECT_EQ(record["created_at"], expanded["created_at"]);
    EXPECT_EQ(record["tags"].dump(), expanded.value("tags", Json::array()).dump());
    EXPECT_EQ(record["supersedes"].dump(), expanded.value("history", Json::array()).dump());
    EXPECT_EQ(record["author"]["client"], "tq-export-test");
    EXPECT_EQ(record["source"], "user");
    EXPECT_TRUE(record["superseded_by"].is_null());
    EXPECT_GE(record["created_at"].get<std::string>(), previous_created) << "sorted by creation time";
    previous_created = record["created_at"];
  }
  const auto ops = std::find_if(records.begin(), records.end(), [&](const auto& r) { return r["key"] == s.ops; });
  ASSERT_NE(ops, records.end());
  EXPECT_EQ((*ops)["type"], "procedure");
  const auto latest = std::find_if(records.begin(), records.end(), [&](const auto& r) { return r["key"] == s.v3; });
  ASSERT_NE(latest, records.end());
  EXPECT_EQ((*latest)["supersedes"], (ordered_json{s.v2, s.v1}));

  // The Markdown layout into an empty folder that stands ready.
  const fs::path md = sandbox_.root() / "md";
  fs::create_directories(md);
  const AdminRun markdown = admin_on_store({"export", "--out", md.string(), "--format", "md"});
  ASSERT_EQ(markdown.exit_code, 0) << markdown.err;
  std::set<std::string> folders;
  for (const auto& entry : fs::directory_iterator(md)) folders.insert(entry.path().filename().string());
  const std::string work_id = (*ops)["partition_id"], notes_id = (*latest)["partition_id"];
  ASSERT_EQ(folders.size(), 3u);
  EXPECT_TRUE(folders.count("work-" + work_id.substr(0, 8))) << *folders.begin();
  EXPECT_TRUE(folders.count("été-2024-notes"));
  const std::string ops_file = file_text(md / ("work-" + work_id.substr(0, 8)) / (s.ops + ".md"));
  EXPECT_EQ(ops_file, "---\nkey: \"" + s.ops + "\"\npartition: \"Work\"\npartition_id: \"" + work_id +
                          "\"\ntype: \"procedure\"\ntags: [\"ops\", \"say \\\"hi\\\"\"]\ncreated_at: " +
                          (*ops)["created_at"].dump() + "\nsource: \"user\"\nauthor: {\"client\": \"tq-export-test\", \"session\": " +
                          (*ops)["author"]["session"].dump() + "}\n---\n\ndeploy runbook: run make ship\n");
  const std::string latest_file = file_text(md / "été-2024-notes" / (s.v3 + ".md"));
  EXPECT_NE(latest_file.find("\nsupersedes: [\"" + s.v2 + "\", \"" + s.v1 + "\"]\n"), std::string::npos) << latest_file;
  EXPECT_TRUE(latest_file.ends_with("---\n\nstandup moved to eleven\n")) << latest_file;
}

TEST_F(AdminExportTest, HistoryWritesEachReplacedVersionNamingItsSuccessor) {
  const Saved s = save_memories();
  const fs::path out = sandbox_.root() / "history";
  const AdminRun run = admin_on_store({"export", "--out", out.string(), "--format", "jsonl", "--history",
                                       "--partition", "Été 2024 — Notes"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out.rfind("Exported 1 memories and 2 replaced versions in 1 partition(s) to " + out.string(), 0), 0u)
      << run.out;
  std::map<std::string, ordered_json> by_key;
  for (const ordered_json& r : jsonl_records(out / "memories.jsonl")) by_key[r["key"]] = r;
  ASSERT_EQ(by_key.size(), 3u);
  EXPECT_TRUE(by_key[s.v3]["superseded_by"].is_null());
  EXPECT_EQ(by_key[s.v2]["superseded_by"], s.v3);
  EXPECT_EQ(by_key[s.v1]["superseded_by"], s.v2);
  EXPECT_EQ(by_key[s.v1]["text"], "standup moved to nine");
}

TEST_F(AdminExportTest, NothingMatchedWritesNothingAndALeftoverWorkingFolderIsNotTouched) {
  (void)save_memories();
  const fs::path out = sandbox_.root() / "notes";
  const AdminRun empty = admin_on_store({"export", "--out", out.string(), "--partition", "Empty"});
  EXPECT_EQ(empty.exit_code, 0) << empty.err;
  EXPECT_EQ(empty.out, "Nothing to export: no saved memories matched. Nothing was written.\n");
  EXPECT_FALSE(fs::exists(out));

  const fs::path leftover = sandbox_.root() / "notes.partial";
  fs::create_directories(leftover);
  write_text(leftover / "mine.txt", "keep me");
  const AdminRun run = admin_on_store({"export", "--out", out.string()});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.err, "tavelquorn_admin: " + leftover.string() +
                         " is left over from an earlier export; delete it and try again\n");
  EXPECT_EQ(file_text(leftover / "mine.txt"), "keep me");
  EXPECT_FALSE(fs::exists(out));
}

TEST_F(AdminToolTest, ExportRefusesATakenDestinationAndNeedsARunningDaemon) {
  fs::create_directories(sandbox_.data_dir());
  const fs::path taken = sandbox_.root() / "taken";
  write_text(taken / "old.md", "mine");
  write_text(sandbox_.root() / "a-file", "x");
  for (const fs::path& out : {taken, sandbox_.root() / "a-file"}) {
    const AdminRun run = admin_on_store({"export", "--out", out.string()});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.err, "tavelquorn_admin: " + out.string() +
                           " already exists and is not an empty folder; choose a new folder so nothing is "
                           "overwritten\n");
  }
  EXPECT_EQ(file_text(taken / "old.md"), "mine");
  const fs::path out = sandbox_.root() / "fresh";
  const AdminRun down = admin_on_store({"export", "--out", out.string()});
  EXPECT_EQ(down.exit_code, 1);
  EXPECT_EQ(down.err, "tavelquorn_admin: TavelQuorn isn't running, so there is nothing to read the memories from. "
                      "Open the TavelQuorn app (or run `tavelquorn_admin daemon restart`) and try again.\n");
  EXPECT_FALSE(fs::exists(out));
  EXPECT_FALSE(fs::exists(sandbox_.root() / "fresh.partial"));
}

}  // namespace
}  // namespace tq::clients::testing
