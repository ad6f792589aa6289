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
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "admin_tool.h"
#include "client_home.h"
#include "local_state/connector_registry.h"
#include "platform/store_naming.h"

namespace tq::client_config::testing {
namespace {

using nlohmann::ordered_json;

// Keys that remember returned, where an empty string means the call gave none. v1, v2 and v3 are
// successive versions of one memory, each replacing the one before.
struct Saved {
  std::string ops, groceries, v1, v2, v3, notes_partition_id;
};

// Keeps one MCP session to the running daemon, through which the tests save memories and ask for
// the answers the export is compared with. The client name given in the constructor is the one the
// exported author field must show.
class AdminExportTest : public AdminToolWithDaemonTest {
 protected:
  AdminExportTest() {
    auto session = open_test_client(sandbox_, "tq-export-test");
    // EXPECT is used because a GoogleTest ASSERT returns from its function, which a constructor
    // does not allow. session_ stays empty if the client could not connect, and call needs it
    // filled.
    EXPECT_TRUE(session.ok()) << (session.ok() ? "" : session.error());
    if (session.ok()) session_.emplace(std::move(session).value());
  }

  Json call(const std::string& tool, const Json& arguments) { return call_test_tool(*session_, tool, arguments); }
  // An answer without a key becomes an empty string, which the tests check for before they rely on
  // the save.
  std::string remember(Json arguments) { return call("remember", arguments).value("key", ""); }

  // Leaves three current memories in three partitions: ops, groceries and v3. v1 and v2 are
  // replaced, and "Empty" never gets a memory, so a full export must report 3 and 3.
  Saved save_memories() {
    for (const char* name : {"Work", "work!", "Été 2024 — Notes", "Empty"}) call("partition_create", {{"display_name", name}});
    Saved s;
    // The quotes inside the tag and the colon in the text are there for the Markdown header, which
    // must escape the one and is not disturbed by the other.
    s.ops = remember({{"text", "deploy runbook: run make ship"},
                      {"tags", {"ops", "say \"hi\""}},
                      {"object_type", "procedure"},
                      {"partition", "Work"}});
    // This text already ends in a newline, unlike the others.
    s.groceries = remember({{"text", "grocery list\n"}, {"partition", "work!"}});
    s.v1 = remember({{"text", "standup moved to nine"}, {"partition", "Été 2024 — Notes"}});
    s.v2 = remember({{"text", "standup moved to ten"}, {"partition", "Été 2024 — Notes"}, {"supersedes", s.v1}});
    s.v3 = remember({{"text", "standup moved to eleven"}, {"partition", "Été 2024 — Notes"}, {"supersedes", s.v2}});
    return s;
  }

  // Every current memory as expand gives it, listed page by page.
  std::map<std::string, Json> listed_memories() {
    // The listing supplies the keys and expand supplies the content. The result is a map by key,
    // so the order of the pages plays no part in the comparison.
    std::map<std::string, Json> out;
    std::optional<std::string> cursor;
    for (;;) {
      // A limit of 2 with three current memories forces a second page, so the cursor is really
      // followed.
      Json arguments = {{"scope", "user"}, {"limit", 2}, {"newest_first", false}, {"partition_scope", "all"},
                        {"branch_scope", "all"}};
      if (cursor) arguments["after_key"] = *cursor;
      const Json page = call("list_memories", arguments);
      for (const Json& memory : page["memories"]) {
        const std::string key = memory["key"];
        out[key] = call("expand", {{"key", key}, {"edges", true}, {"history", true}});
      }
      // The last page is recognised by a next_cursor that is missing or not a string. Otherwise
      // the cursor goes back as after_key in the next request.
      if (!page.contains("next_cursor") || !page["next_cursor"].is_string()) break;
      cursor = page["next_cursor"].get<std::string>();
    }
    return out;
  }

  std::optional<McpSession> session_;
};

// Parses one record per line. ordered_json keeps the members in the order they have in the file,
// which lets a test check that order. A malformed line throws and fails the test; a file that
// cannot be opened gives an empty list.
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
  // rfind with position 0 can match nowhere but at the start, so this means "begins with". Further
  // lines of the summary may follow.
  EXPECT_EQ(run.out.rfind("Exported 3 memories in 3 partition(s) to " + out.string() +
                              " (memories.jsonl, one memory per line).\n",
                          0),
            0u)
      << run.out;
  // The export is built in a sibling folder with ".partial" added to the name, and that folder
  // must be gone once the export stands at its destination.
  EXPECT_FALSE(fs::exists(sandbox_.root() / "exports" / "all.partial"));

