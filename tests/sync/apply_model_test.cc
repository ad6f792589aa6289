// A synced memory whose vector came from another model is embedded again
// here by the real small embedding model, and recall finds it by meaning.
#include <gtest/gtest.h>

#include "models/llama_embedder.h"
#include "engine/store_test_peer.h"
#include "runtime_bridge/model_embedder_handle.h"
#include "sync/apply_ops.h"
#include "sync/sync_pair.h"
#include "sync/sync_keys.h"

namespace tq::sync {
namespace {

using records::SyncOp;
using testing::key_n;

// The memories come in as sync operations rather than local writes, so the vectors the search runs
// on must have been made during the apply. One embedder serves both the store and the query, which
// keeps their vectors comparable.
TEST(ApplyThroughTheModel, AVectorOfAnotherModelIsMadeAgainByThisStoresModel) {
  auto loaded = models::LlamaEmbedder::load(std::string(TQ_TEST_MODELS_DIR) + "/tiny-embed.gguf");
  ASSERT_TRUE(loaded.ok()) << loaded.error().to_string();
  engine::SharedEmbedder model = runtime_bridge::share_embedder(models::Embedder(std::move(loaded).value()));
  testing::TempDir dir;
  // The sync state has to be in the folder before the store opens with sync_state_opener, because
  // apply_sync_ops refuses a store whose sync is off.
  ASSERT_TRUE(new_sync_state(dir.path(), store::FileSystem::real(), system_wall_clock()).ok());
  engine::StoreEnvironment env = engine::default_environment();
  env.open_sync_state = sync_state_opener();
  auto store = engine::testing::open_or_die(dir.path(), model, env);
  ASSERT_TRUE(store);

  const char* texts[] = {"the kettle is kept in the blue cupboard", "tax forms are due in april",
                         "the bicycle needs a new chain"};
  for (uint64_t n = 0; n < 3; ++n) {
    SyncOp::Create create;
    create.key = key_n(n + 1).to_string();
    create.t = 100;
    create.text = texts[n];
    create.model_id = std::string(32, 'a');  // another computer's model
    create.dim = 384;
    // Four base64 characters carry three bytes, where 384 halves need 768. These could not pass as
    // a vector, so kCreated shows they were set aside.
    create.embedding = "AAAA";
    auto applied = apply_sync_ops(*store, SyncOp{create});
    ASSERT_TRUE(applied.ok()) << applied.error().to_string();
    EXPECT_EQ(*applied, ApplyOutcome::kCreated);
  }
  // This is the text of texts[2], stored under key_n(2 + 1), so the single result asked for must
  // be key_n(3).
  auto query = model->embed_query("the bicycle needs a new chain");
  ASSERT_TRUE(query.ok());
  auto found = engine::StoreTestPeer(*store).recall_plain("the bicycle needs a new chain", *query, 1, engine::RecallFilter{});
  ASSERT_TRUE(found.ok()) << found.error().to_string();
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ(found->front().key, key_n(3));
  engine::testing::expect_indexes_agree(*store);
}

}  // namespace
}  // namespace tq::sync
