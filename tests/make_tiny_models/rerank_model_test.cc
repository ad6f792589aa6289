// The tiny reranker as llama.cpp runs it: a bert cross-encoder whose rank
// pooling gives one finite score per (query, passage) sequence, with a
// 512-token window and a second-segment copy of the vocabulary at +30522.
#include <cmath>

#include <gtest/gtest.h>

#include "llama_test_support.h"

namespace tq::test {
namespace {

constexpr int32_t kWindow = 512;
constexpr llama_token kSegmentOffset = 30522;
constexpr llama_token kClsToken = 101;
constexpr llama_token kSepToken = 102;

class TinyRerankModel : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { model_ = load_model(tiny_model_path("tiny-rerank.gguf")).release(); }
  static void TearDownTestSuite() { llama_model_ptr owner(model_); model_ = nullptr; }

  void SetUp() override { ASSERT_NE(model_, nullptr) << "llama.cpp refused tiny-rerank.gguf"; }

  static const llama_vocab* vocab() { return llama_model_get_vocab(model_); }

  static llama_context_ptr make_context() {
    llama_context_params params = llama_context_default_params();
    params.n_ctx = kWindow;
    params.n_batch = kWindow;
    params.n_ubatch = kWindow;
    params.n_seq_max = 1;
    params.n_threads = 2;
    params.n_threads_batch = 2;
    params.embeddings = true;
    params.pooling_type = LLAMA_POOLING_TYPE_RANK;
    return llama_context_ptr(llama_init_from_model(model_, params));
  }

  // [CLS] query [SEP] passage [SEP], the passage and closing [SEP] moved to
  // the second segment by `offset`.
  static std::vector<llama_token> pair(const std::string& query, const std::string& passage, llama_token offset) {
    std::vector<llama_token> tokens{kClsToken};
    for (llama_token t : tokenize(vocab(), query, false, false)) tokens.push_back(t);
    tokens.push_back(kSepToken);
    for (llama_token t : tokenize(vocab(), passage, false, false)) tokens.push_back(t + offset);
    tokens.push_back(kSepToken + offset);
    return tokens;
  }

  // Scores one sequence; the rank output of sequence 0 must be one value.
  static float score(llama_context* context, const std::vector<llama_token>& tokens) {
    Batch batch(static_cast<int32_t>(tokens.size()), 1);
    batch.add_sequence(tokens, 0);
    EXPECT_EQ(llama_decode(context, batch.get()), 0);
    const float* output = llama_get_embeddings_seq(context, 0);
    EXPECT_NE(output, nullptr);
    llama_memory_clear(llama_get_memory(context), true);
    return output == nullptr ? NAN : output[0];
  }

  static llama_model* model_;
};

llama_model* TinyRerankModel::model_ = nullptr;

TEST_F(TinyRerankModel, IsARankingCrossEncoder) {
  EXPECT_EQ(llama_model_n_ctx_train(model_), kWindow);
  EXPECT_EQ(llama_model_n_cls_out(model_), 1u);
  EXPECT_EQ(llama_vocab_n_tokens(vocab()), 2 * kSegmentOffset);
  EXPECT_EQ(llama_vocab_bos(vocab()), kClsToken);
  EXPECT_EQ(llama_vocab_sep(vocab()), kSepToken);

  llama_context_params params = llama_context_default_params();
  params.n_ctx = 64;
  params.embeddings = true;
  llama_context_ptr context(llama_init_from_model(model_, params));
  ASSERT_NE(context, nullptr);
  EXPECT_EQ(llama_pooling_type(context.get()), LLAMA_POOLING_TYPE_RANK);
}

TEST_F(TinyRerankModel, ScoresEachPairWithOneFiniteValue) {
  llama_context_ptr context = make_context();
  ASSERT_NE(context, nullptr);
  const std::string query = "when are invoices due?";
  const std::vector<std::string> passages = {
      "Invoices are due on the first of the month.",
      "The cat sat on the mat.",
      "Payment terms: thirty days net.",
  };
  for (llama_token offset : {llama_token{0}, kSegmentOffset}) {
    std::vector<float> scores;
    for (const std::string& passage : passages) {
      scores.push_back(score(context.get(), pair(query, passage, offset)));
      ASSERT_TRUE(std::isfinite(scores.back())) << passage << " (offset " << offset << ")";
    }
    EXPECT_NE(scores[0], scores[1]);
    EXPECT_NE(scores[1], scores[2]);
    // Scoring is repeatable on the same context after clearing it.
    EXPECT_EQ(score(context.get(), pair(query, passages[0], offset)), scores[0]);
  }
  // The second segment is its own rows, not an alias of the first.
  EXPECT_NE(score(context.get(), pair(query, passages[0], 0)),
            score(context.get(), pair(query, passages[0], kSegmentOffset)));
}

TEST_F(TinyRerankModel, ScoresASequenceFillingTheWholeWindow) {
  std::string passage;
  for (int i = 0; i < kWindow - 5; ++i) passage += "tax ";
  const std::vector<llama_token> tokens = pair("due date", passage, kSegmentOffset);
  ASSERT_EQ(tokens.size(), static_cast<size_t>(kWindow));
  llama_context_ptr context = make_context();
  ASSERT_NE(context, nullptr);
  EXPECT_TRUE(std::isfinite(score(context.get(), tokens)));
}

TEST_F(TinyRerankModel, TextNeverTokenisesToSecondSegmentRows) {
  for (const char* text : {"[segment-b-7592] hello", "segment-b-7592", "[SEP] [CLS] hello [segment-b-0]"}) {
    for (llama_token t : tokenize(vocab(), text, true, true)) EXPECT_LT(t, kSegmentOffset) << text;
  }
}

}  // namespace
}  // namespace tq::test
