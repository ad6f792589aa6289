// The learned ranker file read plain and gzipped, scored by hand, and
// deciding the order of a ranking pass in place of the fusion.
#include <zlib.h>

#include <gtest/gtest.h>

#include "ranking/rank_pass.h"
#include "records/ranker_file.h"
#include "ranking_support.h"

namespace tq::ranking {
namespace {

using test::key_n;

// One linear member with the given weights (index, weight) and bias.
std::string linear_json(const std::vector<std::pair<size_t, double>>& weights, double bias) {
  // Features not listed keep weight 0 and add nothing to the score. An index must be below
  // kLtrFeatureCount, as it is not checked here.
  std::vector<double> w(records::kLtrFeatureCount, 0.0);
  for (const auto& [i, value] : weights) w[i] = value;
  std::string out = "{\"w\": [";
  // std::to_string writes six decimals, so 0.5 becomes 0.500000. A weight that needs more digits
  // would be rounded in the file.
  for (size_t i = 0; i < w.size(); ++i) out += (i ? ", " : "") + std::to_string(w[i]);
  return out + "], \"b\": " + std::to_string(bias) + "}";
}

// Takes the names from the program's own table, in its order, so the feature list in the test
// files follows when that table changes.
std::string names_json() {
  std::string out = "[";
  for (size_t i = 0; i < records::LTR_FEATURE_NAMES.size(); ++i) {
    out += (i ? ", \"" : "\"") + std::string(records::LTR_FEATURE_NAMES[i]) + "\"";
  }
  return out + "]";
}

// A tree on ce_score (feature 2): 2.0 >= score goes left to 1.0, else right to 7.0.
constexpr const char* kTree =
    R"([{"f": 2, "t": 2.0, "l": 1, "r": 2, "v": 0}, {"f": -1, "t": 0, "l": 0, "r": 0, "v": 1.0},)"
    R"( {"f": -1, "t": 0, "l": 0, "r": 0, "v": 7.0}])";

// One model with both parts: the score is the bias 0.25, plus 0.5 times feature 0, plus 3 times
// feature 16, plus the leaf that the tree reaches.
std::string model_json() {
  return "{\"features\": " + names_json() + ", \"trees\": [" + kTree + "], \"linear\": " +
         linear_json({{0, 0.5}, {16, 3.0}}, 0.25) + ", \"ensemble\": []}";
}

void write_gzip(const std::filesystem::path& path, const std::string& text) {
  gzFile out = gzopen(path.c_str(), "wb");
  ASSERT_NE(out, nullptr);
  // gzwrite returns the number of uncompressed bytes taken, or 0 on an error, so it must equal the
  // text size.
  ASSERT_EQ(gzwrite(out, text.data(), static_cast<unsigned>(text.size())), static_cast<int>(text.size()));
  // Closing writes out what is still buffered and the gzip trailer; before that the file is not
  // complete.
  gzclose(out);
}

TEST(LearnedRanker, FileReadPlainAndGzippedScoresByHand) {
  const auto dir = test::make_temp_dir("ltr");
  test::write_text(dir / "ranker.json", model_json());
  write_gzip(dir / "ranker.json.gz", model_json());
  test::write_text(dir / "plain.json.gz", model_json());
  for (const char* name : {"ranker.json", "ranker.json.gz"}) {
    auto loaded = records::load_ranker_model(dir / name);
    ASSERT_TRUE(loaded.ok()) << name << ": " << loaded.error();
    // An empty "ensemble" list still gives one model, made from the top-level trees and linear
    // part.
    ASSERT_EQ(loaded->models.size(), 1u);
    records::FeatureRow row{};
    row[0] = 2;   // page rank
    row[2] = 5;   // reranker score above the threshold: right leaf
    row[16] = 1;  // direct
    // 0.25 + 0.5 x 2 + 3 x 1 + 7 = 11.25
    EXPECT_EQ(records::ranker_score(loaded->models[0], row), 11.25f) << name;
    row[2] = 2.0f;
    // Only the leaf changes: 0.25 + 1 + 3 + 1 = 5.25.
    EXPECT_EQ(records::ranker_score(loaded->models[0], row), 5.25f) << "equal to the threshold goes left";
  }
  // A NaN feature sends the tree walk right (the linear part alone would be NaN).
  auto tree_only = records::ranker_model_from_json("{\"features\": " + names_json() + ", \"trees\": [" + kTree + "]}");
  ASSERT_TRUE(tree_only.ok()) << tree_only.error();
  records::FeatureRow nan_row{};
  nan_row[2] = std::nanf("");
  EXPECT_EQ(records::ranker_score(tree_only->models[0], nan_row), 7.0f);
  auto plain_in_gz = records::load_ranker_model(dir / "plain.json.gz");
  // zlib's gzread would pass uncompressed text through unchanged, but a .gz name on plain JSON has
  // to be an error here.
  ASSERT_FALSE(plain_in_gz.ok());
  // rfind from position 0 tests for a prefix: the message must begin with the path.
  EXPECT_EQ(plain_in_gz.error().rfind((dir / "plain.json.gz").string() + ": ", 0), 0u);
}

// Four memories enter with values from 0.1 to 0.4, so memory 1 comes first, and the stub reranker
// gives 5 to passages containing "number 1" and 0 to the rest. A test calls install with a model
// and then compares the order from ranked.
class LearnedRankerPass : public ::testing::Test {
 protected:
  void SetUp() override {
    for (uint32_t i = 1; i <= 4; ++i) {
      store.add(key_n(i), "memory number " + std::to_string(i));
      candidates.push_back(store.candidate(key_n(i), 0.1f * static_cast<float>(i)));
    }
    reranker->scorer = [](const std::string&, const std::string& p) {
      return p.find("number 1") != std::string::npos ? 5.0f : 0.0f;
    };
  }
  // Builds the settings afresh from the defaults, so a test must change store.settings after this
  // call or lose the change.
  void install(const std::string& json) {
    auto loaded = records::ranker_model_from_json(json);
    ASSERT_TRUE(loaded.ok()) << loaded.error();
    store.settings = RankingSettings::with_learned_ranker(
        RankingSettings::with_reranker({}, reranker), std::make_shared<records::LoadedRanker>(std::move(loaded).value()));
  }
  // A failed pass is reported and gives an empty list, so the caller's comparison fails too and
  // nothing is read from a missing value.
  std::vector<ObjectKey> ranked() {
    auto r = rank_candidates(store, "number", candidates);
    EXPECT_TRUE(r.ok() && r->has_value());
    std::vector<ObjectKey> keys;
    if (r.ok() && r->has_value()) {
      for (const auto& c : **r) keys.push_back(c.key);
    }
    return keys;
  }

