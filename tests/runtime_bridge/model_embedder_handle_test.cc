// A store opened with the real tiny embedding model behind the bridge: the
// store takes the model's identity for its segments, and the handle it hands
// on embeds with the model.
#include "runtime_bridge/model_embedder_handle.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "common/temp_dir.h"
#include "common/vector_difference.h"
#include "engine/open_store.h"
#include "engine/store.h"

namespace tq::runtime_bridge {
namespace {

namespace fs = std::filesystem;

using ScratchDir = tq::testing::TempDir;
using tq::testing::relative_difference;

// Loads the tiny model from the test models' folder and compares what the shared handle returns
// with what is expected of the model. The first test passes the embedder through a store and holds
// the store's handle against the same embedder called directly. The second needs no store: it
// embeds texts and queries one call at a time, then together, and compares the two. Model
// identity, counts and piece texts must match exactly, while the vectors of the combined call may
// differ within a small tolerance.
TEST(ModelEmbedderHandle, StoreOpenedWithTheTinyModelEmbeds) {
  auto loaded = models::LlamaEmbedder::load(std::string(TQ_TEST_MODELS_DIR) + "/tiny-embed.gguf");
  ASSERT_TRUE(loaded.ok()) << loaded.error().to_string();
  models::Embedder embedder(std::move(loaded).value());
  const auto expected_id = embedder.model_id();
  const uint16_t expected_width = embedder.dim();
  ASSERT_GT(expected_width, 0u);

  ScratchDir dir;
  // The embedder is passed without a move, because the test goes on calling it directly for
  // comparison.
  auto store = engine::open_store(dir.path() / "store", share_embedder(embedder), engine::default_environment());
  ASSERT_TRUE(store.ok()) << store.error().to_string();
  const engine::SharedEmbedder& handle = (*store)->embedder_handle();
  ASSERT_NE(handle, nullptr);
  // This form of std::equal takes its length from the first range, so the handle's identity must
  // be at least as long as the expected one.
  EXPECT_TRUE(std::equal(expected_id.begin(), expected_id.end(), handle->model_id().begin()));
  EXPECT_EQ(handle->width(), expected_width);
  EXPECT_EQ(handle->max_document_tokens(), embedder.max_document_tokens());

  auto document = handle->embed_document("the kettle is on the second shelf");
  ASSERT_TRUE(document.ok()) << document.error().to_string();
  EXPECT_EQ(document->size(), expected_width);
  auto direct = embedder.embed_document("the kettle is on the second shelf");
  ASSERT_TRUE(direct.ok());
  // The same text goes through the same model by the same kind of call, so exact equality is
  // expected here.
  EXPECT_EQ(*document, *direct);

  auto query = handle->embed_query("where is the kettle");
  ASSERT_TRUE(query.ok()) << query.error().to_string();
  EXPECT_EQ(query->size(), expected_width);

  auto batch = handle->embed_documents({"one", "two"});
  ASSERT_TRUE(batch.ok()) << batch.error().to_string();
  ASSERT_EQ(batch->size(), 2u);
  EXPECT_EQ((*batch)[0].size(), expected_width);

  auto tokens = handle->count_document_tokens("three little words");
  ASSERT_TRUE(tokens.ok());
  EXPECT_GT(*tokens, 0u);
}

// A save's pieces with the query beside them: the pieces, vectors and query
// vector that embed_memory_text and embed_query give on their own.
TEST(ModelEmbedderHandle, MemoryTextWithQueryGivesWhatTheSingleCallsGive) {
  auto loaded = models::LlamaEmbedder::load(std::string(TQ_TEST_MODELS_DIR) + "/tiny-embed.gguf");
  ASSERT_TRUE(loaded.ok()) << loaded.error().to_string();
  const engine::SharedEmbedder handle = share_embedder(models::Embedder(std::move(loaded).value()));
  std::string many_lines;  // more lines than one group holds
  // With 250 short lines the text is cut by its number of lines, into two groups.
  for (int i = 0; i < 250; ++i) many_lines += "item " + std::to_string(i) + " on the list\n";
  std::string many_words;  // more bytes than one piece holds
  // Six bytes 3000 times make 18,000 bytes without a line break, so only the size can decide where
  // this text is cut.
  for (int i = 0; i < 3000; ++i) many_words += "hello ";
  struct Case {
    const char* name;
    std::string text;
    std::string query;
    size_t pieces;
  };
  // The first case uses the same words as text and as query, so a mix-up of the two embeddings
  // cannot hide behind different words.
  const Case cases[] = {
      {"one piece", "the kettle is on the second shelf", "the kettle is on the second shelf", 1},
      {"two line groups", many_lines, "item 0 on the list", 2},
      {"cut by size", many_words, "hello hello", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto alone = handle->embed_memory_text(c.text);
    ASSERT_TRUE(alone.ok()) << alone.error().to_string();
    auto query = handle->embed_query(c.query);
    ASSERT_TRUE(query.ok());
    auto both = handle->embed_memory_text_and_query(c.text, c.query);
    ASSERT_TRUE(both.ok()) << both.error().to_string();
    // The counts are asserted before the loop, which indexes all three lists up to c.pieces.
    ASSERT_EQ(alone->pieces.size(), c.pieces);
    ASSERT_EQ(both->pieces.pieces.size(), c.pieces);
    ASSERT_EQ(both->pieces.vectors.size(), c.pieces);
    for (size_t i = 0; i < c.pieces; ++i) {
      EXPECT_EQ(both->pieces.pieces[i].text, alone->pieces[i].text);
      // Embedding several inputs together can shift floating-point results slightly, so the
      // vectors get a tolerance where the texts get none.
      EXPECT_LT(relative_difference(both->pieces.vectors[i], alone->vectors[i]), 1e-3) << i;
    }
    // The query carries a result of its own, so it can fail even when the pieces succeeded.
    ASSERT_TRUE(both->query.ok()) << both->query.error().to_string();
    EXPECT_LT(relative_difference(*both->query, *query), 1e-3);
    // The same words embedded as a document must lie clearly apart, at ten times the tolerance
    // above. Without this check, a query embedded as a document could go unnoticed.
    EXPECT_GT(relative_difference(*both->query, *handle->embed_document(c.query)), 1e-2);
  }
}

}  // namespace
}  // namespace tq::runtime_bridge
