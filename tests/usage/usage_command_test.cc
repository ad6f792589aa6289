// The usage report program: its command line (every option's bounds and
// errors, help), the run against logs written by the real usage log with
// the clock injected, and the real program as a child process: exit codes,
// streams, the JSON the `usage` tool gives for the same file and window, a
// missing, corrupt or locked log, and a log left exactly as it was.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "base/time.h"
#include "catalogue/record_json.h"
#include "catalogue/tool_records.h"
#include "common/file_contents.h"
#include "usage/usage_command.h"
#include "usage_test_support.h"

namespace tq::usage {
namespace {

namespace fs = std::filesystem;
using testing::call;

// The in-process tests take this as the current time, so each expected date is a literal worked
// out from it: seven days back gives 2027-01-08T08:00:00Z.
constexpr uint64_t kReportNow = 1'800'000'000'000;  // 2027-01-15T08:00:00Z
constexpr uint64_t kMinuteMs = 60'000;
constexpr uint64_t kDayMs = 86'400'000;

// TQ_BIN_DIR has to come from the build as a string naming the folder of the built binaries; the
// child-process tests start the program from there.
const std::string kProgram = (fs::path(TQ_BIN_DIR) / "tavelquorn_usage").string();

// Gets the help text from the real print_usage, so the error tests need no copy of it. The wording
// itself is pinned once, in the UsageText test.
std::string usage_text(const std::string& program) {
  std::ostringstream text;
  print_usage(text, program);
  return text.str();
}

// What one run produced, whether in this process or in a child, so both kinds of test check the
// same three things. The code starts at -1, which no test expects.
struct Outcome {
  int code = -1;
  std::string out;
  std::string err;
};

// Rows of four client sessions and a probe inside the last week, and one
// session before it, all relative to `now`.
void write_rows(const fs::path& folder, uint64_t now) {
  // `log` below refers into `opened`, so `opened` has to live until the last row is written. A
  // failed ASSERT leaves only this function; the calling test goes on and fails at its own checks.
  auto opened = UsageLog::migrate(folder, now);
  ASSERT_TRUE(opened.ok()) << opened.error().message;
  UsageLog& log = **opened;
  // Takes the record by value and hands back the changed copy. With both name and version absent,
  // the report shows "(unidentified client)"; with a name alone, it shows just the name, as for
  // "cursor".
  auto named = [](ToolCallRecord r, std::optional<std::string> name, std::optional<std::string> version) {
    r.client_name = std::move(name);
    r.client_version = std::move(version);
    return r;
  };
  // The s-desk session runs from 05:00 to 05:02 on the fixed clock. Its two recalls, one with hits
  // and one without, and its single save feed the empty-result rate and the saves-per-session
  // figure.
  ToolCallRecord hit = named(call("s-desk", "recall", now - 180 * kMinuteMs), "claude-desktop", "1.2.0");
  hit.hit_count = 3;
  hit.latency_ms = 10;
  ToolCallRecord empty = named(call("s-desk", "recall", now - 179 * kMinuteMs), "claude-desktop", "1.2.0");
  empty.hit_count = 0;
  empty.latency_ms = 30;
  ToolCallRecord saved = named(call("s-desk", "remember", now - 178 * kMinuteMs), "claude-desktop", "1.2.0");
  saved.latency_ms = 20;
  // A failed recall with no hit count. It counts as a recall call and as an error but stays out of
  // the empty-result rate, which is therefore 1 of 2, or 50.0%, although three recalls are listed.
  ToolCallRecord busy = named(call("s-anon", "recall", now - 60 * kMinuteMs, "error"), std::nullopt, std::nullopt);
  busy.error_code = "store_busy";
  busy.latency_ms = 40;
  ToolCallRecord listed = named(call("s-cursor", "list_memories", now - 30 * kMinuteMs), "cursor", std::nullopt);
  // This name is longer than the text report's tool column, which shows that a long name pushes
  // the rest of its row to the right and isn't cut.
  ToolCallRecord long_name = named(call("s-cursor", "a_tool_with_a_long_name", now - 29 * kMinuteMs), "cursor",
                                   std::nullopt);
  // A session under this client name is reported as an internal probe: it adds one to the excluded
  // count and nothing to the calls, sessions or clients.
  ToolCallRecord probe = named(call("s-probe", "diagnostics", now - 10 * kMinuteMs), "tavelquorn_liveness", "1");
  // Ten days old, so outside the default seven-day window but inside the 11, 30 and 90 day windows
  // used below. Tests tell by this row whether --days took effect.
  ToolCallRecord old = named(call("s-old", "recall", now - 10 * kDayMs), "claude-desktop", "1.1.0");
  // The oldest row is written last, so insertion order differs from time order and the report
  // can't get its order of sessions from the order of the rows.
  for (const ToolCallRecord& r : {hit, empty, saved, busy, listed, long_name, probe, old}) {
    ASSERT_TRUE(log.record(r).ok());
  }
}

// Each test gets its own fixture object and so its own temporary store folder, which starts
// without a log. Tests that need rows call write_rows first; the others rely on the folder being
// empty.
class UsageCommand : public ::testing::Test {
 protected:
  fs::path log_path() const { return testing::log_file(dir_.path()); }

