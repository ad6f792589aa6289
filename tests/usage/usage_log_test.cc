// The usage log file: its creation and owner-only modes, the migration of
// older and newer layouts, the 90-day prune, the insert's derived values,
// the read-only open, and the sqlite3 shell reading and writing the file
// while our handles write it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <string>
#include <vector>
#include <thread>

#include "usage_test_support.h"

namespace tq::usage {
namespace {

using testing::call;
using testing::file_mode;
using testing::log_file;
using testing::shell;

// Milliseconds in one day (24 * 60 * 60 * 1000), the unit of ts_unix_ms, so the two can be added
// and subtracted directly.
constexpr uint64_t kDay = 86'400'000;
// A fixed clock, so which rows the prune keeps never depends on when the test runs. The SQL below
// repeats it as the literal 1750000000000; change both together.
constexpr uint64_t kNow = 1'750'000'000'000;

// Compared as one string with what columns() returns, so the order counts as well as the names.
// The layout test also takes the name after the last comma from it.
constexpr const char* kColumns =
    "id,ts_unix_ms,tool,latency_ms,client_name,client_version,session_id,hit_count,empty,status,error_code,"
    "partition_id";

// Asks the sqlite3 shell rather than our own handle, so the answer is what the file itself holds,
// in table order.
std::string columns(const std::filesystem::path& db) {
  return shell(db, "SELECT group_concat(name, ',') FROM pragma_table_info('tool_calls');");
}

TEST(UsageLog, MigrateCreatesAnOwnerOnlyLogWithTheSchema) {
  tq::testing::TempDir dir;
  auto log = UsageLog::migrate(dir.path(), kNow);
  ASSERT_TRUE(log.ok()) << log.error().message;
  // The write brings the -wal and -shm files into being. The handle stays open through the checks,
  // because SQLite removes both files when the last connection closes cleanly.
  ASSERT_TRUE((*log)->record(call("s1", "recall", kNow)).ok());

  const auto db = log_file(dir.path());
  // The empty suffix stands for the log file itself.
  for (const char* suffix : {"", "-wal", "-shm"}) {
    const std::filesystem::path path = db.string() + suffix;
    ASSERT_TRUE(std::filesystem::exists(path)) << path;
    EXPECT_EQ(file_mode(path), 0600u) << path;
  }
  EXPECT_EQ(columns(db), kColumns);
  EXPECT_EQ(shell(db, "PRAGMA user_version;"), "2");
  EXPECT_EQ(shell(db, "PRAGMA journal_mode;"), "wal");
  // The inner SELECT sorts the names, as group_concat by itself promises no order.
  EXPECT_EQ(shell(db, "SELECT group_concat(name, ',') FROM (SELECT name FROM sqlite_master WHERE type = 'index' "
                      "ORDER BY name);"),
            "tool_calls_by_session,tool_calls_by_ts");
}

TEST(UsageLog, MigrateNarrowsALogThatOthersCouldRead) {
  tq::testing::TempDir dir;
  const auto db = log_file(dir.path());
  // Calls whose SQL writes pass false as the last argument; those that only read leave it out.
  shell(db, "CREATE TABLE other (a INTEGER);", false);
  // Set outright, so the starting mode does not hang on the umask of whoever runs the test.
  std::filesystem::permissions(db, std::filesystem::perms(0644));
  auto log = UsageLog::migrate(dir.path(), kNow);
  ASSERT_TRUE(log.ok()) << log.error().message;
  // SQLite gives new -wal and -shm files the mode of the database file, so the log has to be
  // narrowed before this first write for the two checks on them to hold.
  ASSERT_TRUE((*log)->record(call("s1", "ping", kNow)).ok());
  EXPECT_EQ(file_mode(db), 0600u);
  EXPECT_EQ(file_mode(db.string() + "-wal"), 0600u);
  EXPECT_EQ(file_mode(db.string() + "-shm"), 0600u);
}

TEST(UsageLog, MigrateRefusesALinkInPlaceOfTheLog) {
  tq::testing::TempDir dir;
  // The link dangles: its target does not exist. Opening for creation through it would make the
  // target, which is why the test also checks that elsewhere.sqlite3 is still absent.
  std::filesystem::create_symlink(dir / "elsewhere.sqlite3", log_file(dir.path()));
  EXPECT_FALSE(UsageLog::migrate(dir.path(), kNow).ok());
  EXPECT_FALSE(std::filesystem::exists(dir / "elsewhere.sqlite3"));
}

// One starting file and what it must look like after migrate: setup_sql runs first, and the three
// expectations are then read back through the shell.
struct LayoutCase {
  const char* name;
  const char* setup_sql;
  const char* expect_columns;
  const char* expect_version;
  const char* expect_rows;  // "<ts>|<tool>|<last column>" per row, ";"-joined
};

TEST(UsageLog, MigrationOfEarlierAndLaterLayouts) {
  // Between them the cases cover a rename with data, a missing table at versions 0 and 2, and a
  // version above 2. In the first, project_id becomes partition_id: 'p1' must survive under the
  // new name and the NULL must stay NULL. In the last, the extra cost column comes last, so its
  // 0.5 shows up in the expected row.
  const LayoutCase cases[] = {
      {"old layout keeps its rows under the new column name",
       "CREATE TABLE tool_calls (id INTEGER PRIMARY KEY, ts_unix_ms INTEGER NOT NULL, tool TEXT NOT NULL,"
       " latency_ms INTEGER NOT NULL, client_name TEXT, client_version TEXT, session_id TEXT NOT NULL,"
       " hit_count INTEGER, empty INTEGER, status TEXT NOT NULL, error_code TEXT, project_id TEXT);"
       "INSERT INTO tool_calls VALUES (1, 1750000000000, 'recall', 3, NULL, NULL, 's', 2, 0, 'ok', NULL, 'p1');"
       "INSERT INTO tool_calls VALUES (2, 1750000000001, 'remember', 4, NULL, NULL, 's', NULL, NULL, 'ok', NULL,"
       " NULL);"
       "PRAGMA user_version = 1;",
       kColumns, "2", "1750000000000|recall|p1;1750000000001|remember|"},
      {"version 0 without the table gets it",
       "CREATE TABLE unrelated (a INTEGER);", kColumns, "2", ""},
      {"version 2 without the table gets it without a rename test",
       "CREATE TABLE unrelated (a INTEGER); PRAGMA user_version = 2;", kColumns, "2", ""},
      {"a newer version is left as it is, with its own columns and rows",
       "CREATE TABLE tool_calls (id INTEGER PRIMARY KEY, ts_unix_ms INTEGER NOT NULL, tool TEXT NOT NULL,"
       " latency_ms INTEGER NOT NULL, client_name TEXT, client_version TEXT, session_id TEXT NOT NULL,"
       " hit_count INTEGER, empty INTEGER, status TEXT NOT NULL, error_code TEXT, partition_id TEXT, cost REAL);"
       "INSERT INTO tool_calls VALUES (1, 1750000000000, 'recall', 3, NULL, NULL, 's', 2, 0, 'ok', NULL, 'p', 0.5);"
       "PRAGMA user_version = 5;",
       "id,ts_unix_ms,tool,latency_ms,client_name,client_version,session_id,hit_count,empty,status,error_code,"
       "partition_id,cost",
       "5", "1750000000000|recall|0.5"},
  };
  for (const LayoutCase& c : cases) {
    SCOPED_TRACE(c.name);
    tq::testing::TempDir dir;
    const auto db = log_file(dir.path());
    shell(db, c.setup_sql, false);
    // The rows set up above carry kNow or one millisecond later, so the prune at this clock leaves
    // them alone and a lost row can only be the migration's doing.
    auto log = UsageLog::migrate(dir.path(), kNow);
    ASSERT_TRUE(log.ok()) << log.error().message;
    EXPECT_EQ(columns(db), c.expect_columns);
    EXPECT_EQ(shell(db, "PRAGMA user_version;"), c.expect_version);
    // The text after the last comma: "...,partition_id,cost" gives "cost".
    const std::string last = std::string(c.expect_columns).substr(std::string(c.expect_columns).rfind(',') + 1);
    // In SQL, joining text to NULL gives NULL, and group_concat skips NULLs, so without the inner
    // ifnull the 'remember' row would vanish instead of reading "1750000000001|remember|". The
    // outer ifnull turns the NULL of an empty table into ''.
    EXPECT_EQ(shell(db, "SELECT ifnull(group_concat(ts_unix_ms || '|' || tool || '|' || ifnull(" + last +
                            ", ''), ';'), '') FROM (SELECT * FROM tool_calls ORDER BY id);"),
              c.expect_rows);
    // No setup creates an index, so both come from migrate, even in the version 5 file whose
    // columns are left alone.
    EXPECT_EQ(shell(db, "SELECT count(*) FROM sqlite_master WHERE type = 'index' AND tbl_name = 'tool_calls';"),
              "2");
    // The migrated log takes new rows.
    EXPECT_TRUE((*log)->record(call("s2", "ping", kNow)).ok());
  }
}

TEST(UsageLog, WritersOpenPrunesRowsOlderThanNinetyDays) {
  tq::testing::TempDir dir;
  {
    // The inner block closes this handle before the log is opened again. Its clock of 1000 keeps
    // this first open out of the prune's reach.
    auto log = UsageLog::migrate(dir.path(), 1000);
    ASSERT_TRUE(log.ok());
    // The cutoff for kNow is 1750000000000 - 7776000000 = 1742224000000. The rows are the epoch,
    // one millisecond before the cutoff, the cutoff itself and now, so the pair in the middle pins
    // the boundary.
    for (uint64_t ts : {uint64_t{0}, kNow - 90 * kDay - 1, kNow - 90 * kDay, kNow}) {
      ASSERT_TRUE((*log)->record(call("s", "ping", ts)).ok());
    }
  }
  // A clock less than 90 days after 1970 deletes nothing.
  ASSERT_TRUE(UsageLog::migrate(dir.path(), 1000).ok());
  // All four remain, timestamp 0 included. In unsigned arithmetic 1000 minus 90 days wraps round
  // to a huge number, and a cutoff taken from it as it stands would lie above every row.
  EXPECT_EQ(shell(log_file(dir.path()), "SELECT count(*) FROM tool_calls;"), "4");
  ASSERT_TRUE(UsageLog::migrate(dir.path(), kNow).ok());
  // A row exactly 90 days old is kept; the one a millisecond older goes, as does the epoch row.
  EXPECT_EQ(shell(log_file(dir.path()), "SELECT group_concat(ts_unix_ms, ',') FROM tool_calls;"),
            std::to_string(kNow - 90 * kDay) + "," + std::to_string(kNow));
}

TEST(UsageLog, RecordDerivesEmptyAndKeepsOutsideTextAsValues) {
  tq::testing::TempDir dir;
  auto log = UsageLog::migrate(dir.path(), kNow);
  ASSERT_TRUE(log.ok());
  // Three ordinary cases for the derived column: a hit count of zero, one above zero, and none set
  // at all.
  ToolCallRecord zero = call("s", "recall", kNow);
  zero.hit_count = 0;
  ToolCallRecord some = call("s", "recall", kNow + 1);
  some.hit_count = 3;
  ToolCallRecord none = call("s", "recall", kNow + 2);
  // Text that would change the statement if it were pasted into the SQL, together with the largest
  // unsigned numbers, which do not fit SQLite's signed 64-bit integers.
  ToolCallRecord huge = call("s'); DROP TABLE tool_calls; --", "x' OR '1'='1", UINT64_MAX, "o\"k");
  huge.hit_count = UINT64_MAX;
  huge.latency_ms = UINT64_MAX;
  huge.client_name = "Robert'); DROP TABLE tool_calls;--";
  huge.client_version = "1\n2";
  huge.error_code = "%_";
  // Spelled like an SQL parameter, it must still be stored as plain text.
  huge.partition_id = "?1";
  // The order of insertion gives the rows ids 1 to 4, so the id = 4 below is the huge one.
  for (const auto& r : {zero, some, none, huge}) ASSERT_TRUE((*log)->record(r).ok());

  const auto db = log_file(dir.path());
  // Zero hits give empty 1, three give 0, and an unset count leaves both NULL rather than counting
  // as empty. UINT64_MAX is stored as 9223372036854775807, the largest signed value, where a plain
  // cast would give -1.
  EXPECT_EQ(shell(db, "SELECT group_concat(ifnull(hit_count, 'NULL') || '/' || ifnull(empty, 'NULL'), ',') FROM "
                      "(SELECT * FROM tool_calls ORDER BY id);"),
            "0/1,3/0,NULL/NULL,9223372036854775807/0");
  // quote() doubles each single quote inside a text, hence the pairs in the expected string. The
  // long run of digits is the timestamp and the latency back to back, both held at the signed
  // maximum.
  EXPECT_EQ(shell(db, "SELECT quote(session_id) || quote(tool) || ts_unix_ms || latency_ms || quote(status) || "
                      "quote(client_name) || quote(error_code) || quote(partition_id) FROM tool_calls WHERE id = 4;"),
            "'s''); DROP TABLE tool_calls; --''x'' OR ''1''=''1'92233720368547758079223372036854775807'o\"k'"
            "'Robert''); DROP TABLE tool_calls;--''%_''?1'");
  EXPECT_EQ(shell(db, "SELECT client_version FROM tool_calls WHERE id = 4;"), "1\n2");
}

TEST(UsageLog, ReadersOpenNeitherCreatesNorWrites) {
  tq::testing::TempDir dir;
  // A missing log is a success that holds no value, not an error, so callers must check ok() first
  // and has_value() second.
  auto missing = UsageLog::open(dir.path());
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->has_value());
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));

  {
    auto writer = UsageLog::migrate(dir.path(), kNow);
    ASSERT_TRUE(writer.ok());
    ASSERT_TRUE((*writer)->record(call("s", "ping", kNow)).ok());
  }
  // The writer closed at the end of the block above, so this reader has the file to itself. Two
  // dereferences reach the handle: one through the result, one through the optional.
  auto reader = UsageLog::open(dir.path());
  ASSERT_TRUE(reader.ok() && reader->has_value()) << (reader.ok() ? "none" : reader.error().message);
  EXPECT_FALSE((**reader)->record(call("s", "ping", kNow)).ok());
  auto summary = (**reader)->summary(std::nullopt, 5);
  ASSERT_TRUE(summary.ok()) << summary.error().message;
  EXPECT_EQ(summary->total_calls, 1u);
  // Confirms through the shell that the refused record left no row behind.
  EXPECT_EQ(shell(log_file(dir.path()), "SELECT count(*) FROM tool_calls;"), "1");
}

