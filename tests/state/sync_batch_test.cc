/*
 * Checks the JSON text of sync batches and removal watches in both directions. Hand-built values
 * are written and compared with exact text, then read back and compared with the value they came
 * from. Tables of small inputs go through `expect_cases`, which pairs each input with the error a
 * reader must give. The expected strings are exact, so a change of member order, number form or
 * error wording fails here.
 */
#include "state/sync_batch.h"

#include <gtest/gtest.h>

#include "read_case.h"

namespace tq::state {
namespace {

using testing::expect_cases;

records::SyncOp tombstone(std::string key, uint64_t at) {
  return records::SyncOp{records::SyncOp::Tombstone{std::move(key), at}};
}

// The last two arguments become `archived` and `repo_identity`. An absent identity is written as
// `null`, not left out, as the golden text shows.
records::SyncOp partition() {
  return records::SyncOp{records::SyncOp::Partition{"P", 9, "Work", false, std::nullopt}};
}

TEST(SyncBatch, WritesGoldenText) {
  BatchBody body{1, "dev", {tombstone("K", 5), partition()}};
  EXPECT_EQ(write_batch_body_json(body),
            R"({"v":1,"device":"dev","ops":[{"op":"tombstone","key":"K","deleted_at":5},)"
            R"({"op":"partition","id":"P","t":9,"display_name":"Work","archived":false,"repo_identity":null}]})");
  AccountBatchBody shared{1, "dev", "acc", {}};
  EXPECT_EQ(write_account_batch_body_json(shared), R"({"v":1,"device":"dev","account":"acc","ops":[]})");
  // The watch is filled with `b` before `a`, yet both writers must give `a` first, because the
  // removals sit in a `std::map`. `to_value().dump()` must match the direct writer byte for byte.
  RemovalWatch watch{3, {{"b", -1}, {"a", 2}}};
  EXPECT_EQ(write_removal_watch_json(watch), R"({"pk_version":3,"removals":{"a":2,"b":-1}})");
  EXPECT_EQ(watch.to_value().dump(), R"({"pk_version":3,"removals":{"a":2,"b":-1}})");
}

TEST(SyncBatch, RoundTrips) {
  BatchBody body{1, "dev", {tombstone("K", 5), partition()}};
  auto back = read_batch_body_json(write_batch_body_json(body));
  ASSERT_TRUE(back.ok()) << back.error().to_string();
  EXPECT_EQ(*back, body);
  AccountBatchBody shared{2, "dev", "acc", {partition()}};
  auto shared_back = read_account_batch_body_json(write_account_batch_body_json(shared));
  ASSERT_TRUE(shared_back.ok()) << shared_back.error().to_string();
  EXPECT_EQ(*shared_back, shared);
  // INT64_MIN is the edge case for reading: its magnitude, 9223372036854775808, is one more than
  // INT64_MAX, so parsing the digits as a signed number and then negating would overflow.
  RemovalWatch watch{-7, {{"x", INT64_MIN}}};
  EXPECT_EQ(*read_removal_watch_json(write_removal_watch_json(watch)), watch);
}

// A repeated member is reported when it is met, while missing ones are found only after the object
// ends. So the row with `ops` twice and no `v` or `device` must give the duplicate error. One bad
// op fails the whole batch, even after a good one.
TEST(SyncBatch, BatchReadingRules) {
  expect_cases(
      {
          {"no ops", R"({"v":1,"device":"d","ops":[]})", ""},
          {"without ops", R"({"v":1,"device":"d"})", "missing field `ops`"},
          {"array form", R"([1,"d",[]])", ""},
          {"short array", R"([1,"d"])", "invalid length 2, expected struct BatchBody with 3 elements"},
          {"long array", R"([1,"d",[],4])", "trailing characters"},
          {"negative version", R"({"v":-1,"device":"d","ops":[]})", "invalid value: integer `-1`, expected u32"},
          {"newer version reads", R"({"v":2,"device":"d","ops":[]})", ""},
          {"ops twice before a missing member", R"({"ops":[],"ops":[]})", "duplicate field `ops`"},
          {"ops null", R"({"v":1,"device":"d","ops":null})", "invalid type: null, expected a sequence"},
          {"device number", R"({"v":1,"device":1,"ops":[]})", "invalid type: integer `1`, expected a string"},
          {"bad op ends the read", R"({"v":1,"device":"d","ops":[{"op":"tombstone","key":"K","deleted_at":1},{"op":"x"}]})",
           "unknown variant `x`, expected one of `create`, `tombstone`, `partition`"},
          {"op as string", R"({"v":1,"device":"d","ops":["create"]})",
           "invalid type: string \"create\", expected internally tagged enum SyncOp"},
          {"a string", R"("batch")", "invalid type: string \"batch\", expected struct BatchBody"},
          {"trailing text", R"({"v":1,"device":"d","ops":[]} x)", "trailing characters"},
      },
      read_batch_body_json);
  // The array form takes its values in member order: 1 is the version, "d" the device and the
  // third value the ops. An op inside it may still be an object.
  auto body = read_batch_body_json(R"([1,"d",[{"op":"tombstone","key":"K","deleted_at":1}]])");
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(body->ops, std::vector<records::SyncOp>{tombstone("K", 1)});
  // `account` sits between `device` and `ops`, so the positional form needs four values and
  // `[1,"d","a"]` is one short. The message still says `struct BatchBody`, without the account
  // type's own name.
  expect_cases(
      {
          {"all four", R"({"v":1,"device":"d","account":"a","ops":[]})", ""},
          {"without account", R"({"v":1,"device":"d","ops":[]})", "missing field `account`"},
          {"short array", R"([1,"d","a"])", "invalid length 3, expected struct BatchBody with 4 elements"},
      },
      read_account_batch_body_json);
}

// `pk_version` is read as an i32, so 2147483648, one past its largest value, is refused. Removal
// values are i64 and must be numbers, not numbers in quotes.
TEST(SyncBatch, RemovalWatchReadingRules) {
  expect_cases(
      {
          {"empty removals", R"({"pk_version":3,"removals":{}})", ""},
          {"version past i32", R"({"pk_version":2147483648,"removals":{}})",
           "invalid value: integer `2147483648`, expected i32"},
          {"without removals", R"({"pk_version":3})", "missing field `removals`"},
          {"short array", R"([3])", "invalid length 1, expected struct RemovalWatch with 2 elements"},
          {"removal as string", R"({"pk_version":3,"removals":{"x":"1"}})",
           "invalid type: string \"1\", expected i64"},
      },
      read_removal_watch_json);
  // A repeated key inside a map is no error, unlike a repeated struct member: the later value
  // wins, so `x` ends as 2.
  auto watch = read_removal_watch_json(R"({"pk_version":3,"removals":{"x":1,"x":2}})");
  ASSERT_TRUE(watch.ok());
  EXPECT_EQ(watch->removals, (std::map<std::string, int64_t>{{"x", 2}}));
  // The two forms may be mixed in one document: `p1` is an object and `p2` an array, where 2 is
  // the version and the map holds the removals.
  auto team = read_removal_watches_json(R"({"p1":{"pk_version":1,"removals":{}},"p2":[2,{"d":5}]})");
  ASSERT_TRUE(team.ok()) << team.error().to_string();
  EXPECT_EQ(team->at("p2"), (RemovalWatch{2, {{"d", 5}}}));
}

}  // namespace
}  // namespace tq::state