  // usage_main in this process, on the fixed clock; the default store
  // folder is the fixture's.
  Outcome run(std::vector<std::string> args) {
    // usage_main expects the program name as the first element, as in argv, and the usage text it
    // prints carries that name.
    args.insert(args.begin(), "tavelquorn_usage");
    std::ostringstream out, err;
    // The host gives usage_main its clock, default folder and streams. Streams can't be copied, so
    // it refers to the two local ones, which must outlive the call; their text is read out
    // afterwards.
    const UsageHost host{
        .now_unix_ms = [] { return kReportNow; },
        .default_store_dir = [this] { return dir_.path(); },
        .out = out,
        .err = err,
    };
    Outcome r;
    r.code = usage_main(args, host);
    r.out = out.str();
    r.err = err.str();
    return r;
  }

  // The real program.
  static Outcome run_program(const std::vector<std::string>& args,
                         std::optional<std::vector<std::string>> env = std::nullopt) {
    tq::testing::ProgramRun p = tq::testing::run_program(kProgram, args, 64u << 20, std::move(env));
    // EXPECT and not ASSERT, because ASSERT returns without a value and so can't be used in a
    // function that returns an Outcome.
    EXPECT_TRUE(p.started) << p.err;
    return Outcome{p.exit_code, p.out, p.err};
  }

  // The summary as the `usage` tool encodes it in its result.
  std::string tool_summary_json(uint64_t since, uint64_t sessions) const {
    // There are two things to check here: that opening succeeded, and that it gave a log at all.
    auto opened = UsageLog::open(dir_.path());
    EXPECT_TRUE(opened.ok() && opened.value());
    // EXPECT doesn't stop the function, so this return keeps the dereference below from running
    // without a log. The empty string then differs from the program's output, and the caller's
    // comparison fails too.
    if (!opened.ok() || !opened.value()) return "";
    auto summed = (*opened.value())->summary(since, sessions);
    EXPECT_TRUE(summed.ok());
    catalogue::UsageToolResult result;
    result.summary = summed.ok() ? summed.value() : catalogue::UsageSummary{};
    // The two-space indent and the final newline are part of what is compared, since callers match
    // this string against the program's whole output.
    return catalogue::to_json(result)["summary"].dump(2) + "\n";
  }

