// The store's own cut-and-embed step: pieces to the token budget, one
// vector per piece, and every vector checked before it can be stored.
#include <gtest/gtest.h>

#include "engine/embedder_handle.h"
#include "engine_save_fixture.h"

namespace tq::engine::testing {
namespace {

// Gives every piece the same vector, or fails to embed.
class ScriptedEmbedder : public WordEmbedder {
 public:
  ScriptedEmbedder(uint64_t budget, std::vector<float> vector) : WordEmbedder(budget), vector_(std::move(vector)) {}
  // Ignores the text and hands back the stored vector unchanged, so a wrong width or a NaN reaches
  // the checks in embed_memory_text.
  EngineResult<std::vector<float>> embed_document_interactive(std::string_view) const override { return vector_; }

 private:
  std::vector<float> vector_;
};

TEST(SaveEmbedding, PiecesFollowLineGroupsAndTheBudget) {
  WordEmbedder embedder(3);
  // The line break becomes a blank before the budget applies: five words at three per piece give
  // "one two three" and "four five", so a piece may span two lines.
  auto embedded = embedder.embed_memory_text("one two three four\nfive");
  ASSERT_TRUE(embedded.ok()) << embedded.error().to_string();
  std::vector<std::string> texts;
  for (const RememberPiece& p : embedded->pieces) texts.push_back(p.text);
  EXPECT_EQ(texts, (std::vector<std::string>{"one two three", "four five"}));
  EXPECT_EQ(embedded->vectors.size(), 2u);
  // Empty text is a success with no pieces, not an error or one empty piece.
  EXPECT_TRUE(embedder.embed_memory_text("")->pieces.empty());
}

TEST(SaveEmbedding, VectorChecks) {
  const std::string id = format_model_id(test_model_id());
  struct Case {
    const char* name;
    std::vector<float> vector;
    std::string error;  // empty: accepted
  };
  std::vector<float> ok(kWidth, 0.5f);
  // Each variant is a copy of the accepted vector with one component changed, so only that
  // component can cause a refusal.
  std::vector<float> nan = ok, huge = ok, near_limit = ok;
  nan[3] = std::numeric_limits<float>::quiet_NaN();
  huge[1] = 70000.0f;
  // Half-precision values near the top are 32 apart, so 65510 rounds down to 65504, the largest
  // finite one; from 65520 up, rounding gives infinity.
  near_limit[1] = 65510.0f;
  const std::vector<Case> cases = {
      {"fits", ok, ""},
      {"65510 rounds to the largest half", near_limit, ""},
      {"too narrow", std::vector<float>(kWidth - 1, 0.5f),
       "embedder " + id + " returned a 7-dimension vector, but this store expects 8; refusing to commit a "
                          "mismatched embedding"},
      {"not finite", nan,
       "embedder " + id + " returned a vector with a NaN or infinite component; refusing to use a non-finite "
                          "embedding"},
      {"beyond half precision", huge,
       "embedder " + id + " returned a vector with a component beyond the fp16 range (65504) embeddings are stored "
                          "in; refusing to store an embedding that would turn infinite on disk"},
  };
  for (const Case& c : cases) {
    // Two words stay below the budget of 100, so the text makes one piece and its one vector
    // decides the result.
    ScriptedEmbedder embedder(100, c.vector);
    auto embedded = embedder.embed_memory_text("some text");
    if (c.error.empty()) {
      EXPECT_TRUE(embedded.ok()) << c.name;
    } else {
      ASSERT_FALSE(embedded.ok()) << c.name;
      EXPECT_EQ(embedded.error().kind(), EngineError::Kind::Embedding) << c.name;
      EXPECT_EQ(embedded.error().message(), c.error) << c.name;
    }
  }
}

}  // namespace
}  // namespace tq::engine::testing
