// The exit ledger run_state.json: its text form and its rules.
#include <gtest/gtest.h>

#include "records/run_state.h"
#include "test_util.h"

namespace tq::records {
namespace {

using testing::outcome;

// Checks that the run_state.json record reads leniently and writes strictly. Any field may be
// missing from the text and keeps the value of a fresh RunState, but a value that is present must
// have the right type and range. The writer puts out all eight fields in a fixed order, and its
// text must read back to an equal record.
TEST(RunStateTest, EveryFieldDefaults) {
  EXPECT_EQ(*read_run_state_text("{}"), RunState{});
  auto two = read_run_state_text(R"({"running":true,"version":"2.1.2"})");
  ASSERT_TRUE(two.ok());
  RunState expected;
  expected.running = true;
  expected.version = "2.1.2";
  EXPECT_EQ(*two, expected);
  // The array form may stop early: the rest take their defaults.
  EXPECT_EQ(*read_run_state_text(R"([true, "2.1.2"])"), expected);
  // An explicit null is accepted for this field and means no time, the same as leaving the key
  // out.
  auto null_time = read_run_state_text(R"({"last_abnormal_unix_ms":null})");
  ASSERT_TRUE(null_time.ok());
  EXPECT_FALSE(null_time->last_abnormal_unix_ms);
}

TEST(RunStateTest, Faults) {
  EXPECT_EQ(outcome(read_run_state_text(R"({"running":true,"running":false})")),
            "duplicate field `running` at line 1 column 25");
  EXPECT_EQ(outcome(read_run_state_text(R"({"last_abnormal_unix_ms":-5})")),
            "invalid value: integer `-5`, expected u64 at line 1 column 27");
  EXPECT_EQ(outcome(read_run_state_text(R"({"last_abnormal_unix_ms":1.5})")),
            "invalid type: floating point `1.5`, expected u64 at line 1 column 28");
  EXPECT_EQ(outcome(read_run_state_text(R"({"abnormal_by_version":{"2.1.2":2.0}})")),
            "invalid type: floating point `2.0`, expected u64 at line 1 column 35");
  // Eight elements fill the record, so the ninth, the 9 at column 38, is refused; an array may be
  // short but not long.
  EXPECT_EQ(outcome(read_run_state_text(R"([true, "v", 1, {}, {}, null, {}, "", 9])")),
            "trailing characters at line 1 column 38");
}

TEST(RunStateTest, WrittenFormIsCompactOrderedAndReadsBack) {
  RunState state;
  state.running = true;
  state.version = "2.1.2";
  state.started_unix_ms = 1700000000000;
  // Inserted out of order on purpose: the map sorts its keys, so the text has a, b, unknown.
  state.abnormal_by_version = {{"b", 2}, {"a", 1}, {"unknown", 3}};
  state.panics_by_version = {{"2.1.2", 1}};
  state.abnormal_times_by_version = {{"a", {5, 6}}};
  state.startup_version = "2.1.2";
  EXPECT_EQ(write_run_state_text(state),
            R"({"running":true,"version":"2.1.2","started_unix_ms":1700000000000,)"
            R"("abnormal_by_version":{"a":1,"b":2,"unknown":3},"panics_by_version":{"2.1.2":1},)"
            R"("last_abnormal_unix_ms":null,"abnormal_times_by_version":{"a":[5,6]},"startup_version":"2.1.2"})");
  EXPECT_EQ(*read_run_state_text(write_run_state_text(state)), state);
  // The first round trip covered the null time; this one covers a time that is set.
  state.last_abnormal_unix_ms = 42;
  EXPECT_EQ(*read_run_state_text(write_run_state_text(state)), state);
}

}  // namespace
}  // namespace tq::records