  tq::testing::TempDir dir_;
};

TEST_F(UsageCommand, UsageText) {
  const Outcome help = run({"--help"});
  EXPECT_EQ(help.code, 0);
  EXPECT_EQ(help.err, "");
  EXPECT_EQ(help.out,
            "Usage:\n"
            "  tavelquorn_usage [--store-dir <dir>] [--days <1-90>] [--sessions <0-50>] [--json]\n"
            "\n"
            "Summarizes TavelQuorn's local tool-call usage log (usage.sqlite3 in the store directory): \n"
            "calls per session by tool, recall's empty-result rate, the share of sessions that \n"
            "called recall, remember saves per session, and error counts. The log holds tool \n"
            "names, counts, timings, and client name/version only; never memory content.\n"
            "\n"
            "--store-dir  defaults to the same location tavelquorn_stdio/the tray/tavelquorn_folders use.\n"
            "--days       summarize the last N days (default 7; the log keeps 90).\n"
            "--sessions   how many recent sessions to break down by tool (default 10).\n"
            "--json       print JSON instead (the `usage` MCP tool's `summary` shape).\n");
  // Help wins when it comes first, whatever follows, even an unknown option or a bad value. In
  // second place it is an unrecognized argument, as the case {"--json", "-h"} in the next test
  // shows.
  for (const auto& args : std::vector<std::vector<std::string>>{{"-h"}, {"--help", "--bogus"}, {"-h", "--days", "0"}}) {
    const Outcome r = run(args);
    EXPECT_EQ(r.code, 0) << args[0];
    EXPECT_EQ(r.out, help.out) << args[0];
    EXPECT_EQ(r.err, "");
  }
  // Help must not create a log as a side effect.
  EXPECT_FALSE(fs::exists(log_path()));
}

TEST_F(UsageCommand, UsageErrors) {
  // The cases sit on the edges. 18446744073709551615 is the largest 64-bit value, so it parses and
  // fails the range check; one more no longer fits and counts as not a whole number. An option
  // takes the next argument as its value even when that looks like an option, hence {"--days",
  // "--json"}. Quotes, backslashes and control characters in an unknown argument come back
  // escaped.
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"--days"}, "--days requires a value"},
      {{"--json", "--sessions"}, "--sessions requires a value"},
      {{"--store-dir"}, "--store-dir requires a value"},
      {{"--days", "0"}, "--days must be between 1 and 90"},
      {{"--days", "91"}, "--days must be between 1 and 90"},
      {{"--days", "18446744073709551615"}, "--days must be between 1 and 90"},
      {{"--days", "18446744073709551616"}, "--days must be a whole number"},
      {{"--days", "-1"}, "--days must be a whole number"},
      {{"--days", "7d"}, "--days must be a whole number"},
      {{"--days", " 7"}, "--days must be a whole number"},
      {{"--days", ""}, "--days must be a whole number"},
      {{"--days", "+"}, "--days must be a whole number"},
      {{"--days", "++7"}, "--days must be a whole number"},
      {{"--days", "--json"}, "--days must be a whole number"},
      {{"--sessions", "51"}, "--sessions must be between 0 and 50"},
      {{"--sessions", "1.5"}, "--sessions must be a whole number"},
      {{"--days=7"}, "unrecognized argument \"--days=7\""},
      {{"--json", "-h"}, "unrecognized argument \"-h\""},
      {{"--JSON"}, "unrecognized argument \"--JSON\""},
      {{"-d", "7"}, "unrecognized argument \"-d\""},
      {{"a\"b\\c\nd\x1b"}, "unrecognized argument \"a\\\"b\\\\c\\nd\\u{1b}\""},
      // The first error is the one shown.
      {{"--bogus", "--days", "0"}, "unrecognized argument \"--bogus\""},
      {{"--days", "0", "--bogus"}, "--days must be between 1 and 90"},
  };
  // An error prints the message, a blank line and the full usage text, all on the error stream, so
  // standard output stays empty for whoever reads it.
  const std::string usage = usage_text("tavelquorn_usage");
  for (const Case& c : cases) {
    const Outcome r = run(c.args);
    EXPECT_EQ(r.code, 2) << c.message;
    EXPECT_EQ(r.out, "") << c.message;
    EXPECT_EQ(r.err, c.message + "\n\n" + usage);
  }
  EXPECT_FALSE(fs::exists(log_path()));
}

