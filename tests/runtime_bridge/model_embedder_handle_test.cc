// A store opened with the real tiny embedding model behind the bridge: the
// store takes the model's identity for its segments, and the handle it hands
// on embeds with the model.
#include "runtime_bridge/model_embedder_handle.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "common/temp_dir.h"
#include "engine/open_store.h"
#include "engine/store.h"

namespace tq::runtime_bridge {
namespace {

namespace fs = std::filesystem;

using ScratchDir = tq::testing::TempDir;

TEST(ModelEmbedderHandle, StoreOpenedWithTheTinyModelEmbeds) {
  auto loaded = models::LlamaEmbedder::load(std::string(TQ_TEST_MODELS_DIR) + "/tiny-embed.gguf");
  ASSERT_TRUE(loaded.ok()) << loaded.error().to_string();
  models::Embedder embedder(std::move(loaded).value());
  const auto expected_id = embedder.model_id();
  const uint16_t expected_width = embedder.dim();
  ASSERT_GT(expected_width, 0u);

  ScratchDir dir;
  auto store = engine::open_store(dir.path() / "store", share_embedder(embedder), engine::default_environment());
  ASSERT_TRUE(store.ok()) << store.error().to_string();
  const engine::SharedEmbedder& handle = (*store)->embedder_handle();
  ASSERT_NE(handle, nullptr);
  EXPECT_TRUE(std::equal(expected_id.begin(), expected_id.end(), handle->model_id().begin()));
  EXPECT_EQ(handle->width(), expected_width);
  EXPECT_EQ(handle->max_document_tokens(), embedder.max_document_tokens());

  auto document = handle->embed_document("the kettle is on the second shelf");
  ASSERT_TRUE(document.ok()) << document.error().to_string();
  EXPECT_EQ(document->size(), expected_width);
  auto direct = embedder.embed_document("the kettle is on the second shelf");
  ASSERT_TRUE(direct.ok());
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

}  // namespace
}  // namespace tq::runtime_bridge
