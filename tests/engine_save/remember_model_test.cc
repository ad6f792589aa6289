// A long memory saved end to end through the real small embedding model:
// cut to the model's token budget, embedded, saved as a memory group, and
// read back whole.
#include <gtest/gtest.h>

#include "engine/embedder_handle.h"
#include "engine/store_test_peer.h"
#include "engine_save_fixture.h"
#include "models/llama_embedder.h"
#include "runtime_bridge/model_embedder_handle.h"

namespace tq::engine::testing {
namespace {

// Embeds a long text with a real model, saves the returned pieces and vectors, and rebuilds the
// text from the stored group. The test and the store share one embedder handle, so the cutting and
// the token checks use the same budget. Pieces and vectors have to stay paired from the embedding
// call to the save, and joining by the glue flags must give back the exact input.
TEST(RememberThroughTheModel, LongTextIsCutToTheTokenBudgetAndReadsBackWhole) {
  auto loaded = models::LlamaEmbedder::load(std::string(TQ_TEST_MODELS_DIR) + "/tiny-embed.gguf");
  ASSERT_TRUE(loaded.ok()) << loaded.error().to_string();
  SharedEmbedder model = runtime_bridge::share_embedder(models::Embedder(std::move(loaded).value()));
  TempDir dir;
  auto store = open_or_die(dir.path(), model);
  ASSERT_NE(store, nullptr);

  std::string text;
  // Builds 4000 one-letter words, 1 + 3999 * 2 = 7999 bytes, which cannot fit one piece under the
  // 6000-byte limit checked below.
  for (int i = 0; i < 4000; ++i) text += (i ? " a" : "a");
  auto embedded = model->embed_memory_text(text);
  ASSERT_TRUE(embedded.ok()) << embedded.error().to_string();
  ASSERT_GE(embedded->pieces.size(), 2u);
  for (const RememberPiece& piece : embedded->pieces) {
    EXPECT_LE(*model->count_document_tokens(piece.text), model->max_document_tokens());
    EXPECT_LE(piece.text.size(), 6000u);
  }

  RememberRequest request;
  request.text = text;
  // Taken before the pieces are moved into the save.
  const size_t piece_count = embedded->pieces.size();
  auto saved = store->remember_chunked(request, std::move(embedded->pieces), std::move(embedded->vectors),
                                       std::nullopt, std::nullopt);
  ASSERT_TRUE(saved.ok()) << saved.error().to_string();
  ASSERT_EQ(saved->keys.size(), piece_count);
  EXPECT_EQ(engine::StoreTestPeer(*store).sidecar().size(), piece_count);

  auto group = store->group_pieces(saved->keys.back());
  ASSERT_TRUE(group.ok() && group->has_value());
  ranking::MemoryGroupView view;
  view.piece_keys = (*group)->keys;
  for (size_t i = 0; i < (*group)->texts.size(); ++i) view.parts.push_back({(*group)->texts[i], (*group)->glued[i]});
  EXPECT_EQ(ranking::join_text_parts(view), text);

  // Empty text is a success with nothing to save, not an error.
  auto empty = model->embed_memory_text("");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->pieces.empty());
  EXPECT_TRUE(empty->vectors.empty());
}

}  // namespace
}  // namespace tq::engine::testing