TEST_F(UsageCommand, AcceptedValuesSetTheWindowAndSessions) {
  write_rows(dir_.path(), kReportNow);
  // A leading plus sign and leading zeros are accepted, and a repeated option takes its last
  // value: "--days 3 --days 11" starts the window on 4 January and so reaches the ten-day-old
  // session, giving 4. The probe session is not among the recent ones, so the default window gives
  // 3.
  struct Case {
    std::vector<std::string> args;
    std::string window_start;
    size_t recent_sessions;
  } cases[] = {
      {{"--json"}, "2027-01-08T08:00:00Z", 3},
      {{"--json", "--days", "90"}, "2026-10-17T08:00:00Z", 4},
      {{"--days", "+7", "--json"}, "2027-01-08T08:00:00Z", 3},
      {{"--days", "007", "--json"}, "2027-01-08T08:00:00Z", 3},
      {{"--days", "3", "--days", "11", "--json"}, "2027-01-04T08:00:00Z", 4},
      {{"--json", "--sessions", "0"}, "2027-01-08T08:00:00Z", 0},
      {{"--json", "--sessions", "1"}, "2027-01-08T08:00:00Z", 1},
      {{"--json", "--sessions", "50", "--sessions", "2"}, "2027-01-08T08:00:00Z", 2},
      {{"--json", "--days", "1", "--store-dir", dir_.path().string()}, "2027-01-14T08:00:00Z", 3},
  };
  for (const Case& c : cases) {
    const Outcome r = run(c.args);
    ASSERT_EQ(r.code, 0) << c.args[1] << r.err;
    EXPECT_EQ(r.err, "");
    const catalogue::Json json = catalogue::Json::parse(r.out);
    EXPECT_EQ(json["window_start"], c.window_start);
    EXPECT_EQ(json["recent_sessions"].size(), c.recent_sessions);
  }
}

TEST_F(UsageCommand, TextReportOfARealLog) {
  write_rows(dir_.path(), kReportNow);
  // No arguments at all, so this runs on the defaults: seven days, ten sessions, text output and
  // the host's folder.
  const Outcome r = run({});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err, "");
  // Eight rows less the probe and the old one leave 6 calls. Recall appears in 2 of 3 sessions
  // (66.7%), one save over 3 sessions gives 0.33, and recall latencies of 10, 30 and 40 ms average
  // 26.7. Tools are ordered by calls, then by name; the clients, with one session each, come by
  // name although their calls are 1, 3 and 2.
  EXPECT_EQ(r.out,
            "TavelQuorn tool usage; since 2027-01-08T08:00:00Z\n"
            "6 call(s) across 3 session(s)\n"
            "internal probe sessions excluded: 1\n"
            "sessions with >=1 recall: 2 of 3 (66.7%)\n"
            "recall empty-result rate: 50.0% (1 empty of 3 recall call(s))\n"
            "remember saves per session: 0.33 (1 total)\n"
            "errors: 1\n"
            "\n"
            "per tool:\n"
            "  recall                3 call(s)    1.00/session     2 session(s)     1 error(s)     0 degraded"
            "      26.7 ms avg      30.0 p50      40.0 p95\n"
            "  a_tool_with_a_long_name      1 call(s)    0.33/session     1 session(s)     0 error(s)"
            "     0 degraded       5.0 ms avg       5.0 p50       5.0 p95\n"
            "  list_memories         1 call(s)    0.33/session     1 session(s)     0 error(s)     0 degraded"
            "       5.0 ms avg       5.0 p50       5.0 p95\n"
            "  remember              1 call(s)    0.33/session     1 session(s)     0 error(s)     0 degraded"
            "      20.0 ms avg      20.0 p50      20.0 p95\n"
            "\n"
            "errors by code:\n"
            "  recall           store_busy                   1\n"
            "\n"
            "clients:\n"
            "  (unidentified client)                    1 session(s), 1 call(s)\n"
            "  claude-desktop 1.2.0                     1 session(s), 3 call(s)\n"
            "  cursor                                   1 session(s), 2 call(s)\n"
            "\n"
            "recent sessions (newest first):\n"
            "  s-cursor  cursor  2027-01-15T07:30:00Z \u2192 2027-01-15T07:31:00Z  2 call(s): "
            "a_tool_with_a_long_name x1, list_memories x1\n"
            "  s-anon  (unidentified client)  2027-01-15T07:00:00Z \u2192 2027-01-15T07:00:00Z  1 call(s): "
            "recall x1\n"
            "  s-desk  claude-desktop 1.2.0  2027-01-15T05:00:00Z \u2192 2027-01-15T05:02:00Z  3 call(s): "
            "recall x2, remember x1\n");
}