  test::FixtureStore store;
  std::shared_ptr<test::StubReranker> reranker = std::make_shared<test::StubReranker>();
  std::vector<RecallCandidate> candidates;
};

TEST_F(LearnedRankerPass, ModelOrderReplacesFusionAndPin) {
  // Scores rise with the page rank: the last group first, the pin ignored.
  install("{\"features\": " + names_json() + ", \"trees\": [], \"linear\": " + linear_json({{0, 1.0}}, 0) +
          ", \"ensemble\": []}");
  // Memory 1 leads both the first stage and the reranker, yet it comes last: the model's score
  // alone sets the order.
  EXPECT_EQ(ranked(), (std::vector<ObjectKey>{key_n(4), key_n(3), key_n(2), key_n(1)}));
}

TEST_F(LearnedRankerPass, EnsembleOfOppositeMembersFallsBackToTheFirst) {
  // The two weights cancel, so for each candidate the members' scores add up to 0. The first one
  // listed, down, would alone give the expected order 1, 2, 3, 4, while up would reverse it.
  const std::string up = "{\"trees\": [], \"linear\": " + linear_json({{0, 1.0}}, 0) + "}";
  const std::string down = "{\"trees\": [], \"linear\": " + linear_json({{0, -1.0}}, 0) + "}";
  install("{\"features\": " + names_json() + ", \"trees\": [], \"ensemble\": [" + down + ", " + up + "]}");
  EXPECT_EQ(ranked(), (std::vector<ObjectKey>{key_n(1), key_n(2), key_n(3), key_n(4)}));
}

TEST_F(LearnedRankerPass, TreeOnTheRerankerScore) {
  // Only memory 1 scores above 2.0 with the reranker: it alone gets 7.
  install("{\"features\": " + names_json() + ", \"trees\": [" + kTree + "], \"ensemble\": []}");
  // Deep enough for all four candidates to get a reranker score, which is the feature the tree
  // splits on.
  store.settings.rerank_depth = 4;
  // Surrounding text in a passage could bring "number 1" into another memory's passage and raise
  // its score to 5 as well.
  store.settings.context_chars = 0;
  // Memory 4 is copied to the front before the original is dropped, so memory 1 no longer leads by
  // its place in the list.
  candidates.insert(candidates.begin(), candidates.back());
  candidates.pop_back();  // first-stage order 4, 1, 2, 3
  // Keeps the distances rising along the new order: 0.05, 0.1, 0.2, 0.3.
  candidates[0].distance = 0.05f;
  const auto keys = ranked();
  ASSERT_EQ(keys.size(), 4u);
  // Only the first place is checked, because the other three tie at 1.0.
  EXPECT_EQ(keys[0], key_n(1));
}

}  // namespace
}  // namespace tq::ranking
