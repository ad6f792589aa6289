/*
 * Reads small export texts into a `Backend` and checks both the values that come out and the
 * wording of refusals. Texts go through `read_backend_json`, whose result is checked for success
 * before its value is used. The value is a chain of optionals, from conversations through items to
 * responses, so the tests step through it one level at a time. One test pins kept values, one
 * compares spellings that should or should not read alike, and the last runs a table of texts and
 * then tries deep nesting. The tests share no state.
 */
#include "records/grok_export.h"

#include <gtest/gtest.h>

#include "state/read_case.h"

namespace tq::records::kind_grok {
namespace {

using state::testing::expect_cases;

TEST(GrokExport, ReadsConversationsLeniently) {
  auto backend = read_backend_json(R"({
    "owner": {"id": 1},
    "conversations": [
      null,
      {"conversation": {"id": "c1", "title": 42, "temporary": "yes", "create_time": {"$date": {"$numberLong": "1"}},
                        "extra": [1, 2]},
       "responses": [null, {}, {"response": {"_id": "r1", "message": "hi", "children": [], "x": {"y": null}}}]},
      {"conversation": null, "responses": null},
      {}
    ]
  })");
  ASSERT_TRUE(backend.ok()) << backend.error().to_string();
  ASSERT_EQ(backend->conversations.size(), 4u);
  // A null element stays in the list as an empty optional, so later items keep their index in the
  // input.
  EXPECT_FALSE(backend->conversations[0].has_value());
  const Item& item = *backend->conversations[1];
  EXPECT_EQ(item.conversation->id, "c1");
  // A title or flag of an unexpected kind is kept as it came: the number 42 and the string "yes"
  // are neither converted nor refused.
  EXPECT_EQ(item.conversation->title, 42);
  EXPECT_EQ(item.conversation->temporary, "yes");
  EXPECT_EQ(item.conversation->create_time.dump(), R"({"$date":{"$numberLong":"1"}})");
  EXPECT_TRUE(item.conversation->leaf_response_id.is_null());
  ASSERT_EQ(item.responses->size(), 3u);
  EXPECT_FALSE((*item.responses)[0].has_value());
  // `{}` gives a wrapper without a response, while the null before it gives no wrapper at all.
  EXPECT_FALSE((*item.responses)[1]->response.has_value());
  EXPECT_EQ((*item.responses)[2]->response->id, "r1");
  EXPECT_EQ((*item.responses)[2]->response->message, "hi");
  EXPECT_EQ((*backend->conversations[2]), Item{});
  EXPECT_EQ((*backend->conversations[3]), Item{});
}

TEST(GrokExport, AbsentAndNullAreTheSame) {
  auto with_null = read_backend_json(R"({"conversations":[{"conversation":{"title":null}}]})");
  auto without = read_backend_json(R"({"conversations":[{"conversation":{}}]})");
  ASSERT_TRUE(with_null.ok() && without.ok());
  EXPECT_EQ(*with_null, *without);
  auto empty_list = read_backend_json(R"({"conversations":[{"responses":[]}]})");
  ASSERT_TRUE(empty_list.ok());
  // An empty list is still a list; only an absent or null one leaves the optional empty.
  EXPECT_TRUE((*empty_list->conversations[0]).responses.has_value());
  // Records may also be arrays: from the outside in, the brackets are the backend, its
  // conversations, one item and its conversation. "c" and "t" fill the first two fields, and those
  // left off the end stay null.
  auto positional = read_backend_json(R"([[[["c", "t"]]]])");
  ASSERT_TRUE(positional.ok()) << positional.error().to_string();
  EXPECT_EQ(positional->conversations[0]->conversation->title, "t");
  EXPECT_TRUE(positional->conversations[0]->conversation->create_time.is_null());
}

TEST(GrokExport, ReadingRules) {
  expect_cases(
      {
          {"empty object", "{}", ""},
          {"empty array", "[]", ""},
          {"conversations twice", R"({"conversations":[],"conversations":[]})", "duplicate field `conversations`"},
          {"backend as string", R"("x")", "invalid type: string \"x\", expected struct Backend"},
          {"backend two values", R"([[],1])", "trailing characters"},
          {"text after the object", R"({} x)", "trailing characters"},
          {"title twice", R"({"conversations":[{"conversation":{"title":null,"title":"t"}}]})",
           "duplicate field `title`"},
          {"item as string", R"({"conversations":["c"]})", "invalid type: string \"c\", expected struct Item"},
          {"responses as object", R"({"conversations":[{"responses":{}}]})", "invalid type: map, expected a sequence"},
          {"conv seven values", R"({"conversations":[{"conversation":[1,2,3,4,5,6,7]}]})", "trailing characters"},
          {"resp duplicate", R"({"conversations":[{"responses":[{"response":{"_id":1,"_id":2}}]}]})",
           "duplicate field `_id`"},
          {"wrapper as number", R"({"conversations":[{"responses":[5]}]})",
           "invalid type: integer `5`, expected struct Wrapper"},
          {"conv as boolean", R"({"conversations":[{"conversation":true}]})",
           "invalid type: boolean `true`, expected struct Conv"},
      },
      read_backend_json);
  // The title is kept, so its 130 arrays count towards the nesting limit.
  std::string deep = R"({"conversations":[{"conversation":{"title":)" + std::string(130, '[') +
                     std::string(130, ']') + "}}]}";
  auto too_deep = read_backend_json(deep);
  ASSERT_FALSE(too_deep.ok());
  EXPECT_EQ(too_deep.error().message, "recursion limit exceeded");
  // An unknown key's value is passed over without counting levels, so even 300 are accepted.
  std::string skipped = R"({"other":)" + std::string(300, '[') + std::string(300, ']') + "}";
  EXPECT_TRUE(read_backend_json(skipped).ok());
}

}  // namespace
}  // namespace tq::records::kind_grok