TEST_F(UsageCommand, JsonIsTheUsageToolsSummary) {
  write_rows(dir_.path(), kReportNow);
  // Neither value is the default, so the comparison also shows that both options reach the summary
  // query.
  const Outcome r = run({"--json", "--days", "30", "--sessions", "2"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, tool_summary_json(kReportNow - 30 * kDayMs, 2));
  // The comparison above would still hold if both sides shared a mistake, so the start is also
  // checked against literals: 30 days back is 16 December, and the old session makes it 7 calls.
  // rfind with position 0 looks at the start only, so a result of 0 means "begins with"; later
  // tests use it the same way.
  EXPECT_EQ(r.out.rfind("{\n  \"window_start\": \"2026-12-16T08:00:00Z\",\n  \"total_calls\": 7,\n", 0), 0u);
}

TEST_F(UsageCommand, EmptyWindow) {
  // The rows are written as if 20 days ago, so the log exists and holds data, yet its newest row
  // lies far before the one-day window.
  write_rows(dir_.path(), kReportNow - 20 * kDayMs);
  const Outcome r = run({"--days", "1"});
  EXPECT_EQ(r.code, 0);
  // With no calls the report stops after the zero totals, so no rate or average is worked out over
  // zero sessions.
  EXPECT_EQ(r.out,
            "TavelQuorn tool usage; since 2027-01-14T08:00:00Z\n"
            "0 call(s) across 0 session(s)\n"
            "(nothing recorded in this window)\n");
}

// A store folder without the log has had no tool call yet; a folder that
// is not there holds no store at all, which is said as such.
TEST_F(UsageCommand, MissingLogOrStoreIsReportedAndNothingIsCreated) {
  // Only the path is made here; the folder must stay absent for the cases that use it.
  const fs::path missing_folder = dir_.path() / "no-such-store";
  const std::string no_usage = "No usage has been recorded yet: " + (dir_.path() / "usage.sqlite3").string() +
                               " doesn't exist. (It's created on the first tool call a TavelQuorn server handles "
                               "against this store, unless TAVELQUORN_USAGE_LOG=off.)\n";
  const std::string no_store = "there is no store at " + missing_folder.string() +
                               ": the folder doesn't exist (TavelQuorn makes it when it first starts there; "
                               "--store-dir names another store)\n";
  // A missing log is a normal state, with exit code 0 and the notice on standard output, while a
  // missing folder is an error with code 1 on the error stream. With --json the missing log still
  // gives this plain sentence, so a reader can't assume that code 0 means JSON.
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out;
    std::string err;
  } cases[] = {
      {{}, 0, no_usage, ""},
      {{"--json"}, 0, no_usage, ""},
      {{"--store-dir", missing_folder.string()}, 1, "", no_store},
      {{"--json", "--store-dir", missing_folder.string()}, 1, "", no_store},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const Outcome r = run(c.args);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
  // The missing folder would have been made inside this one, so a single check covers both it and
  // the log.
  EXPECT_TRUE(fs::is_empty(dir_.path()));
}

// The real program, as a user starts it.

TEST_F(UsageCommand, ProgramPrintsTheReportAndTheToolsJson) {
  // Rows a few hours old on the real clock, well inside the window.
  write_rows(dir_.path(), base::now_unix_ms());
  // The child reads the real clock, so the exact window start isn't known here. The checks cover
  // the fixed opening words and the counts, which don't depend on the moment of the run.
  const Outcome text = run_program({"--store-dir", dir_.path().string()});
  EXPECT_EQ(text.code, 0);
  EXPECT_EQ(text.err, "");
  EXPECT_EQ(text.out.rfind("TavelQuorn tool usage; since ", 0), 0u);
  EXPECT_NE(text.out.find("\n6 call(s) across 3 session(s)\ninternal probe sessions excluded: 1\n"), std::string::npos);

  const Outcome json = run_program({"--json", "--sessions", "3", "--store-dir", dir_.path().string()});
  EXPECT_EQ(json.code, 0);
  EXPECT_EQ(json.err, "");
  // The child chose its window from its own clock, so the start is read back from its output and
  // the same summary is asked for from that instant. The rows lie hours or days away from that
  // boundary, so the same ones are counted on both sides.
  const std::string window = catalogue::Json::parse(json.out)["window_start"];
  const std::optional<uint64_t> since = base::parse_date_or_rfc3339(window);
  ASSERT_TRUE(since);
  EXPECT_EQ(json.out, tool_summary_json(*since, 3));

  // The default store folder is the one the bridge resolves.
  std::vector<std::string> env{"TAVELQUORN_DIR=" + dir_.path().string(), "PATH=/usr/bin:/bin"};
  // There is no --store-dir here: the folder can only come from TAVELQUORN_DIR in the environment
  // passed to the child. The 6 calls checked below show that it found this fixture's log.
  const Outcome by_default = run_program({"--json", "--sessions", "3"}, env);
  EXPECT_EQ(by_default.code, 0);
  EXPECT_EQ(catalogue::Json::parse(by_default.out)["total_calls"], 6);
}

TEST_F(UsageCommand, ProgramExitCodesAndStreams) {
  // Named as a person types it, not by the path it was started by.
  const Outcome help = run_program({"-h"});
  EXPECT_EQ(help.code, 0);
  EXPECT_EQ(help.err, "");
  EXPECT_EQ(help.out, usage_text("tavelquorn_usage"));

  const Outcome bad = run_program({"--days", "91"});
  EXPECT_EQ(bad.code, 2);
  EXPECT_EQ(bad.out, "");
  EXPECT_EQ(bad.err, "--days must be between 1 and 90\n\n" + usage_text("tavelquorn_usage"));

  // The fixture folder exists but has no log yet, so this is the code 0 case; the folder that
  // doesn't exist follows below.
  const Outcome missing = run_program({"--store-dir", dir_.path().string()});
  EXPECT_EQ(missing.code, 0);
  EXPECT_EQ(missing.err, "");
  EXPECT_EQ(missing.out.rfind("No usage has been recorded yet: " + log_path().string() + " doesn't exist.", 0), 0u);
  EXPECT_TRUE(fs::is_empty(dir_.path()));

  const fs::path no_store = dir_.path() / "typo";
  const Outcome nowhere = run_program({"--store-dir", no_store.string()});
  EXPECT_EQ(nowhere.code, 1);
  EXPECT_EQ(nowhere.out, "");
  EXPECT_EQ(nowhere.err.rfind("there is no store at " + no_store.string() + ": the folder doesn't exist", 0), 0u)
      << nowhere.err;
  // A mistyped folder name must not leave a new, empty store behind.
  EXPECT_FALSE(fs::exists(no_store));
}

// A snapshot that shows whether a run touched the log. The modification time catches a rewrite
// with the same bytes, and the folder listing catches extra files that SQLite may leave beside a
// database, such as a journal. timespec has no equality operator, so its two fields are compared
// one by one.
struct FileState {
  std::vector<uint8_t> bytes;
  timespec modified{};
  std::vector<std::string> folder;
  bool operator==(const FileState& o) const {
    return bytes == o.bytes && modified.tv_sec == o.modified.tv_sec && modified.tv_nsec == o.modified.tv_nsec &&
           folder == o.folder;
  }
};

FileState file_state(const fs::path& file) {
  FileState s;
  s.bytes = tq::testing::file_bytes(file);
  struct stat st {};
  EXPECT_EQ(::stat(file.c_str(), &st), 0);
  s.modified = st.st_mtim;
  // The order of directory iteration is unspecified, so the names are sorted below; otherwise two
  // equal folders could compare as different.
  for (const auto& entry : fs::directory_iterator(file.parent_path())) s.folder.push_back(entry.path().filename());
  std::sort(s.folder.begin(), s.folder.end());
  return s;
}

TEST_F(UsageCommand, ProgramLeavesTheLogAsItWas) {
  write_rows(dir_.path(), base::now_unix_ms());
  const FileState before = file_state(log_path());
  // The log must be closed, with no side files left, before the program runs. Otherwise a later
  // difference might come from the writer and not from the program.
  ASSERT_EQ(before.folder, std::vector<std::string>{"usage.sqlite3"});
  // `before` is taken once and compared after each run, so a change made by any of the three runs
  // shows up.
  for (const auto& args : std::vector<std::vector<std::string>>{{}, {"--json"}, {"--days", "90", "--sessions", "0"}}) {
    std::vector<std::string> with_store = args;
    with_store.insert(with_store.end(), {"--store-dir", dir_.path().string()});
    EXPECT_EQ(run_program(with_store).code, 0);
    EXPECT_TRUE(file_state(log_path()) == before);
  }
}

TEST_F(UsageCommand, ProgramReportsACorruptLog) {
  const std::string garbage = "this is not an SQLite database, only text in its place\n";
  {
    // The inner block closes the stream, which flushes the text to disk before the snapshot is
    // taken and the child reads the file.
    std::ofstream file(log_path(), std::ios::binary);
    file << garbage;
  }
  const FileState before = file_state(log_path());
  const Outcome r = run_program({"--store-dir", dir_.path().string()});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("couldn't read " + log_path().string() + ": ", 0), 0u) << r.err;
  // This part of the message is SQLite's own wording, so the check shows that the cause is passed
  // on to the user after the program's own prefix.
  EXPECT_NE(r.err.find("not a database"), std::string::npos) << r.err;
  EXPECT_TRUE(file_state(log_path()) == before);
}