  // Each line against the daemon's own answer for that memory.
  const std::map<std::string, Json> listed = listed_memories();
  const auto records = jsonl_records(out / "memories.jsonl");
  // Equal sizes, together with the lookup of each key below, show that the export neither drops
  // nor adds a memory.
  ASSERT_EQ(records.size(), listed.size());
  std::string previous_created;
  for (const ordered_json& record : records) {
    // The names are collected in file order, so a member that is moved, added or left out fails
    // here even if its value would be right.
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
    // expand may leave out tags or history, while the export writes an empty array for them; the
    // default makes the two comparable.
    EXPECT_EQ(record["tags"].dump(), expanded.value("tags", Json::array()).dump());
    EXPECT_EQ(record["supersedes"].dump(), expanded.value("history", Json::array()).dump());
    EXPECT_EQ(record["author"]["client"], "tq-export-test");
    EXPECT_EQ(record["source"], "user");
    EXPECT_TRUE(record["superseded_by"].is_null());
    // Timestamps of one fixed ISO format sort as text in time order. The empty starting value lets
    // the first record pass.
    EXPECT_GE(record["created_at"].get<std::string>(), previous_created) << "sorted by creation time";
    previous_created = record["created_at"];
  }
  const auto ops = std::find_if(records.begin(), records.end(), [&](const auto& r) { return r["key"] == s.ops; });
  ASSERT_NE(ops, records.end());
  EXPECT_EQ((*ops)["type"], "procedure");
  const auto latest = std::find_if(records.begin(), records.end(), [&](const auto& r) { return r["key"] == s.v3; });
  ASSERT_NE(latest, records.end());
  // Replaced versions run from newest to oldest, so v3 names v2 first and then v1.
  EXPECT_EQ((*latest)["supersedes"], (ordered_json{s.v2, s.v1}));

  // The Markdown layout into an empty folder that stands ready.
  const fs::path md = sandbox_.root() / "md";
  fs::create_directories(md);
  const AdminRun markdown = admin_on_store({"export", "--out", md.string(), "--format", "md"});
  ASSERT_EQ(markdown.exit_code, 0) << markdown.err;
  std::set<std::string> folders;
  for (const auto& entry : fs::directory_iterator(md)) folders.insert(entry.path().filename().string());
  // The partition ids are not known beforehand, so they are taken from the JSON Lines export
  // checked above.
  const std::string work_id = (*ops)["partition_id"], notes_id = (*latest)["partition_id"];
  ASSERT_EQ(folders.size(), 3u);
  // "Work" and "work!" both shorten to "work", so each folder gets the first eight characters of
  // its partition id. "Été 2024 — Notes" clashes with nothing and stays without one; its accented
  // letters are kept in lower case, and the spaces and dash become single hyphens.
  EXPECT_TRUE(folders.count("work-" + work_id.substr(0, 8))) << *folders.begin();
  EXPECT_TRUE(folders.count("été-2024-notes"));
  const std::string ops_file = file_text(md / ("work-" + work_id.substr(0, 8)) / (s.ops + ".md"));
  // The whole file is compared, which also pins down what is absent: this memory replaced nothing
  // and has no relations, so neither line appears. The text was saved without a final newline and
  // gets one here.
  EXPECT_EQ(ops_file, "---\nkey: \"" + s.ops + "\"\npartition: \"Work\"\npartition_id: \"" + work_id +
                          "\"\ntype: \"procedure\"\ntags: [\"ops\", \"say \\\"hi\\\"\"]\ncreated_at: " +
                          (*ops)["created_at"].dump() + "\nsource: \"user\"\nauthor: {\"client\": \"tq-export-test\", \"session\": " +
                          (*ops)["author"]["session"].dump() + "}\n---\n\ndeploy runbook: run make ship\n");
  const std::string latest_file = file_text(md / "été-2024-notes" / (s.v3 + ".md"));
  EXPECT_NE(latest_file.find("\nsupersedes: [\"" + s.v2 + "\", \"" + s.v1 + "\"]\n"), std::string::npos) << latest_file;
  EXPECT_TRUE(latest_file.ends_with("---\n\nstandup moved to eleven\n")) << latest_file;
}

// The partition is chosen by its display name, accents included. Of the five memories saved, just
// the three versions in that partition may appear, one current and two replaced.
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
  // Each version names its direct successor and not the current memory: v1 points to v2, and v2 to
  // v3.
  EXPECT_EQ(by_key[s.v1]["superseded_by"], s.v2);
  EXPECT_EQ(by_key[s.v1]["text"], "standup moved to nine");
}

