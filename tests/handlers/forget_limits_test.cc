// How far one forget may reach: a chain or a split memory counts every
// memory it removes against the minute's limit of destructive calls, and
// needs room in the undo list for every entry, all checked before anything
// is removed; after a chain forget only the newest version is offered for
// undo.
#include <gtest/gtest.h>

#include "base/time.h"
#include "handlers/memory/forget_tool.h"
#include "handlers/memory/remember_tool.h"
#include "handler_harness.h"
#include "mcp/limits.h"

namespace tq::handlers::testing {
namespace {

using namespace std::chrono_literals;

class ForgetLimits : public HandlerHarness {
 protected:
  // Five versions, each superseding the one before; the newest key.
  std::vector<std::string> chain_of_five() {
    std::vector<std::string> keys;
    for (int i = 0; i < 5; ++i) {
      catalogue::RememberParams p;
      p.text = "the office code is " + std::to_string(1000 + i);
      if (!keys.empty()) p.supersedes = keys.back();
      CallContext c = call();
      auto saved = remember(p, c);
      EXPECT_TRUE(saved.ok()) << saved.error().message;
      keys.push_back(saved.value().key);
    }
    return keys;
  }
  // The window as the call wrapper leaves it: `before` earlier calls, plus
  // this one.
  void window(size_t limit, size_t before) {
    server_.destructive_window.set(mcp::RateWindow(60s, limit));
    server_.destructive_window.with([&](mcp::RateWindow& w) { w.push_n(server_.rate_clock(), before + 1); });
  }
  mcp::RpcResult<catalogue::ForgetResult> forget_key(const std::string& key, const char* mode) {
    CallContext c = call();
    catalogue::ForgetParams p;
    p.key = key;
    p.mode = mode;
    return forget(p, c);
  }
  size_t window_size() {
    return server_.destructive_window.with([](mcp::RateWindow& w) { return w.size(); });
  }
};

TEST_F(ForgetLimits, AChainMustFitTheMinutesLimitInOneGo) {
  const std::vector<std::string> keys = chain_of_five();
  window(20, 18);
  auto refused = forget_key(keys.back(), "chain");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message.rfind("forget would remove 5 objects and only 2 more fit in this minute's limit. "
                                          "next: wait ",
                                          0),
            0u)
      << refused.error().message;
  EXPECT_EQ((*refused.error().data)["limit_per_minute"], 20);
  EXPECT_EQ(window_size(), 18u);  // the call was given back

  window(3, 0);
  auto too_many = forget_key(keys.back(), "chain");
  ASSERT_FALSE(too_many.ok());
  EXPECT_EQ(too_many.error().message,
            "forget would remove 5 objects, more than the 3 a minute limit allows in one go. next: forget a single "
            "version with mode \"object\", or ask the owner to raise TAVELQUORN_DESTRUCTIVE_PER_MINUTE.");

  window(20, 0);
  auto forgotten = forget_key(keys.back(), "chain");
  ASSERT_TRUE(forgotten.ok()) << forgotten.error().message;
  EXPECT_EQ(forgotten.value().tombstoned.size(), 5u);
  EXPECT_EQ(window_size(), 5u);
  // Only the newest version is offered back.
  const auto entries = undo_->entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].key, keys.back());
  EXPECT_EQ(entries[0].mode, "chain");
  EXPECT_FALSE(entries[0].restore_supersedes.has_value());
}

TEST_F(ForgetLimits, EveryPieceOfASplitMemoryNeedsRoomInTheUndoList) {
  std::string text;
  for (int i = 0; i < 250; ++i) text += "row " + std::to_string(i) + "\n";
  catalogue::RememberParams p;
  p.text = text;
  CallContext c = call();
  auto saved = remember(p, c);
  ASSERT_TRUE(saved.ok()) << saved.error().message;
  ASSERT_EQ(saved.value().chunk_keys.size(), 2u);

  const uint64_t now = base::now_unix_ms();
  mcp::RecentForgetEntry entry;
  entry.key = "01ARZ3NDEKTSV4RRFFQ69G5FAV";
  entry.deleted_at_unix_ms = now;
  undo_->set([&](MemoryUndoList::State& s) { s.entries.assign(999, entry); });
  window(20, 0);
  auto refused = forget_key(saved.value().key, "object");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ((*refused.error().data)["error_code"], "rate_limited");
  EXPECT_EQ(window_size(), 0u);

  // Once the old entries are older than 15 minutes the same forget goes through.
  undo_->set([&](MemoryUndoList::State& s) {
    for (auto& e : s.entries) e.deleted_at_unix_ms = now - 900'001;
  });
  auto forgotten = forget_key(saved.value().key, "object");
  ASSERT_TRUE(forgotten.ok()) << forgotten.error().message;
  EXPECT_EQ(forgotten.value().tombstoned.size(), 2u);
  EXPECT_EQ(undo_->entries().size(), 2u);
}

}  // namespace
}  // namespace tq::handlers::testing
