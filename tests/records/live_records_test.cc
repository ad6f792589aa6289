// The hosted-site service's error body and launch reply, and live.json.
#include <gtest/gtest.h>

#include "records/live_records.h"
#include "test_util.h"

namespace tq::records {
namespace {

using testing::outcome;

// The code sent by the service comes back with "live_" put in front and is otherwise unchanged, so
// an empty code gives "live_" and "Bad_Code!" keeps its capitals and punctuation. Unknown keys are
// skipped, and nested arrays can stand for the two objects. A body that doesn't read as a complete
// error, through a missing or repeated key, trailing text or a byte that is not UTF-8, gives the
// generic error.
TEST(ServiceErrorBodyTest, RefusedAnswersBecomeServiceErrors) {
  struct Case {
    const char* body;
    LiveServiceError expected;
  };
  // The 502 in this message is the status passed to live_http_error in the loop below, so the two
  // must change together.
  const LiveServiceError generic{"live_error", "TavelQuorn Live answered with HTTP 502"};
  const std::vector<Case> cases = {
      {R"({"error":{"code":"quota","message":"Over quota."}})", {"live_quota", "Over quota."}},
      {R"({"error":{"code":"","message":"m","hint":1},"request":"r"})", {"live_", "m"}},
      {R"([["Bad_Code!", "m"]])", {"live_Bad_Code!", "m"}},
      {R"({"error":{"code":"x"}})", generic},
      {"<html><body>Bad gateway</body></html>", generic},
      {"", generic},
      {R"({"error":{"code":"a","message":"b"},"error":{"code":"a","message":"b"}})", generic},
      {R"({"error":{"code":1,"message":"m"}})", generic},
      {R"({"error":{"code":"a","message":"b"}} trailing)", generic},
      {"{\"error\":{\"code\":\"a\",\"message\":\"\xff\"}}", generic},
  };
  for (const Case& c : cases) EXPECT_EQ(live_http_error(502, c.body), c.expected) << c.body;
  // Column 21 is the brace that closes the inner object, where it becomes certain that no message
  // will follow.
  EXPECT_EQ(outcome(read_error_body(R"({"error":{"code":"x"}})")), "missing field `message` at line 1 column 21");
}

constexpr const char* kLaunch =
    R"({"project_id":"p1","name":"site","slug":"site-1","url":"https://s.example","version":3,)"
    R"("files":12,"total_bytes":4096,"status":"live","first_launch":false,"summary":"ok"})";

TEST(LaunchOutcomeTest, ReadsObjectAndArrayForms) {
  auto outcome_read = read_launch_outcome(kLaunch);
  ASSERT_TRUE(outcome_read.ok());
  EXPECT_EQ(*outcome_read, (LaunchOutcome{"p1", "site", "site-1", "https://s.example", 3, 12, 4096, "live", false, "ok"}));
  // An array gives the fields by position, in the order of kLaunch, so moving a field in the
  // record changes the meaning of this form.
  auto array = read_launch_outcome(R"(["p1","site","site-1","https://s.example",3,12,4096,"live",false,"ok"])");
  ASSERT_TRUE(array.ok());
  EXPECT_EQ(*array, *outcome_read);
  // Keys in reverse order show that the object form goes by name, and the nested value under an
  // unknown key has to be skipped whole.
  auto extra = read_launch_outcome(
      R"({"summary":"ok","first_launch":true,"status":"s","total_bytes":0,"files":0,"version":0,)"
      R"("url":"","slug":"","name":"","project_id":"","extra":{"k":[1]}})");
  ASSERT_TRUE(extra.ok());
  EXPECT_TRUE(extra->first_launch);
}

TEST(LaunchOutcomeTest, FaultsCountPositionsAsAStreamReader) {
  struct Case {
    const char* text;
    const char* error;
  };
  // Some columns lie one byte past the fault, because that byte has already been taken from the
  // stream. In {"version":-1} the number fills columns 12 and 13, but only the brace at 14 ends
  // it, so 14 is reported. A repeated key is likewise placed at the colon after it. A string ends
  // at its own quote, so "true" is placed at 22 exactly.
  const std::vector<Case> cases = {
      {R"({"project_id":"p","name":"n","slug":"s","url":"u","version":1,"files":2,"total_bytes":3,"status":"live","first_launch":true})",
       "missing field `summary` at line 1 column 124"},
      {R"({"url":"a","url":"b"})", "duplicate field `url` at line 1 column 17"},
      {R"({"files":["a"]})", "invalid type: sequence, expected u64 at line 1 column 10"},
      {R"({"version":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 14"},
      {R"({"first_launch":"true"})", "invalid type: string \"true\", expected a boolean at line 1 column 22"},
      {R"(["p","n","s","u",1,2,3,"live",true])",
       "invalid length 9, expected struct LaunchOutcome with 10 elements at line 1 column 35"},
      {R"(["p","n","s","u",1,2,3,"live",true,"ok",1])", "trailing characters at line 1 column 41"},
      {R"({"name": null})", "invalid type: null, expected a string at line 1 column 13"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(read_launch_outcome(c.text)), c.error) << c.text;
}

// Sizes round up to whole KB: 4097 bytes give 5 and 4096 give exactly 4.
TEST(LaunchOutcomeTest, SummaryText) {
  LaunchOutcome launched{"p1", "site", "site-1", "https://s.example", 3, 12, 4097, "live", false, "ok"};
  EXPECT_EQ(launch_summary_text(launched, "./public"),
            "TavelQuorn Live project: site\nurl: https://s.example\nproject_id: p1\nslug: site-1\nversion: 3\n"
            "status: live\nsource: ./public\nfiles: 12 (5 KB)\nTo update it, launch again with the same name.");
  launched.total_bytes = 4096;
  EXPECT_NE(launch_summary_text(launched, "x").find("(4 KB)"), std::string::npos);
  // The largest count must still round up to 2^54 KB. Adding 1023 before dividing by 1024 would
  // wrap around and give 0.
  launched.total_bytes = UINT64_MAX;
  EXPECT_NE(launch_summary_text(launched, "x").find("(18014398509481984 KB)"), std::string::npos);
}

// The index is the field's place in the array form, from 0 to 9. Names match byte for byte, with
// no folding of case or trimming.
TEST(LaunchOutcomeTest, MatchField) {
  EXPECT_EQ(launch_outcome_match_field("project_id"), 0u);
  EXPECT_EQ(launch_outcome_match_field("summary"), 9u);
  EXPECT_EQ(launch_outcome_match_field("Summary"), std::nullopt);
  EXPECT_EQ(launch_outcome_match_field("summary "), std::nullopt);
}

// Each field may be left out, and a missing "enabled" means true. Arrays may therefore stop early,
// as "[false]" does after its first field. Null is accepted for the endpoint but refused for the
// token.
TEST(LiveFileTest, DefaultsAndNulls) {
  struct Case {
    const char* text;
    LiveFile expected;
  };
  const std::vector<Case> cases = {
      {"{}", {true, std::nullopt, "", false}},
      {R"({"enabled": false, "token": "t"})", {false, std::nullopt, "t", false}},
      {R"({"endpoint": null})", {true, std::nullopt, "", false}},
      {R"({"endpoint": "https://x", "use_account": true, "theme": {}})", {true, "https://x", "", true}},
      {"[false]", {false, std::nullopt, "", false}},
      {R"([true, null, "t"])", {true, std::nullopt, "t", false}},
  };
  for (const Case& c : cases) {
    auto file = read_live_file(c.text);
    ASSERT_TRUE(file.ok()) << c.text << ": " << file.error().to_string();
    EXPECT_EQ(*file, c.expected) << c.text;
  }
  EXPECT_EQ(outcome(read_live_file(R"({"token": null})")), "invalid type: null, expected a string at line 1 column 14");
  EXPECT_EQ(outcome(read_live_file(R"([true, null, "t", false, 1])")), "trailing characters at line 1 column 26");
  // This reader places the fault on the digit itself, column 13, and not on the byte after it as
  // the launch reply's reader does.
  EXPECT_EQ(outcome(read_live_file(R"({"enabled": 1})")), "invalid type: integer `1`, expected a boolean at line 1 column 13");
}

}  // namespace
}  // namespace tq::records