// Memories saved as inferred wait in the inbox, and list_memories leaves
// them out: the export still writes them, marked pending in both layouts,
// within the partition asked for, and says how many wait and where.
TEST_F(AdminExportTest, MemoriesWaitingInTheInboxAreExportedMarkedPending) {
  const Saved s = save_memories();
  // Saving with inferred set to true is what puts a memory into the inbox; the expand call below
  // confirms that it is pending before the export is tried.
  const std::string waiting =
      remember({{"text", "the user seems to prefer tea"}, {"inferred", true}, {"partition", "Work"}});
  const std::string elsewhere =
      remember({{"text", "the user may live near the coast"}, {"inferred", true}, {"partition", "work!"}});
  ASSERT_FALSE(waiting.empty());
  ASSERT_EQ(call("expand", {{"key", waiting}}).value("pending", false), true);

  const fs::path out = sandbox_.root() / "with-inbox";
  const AdminRun run = admin_on_store({"export", "--out", out.string(), "--format", "jsonl"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  // Five is the three current memories from save_memories plus the two pending ones. Both lie in
  // partitions that are already counted, so the partition count stays at 3.
  EXPECT_EQ(run.out.rfind("Exported 5 memories in 3 partition(s) to " + out.string() +
                              " (memories.jsonl, one memory per line).\n2 of them wait for review in the inbox (marked "
                              "pending: true); `tavelquorn_inbox list` shows them to approve or reject.\n",
                          0),
            0u)
      << run.out;
  std::map<std::string, ordered_json> by_key;
  for (const ordered_json& r : jsonl_records(out / "memories.jsonl")) by_key[r["key"]] = r;
  ASSERT_EQ(by_key.size(), 5u);
  EXPECT_EQ(by_key[waiting]["pending"], true);
  EXPECT_EQ(by_key[waiting]["text"], "the user seems to prefer tea");
  EXPECT_EQ(by_key[waiting]["partition"], "Work");
  EXPECT_EQ(by_key[elsewhere]["pending"], true);
  // The member is left out for other memories rather than written as false.
  EXPECT_FALSE(by_key[s.ops].contains("pending")) << "a reviewed memory's line is as it was";

  const fs::path md = sandbox_.root() / "work-only";
  // Without --format the export writes Markdown. "Work" holds the ops memory and one pending
  // memory, which gives 2; the pending one in "work!" must not slip in, although both partition
  // names shorten to the same slug.
  const AdminRun markdown = admin_on_store({"export", "--out", md.string(), "--partition", "Work"});
  ASSERT_EQ(markdown.exit_code, 0) << markdown.err;
  EXPECT_EQ(markdown.out.rfind("Exported 2 memories in 1 partition(s)", 0), 0u) << markdown.out;
  EXPECT_NE(markdown.out.find("\n1 of them wait for review in the inbox"), std::string::npos) << markdown.out;
  std::vector<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(md))
    if (entry.is_regular_file()) files.push_back(entry.path());
  ASSERT_EQ(files.size(), 2u);
  // Directory iteration has no fixed order, so the pending file may be either of the two. If
  // neither has the expected name, files[1] is taken and the next assertion fails.
  const fs::path pending_file = files[0].filename() == waiting + ".md" ? files[0] : files[1];
  ASSERT_EQ(pending_file.filename(), waiting + ".md");
  const std::string text = file_text(pending_file);
  // The pending line is the last of the header, directly before the closing dashes.
  EXPECT_NE(text.find("\npending: true\n---\n\nthe user seems to prefer tea\n"), std::string::npos) << text;
}

// The same store served by another installation's daemon, which refuses
// this installation's tool the inbox as a stranger's: the export names
// that daemon and what to do, not the stranger's advice, writes what it
// could read and ends as incomplete.
TEST_F(AdminExportTest, AnInboxRefusedByAnotherInstallationsDaemonIsNamedAndTheExportIsIncomplete) {
  const std::string reviewed = remember({{"text", "deploy runbook: run make ship"}});
  ASSERT_FALSE(remember({{"text", "the user seems to prefer tea"}, {"inferred", true}}).empty());
  const fs::path elsewhere = sandbox_.root() / "elsewhere" / "tavelquorn";
  fs::create_directories(elsewhere);
  // A hard link gives the same program a second path without copying it. The admin tool started
  // from there counts as another installation, while the daemon keeps running from its own folder.
  // Hard links need both paths on one file system.
  fs::create_hard_link(admin_, elsewhere / "tavelquorn_admin");
  admin_ = elsewhere / "tavelquorn_admin";

  const fs::path out = sandbox_.root() / "from-elsewhere";
  const AdminRun run = admin_on_store({"export", "--out", out.string(), "--format", "jsonl"});
  // Exit code 3 means that files were written but something is missing from them, as opposed to 1,
  // where the export failed.
  EXPECT_EQ(run.exit_code, 3) << run.out << run.err;
  // The same reason is expected inside the brackets of the warning below. It holds the daemon's
  // own path and the uninstaller beside it, not the path of the tool that was run.
  const std::string named = "the running daemon is " + sandbox_.daemon_program().string() +
                            ", another installation's program; stop it (Ctrl+C where it runs in a terminal, or " +
                            (sandbox_.install_dir() / "tavelquorn_uninstall").string() +
                            " --stop-daemon-only) and try again";
  // The inbox tool would ask the same daemon and be refused the same way,
  // so the warning sends the person to no second refusal.
  EXPECT_NE(run.out.find("WARNING: the memories waiting for review in the inbox could not be listed (" + named +
                         ") and are not included; they are still in the store, so export again once that is "
                         "resolved.\n"),
            std::string::npos)
      << run.out << run.err;
  EXPECT_EQ(run.out.find("tavelquorn_inbox"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("Connected clients"), std::string::npos) << run.out;
  const std::vector<ordered_json> written = jsonl_records(out / "memories.jsonl");
  // Two memories were saved, and the pending one could not be read, so just the ordinary one is in
  // the file.
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0]["key"], reviewed);
}

