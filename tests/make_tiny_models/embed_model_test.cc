// The tiny embedding model as llama.cpp runs it: the width, window, pooling
// and tokenisation the embedder relies on, and several sequences embedded in
// one batch without leaking into each other.
#include <cmath>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "llama_test_support.h"

namespace tq::test {
namespace {

// Runs a small embedding model through llama.cpp and compares its shape, token ids and pooled
// vectors with fixed values or with one another. The suite shares one loaded model; tests that
// need vectors build their own context with make_context() and pass token lists to embed(), which
// returns one mean-pooled vector per list. embed() clears the context's memory after reading the
// vectors, so one context can serve several calls. The vector helpers then turn the results into
// lengths and cosines.
constexpr int32_t kWidth = 64;
constexpr int32_t kTrainedContext = 2048;
constexpr llama_token kCls = 101;
constexpr llama_token kSep = 102;

class TinyEmbedModel : public ::testing::Test {
 protected:
  // The raw pointer owns the model from here until TearDownTestSuite hands it to a smart pointer
  // that frees it.
  static void SetUpTestSuite() { model_ = load_model(tiny_model_path("tiny-embed.gguf")).release(); }
  static void TearDownTestSuite() { llama_model_ptr owner(model_); model_ = nullptr; }

  void SetUp() override { ASSERT_NE(model_, nullptr) << "llama.cpp refused tiny-embed.gguf"; }

  static const llama_vocab* vocab() { return llama_model_get_vocab(model_); }

  // Batch and micro-batch are as large as the context because the model pools over whole
  // sequences, which must not be split across micro-batches. The token total of one embed() call
  // must therefore fit in n_ctx, and its list count in sequences.
  static llama_context_ptr make_context(uint32_t n_ctx, uint32_t sequences) {
    llama_context_params params = llama_context_default_params();
    params.n_ctx = n_ctx;
    params.n_batch = n_ctx;
    params.n_ubatch = n_ctx;
    params.n_seq_max = sequences;
    params.n_threads = 2;
    params.n_threads_batch = 2;
    params.embeddings = true;
    params.pooling_type = LLAMA_POOLING_TYPE_MEAN;
    return llama_context_ptr(llama_init_from_model(model_, params));
  }

  // Embeds every token list as its own sequence of one batch.
  static std::vector<std::vector<float>> embed(llama_context* context,
                                               const std::vector<std::vector<llama_token>>& sequences) {
    int32_t total = 0;
    for (const auto& tokens : sequences) total += static_cast<int32_t>(tokens.size());
    // Sized for the tokens of all lists together; the list index doubles as the sequence id under
    // which the pooled vector is fetched below.
    Batch batch(total, 1);
    for (size_t s = 0; s < sequences.size(); ++s) batch.add_sequence(sequences[s], static_cast<llama_seq_id>(s));
    EXPECT_EQ(llama_decode(context, batch.get()), 0);
    std::vector<std::vector<float>> vectors;
    for (size_t s = 0; s < sequences.size(); ++s) {
      const float* pooled = llama_get_embeddings_seq(context, static_cast<llama_seq_id>(s));
      EXPECT_NE(pooled, nullptr) << "no pooled embedding for sequence " << s;
      // ASSERT_NE cannot be used in a function that returns a value. The empty result makes the
      // callers' size checks fail instead of letting them read missing vectors.
      if (pooled == nullptr) return {};
      // The pooled pointer belongs to the context and is overwritten by later decodes, so the
      // values are copied out here.
      vectors.emplace_back(pooled, pooled + llama_model_n_embd(model_));
    }
    // Without this, the next call would reuse the same sequence ids while the old entries were
    // still there.
    llama_memory_clear(llama_get_memory(context), true);
    return vectors;
  }