// With no writer at work a reader reads the file as it stands and leaves
// no -wal or -shm file behind, whatever the folder is called; while a
// writer has the log open, the reader sees its committed rows.
TEST(UsageLog, ReaderLeavesNoJournalFiles) {
  tq::testing::TempDir dir;
  // Each odd character means something in an SQLite URI: ? starts the parameters, # the fragment,
  // & parts two parameters, and %41 decodes to A. A path put into a URI unescaped would name
  // another file or set an option.
  const std::filesystem::path folder = dir.path() / "a?b#c%41 d&immutable=0";
  ASSERT_TRUE(std::filesystem::create_directory(folder));
  auto writer = UsageLog::migrate(folder, kNow);
  ASSERT_TRUE(writer.ok());
  ASSERT_TRUE((*writer)->record(call("s", "ping", kNow)).ok());

  // Opened before the second row is recorded, so the total of 2 shows that a reader follows
  // commits made after it opened.
  auto beside_writer = UsageLog::open(folder);
  ASSERT_TRUE(beside_writer.ok() && beside_writer->has_value());
  ASSERT_TRUE((*writer)->record(call("s", "recall", kNow)).ok());
  auto both = (**beside_writer)->summary(std::nullopt, 5);
  ASSERT_TRUE(both.ok()) << both.error().message;
  EXPECT_EQ(both->total_calls, 2u);
  // The reader closes first so that the writer is the last connection: that close moves the -wal
  // content into the database and removes both side files, which a read-only connection cannot do.
  beside_writer->reset();
  writer->reset();

  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
  // The baseline: only the log remains, so any extra name in the second listing was left by the
  // reader opened next.
  ASSERT_EQ(names, std::vector<std::string>{kUsageLogFileName});
  auto reader = UsageLog::open(folder);
  ASSERT_TRUE(reader.ok() && reader->has_value()) << (reader.ok() ? "none" : reader.error().message);
  auto summary = (**reader)->summary(std::nullopt, 5);
  ASSERT_TRUE(summary.ok()) << summary.error().message;
  EXPECT_EQ(summary->total_calls, 2u);
  EXPECT_FALSE((**reader)->record(call("s", "ping", kNow)).ok());
  // Closed before the folder is listed again, as the check is about what a reader leaves behind.
  reader->reset();
  names.clear();
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{kUsageLogFileName});
}

