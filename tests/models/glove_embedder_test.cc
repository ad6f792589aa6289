// The GloVe demo embedder that scripts/setup writes, run by the real
// llama.cpp through the project's in-process embedder: sentences that mean
// the same lie close, unrelated ones do not, and the model's shape is what
// the store expects of an embedder.
#include <cmath>
#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "models/llama_embedder.h"

#ifndef TQ_DEMO_EMBEDDER_DEFAULT
#define TQ_DEMO_EMBEDDER_DEFAULT ""
#endif

namespace tq::models {
namespace {

std::filesystem::path demo_embedder_path() {
  const char* env = std::getenv("TQ_DEMO_EMBEDDER");
  return env && *env ? env : TQ_DEMO_EMBEDDER_DEFAULT;
}

double cosine(const std::vector<float>& a, const std::vector<float>& b) {
  double dot = 0, na = 0, nb = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    dot += double(a[i]) * b[i];
    na += double(a[i]) * a[i];
    nb += double(b[i]) * b[i];
  }
  return dot / std::sqrt(na * nb);
}

class GloveEmbedder : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const std::filesystem::path path = demo_embedder_path();
    if (path.empty() || !std::filesystem::exists(path)) return;
    auto loaded = LlamaEmbedder::load(path);
    if (loaded.ok()) embedder_ = new LlamaEmbedder(std::move(loaded).value());
    else load_error_ = new std::string(loaded.error().to_string());
  }
  static void TearDownTestSuite() {
    delete embedder_;
    embedder_ = nullptr;
    delete load_error_;
    load_error_ = nullptr;
  }
  void SetUp() override {
    if (load_error_) FAIL() << "the demo embedder did not load: " << *load_error_;
    if (!embedder_) GTEST_SKIP() << "no demo embedder at '" << demo_embedder_path().string()
                                 << "' (scripts/setup writes it; TQ_DEMO_EMBEDDER names it)";
  }

  static std::vector<float> document(std::string_view text) {
    auto v = embedder_->embed_document(text);
    EXPECT_TRUE(v.ok()) << (v.ok() ? "" : v.error().to_string());
    return v.ok() ? std::move(v).value() : std::vector<float>{};
  }
  static std::vector<float> query(std::string_view text) {
    auto v = embedder_->embed_query(text);
    EXPECT_TRUE(v.ok()) << (v.ok() ? "" : v.error().to_string());
    return v.ok() ? std::move(v).value() : std::vector<float>{};
  }

  static inline LlamaEmbedder* embedder_ = nullptr;
  static inline std::string* load_error_ = nullptr;
};

TEST_F(GloveEmbedder, HasTheWidthAndWindowTheStoreExpectsAndNoTaskPrefixes) {
  EXPECT_EQ(embedder_->dim(), 100);
  EXPECT_EQ(embedder_->max_document_tokens(), 2048u);
  // The prefixes' words would be shared noise in every text of a bag of
  // words; they belong to the nomic-bert family only.
  EXPECT_EQ(embedder_->prefixes().query, "");
  EXPECT_EQ(embedder_->prefixes().document, "");
  auto counted = embedder_->count_document_tokens("guitar");
  ASSERT_TRUE(counted.ok());
  EXPECT_EQ(*counted, 3u);  // [CLS] guitar [SEP]
}

TEST(TaskPrefixes, FollowTheModelsArchitecture) {
  struct Case {
    const char* architecture;
    std::string_view query, document;
  } cases[] = {
      {"nomic-bert", "search_query: ", "search_document: "},
      {"nomic-bert-moe", "search_query: ", "search_document: "},
      {"bert", "", ""},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    const TaskPrefixes p = task_prefixes_for(c.architecture);
    EXPECT_EQ(p.query, c.query) << c.architecture;
    EXPECT_EQ(p.document, c.document) << c.architecture;
  }
}

TEST_F(GloveEmbedder, SentencesOfOneMeaningLieCloseAndUnrelatedOnesDoNot) {
  const auto guitar = document("A man is playing a guitar.");
  const auto strumming = document("Someone is strumming a musical instrument.");
  const auto market = document("The stock market fell sharply today.");
  // 0.72 and -0.07 with this recipe; 0.71 and -0.19 were measured with a
  // file built by a recipe of the same description.
  EXPECT_NEAR(cosine(guitar, strumming), 0.71, 0.05);
  EXPECT_LT(cosine(guitar, market), 0.0);
  EXPECT_GT(cosine(guitar, strumming) - cosine(guitar, market), 0.6);
}

TEST_F(GloveEmbedder, AQueryFindsTheDocumentItIsAbout) {
  const auto q = query("stock prices dropped");
  EXPECT_GT(cosine(q, document("The stock market fell sharply today.")),
            cosine(q, document("A man is playing a guitar.")) + 0.3);
}

}  // namespace
}  // namespace tq::models