TEST_F(AdminExportTest, NothingMatchedWritesNothingAndALeftoverWorkingFolderIsNotTouched) {
  (void)save_memories();
  const fs::path out = sandbox_.root() / "notes";
  // A partition that exists but holds nothing is not an error: the exit code is 0, and not even an
  // empty destination folder is made.
  const AdminRun empty = admin_on_store({"export", "--out", out.string(), "--partition", "Empty"});
  EXPECT_EQ(empty.exit_code, 0) << empty.err;
  EXPECT_EQ(empty.out, "Nothing to export: no saved memories matched. Nothing was written.\n");
  EXPECT_FALSE(fs::exists(out));

  // This is the working folder that an export to "notes" would use. It may hold someone's files,
  // so the tool must stop and name it instead of clearing it or writing into it.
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

// An export where TavelQuorn would read it back is refused before anything
// is written: in a folder the running daemon has connected (also below it,
// and through a link into it) the daemon would take every exported memory
// in again, one waiting for review as an ordinary note; in the data folder
// it would sit among the store's files. Beside them it goes through.
TEST_F(AdminExportTest, AnExportIntoAConnectedFolderOrTheDataFolderIsRefusedNamingIt) {
  const fs::path notes = sandbox_.root() / "notes";
  fs::create_directories(notes / "drafts");
  std::ofstream(notes / "ferry.md") << "the ferry leaves at nine\n";
  daemon::ConnectorEntry connected;
  connected.connector_id = "notes";
  connected.root = notes.string();
  // The registry is saved while the daemon runs, so the daemon has to notice the new folder by
  // itself. The loop below waits for that.
  ASSERT_TRUE(daemon::save_connector_registry({connected}, sandbox_.data_dir(), store::FileSystem::real()).ok());
  // True once a memory from the connector "notes" is listed, which shows that the daemon has taken
  // the folder in.
  const auto notes_read = [&] {
    const Json listed = call("list_memories", {{"scope", "all"}, {"limit", 50}});
    for (const Json& memory : listed.value("memories", Json::array())) {
      if (memory.value("connector_id", "") == "notes") return true;
    }
    return false;
  };
  // Reading the folder happens in the background, so it is polled every 100 ms for up to 60
  // seconds. The steady clock keeps the limit unaffected by changes to the system time.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!notes_read() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(notes_read()) << "the daemon never read the connected folder";
  // This pending memory is also the one record that the allowed export at the end has to write.
  ASSERT_FALSE(remember({{"text", "the user seems to prefer tea"}, {"inferred", true}}).empty());
  // The link itself lies outside the connected folder but leads into it, so comparing the path as
  // typed would miss it.
  fs::create_directory_symlink(notes / "drafts", sandbox_.root() / "drafts-link");

  const std::string into_notes = " that TavelQuorn remembers as the connector \"notes\", so the export would come "
                                 "back as new memories; choose a folder outside every connected folder\n";
  // The message names the data folder by its canonical path, so the expected text has to be
  // resolved in the same way. The connected folder appears as it was registered.
  const std::string store = platform::canonical_path(sandbox_.data_dir()).value().string();
  // Each destination is paired with the end of its expected message: directly in the connected
  // folder, two levels below "drafts" where "march" does not exist yet, through the link, and in
  // the data folder.
  const std::vector<std::pair<fs::path, std::string>> refused = {
      {notes / "export", " lies in the folder " + notes.string() + into_notes},
      {notes / "drafts" / "march" / "export", " lies in the folder " + notes.string() + into_notes},
      {sandbox_.root() / "drafts-link" / "export", " lies in the folder " + notes.string() + into_notes},
      {sandbox_.data_dir() / "export", " lies in TavelQuorn's data folder (" + store + "); choose a folder outside it\n"},
  };
  for (const auto& [out, reason] : refused) {
    SCOPED_TRACE(out.string());
    const AdminRun run = admin_on_store({"export", "--out", out.string()});
    EXPECT_EQ(run.exit_code, 1) << run.out;
    // The message starts with the destination as the user typed it, even where the reason comes
    // from the place a link leads to.
    EXPECT_EQ(run.err, "tavelquorn_admin: " + out.string() + reason);
    EXPECT_FALSE(fs::exists(out));
    EXPECT_FALSE(fs::exists(out.string() + ".partial"));
  }
  // "notes-export" begins with the same letters as the connected folder "notes" but is its
  // sibling. A check that compared plain text prefixes would refuse it; the comparison has to go
  // by whole path parts.
  const fs::path beside = sandbox_.root() / "notes-export";
  const AdminRun run = admin_on_store({"export", "--out", beside.string(), "--format", "jsonl"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  // The one record is the pending memory. The ferry note came from the connected folder, and such
  // synced notes are left out unless --include-synced is given.
  EXPECT_EQ(jsonl_records(beside / "memories.jsonl").size(), 1u);
}

// A person moves an export into a folder TavelQuorn reads: the files of
// reviewed memories come in as the folder's notes, but a memory still
// waiting for review is never read from it, nor embedded in another note;
// it stays in the inbox, and no client gets it as a note.
TEST_F(AdminExportTest, AnExportedMemoryWaitingForReviewIsNeverReadFromAConnectedFolder) {
  const std::string reviewed = remember({{"text", "the rowing boat is painted blue"}});
  const std::string waiting = remember({{"text", "the user seems to prefer jasmine tea"}, {"inferred", true}});
  ASSERT_EQ(call("expand", {{"key", waiting}}).value("pending", false), true);
  const fs::path exported = sandbox_.root() / "export";
  const AdminRun run = admin_on_store({"export", "--out", exported.string()});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  // The session goes first because it talks to the daemon. With the daemon stopped, the folder and
  // the registry can be set up without it seeing a half-finished state.
  session_.reset();
  daemon_.reset();

  const fs::path notes = sandbox_.root() / "notes";
  fs::create_directories(notes);
  fs::rename(exported, notes / "export");
  // A note of the folder that embeds the exported one by its name.
  std::ofstream(notes / "drinks.md") << "what to offer: ![[" << waiting << "]]\n";
  daemon::ConnectorEntry connected;
  connected.connector_id = "notes";
  connected.root = notes.string();
  ASSERT_TRUE(daemon::save_connector_registry({connected}, sandbox_.data_dir(), store::FileSystem::real()).ok());
  // A fresh daemon starts with the connector already registered and reads the folder in its first
  // pass.
  daemon_.emplace(sandbox_);
  ASSERT_TRUE(daemon_->wait_until_listening());
  // The first full pass has committed every file of the folder once this
  // time is published.
  (void)daemon::testing::call_tool_until(sandbox_, "diagnostics", Json::object(), [](const Json& report) {
    return report.contains("connector_watcher") &&
           report["connector_watcher"].value("last_full_walk_unix_ms", 0ull) > 0;
  });
  auto session = open_test_client(sandbox_, "tq-export-test");
  ASSERT_TRUE(session.ok()) << session.error();
  session_.emplace(std::move(session).value());
  // Collects the texts that the daemon now holds as notes of the folder, apart from the memories
  // saved directly, which carry no such connector id.
  std::vector<std::string> from_folder;
  const Json listed = call("list_memories", {{"scope", "all"}, {"limit", 50}});
  for (const Json& memory : listed.value("memories", Json::array())) {
    if (memory.value("connector_id", "") == "notes") from_folder.push_back(memory.value("text", ""));
  }
  const auto holds = [&](const std::string& part) {
    return std::any_of(from_folder.begin(), from_folder.end(),
                       [&](const std::string& text) { return text.find(part) != std::string::npos; });
  };
  // This positive check gives the next one its weight: the folder was read, so the absence of the
  // tea text comes from the pending mark and not from an unread folder.
  EXPECT_TRUE(holds("the rowing boat is painted blue")) << ::testing::PrintToString(from_folder);
  EXPECT_FALSE(holds("jasmine tea")) << ::testing::PrintToString(from_folder);
  // The original is looked up by its old key: moving its exported copy must neither delete it nor
  // take it out of the inbox.
  const Json still = call("expand", {{"key", waiting}});
  EXPECT_EQ(still.value("pending", false), true) << still.dump();
  const Json recalled = call("recall", {{"query", "jasmine tea"}});
  // The whole answer is searched as text, so the word may not turn up in any field, be it as a
  // memory or inside the note that embeds it.
  EXPECT_EQ(recalled.dump().find("jasmine"), std::string::npos) << recalled.dump();
  (void)reviewed;
}

// A failure names what it is about as text: a folder whose name holds an
// escape sequence and a line break stays one line and drives nothing.
TEST_F(AdminToolTest, AFailureLineShowsItsNamesAsText) {
  fs::create_directories(sandbox_.data_dir());
  // The name holds an escape character that begins a terminal colour sequence, and a line break.
  // Printed raw, they would colour the terminal and split the message in two.
  const fs::path taken = sandbox_.root() / "red\x1b[31m\nline";
  write_text(taken / "old.md", "mine");
  const AdminRun run = admin_on_store({"export", "--out", taken.string()});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.err, "tavelquorn_admin: " + (sandbox_.root() / "red\\u{1b}[31m\\u{a}line").string() +
                         " already exists and is not an empty folder; choose a new folder so nothing is "
                         "overwritten\n");
}

TEST_F(AdminToolTest, ExportRefusesATakenDestinationAndNeedsARunningDaemon) {
  fs::create_directories(sandbox_.data_dir());
  const fs::path taken = sandbox_.root() / "taken";
  write_text(taken / "old.md", "mine");
  write_text(sandbox_.root() / "a-file", "x");
  // A folder with something in it and a plain file get the same message. No daemon runs here, so
  // getting this message and not the one about the daemon shows that the destination is checked
  // first.
  for (const fs::path& out : {taken, sandbox_.root() / "a-file"}) {
    const AdminRun run = admin_on_store({"export", "--out", out.string()});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.err, "tavelquorn_admin: " + out.string() +
                           " already exists and is not an empty folder; choose a new folder so nothing is "
                           "overwritten\n");
  }
  EXPECT_EQ(file_text(taken / "old.md"), "mine");
  const fs::path out = sandbox_.root() / "fresh";
  // The destination is free this time, so the check passes and the missing daemon is what stops
  // the export.
  const AdminRun down = admin_on_store({"export", "--out", out.string()});
  EXPECT_EQ(down.exit_code, 1);
  EXPECT_EQ(down.err, "tavelquorn_admin: TavelQuorn isn't running, so there is nothing to read the memories from. "
                      "Open the TavelQuorn app (or run `tavelquorn_admin daemon restart`) and try again.\n");
  // Neither the destination nor its working folder may exist, so a later try is not blocked by a
  // leftover.
  EXPECT_FALSE(fs::exists(out));
  EXPECT_FALSE(fs::exists(sandbox_.root() / "fresh.partial"));
}

// Against the stand-in daemon: answers a real one gives only in rare
// states (cut memories, vanished versions, a cursor that repeats), and a
// user saving into the destination while the export runs.
class AdminExportStandinTest : public AdminToolTest {
 protected:
  AdminExportStandinTest() { fs::create_directories(sandbox_.data_dir()); }
  ~AdminExportStandinTest() override {
    // Runs before the inherited sandbox_ is destroyed. The wait after the kill reaps the child;
    // results are ignored because the process may have ended already.
    if (standin_) {
      (void)standin_->kill();
      (void)standin_->wait();
    }
  }
  void serve(const Json& answers) {
    standin_ = start_export_standin(answers);
    ASSERT_TRUE(standin_);
  }
  static Json memory(const std::string& key, Json extra = Json::object()) {
    // A complete, uncut memory in one piece. The seconds of created_at come from the length of the
    // key: "K1" gives 02 and "abc/def" gives 07, so expected files can spell the time out.
    Json m = {{"found", true}, {"key", key}, {"chunk_keys", {key}}, {"partition", "Work"},
              {"partition_id", "01JWORK0000000000000000000"}, {"text", "text of " + key},
              {"created_at", "2026-01-01T00:00:0" + std::to_string(key.size() % 10) + "Z"}};
    // Members of extra replace defaults of the same name or are added, so a test states just what
    // differs.
    for (auto it = extra.begin(); it != extra.end(); ++it) m[it.key()] = it.value();
    return m;
  }
  std::optional<platform::ChildProcess> standin_;
};

TEST_F(AdminExportStandinTest, SomethingSavedIntoTheDestinationMeanwhileIsNeverRemoved) {
  // The destination exists and is empty at the start, so it is accepted. The file named by "drop"
  // appears in it while the export runs, and the finished folder can then no longer take its
  // place.
  const fs::path out = sandbox_.root() / "out";
  fs::create_directories(out);
  serve({{"pages", {{"", {{"memories", {{{"key", "K1"}}}}}}}},
         {"expand", {{"K1", memory("K1")}}},
         {"drop", (out / "saved.md").string()}});
  const AdminRun run = admin_on_store({"export", "--out", out.string(), "--format", "jsonl"});
  EXPECT_EQ(run.exit_code, 1) << run.out;
  const fs::path work = sandbox_.root() / "out.partial";
  // The message names both folders, so the user can find the finished export. What follows the
  // last colon is left open here.
  EXPECT_EQ(run.err.rfind("tavelquorn_admin: wrote the export to " + work.string() + " but couldn't move it to " +
                              out.string() + ": ",
                          0),
            0u)
      << run.err;
  // Both sides survive: the file that appeared in the destination, and the finished export in the
  // working folder.
  EXPECT_EQ(file_text(out / "saved.md"), "saved while the export ran");
  EXPECT_NE(file_text(work / "memories.jsonl").find("\"key\":\"K1\""), std::string::npos) << "the export is kept";
}

// A daemon that cannot list its inbox still gives every reviewed memory;
// the summary says what is missing and where to find it.
TEST_F(AdminExportStandinTest, AnInboxThatCannotBeListedIsNamedAndTheRestExported) {
  serve({{"pages", {{"", {{"memories", {{{"key", "K1"}}}}}}}},
         {"expand", {{"K1", memory("K1")}}},
         {"inbox", "refuse"}});
  const fs::path out = sandbox_.root() / "no-inbox";
  const AdminRun run = admin_on_store({"export", "--out", out.string(), "--format", "jsonl"});
  EXPECT_EQ(run.exit_code, 3) << run.err;
  // The warning carries the daemon's answer in brackets; -32601 is the JSON-RPC code for an
  // unknown method. It also says that the memories are still in the store, so nobody takes them
  // for lost.
  EXPECT_EQ(run.out.rfind("Exported 1 memories in 1 partition(s) to " + out.string() +
                              " (memories.jsonl, one memory per line).\nWARNING: the memories waiting for review in "
                              "the inbox could not be listed (inbox_list failed: unknown method: "
                              "tavelquorn/inbox_list (error -32601)) and are not included; they are still in the "
                              "store, so export again once that is resolved.\n",
                          0),
            0u)
      << run.out;
  EXPECT_EQ(jsonl_records(out / "memories.jsonl").size(), 1u);
}

TEST_F(AdminExportStandinTest, CutMemoriesAreRebuiltFromTheirPiecesOrMarkedAndCounted) {
  // Four cases over two pages. A1 is cut but has three usable pieces; A2 and A3 are listed too,
  // one on each page, and must be recognised as its pieces. B1 is cut and its first piece has no
  // glued flag. S1 is cut though it has a single piece. F1 was deleted after it was listed.
  serve({{"pages",
          {{"", {{"memories", {{{"key", "A1"}}, {{"key", "A2"}}}}, {"next_cursor", "c1"}}},
           {"c1", {{"memories", {{{"key", "A3"}}, {{"key", "B1"}}, {{"key", "S1"}}, {{"key", "F1"}}}}}}}},
         {"expand",
          {{"A1", memory("A1", {{"chunk_keys", {"A1", "A2", "A3"}}, {"truncated", true}, {"text", "cut"}})},
           {"B1", memory("B1", {{"chunk_keys", {"B1", "B2"}}, {"truncated", true}})},
           {"S1", memory("S1", {{"truncated", true}})},
           {"F1", {{"found", true}, {"deleted", true}, {"key", "F1"}}}}},
         {"pieces",
          {{"A1", {{"found", true}, {"text", "one"}, {"glued", false}}},
           {"A2", {{"found", true}, {"text", "two"}, {"glued", true}}},
           {"A3", {{"found", true}, {"text", "three"}, {"glued", false}}},
           {"B1", {{"found", true}, {"text", "no glued flag"}}}}}});
  const fs::path out = sandbox_.root() / "cut";
  const AdminRun run = admin_on_store({"export", "--out", out.string(), "--format", "jsonl"});
  // Two memories remain cut, so the export counts as incomplete although its files were written.
  EXPECT_EQ(run.exit_code, 3) << run.err;
  // The full text is compared. The 3 exported are A1, B1 and S1; the one reassembled is A1; the
  // one forgotten is F1; the 2 still cut are B1 and S1. A2 and A3 appear in no count, because they
  // are parts of A1.
  EXPECT_EQ(run.out,
            "Exported 3 memories in 1 partition(s) to " + out.string() + " (memories.jsonl, one memory per line).\n"
            "Reassembled 1 long memory(ies) from their pieces.\n"
            "Chunks synced from your own folders were skipped (they are your files already); --include-synced adds "
            "them.\n"
            "Only the current version of each memory is written; replaced memories are named in the supersedes "
            "field; --history also writes the replaced versions.\n"
            "The files hold your memories as plain text; keep them somewhere you trust.\n"
            "1 memory(ies) were forgotten while the export ran and are not included.\n"
            "WARNING: 2 memory(ies) were cut to fit one reply (marked truncated: true); update the TavelQuorn app if "
            "this persists.\n");
  std::map<std::string, ordered_json> by_key;
  for (const ordered_json& r : jsonl_records(out / "memories.jsonl")) by_key[r["key"]] = r;
  ASSERT_EQ(by_key.size(), 3u);
  // A piece marked glued follows the previous one directly, the others after a space: "one", then
  // "two" glued, then "three" gives "onetwo three". The text "cut" that expand returned is
  // discarded.
  EXPECT_EQ(by_key["A1"]["text"], "onetwo three");
  // A rebuilt memory is whole again, so its mark is cleared, while B1 keeps it below.
  EXPECT_EQ(by_key["A1"]["truncated"], false);
  EXPECT_EQ(by_key["A1"]["pieces"], (ordered_json{"A1", "A2", "A3"}));
  EXPECT_EQ(by_key["B1"]["truncated"], true);
  EXPECT_EQ(by_key["S1"]["pieces"], (ordered_json{"S1"}));
}

TEST_F(AdminExportStandinTest, ARepeatedCursorStopsTheExportBeforeAnythingIsWritten) {
  // The first page leads to cursor c1, and the page for c1 names c1 again. Following it would
  // never end, so the second sight of a cursor must stop the export.
  serve({{"pages", {{"", {{"memories", {{{"key", "K1"}}}}, {"next_cursor", "c1"}}},
                    {"c1", {{"memories", Json::array()}, {"next_cursor", "c1"}}}}},
         {"expand", {{"K1", memory("K1")}}}});
  const fs::path out = sandbox_.root() / "loop";
  const AdminRun run = admin_on_store({"export", "--out", out.string()});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.err, "tavelquorn_admin: the daemon returned the same page cursor twice; stopping\n");
  // K1 was already listed, but a partial listing must not be passed off as an export, so nothing
  // is left on disk.
  EXPECT_FALSE(fs::exists(out));
  EXPECT_FALSE(fs::exists(sandbox_.root() / "loop.partial"));
}

