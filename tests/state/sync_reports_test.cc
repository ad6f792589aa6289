/*
 * Fixes the JSON text of the reports for a sync, a restore and a team sync. Each report is built
 * in memory, serialized and compared as a whole string, so both the member names and their order
 * are held in place.
 */
#include "state/sync_reports.h"

#include <gtest/gtest.h>

namespace tq::state {
namespace {

// While both optional members are unset, they are missing from the text and not written as `null`.
TEST(SyncReports, SyncReportHasFiveCountersAndOptionalKeys) {
  SyncReport report{1, 2, 3, 4, -5, std::nullopt, std::nullopt};
  EXPECT_EQ(report.serialize().dump(),
            R"({"pulled_entries":1,"applied_ops":2,"pushed_entries":3,"pushed_ops":4,"head_seq":-5})");

  report.keys_error = "key sync failed";
  EXPECT_EQ(report.serialize().dump(),
            R"({"pulled_entries":1,"applied_ops":2,"pushed_entries":3,"pushed_ops":4,"head_seq":-5,)"
            R"("keys_error":"key sync failed"})");

  // An ordered object keeps its members in the order they were added. `keys` is set after
  // `keys_error` here but must still be written before it, since the report fixes the order.
  nlohmann::ordered_json keys = nlohmann::ordered_json::object();
  keys["pulled"] = 1;
  keys["send_held"] = true;
  report.keys = keys;
  EXPECT_EQ(report.serialize().dump(),
            R"({"pulled_entries":1,"applied_ops":2,"pushed_entries":3,"pushed_ops":4,"head_seq":-5,)"
            R"("keys":{"pulled":1,"send_held":true},"keys_error":"key sync failed"})");
}

TEST(SyncReports, RestoreAndTeamReports) {
  RestoreReport restore{"01HZX3V5Q8R9S0T1V2W3X4Y5Z6", "/tmp/r", 3, 4, 5};
  EXPECT_EQ(restore.serialize().dump(),
            R"({"snapshot_id":"01HZX3V5Q8R9S0T1V2W3X4Y5Z6","dir":"/tmp/r","entries":3,"applied_ops":4,"live_count":5})");
  TeamReport team;
  EXPECT_EQ(team.serialize().dump(),
            R"({"orgs":0,"partitions":0,"pulled_entries":0,"applied_ops":0,"pushed_entries":0,"keys_rotated":0,)"
            R"("wraps_made":0,"pending_removals":0,"not_synced":[],"errors":[]})");
  // Eight different numbers are used so that two swapped counters would change the text.
  team = TeamReport{1, 2, 3, 4, 5, 6, 7, 8, {"p"}, {"e1", "e2"}};
  EXPECT_EQ(team.serialize().dump(),
            R"({"orgs":1,"partitions":2,"pulled_entries":3,"applied_ops":4,"pushed_entries":5,"keys_rotated":6,)"
            R"("wraps_made":7,"pending_removals":8,"not_synced":["p"],"errors":["e1","e2"]})");
}

}  // namespace
}  // namespace tq::state