// The daemon's handle and a per-connection handle write while the sqlite3
// shell reads the file again and again and, once, writes a row of its own:
// every read succeeds and sees a growing count, no insert fails, and
// nothing is lost.
TEST(UsageLog, ShellReadsAndWritesWhileOurHandlesWrite) {
  tq::testing::TempDir dir;
  auto first = UsageLog::migrate(dir.path(), kNow);
  auto second = UsageLog::migrate(dir.path(), kNow);
  ASSERT_TRUE(first.ok() && second.ok());
  constexpr int kRowsPerWriter = 200;
  std::atomic<int> failures{0};
  std::atomic<int> writers_done{0};
  // Takes the log as a shared_ptr by value, so each thread holds its own handle open, but reaches
  // the counters by reference, so both threads must be joined before those go away.
  auto writer = [&](std::shared_ptr<UsageLog> log, std::string session) {
    for (int i = 0; i < kRowsPerWriter; ++i) {
      if (!log->record(call(session, "recall", kNow + i)).ok()) failures.fetch_add(1);
    }
    // Counted only after the last row has been answered, so a value of 2 means no insert is still
    // under way.
    writers_done.fetch_add(1);
  };
  std::thread a(writer, *first, "a");
  std::thread b(writer, *second, "b");

  const auto db = log_file(dir.path());
  // Below any count, so a first read of 0 passes.
  long last = -1;
  int reads = 0;
  bool shell_wrote = false;
  // Reads at least three times even if both writers finish early, which also makes sure the shell
  // gets to write its row.
  while (writers_done.load() < 2 || reads < 3) {
    const long seen = std::stol(shell(db, "SELECT count(*) FROM tool_calls;"));
    EXPECT_GE(seen, last);
    last = seen;
    ++reads;
    if (!shell_wrote) {
      shell(db,
            "INSERT INTO tool_calls (ts_unix_ms, tool, latency_ms, session_id, status) "
            "VALUES (1750000000000, 'ping', 1, 'shell', 'ok');",
            false);
      shell_wrote = true;
    }
  }
  a.join();
  b.join();
  EXPECT_EQ(failures.load(), 0);
  // 2 * 200 + 1 = 401: both writers' rows and the shell's one.
  EXPECT_EQ(shell(db, "SELECT count(*) FROM tool_calls;"), std::to_string(2 * kRowsPerWriter + 1));
  EXPECT_EQ(shell(db, "PRAGMA integrity_check;"), "ok");
}