  static llama_model* model_;
};

llama_model* TinyEmbedModel::model_ = nullptr;

double norm_of(const std::vector<float>& v) {
  double sum = 0;
  for (float x : v) sum += static_cast<double>(x) * x;
  return std::sqrt(sum);
}

// Takes its argument by value and scales that copy. The norm must not be zero, or the division
// yields no finite numbers; the caller asserts this first.
std::vector<float> normalised(std::vector<float> v) {
  const double norm = norm_of(v);
  for (float& x : v) x = static_cast<float>(x / norm);
  return v;
}

// For vectors of length 1 this is their cosine. The length of a drives the loop, so b must be at
// least as long.
double dot(const std::vector<float>& a, const std::vector<float>& b) {
  double sum = 0;
  for (size_t i = 0; i < a.size(); ++i) sum += static_cast<double>(a[i]) * b[i];
  return sum;
}

TEST_F(TinyEmbedModel, HasTheShapeTheEmbedderExpects) {
  EXPECT_EQ(llama_model_n_embd(model_), kWidth);
  EXPECT_EQ(llama_model_n_ctx_train(model_), kTrainedContext);
  EXPECT_EQ(llama_vocab_n_tokens(vocab()), 30522);
  EXPECT_EQ(llama_vocab_sep(vocab()), kSep);

  // The model's own pooling is mean: a context that leaves pooling to the
  // model pools the same way.
  llama_context_params params = llama_context_default_params();
  params.n_ctx = 64;
  params.embeddings = true;
  llama_context_ptr context(llama_init_from_model(model_, params));
  ASSERT_NE(context, nullptr);
  EXPECT_EQ(llama_pooling_type(context.get()), LLAMA_POOLING_TYPE_MEAN);
}

TEST_F(TinyEmbedModel, TokenisesWithClsAndSep) {
  const std::vector<llama_token> tokens = tokenize(vocab(), "search_query: Hello world", true, true);
  // Keeps the size() - 3 index below from wrapping around. The list ends with hello, world,
  // separator, so hello is third from the end.
  ASSERT_GE(tokens.size(), 3u);
  EXPECT_EQ(tokens.front(), kCls);
  EXPECT_EQ(tokens.back(), kSep);
  // Uncased: "Hello" is "hello" (7592), then "world" (2088).
  EXPECT_EQ(tokens[tokens.size() - 3], 7592);
  EXPECT_EQ(tokens[tokens.size() - 2], 2088);
  EXPECT_EQ(tokenize(vocab(), "hello world", false, false), (std::vector<llama_token>{7592, 2088}));
}

// The copied vocabulary must tokenise exactly as the vocabulary it came from,
// whose expected tokens llama.cpp ships beside it.
TEST_F(TinyEmbedModel, TokenisesLikeTheReferenceVocabulary) {
  const std::string base = std::string(TQ_LLAMA_PREFIX) + "/vocab-models/ggml-vocab-bert-bge.gguf";
  std::ifstream inputs_file(base + ".inp", std::ios::binary);
  std::ifstream outputs_file(base + ".out", std::ios::binary);
  ASSERT_TRUE(inputs_file && outputs_file) << "missing " << base << ".inp/.out";
  std::stringstream inputs_text;
  inputs_text << inputs_file.rdbuf();
  const std::string all = inputs_text.str();
  // The newlines around the marker belong to it, so they are not part of an input, while line
  // breaks within an input are kept.
  const std::string separator = "\n__ggml_vocab_test__\n";

  std::vector<std::string> inputs;
  for (size_t start = 0;;) {
    const size_t end = all.find(separator, start);
    // An input counts when a separator follows it; text after the last separator is dropped. Two
    // separators in a row give an empty input.
    if (end == std::string::npos) break;
    inputs.push_back(all.substr(start, end - start));
    start = end + separator.size();
  }
  std::vector<std::vector<llama_token>> expected;
  // One line holds the ids for one input. A blank line still adds an empty list, which keeps both
  // lists aligned by index.
  for (std::string line; std::getline(outputs_file, line);) {
    std::istringstream ids(line);
    std::vector<llama_token> tokens;
    for (llama_token id; ids >> id;) tokens.push_back(id);
    expected.push_back(tokens);
  }
  // Stops the test from passing on an empty or barely parsed file, where the loop below would
  // compare little or nothing.
  ASSERT_GT(inputs.size(), 20u);
  ASSERT_EQ(inputs.size(), expected.size());
  for (size_t i = 0; i < inputs.size(); ++i) {
    EXPECT_EQ(tokenize(vocab(), inputs[i], false, false), expected[i]) << "input: '" << inputs[i] << "'";
  }
}

TEST_F(TinyEmbedModel, EmbedsSeveralSequencesInOneBatch) {
  // The first and last texts differ by just the final full stop, which makes them the hardest pair
  // for the check that no two texts embed alike.
  const std::vector<std::string> texts = {
      "search_document: The cat sat on the mat.",
      "search_query: where did the cat sit?",
      "search_document: Invoices are due on the first of the month.",
      "search_document: The cat sat on the mat",
  };
  std::vector<std::vector<llama_token>> sequences;
  for (const std::string& text : texts) sequences.push_back(tokenize(vocab(), text, true, true));

  llama_context_ptr context = make_context(512, static_cast<uint32_t>(texts.size()));
  ASSERT_NE(context, nullptr);
  const std::vector<std::vector<float>> together = embed(context.get(), sequences);
  ASSERT_EQ(together.size(), texts.size());

  std::vector<std::vector<float>> unit;
  for (size_t i = 0; i < together.size(); ++i) {
    ASSERT_EQ(together[i].size(), static_cast<size_t>(kWidth));
    for (float x : together[i]) ASSERT_TRUE(std::isfinite(x)) << "text " << i;
    ASSERT_GT(norm_of(together[i]), 1e-3) << "text " << i;
    unit.push_back(normalised(together[i]));
    EXPECT_NEAR(norm_of(unit.back()), 1.0, 1e-5);
  }
  for (size_t i = 0; i < unit.size(); ++i) {
    // Starting at i + 1 compares each pair once and no text with itself: four texts give six
    // pairs.
    for (size_t j = i + 1; j < unit.size(); ++j) {
      EXPECT_LT(dot(unit[i], unit[j]), 0.9999) << "texts " << i << " and " << j << " embed alike";
    }
  }
  // A sequence embedded alone gives the vector it got inside the batch: the
  // batch keeps sequences apart.
  for (size_t i = 0; i < sequences.size(); ++i) {
    // Each text now runs as sequence 0 in the same context, whatever its id was in the batch. The
    // raw vectors are compared, not the unit ones.
    const std::vector<std::vector<float>> alone = embed(context.get(), {sequences[i]});
    ASSERT_EQ(alone.size(), 1u);
    for (int32_t k = 0; k < kWidth; ++k) {
      ASSERT_NEAR(alone[0][k], together[i][k], 1e-3) << "text " << i << " component " << k;
    }
  }
}

TEST_F(TinyEmbedModel, EmbedsASequenceFillingTheWholeWindow) {
  std::string text;
  // One token per word plus the classifier and separator tokens: 2046 + 2 = 2048, the trained
  // context exactly. The assertion below confirms that count before anything is decoded.
  for (int i = 0; i < kTrainedContext - 2; ++i) text += "hello ";
  const std::vector<llama_token> tokens = tokenize(vocab(), text, true, true);
  ASSERT_EQ(tokens.size(), static_cast<size_t>(kTrainedContext));

  llama_context_ptr context = make_context(kTrainedContext, 1);
  ASSERT_NE(context, nullptr);
  const std::vector<std::vector<float>> vectors = embed(context.get(), {tokens});
  ASSERT_EQ(vectors.size(), 1u);
  for (float x : vectors[0]) ASSERT_TRUE(std::isfinite(x));
  EXPECT_GT(norm_of(vectors[0]), 1e-3);
}

}  // namespace
}  // namespace tq::test
