// Which recall hits the similar-memory check of remember takes for pieces of
// a split memory, read from a real store.
#include <gtest/gtest.h>

#include "handler_harness.h"
#include "handlers/memory/similar_memories.h"

namespace tq::handlers::testing {
namespace {

// Saves one memory whole and one as two pieces, then asks is_group_piece about their keys under a
// single store guard. A key counts as long as it is a live piece, so the same key changes its
// answer after it is forgotten.
class SimilarGroupPieceTest : public HandlerHarness {};

TEST_F(SimilarGroupPieceTest, OnlyLivePiecesOfSplitMemoriesCount) {
  const ObjectKey single = save("a memory saved whole");
  engine::HeldStoreGuard guard = services_.store->blocking_write_as(engine::HolderKind::named("test"));
  auto first = guard->embedder_handle()->embed_memory_text("first piece");
  auto second = guard->embedder_handle()->embed_memory_text("second piece");
  ASSERT_TRUE(first.ok() && second.ok());
  engine::RememberRequest request;
  request.text = "first piece second piece";
  // Pieces and vectors are matched by position, so both lists have to keep the same order.
  auto group = guard->remember_chunked(request, {{"first piece", {}, true}, {"second piece", {}, true}},
                                       {first->vectors.front(), second->vectors.front()}, std::nullopt, std::nullopt);
  ASSERT_TRUE(group.ok()) << group.error().to_string();
  ASSERT_EQ(group->keys.size(), 2u);

  EXPECT_FALSE(*is_group_piece(*guard, single));
  EXPECT_TRUE(*is_group_piece(*guard, group->keys[0]));
  EXPECT_TRUE(*is_group_piece(*guard, group->keys[1]));
  // A key the store has never seen gives a plain false and not an error.
  EXPECT_FALSE(*is_group_piece(*guard, ObjectKey::generate()));
  // Forgets one piece by its own key; the group it belonged to no longer makes it count.
  ASSERT_TRUE(guard->forget_keys(group->keys[1], engine::ForgetMode::Object).ok());
  EXPECT_FALSE(*is_group_piece(*guard, group->keys[1]));
}

}  // namespace
}  // namespace tq::handlers::testing