TEST_F(AdminExportStandinTest, HistoryKeepsADeletedVersionAndCountsOneThatIsGone) {
  // K1 replaced R1 and R2. R1 is marked deleted but its content is still there, so it is written;
  // R2 has no expand answer and is counted as gone.
  serve({{"pages", {{"", {{"memories", {{{"key", "K1"}}}}}}}},
         {"expand",
          {{"K1", memory("K1", {{"history", {"R1", "R2"}}})},
           {"R1", memory("R1", {{"deleted", true}, {"deleted_at", "2026-02-02T00:00:00Z"}})}}}});
  const fs::path out = sandbox_.root() / "history";
  const AdminRun run = admin_on_store({"export", "--out", out.string(), "--format", "jsonl", "--history"});
  // A replaced version that is gone gives a warning but leaves the exit code at 0, unlike a memory
  // that was cut, which gives 3.
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out.rfind("Exported 1 memories and 1 replaced versions in 1 partition(s)", 0), 0u) << run.out;
  EXPECT_NE(run.out.find("Warning: 1 replaced version(s) are no longer stored and could not be written.\n"),
            std::string::npos);
  std::map<std::string, ordered_json> by_key;
  for (const ordered_json& r : jsonl_records(out / "memories.jsonl")) by_key[r["key"]] = r;
  // R1 comes first in K1's history, so K1 is its direct successor. The deletion time is carried
  // over, and the current memory has no such member.
  EXPECT_EQ(by_key["R1"]["superseded_by"], "K1");
  EXPECT_EQ(by_key["R1"]["deleted_at"], "2026-02-02T00:00:00Z");
  EXPECT_FALSE(by_key["K1"].contains("deleted_at"));
}

