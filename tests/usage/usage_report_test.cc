// The text report of a usage summary: the whole layout of a full summary
// line by line, and the edge cases the columns and absent figures meet.
#include <algorithm>

#include <gtest/gtest.h>

#include "usage/usage_report.h"

namespace tq::usage {
namespace {

// These tests fill UsageSummary records by hand and check the text print_usage_report makes of
// them, so no log or database takes part. full_summary gives a record with every block of the
// report filled. The layout test compares its whole output, and later tests overwrite fields of a
// fresh copy to reach one edge at a time. Counts and the rates derived from them sit in separate
// fields, so a test that alters one must set the other by hand.
catalogue::UsageSummary full_summary() {
  catalogue::UsageSummary s;
  s.window_start = "2027-01-08T08:00:00Z";
  s.total_calls = 12;
  s.sessions = 4;
  s.sessions_with_recall = 3;
  s.recall_session_share = 0.75;
  // Two empty results over six, not seven: one of the seven recalls ended in an error, as its row
  // in tools shows, and leaves the denominator. The report reads 33.3%, where 2 / 7 would give
  // 28.6%.
  s.recall_calls = 7;
  s.recall_empty = 2;
  s.recall_empty_rate = 2.0 / 6.0;
  s.remember_saves = 3;
  s.remember_saves_per_session = 0.75;
  s.error_calls = 2;
  // Fields by position: tool, calls, sessions, calls per session, errors, degraded, then average,
  // p50 and p95 in ms. Calls per session divides by all four sessions, not only those that used
  // the tool: 7 / 4 = 1.75 for recall, though three sessions called it.
  s.tools = {
      {"recall", 7, 3, 1.75, 1, 2, 12.3, 11.0, 40.0},
      {"remember", 4, 2, 1.0, 1, 0, 101.5, 100.0, 1234.5},
      {"list_memories_in_a_long_name", 1, 1, std::nullopt, 0, 0, 0.0, 0.0, 0.0},
  };
  s.errors = {{"recall", "store_busy", 1}, {"remember", "unknown", 1}};
  // Name, version, sessions, calls. The sums agree with the totals above: 2 + 1 + 1 = 4 sessions
  // and 8 + 3 + 1 = 12 calls.
  s.clients = {{"claude-desktop", "1.2.0", 2, 8}, {std::nullopt, std::nullopt, 1, 3}, {"cursor", std::nullopt, 1, 1}};
  catalogue::SessionUsage newest;
  newest.session_id = "s-4";
  newest.client_name = "cursor";
  newest.first_call = "2027-01-15T07:00:00Z";
  newest.last_call = "2027-01-15T07:30:00Z";
  newest.calls = 4;
  newest.by_tool = {{"recall", 3}, {"remember", 1}};
  catalogue::SessionUsage older;
  older.session_id = "s-1";
  older.first_call = "2027-01-14T07:00:00Z";
  older.last_call = "2027-01-14T07:00:00Z";
  // With by_tool left empty, the expected line ends in the colon and one space.
  older.calls = 0;
  s.recent_sessions = {newest, older};
  s.internal_probes = 2;
  return s;
}

TEST(UsageReport, FullSummaryLayout) {
  // The 28-character tool name is wider than its column: it is printed uncut and pushes the rest
  // of its row to the right. The absent per-session figure becomes n/a, padded to the same width
  // as a number.
  EXPECT_EQ(print_usage_report(full_summary()),
            "TavelQuorn tool usage; since 2027-01-08T08:00:00Z\n"
            "12 call(s) across 4 session(s)\n"
            "internal probe sessions excluded: 2\n"
            "sessions with >=1 recall: 3 of 4 (75.0%)\n"
            "recall empty-result rate: 33.3% (2 empty of 7 recall call(s))\n"
            "remember saves per session: 0.75 (3 total)\n"
            "errors: 2\n"
            "\n"
            "per tool:\n"
            "  recall                7 call(s)    1.75/session     3 session(s)     1 error(s)     2 degraded"
            "      12.3 ms avg      11.0 p50      40.0 p95\n"
            "  remember              4 call(s)    1.00/session     2 session(s)     1 error(s)     0 degraded"
            "     101.5 ms avg     100.0 p50    1234.5 p95\n"
            "  list_memories_in_a_long_name      1 call(s)     n/a/session     1 session(s)     0 error(s)"
            "     0 degraded       0.0 ms avg       0.0 p50       0.0 p95\n"
            "\n"
            "errors by code:\n"
            "  recall           store_busy                   1\n"
            "  remember         unknown                      1\n"
            "\n"
            "clients:\n"
            "  claude-desktop 1.2.0                     2 session(s), 8 call(s)\n"
            "  (unidentified client)                    1 session(s), 3 call(s)\n"
            "  cursor                                   1 session(s), 1 call(s)\n"
            "\n"
            "recent sessions (newest first):\n"
            "  s-4  cursor  2027-01-15T07:00:00Z \u2192 2027-01-15T07:30:00Z  4 call(s): recall x3, remember x1\n"
            "  s-1  (unidentified client)  2027-01-14T07:00:00Z \u2192 2027-01-14T07:00:00Z  0 call(s): \n");
}

TEST(UsageReport, EdgeCases) {
  struct Case {
    const char* what;
    catalogue::UsageSummary summary;
    std::string expected;
  };
  catalogue::UsageSummary nothing;
  nothing.window_start = "2027-01-08T08:00:00Z";
  catalogue::UsageSummary only_probes = nothing;
  // Probes alone do not count as recorded calls: their line appears, and the report still ends
  // with the nothing-recorded line.
  only_probes.internal_probes = 3;
  catalogue::UsageSummary no_window = nothing;
  no_window.window_start.reset();

  // Calls without recall, no errors, no sessions listed: the rate is n/a
  // and the two optional blocks are left out.
  catalogue::UsageSummary no_recall = full_summary();
  no_recall.recall_calls = 0;
  no_recall.recall_empty = 0;
  no_recall.recall_empty_rate.reset();
  no_recall.sessions_with_recall = 0;
  // The share stays set, because there are four sessions to divide by, and prints as 0.0%. The
  // empty rate above has no recall to divide by, so it is reset instead.
  no_recall.recall_session_share = 0.0;
  no_recall.internal_probes = 0;
  no_recall.error_calls = 0;
  no_recall.errors.clear();
  no_recall.recent_sessions.clear();
  // 12 calls over 4 sessions give 3.0, in step with the totals kept from full_summary.
  no_recall.tools = {{"remember", 12, 4, 3.0, 0, 0, 5.0, 5.0, 5.0}};
  no_recall.clients = {{"ü-client", std::nullopt, 4, 12}};

  const Case cases[] = {
      {"empty window", nothing,
       "TavelQuorn tool usage; since 2027-01-08T08:00:00Z\n0 call(s) across 0 session(s)\n"
       "(nothing recorded in this window)\n"},
      {"probes only", only_probes,
       "TavelQuorn tool usage; since 2027-01-08T08:00:00Z\n0 call(s) across 0 session(s)\n"
       "internal probe sessions excluded: 3\n(nothing recorded in this window)\n"},
      {"no window start", no_window,
       "TavelQuorn tool usage; all retained history\n0 call(s) across 0 session(s)\n"
       "(nothing recorded in this window)\n"},
      {"no recall", no_recall,
       "TavelQuorn tool usage; since 2027-01-08T08:00:00Z\n"
       "12 call(s) across 4 session(s)\n"
       "sessions with >=1 recall: 0 of 4 (0.0%)\n"
       "recall empty-result rate: n/a (0 empty of 0 recall call(s))\n"
       "remember saves per session: 0.75 (3 total)\n"
       "errors: 0\n"
       "\n"
       "per tool:\n"
       "  remember             12 call(s)    3.00/session     4 session(s)     0 error(s)     0 degraded"
       "       5.0 ms avg       5.0 p50       5.0 p95\n"
       "\n"
       "clients:\n"
       // Columns count characters: the two-byte ü takes one.
       "  ü-client                                 4 session(s), 12 call(s)\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(print_usage_report(c.summary), c.expected) << c.what;

  // One call is enough to leave the nothing-recorded form, so the lines with session figures are
  // printed at all.
  catalogue::UsageSummary no_sessions = nothing;
  no_sessions.total_calls = 1;  // figures over sessions absent: n/a, not a division by zero
  EXPECT_NE(print_usage_report(no_sessions).find("sessions with >=1 recall: 0 of 0 (n/a)\n"), std::string::npos);
  EXPECT_NE(print_usage_report(no_sessions).find("remember saves per session: n/a (0 total)\n"), std::string::npos);
}

TEST(UsageReport, ClientLabel) {
  EXPECT_EQ(client_label(std::nullopt, std::nullopt), "(unidentified client)");
  // A version without a name identifies no client, so it is dropped.
  EXPECT_EQ(client_label(std::nullopt, "1.0"), "(unidentified client)");
  EXPECT_EQ(client_label("cursor", std::nullopt), "cursor");
  EXPECT_EQ(client_label("cursor", "0.9"), "cursor 0.9");
}

// What any local client put in its clientInfo, or a tool call's name, is
// shown as text: no escape sequence reaches the terminal, no line break
// starts a line of its own.
TEST(UsageReport, TextsFromClientsCannotDriveTheTerminal) {
  catalogue::UsageSummary s = full_summary();
  // The literal is split because a hex escape takes every hex digit that follows: unsplit, the c
  // and a of call would become part of it.
  s.tools = {{"re\x07" "call", 1, 1, 1.0, 0, 0, 1.0, 1.0, 1.0}};
  s.errors = {{"re\x07" "call", "bad\ncode", 1}};
  s.clients = {{"Evil\x1b[31mRed", "1.0\nFAKE", 1, 1}};
  catalogue::SessionUsage session;
  session.session_id = "s\r1";
  session.client_name = "Evil\x1b[31mRed";
  session.first_call = "2027-01-15T07:00:00Z";
  session.last_call = "2027-01-15T07:30:00Z";
  session.calls = 1;
  session.by_tool = {{"re\x07" "call", 1}};
  s.recent_sessions = {session};
  const std::string report = print_usage_report(s);
  // Line breaks are not tested here, since the layout itself needs them; the count at the end
  // covers those.
  for (char c : report) {
    EXPECT_FALSE(c == '\x1b' || c == '\x07' || c == '\r') << report;
  }
  EXPECT_NE(report.find("  re\\u{7}call         "), std::string::npos) << report;
  EXPECT_NE(report.find("bad\\u{a}code"), std::string::npos) << report;
  // Only the escape character itself is replaced; the [31m after it stays as harmless plain text.
  EXPECT_NE(report.find("  Evil\\u{1b}[31mRed 1.0\\u{a}FAKE"), std::string::npos) << report;
  EXPECT_NE(report.find("  s\\u{d}1  Evil\\u{1b}[31mRed  2027-01-15T07:00:00Z"), std::string::npos) << report;
  // Every line the report has without these names, and not one more.
  EXPECT_EQ(std::count(report.begin(), report.end(), '\n'), 19) << report;
}

}  // namespace
}  // namespace tq::usage
