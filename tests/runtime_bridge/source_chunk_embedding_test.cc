// The model runtime's splitting of connector pieces behind the store's hook,
// with the real tiny embedding model: a piece past the token budget comes
// back as several, each within the budget and carrying the piece's tags,
// heading path and block type, and a connector commit stores them all.
#include "runtime_bridge/source_chunk_embedding.h"
#include "engine/store_test_peer.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "common/temp_dir.h"
#include "engine/open_store.h"
#include "engine/record_sections.h"
#include "engine/store.h"
#include "runtime_bridge/memory_text_embedding.h"
#include "runtime_bridge/model_embedder_handle.h"

namespace tq::runtime_bridge {
namespace {

namespace fs = std::filesystem;

using ScratchDir = tq::testing::TempDir;

// Runs the splitting hook with the real tiny model, first directly on two pieces and then inside a
// connector commit. The texts are sized from the budget the handle reports, so the tests hold for
// whatever budget the model has. The direct test checks sizes, labels and text of the pieces; the
// commit test checks that each resulting key is live in the store's index. A last test gives the
// hook an embedder of another type and expects an error.
models::Embedder tiny_embedder() {
  auto loaded = models::LlamaEmbedder::load(std::string(TQ_TEST_MODELS_DIR) + "/tiny-embed.gguf");
  // ASSERT_ returns without a value and so cannot be used in a function that returns one; EXPECT_
  // only records the failure.
  EXPECT_TRUE(loaded.ok()) << loaded.error().to_string();
  return models::Embedder(std::move(loaded).value());
}

// Words the tiny model's vocabulary holds whole, repeated past its budget.
std::string long_text(size_t words) {
  static const char* kWords[] = {"the", "kettle", "is", "on", "second", "shelf", "near", "window"};
  std::string text;
  for (size_t i = 0; i < words; ++i) {
    if (i) text += ' ';
    // The words repeat in a circle of eight, so word 8 is "the" again, and exactly the requested
    // number of words comes out.
    text += kWords[i % std::size(kWords)];
  }
  return text;
}

TEST(SourceChunkEmbeddingTest, LongPieceIsSplitToTheBudgetKeepingItsLabels) {
  ModelEmbedderHandle handle(tiny_embedder());
  const uint64_t budget = handle.max_document_tokens();
  ASSERT_GT(budget, 0u);

  // The second text has one and a half times the budget in words, and a word takes at least one
  // token. A budget of 512, for example, would give 768 words, which needs at least two pieces;
  // with the short one that makes the three expected below.
  const std::vector<engine::SourceChunk> chunks{
      {"a short piece", {"kitchen"}, {"Home"}, 3},
      {long_text(budget + budget / 2), {"notes", "long"}, {"Home", "Kitchen"}, 7},
  };
  auto embedded = source_chunk_embedding()(handle, chunks);
  ASSERT_TRUE(embedded.ok()) << embedded.error().to_string();
  // These names refer into embedded, which has to stay alive as long as they are used.
  const auto& [pieces, vectors] = *embedded;
  ASSERT_GE(pieces.size(), 3u);
  ASSERT_EQ(vectors.size(), pieces.size());

  // A piece within the budget comes back unchanged, labels included.
  EXPECT_EQ(pieces[0], chunks[0]);
  std::string rejoined;
  for (size_t i = 0; i < pieces.size(); ++i) {
    EXPECT_EQ(vectors[i].size(), handle.width()) << i;
    auto tokens = handle.count_document_tokens(pieces[i].text);
    ASSERT_TRUE(tokens.ok());
    EXPECT_LE(*tokens, budget) << i;
    // Piece 0 is the short one, already compared as a whole. The others must all come from the
    // second chunk, so their labels are checked against it and their texts are joined.
    if (i == 0) continue;
    EXPECT_EQ(pieces[i].tags, chunks[1].tags) << i;
    EXPECT_EQ(pieces[i].heading_path, chunks[1].heading_path) << i;
    EXPECT_EQ(pieces[i].block_type, 7) << i;
    rejoined += pieces[i].text;
  }
  // No word is lost or invented by the split.
  auto no_blanks = [](std::string s) {
    // The split may drop or change the blanks where it cuts, so they are left out on both sides;
    // the remaining characters must agree in number and order.
    std::erase_if(s, [](char c) { return c == ' ' || c == '\n'; });
    return s;
  };
  EXPECT_EQ(no_blanks(rejoined), no_blanks(chunks[1].text));

  auto direct = handle.embed_document("a short piece");
  ASSERT_TRUE(direct.ok());
  // The hook must give a short piece the same vector as a plain document embedding.
  EXPECT_EQ(vectors[0], *direct);
}

TEST(SourceChunkEmbeddingTest, ConnectorCommitStoresEverySplitPiece) {
  ScratchDir dir;
  auto store = engine::open_store(dir.path() / "store", share_embedder(tiny_embedder()), engine::default_environment());
  ASSERT_TRUE(store.ok()) << store.error().to_string();
  engine::Store& s = **store;
  const uint64_t budget = s.embedder_handle()->max_document_tokens();

  engine::SourceFileDescriptor file;
  file.connector_id = "notes";
  file.source_uri = "kitchen.md";
  // The state repeats the connector and address of its descriptor; they are copied from it so that
  // the two cannot differ.
  file.state.connector_id = file.connector_id;
  file.state.source_uri = file.source_uri;
  file.state.content_hash = "h1";
  file.state.ingest_status = "indexed";
  // Ten words more than the budget are enough to force a split, so at least two keys must come
  // back for the single piece.
  auto committed = s.sources().embed_and_commit({{long_text(budget + 10), {}, {}, 1}}, file, source_chunk_embedding());
  ASSERT_TRUE(committed.ok()) << committed.error().to_string();
  EXPECT_GE(committed->chunk_keys.size(), 2u);
  for (const ObjectKey& key : committed->chunk_keys) {
    auto entry = engine::StoreTestPeer(s).key_index().get(key);
    // Asserted first, because the next line dereferences the entry.
    ASSERT_TRUE(entry.has_value());
    EXPECT_FALSE(entry->deleted);
  }
}

// An embedder the model runtime does not own: its budget is unknown here.
class ForeignHandle final : public engine::EmbedderHandle {
 public:
  engine::EmbeddingModelId model_id() const override { return {}; }
  // The width matches the four values in the vectors below, so the handle is consistent with
  // itself.
  uint16_t width() const override { return 4; }
  uint64_t max_document_tokens() const override { return 8; }
  EngineResult<std::vector<float>> embed_query(std::string_view) const override { return std::vector<float>(4); }
  EngineResult<std::vector<float>> embed_document(std::string_view) const override { return std::vector<float>(4); }
  EngineResult<std::vector<float>> embed_document_interactive(std::string_view) const override {
    return std::vector<float>(4);
  }
  EngineResult<std::vector<std::vector<float>>> embed_documents(const std::vector<std::string>& t) const override {
    // Gives one vector per text, the count a caller of the batch relies on.
    return std::vector<std::vector<float>>(t.size(), std::vector<float>(4));
  }
  EngineResult<uint64_t> count_document_tokens(std::string_view) const override { return uint64_t{1}; }
  EngineResult<engine::EmbeddedPieces> embed_memory_text(std::string_view text) const override {
    // The shared cutting function works through this handle's own methods, so it needs no model.
    return cut_and_embed_memory_text(*this, text);
  }
};

TEST(SourceChunkEmbeddingTest, ForeignEmbedderIsRefused) {
  ForeignHandle handle;
  // The text counts as one token against a budget of eight, and all of the handle's embedding
  // calls succeed. The refusal can therefore only come from the kind of handle, not from the text.
  auto refused = source_chunk_embedding()(handle, {{"text", {}, {}, 1}});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), EngineError::Kind::Embedding);
}

}  // namespace
}  // namespace tq::runtime_bridge