TEST_F(AdminExportStandinTest, MarkdownNamesFoldersAndFilesAndWritesOnlyTheLinesThatApply) {
  // Sixty capitals test the length limit of folder names: the folder expected below has 48
  // letters, in lower case.
  const std::string sixty(60, 'A');
  Json listed = Json::array();
  for (const char* key : {"abc/def", "H1", "P1", "L1", "W2"}) listed.push_back({{"key", key}});
  Json expand = Json::object();
  // The slash in the key cannot stand in a file name. The id holds an underscore and a hyphen, the
  // text already ends in a newline, and the author has an empty client beside a real device.
  expand["abc/def"] = memory("abc/def", {{"partition_id", "id_12-ab"}, {"text", "ends\n"},
                                         {"author", {{"client", ""}, {"device", "laptop"}}},
                                         {"edges", Json::array({{{"to", "H1"}, {"relation_type", "about"},
                                                                 {"direction", "out"}}})}});
  expand["H1"] = memory("H1", {{"partition", "Home"}, {"partition_id", "01JHOME"}, {"text", ""},
                               {"author", Json::object()}, {"source", ""}});
  // Neither the name nor the id holds a letter or digit, so no slug can be made from them and the
  // folder takes the fallback name "partition".
  expand["P1"] = memory("P1", {{"partition", "!!!"}, {"partition_id", "---"}});
  expand["L1"] = memory("L1", {{"partition", sixty}, {"partition_id", "01JLONG"}});
  expand["W2"] = memory("W2", {{"partition", "work!"}, {"partition_id", "01JWORK2"}});
  Json pages = Json::object();
  pages[""] = Json{{"memories", listed}};
  serve(Json{{"pages", pages}, {"expand", expand}});
  const fs::path out = sandbox_.root() / "md";
  const AdminRun run = admin_on_store({"export", "--out", out.string()});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  std::set<std::string> folders;
  for (const auto& entry : fs::directory_iterator(out)) folders.insert(entry.path().filename().string());
  // "Work" and "work!" clash and get an id suffix cut to eight letters and digits: "id_12-ab"
  // loses its punctuation and becomes id12ab, while 01JWORK2 fits whole. The other three names
  // clash with nothing and have no suffix.
  EXPECT_EQ(folders, (std::set<std::string>{"work-id12ab", "work-01JWORK2", "home", "partition",
                                            std::string(48, 'a')}));
  // The file name has an underscore for the slash, but the key in the header is unchanged. The
  // empty client is dropped from the author, and the text, which ends in a newline already, gets
  // no second one.
  EXPECT_EQ(file_text(out / "work-id12ab" / "abc_def.md"),
            "---\nkey: \"abc/def\"\npartition: \"Work\"\npartition_id: \"id_12-ab\"\ntags: []\ncreated_at: "
            "\"2026-01-01T00:00:07Z\"\nrelations: [{\"to\": \"H1\", \"type\": \"about\", \"direction\": \"out\"}]\n"
            "source: \"user\"\nauthor: {\"device\": \"laptop\"}\n---\n\nends\n");
  // An empty text leaves just the blank line after the header and the final newline. An author
  // without fields gets no line at all, and an empty source is written as "user".
  EXPECT_EQ(file_text(out / "home" / "H1.md"),
            "---\nkey: \"H1\"\npartition: \"Home\"\npartition_id: \"01JHOME\"\ntags: []\ncreated_at: "
            "\"2026-01-01T00:00:02Z\"\nsource: \"user\"\n---\n\n\n");
  // The same record in JSON: an author without fields is an empty object.
  const fs::path jsonl = sandbox_.root() / "jsonl";
  ASSERT_EQ(admin_on_store({"export", "--out", jsonl.string(), "--format", "jsonl"}).exit_code, 0);
  for (const ordered_json& r : jsonl_records(jsonl / "memories.jsonl")) {
    if (r["key"] == "H1") {
      EXPECT_EQ(r["author"], ordered_json::object());
    }
    // P1 has no author member in the daemon's answer, which gives null; H1 above has one that is
    // empty. JSON keeps the two apart, while H1's Markdown header simply has no author line.
    if (r["key"] == "P1") {
      EXPECT_TRUE(r["author"].is_null());
    }
  }
}

}  // namespace
}  // namespace tq::client_config::testing
