// The store as the reasoning pass sees it: holds that recall with the k and
// filter of the recall that started the pass, and the dates it shows.
#include "runtime_bridge/store_reasoning_view.h"

#include <gtest/gtest.h>

#include "engine_recall/recall_fixture.h"

namespace tq::engine {
namespace {

using runtime_bridge::StoreReasoningView;
using testing::key_n;
using testing::MemoryDraft;
using testing::RecallStoreTest;

TEST_F(RecallStoreTest, ReasoningViewRecallsWithTheRecallsOwnKAndFilter) {
  for (uint64_t n = 1; n <= 6; ++n) {
    MemoryDraft m = memory("fact " + std::to_string(n), axis(0, 0.1f * n));
    if (n <= 3) m.tags = {"keep"};
    put(n, m);
  }
  SharedStore shared(std::move(store_), false);
  RecallFilter filter;
  filter.tags_any = {"keep"};
  StoreReasoningView view(shared, 2, filter);
  {
    auto hold = view.hold();
    auto hits = hold->recall_plain("fact", axis(0));
    ASSERT_TRUE(hits.ok()) << hits.error().to_string();
    ASSERT_EQ(hits->size(), 2u);
    for (const auto& c : *hits) EXPECT_EQ(c.tags, std::vector<std::string>{"keep"});
    auto loaded = hold->load_object(key_n(5));
    ASSERT_TRUE(loaded.ok());
    ASSERT_TRUE(loaded->has_value());
    EXPECT_EQ((*loaded)->text, "fact 5");
  }
  EXPECT_FALSE(view.embed_query("no model here").has_value());

  EXPECT_EQ(view.source_date_of({"src_date_ms:86400000"}, "[2024-03-05] x", 0),
            (reasoning::ObjectDate{"1970-01-02T00:00:00Z", "source"}));
  EXPECT_EQ(view.source_date_of({}, "[2024-03-05] x", 0), (reasoning::ObjectDate{"2024-03-05T00:00:00Z", "stamp"}));
  EXPECT_EQ(view.source_date_of({}, "x", 1000), (reasoning::ObjectDate{"1970-01-01T00:00:01Z", "indexed"}));
}

}  // namespace
}  // namespace tq::engine