// Rows that wait while another row is written go in one transaction: the
// test holds the log's write lock from a connection of its own, so that the
// first row waits on it and the rest queue behind, then lets go. Whatever
// the group's fate, a caller told its row is written finds it in the log,
// and a caller told it failed does not; a row that rolls the whole
// transaction back fails alone, its neighbours written after all.
TEST(UsageLog, RowsWaitingTogetherShareATransactionAndEachKeepsItsOwnOutcome) {
  // The tools are those queued behind the "first" row, which every case records beforehand.
  struct GroupCase {
    const char* name;
    std::vector<std::string> tools;
  };
  // A "poison" row fails whenever it is written; every other row is kept,
  // also when it shared a transaction with one.
  const std::vector<GroupCase> cases = {
      {"clean group", {"ping", "recall", "remember"}},
      {"a row that rolls the transaction back", {"ping", "poison", "recall"}},
  };
  for (const GroupCase& c : cases) {
    SCOPED_TRACE(c.name);
    tq::testing::TempDir dir;
    auto log = UsageLog::migrate(dir.path(), kNow);
    ASSERT_TRUE(log.ok()) << log.error().message;
    // Opened after migrate, because the trigger below needs the tool_calls table to exist.
    auto blocker = SqliteDb::open(log_file(dir.path()), SqliteDb::Mode::kReadWriteCreate);
    ASSERT_TRUE(blocker.ok()) << blocker.error().message;
    // The trigger is stored in the file, so it fires for the log's own connection too.
    // RAISE(ROLLBACK) undoes the whole transaction and not just the one insert: a "ping" already
    // written in the same group is lost with "poison" and has to be written again.
    ASSERT_TRUE(blocker->exec("CREATE TRIGGER poison BEFORE INSERT ON tool_calls WHEN NEW.tool = 'poison' "
                              "BEGIN SELECT RAISE(ROLLBACK, 'poisoned row'); END;")
                    .ok());
    // IMMEDIATE takes the write lock at once; a plain BEGIN would wait for the first write and
    // block nobody.
    ASSERT_TRUE(blocker->exec("BEGIN IMMEDIATE;").ok());

    std::vector<std::thread> callers;
    // Slot 0 is the "first" row and slot i + 1 holds tools[i]. The vector is sized up front and
    // each thread writes only its own slot, so no lock is needed; the slots are read after the
    // joins.
    std::vector<int> outcomes(c.tools.size() + 1, -1);
    // A session per row lets the shell count each row by itself.
    const auto session_of = [](size_t i) { return "s" + std::to_string(i); };
    const auto record_as = [&](size_t i, const std::string& tool) {
      outcomes[i] = (*log)->record(call(session_of(i), tool, kNow)).ok() ? 1 : 0;
    };
    // Polls until exactly n rows await an answer, and gives up with false after 30 seconds rather
    // than hanging the test.
    const auto unanswered = [&](size_t n) {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while ((*log)->rows_unanswered() != n) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::yield();
      }
      return true;
    };
    // The first row is being written, waiting on the lock, before the
    // others come: they queue behind it.
    callers.emplace_back(record_as, 0, "first");
    // If this times out, the loop starts no further callers and the second wait is skipped.
    bool queued = unanswered(1);
    for (size_t i = 0; i < c.tools.size() && queued; ++i) callers.emplace_back(record_as, i + 1, c.tools[i]);
    // With three tools this waits for four rows: the one held up by the lock and the three behind
    // it.
    queued = queued && unanswered(c.tools.size() + 1);
    // The lock must go before the joins, or the callers would wait on it for as long as this
    // thread waits on them. The check is an EXPECT because an ASSERT would return here and destroy
    // threads not yet joined, which ends the process.
    EXPECT_TRUE(blocker->exec("COMMIT;").ok());
    for (std::thread& t : callers) t.join();
    ASSERT_TRUE(queued) << "the rows never queued behind the first";

    const auto db = log_file(dir.path());
    EXPECT_EQ(outcomes[0], 1);
    for (size_t i = 0; i < outcomes.size(); ++i) {
      if (outcomes[i] == -1) continue;
      SCOPED_TRACE(session_of(i));
      // An exact count, so a row written twice after a rollback fails the test just as a missing
      // one does.
      const std::string stored =
          shell(db, "SELECT count(*) FROM tool_calls WHERE session_id = '" + session_of(i) + "';");
      EXPECT_EQ(stored, outcomes[i] == 1 ? "1" : "0");
      if (i > 0) {
        // Shifted by one because slot 0 is the "first" row. The poison case must end as 1, 1, 0,
        // 1.
        EXPECT_EQ(outcomes[i], c.tools[i - 1] == "poison" ? 0 : 1);
      }
    }
  }
}

}  // namespace
}  // namespace tq::usage