TEST_F(UsageCommand, ProgramReportsALockedLog) {
  write_rows(dir_.path(), base::now_unix_ms());
  // Another process holding the file exclusively: the reader waits out its
  // 2-second busy timeout, then fails.
  auto holder = SqliteDb::open(log_path(), SqliteDb::Mode::kReadWriteCreate);
  ASSERT_TRUE(holder.ok());
  // BEGIN EXCLUSIVE takes the lock at once and doesn't wait for a first write. The locking mode
  // matters for a database in WAL mode, where BEGIN EXCLUSIVE alone still lets readers in.
  ASSERT_TRUE(holder->exec("PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE;").ok());
  const Outcome r = run_program({"--json", "--store-dir", dir_.path().string()});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("couldn't read " + log_path().string() + ": ", 0), 0u) << r.err;
  EXPECT_NE(r.err.find("locked"), std::string::npos) << r.err;
  // The transaction stays open across the whole child run, so the lock can't end before the reader
  // gives up.
  ASSERT_TRUE(holder->exec("COMMIT;").ok());
}

TEST_F(UsageCommand, ProgramReportsJsonThatCannotBeMade) {
  write_rows(dir_.path(), base::now_unix_ms());
  // A tool name that is not UTF-8, written past our own insert.
  testing::shell(log_path(), "UPDATE tool_calls SET tool = CAST(X'6E6F74FF' AS TEXT) WHERE tool = 'list_memories';",
                 false);
  // The byte FF never occurs in valid UTF-8, so the summary can be read from the log but not
  // encoded as JSON.
  const Outcome json = run_program({"--json", "--store-dir", dir_.path().string()});
  EXPECT_EQ(json.code, 1);
  // Nothing may reach standard output before the encoding has succeeded, or a reader would get a
  // broken piece of JSON.
  EXPECT_EQ(json.out, "");
  EXPECT_EQ(json.err.rfind("couldn't encode the summary as JSON: ", 0), 0u) << json.err;
  // The text report shows the name as text: the stray byte written out.
  const Outcome text = run_program({"--store-dir", dir_.path().string()});
  EXPECT_EQ(text.code, 0);
  // The spaces on both sides show that the escaped form is the whole name in its column, not a
  // part of a longer one.
  EXPECT_NE(text.out.find("  not\\x{ff} "), std::string::npos) << text.out;
  // The raw byte must not appear anywhere in the report, whichever section shows the tool name.
  EXPECT_EQ(text.out.find('\xff'), std::string::npos);
}

}  // namespace
}  // namespace tq::usage
