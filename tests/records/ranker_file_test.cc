// The learned ranker file: reading, the load checks, scoring and ordering.
#include <zlib.h>

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "records/ranker_file.h"
#include "test_util.h"

namespace tq::records {
namespace {

using testing::outcome;
using testing::TempFolder;

// Built from LTR_FEATURE_NAMES itself, so these texts keep passing the feature check when the list
// changes.
std::string feature_list() {
  std::string out = "[";
  for (size_t i = 0; i < LTR_FEATURE_NAMES.size(); ++i) {
    if (i > 0) out += ",";
    out += "\"" + std::string(LTR_FEATURE_NAMES[i]) + "\"";
  }
  return out + "]";
}

// The rest is placed between the feature list and the closing brace, so it must be empty or begin
// with a comma.
std::string ranker_text(const std::string& rest) { return R"({"features": )" + feature_list() + rest + "}"; }

std::string load_error(const std::string& text) {
  auto loaded = ranker_model_from_json(text);
  return loaded.ok() ? "ok" : loaded.error();
}

// Only "f" has to be given; threshold, children and value default to 0. The child indexes are
// unsigned, so -1 is refused there, while "f" is signed because a negative value marks a leaf.
TEST(LtrFileTest, NodeFieldsAndDefaults) {
  auto file = read_ltr_file(R"({"features": [], "trees": [[{"f": 3}, {"f": -1, "t": 0.5, "l": 1, "r": 2, "v": -1.5}]]})");
  ASSERT_TRUE(file.ok());
  EXPECT_EQ(file->trees[0][0], (LtrNode{3, 0, 0, 0, 0}));
  EXPECT_EQ(file->trees[0][1], (LtrNode{-1, 0.5, 1, 2, -1.5}));
  EXPECT_FALSE(file->linear);
  EXPECT_EQ(outcome(read_ltr_file(R"({"features": [], "trees": [[{"f": 2.0}]]})")),
            "invalid type: floating point `2.0`, expected i32 at line 1 column 37");
  EXPECT_EQ(outcome(read_ltr_file(R"({"features": [], "trees": [[{"f": 1, "l": -1}]]})")),
            "invalid value: integer `-1`, expected usize at line 1 column 44");
  EXPECT_EQ(outcome(read_ltr_file(R"({"features": [], "trees": [[{"f": 1, "t": "x"}]]})")),
            "invalid type: string \"x\", expected f64 at line 1 column 45");
  EXPECT_EQ(outcome(read_ltr_file(R"({"features": [], "linear": {"b": 1}})")), "missing field `w` at line 1 column 35");
  // An ensemble member has no required field, so its array form may be short.
  auto members = read_ltr_file(R"({"features": [], "ensemble": [{}, [], [[[{"f": -1}]]], {"linear": null}]})");
  ASSERT_TRUE(members.ok());
  EXPECT_EQ(members->ensemble.size(), 4u);
  // The third member is in array form: its outer brackets are the member itself and its first
  // element is the list of trees, here one tree with one leaf.
  EXPECT_EQ(members->ensemble[2].trees.size(), 1u);
}

// Reading only checks the shape of the file; these rules are applied afterwards, when the model is
// built from it.
TEST(LtrFileTest, LoadChecks) {
  EXPECT_EQ(load_error(ranker_text("")), "model has neither trees nor linear weights");
  EXPECT_EQ(load_error(ranker_text(R"(, "trees": [[{"f": -1, "v": 0.25}]])")), "ok");
  EXPECT_EQ(load_error(ranker_text(R"(, "trees": [[]])")), "empty tree");
  // There are 20 features, so 19 is the highest index a node may test.
  EXPECT_EQ(load_error(ranker_text(R"(, "trees": [[{"f": 20}]])")), "node out of range");
  // The left child 1 lies outside a tree of one node. The check at load time keeps a walk from
  // leaving the node list.
  EXPECT_EQ(load_error(ranker_text(R"(, "trees": [[{"f": 0, "l": 1}]])")), "node out of range");
  // A negative "f" makes the node a leaf, whose children are not followed and so not checked, even
  // at 99.
  EXPECT_EQ(load_error(ranker_text(R"(, "trees": [[{"f": -5, "l": 99}]])")), "ok");
  EXPECT_EQ(load_error(ranker_text(R"(, "linear": null)")), "model has neither trees nor linear weights");
  EXPECT_EQ(load_error(ranker_text(R"(, "linear": {"w": [1, 2, 3]})")), "linear weights do not match LTR_FEATURE_NAMES");
  EXPECT_EQ(load_error(ranker_text(R"(, "linear": {"w": [1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1]})")), "ok");
  // Checks run in order: an empty tree is found before a bad linear part.
  EXPECT_EQ(load_error(ranker_text(R"(, "trees": [[]], "linear": {"w": []})")), "empty tree");
  // With an ensemble, the top-level parts are neither checked nor used.
  EXPECT_EQ(load_error(ranker_text(R"(, "trees": [[]], "linear": {"w": [1,2,3]}, "ensemble": [{"trees": [[{"f": -1}]]}])")),
            "ok");
  // Each member must have trees or linear weights of its own; the empty second one fails although
  // the first is good.
  EXPECT_EQ(load_error(ranker_text(R"(, "ensemble": [{"trees": [[{"f": -1}]]}, {}])")),
            "model has neither trees nor linear weights");

  std::string features = feature_list();
  std::string swapped = features;
  // The new name has the same 11 characters, quotes included, so only the capital letter differs
  // and the comparison must be exact.
  swapped.replace(swapped.find("\"page_rank\""), 11, "\"Page_rank\"");
  EXPECT_EQ(load_error(R"({"features": )" + swapped + R"(, "trees": [[{"f": -1}]]})"),
            "model features do not match LTR_FEATURE_NAMES");
  EXPECT_EQ(load_error(R"({"features": ["page_rank"], "trees": [[{"f": -1}]]})"),
            "model features do not match LTR_FEATURE_NAMES");
  // The x is the 27th character of the added text, after 13 characters of opening and a feature
  // list of 255. The column therefore moves whenever a feature name changes length.
  EXPECT_EQ(load_error(ranker_text(R"(, "trees": [[{"f": -1}]]} x)")), "trailing characters at line 1 column 295");
}

TEST(RankerScoreTest, LinearPartAndTreeWalks) {
  FeatureRow row{};
  for (size_t i = 0; i < row.size(); ++i) row[i] = static_cast<float>(i);

  RankerModel constant{{{LtrNode{-1, 0, 0, 0, 0.25}}}, std::nullopt};
  EXPECT_EQ(ranker_score(constant, row), 0.25f);

  // A one-node tree that tests a feature points at itself: its walk stops
  // after one more step than the tree has nodes.
  RankerModel self_loop{{{LtrNode{3, 0, 0, 0, 0}}}, std::nullopt};
  // Feature 3 holds 3 and the threshold is 0, so each step goes right, back to node 0. The score
  // is that node's own value, 0.
  EXPECT_EQ(ranker_score(self_loop, row), 0.0f);

  // t >= x[f] goes left; a NaN goes right.
  RankerModel split{{{LtrNode{2, 2.0, 1, 2, 0}, LtrNode{-1, 0, 0, 0, 10}, LtrNode{-1, 0, 0, 0, 20}}}, std::nullopt};
  EXPECT_EQ(ranker_score(split, row), 10.0f);  // x[2] = 2 <= 2
  row[2] = 2.5f;
  EXPECT_EQ(ranker_score(split, row), 20.0f);
  row[2] = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(ranker_score(split, row), 20.0f);

  // The NaN has to go before the linear part is used: 0 times NaN is still NaN, so even a zero
  // weight would spoil the sum.
  row[2] = 2.5f;
  LtrLinear linear{std::vector<double>(20, 0.0), 1.5};
  linear.w[1] = 2.0;
  RankerModel both{split.trees, linear};
  // The parts add up: the bias 1.5, the weight 2.0 times x[1] = 1, and 20 from the right leaf,
  // 23.5 in all.
  EXPECT_EQ(ranker_score(both, row), 1.5f + 2.0f + 20.0f);
}

TEST(RankerScoreTest, Orders) {
  auto rows = std::vector<FeatureRow>(3);
  rows[0][0] = 1;  // A
  rows[1][0] = 2;  // B
  rows[2][0] = 3;  // C
  // The score is the sign times the first feature, so a sign of 1 gives 1, 2 and 3, and the
  // highest comes first. A sign of 0 makes all three scores equal.
  auto by_feature = [](double sign) {
    LtrLinear linear{std::vector<double>(20, 0.0), 0};
    linear.w[0] = sign;
    return RankerModel{{}, linear};
  };
  EXPECT_EQ(ranker_order(by_feature(1), rows), (std::vector<size_t>{2, 1, 0}));
  // Equal scores keep their input order.
  EXPECT_EQ(ranker_order(by_feature(0), rows), (std::vector<size_t>{0, 1, 2}));

  // Members ordering A,B,C and B,A,C: sums A 1, B 1, C 4; A leads the first member.
  LtrLinear first{std::vector<double>(20, 0.0), 0};
  first.w[1] = 1;
  LtrLinear second{std::vector<double>(20, 0.0), 0};
  second.w[2] = 1;
  // The first member ranks by feature 1 (3, 2, 1) and the second by feature 2 (2, 3, 1), which
  // gives the two orders named above. Places count from 0 and the lowest sum wins.
  rows[0][1] = 3, rows[1][1] = 2, rows[2][1] = 1;
  rows[0][2] = 2, rows[1][2] = 3, rows[2][2] = 1;
  LoadedRanker ensemble{{RankerModel{{}, first}, RankerModel{{}, second}}, true};
  EXPECT_EQ(ensemble_order(ensemble, rows), (std::vector<size_t>{0, 1, 2}));
  // The sums stay the same, but B now leads the first member and so wins the tie. Falling back on
  // input order would have put A first again.
  LoadedRanker swapped{{RankerModel{{}, second}, RankerModel{{}, first}}, true};
  EXPECT_EQ(ensemble_order(swapped, rows), (std::vector<size_t>{1, 0, 2}));
}

// Adding 16 to the window bits makes zlib write a gzip header and trailer in place of its own. The
// buffer is sized from deflateBound, so one deflate call with Z_FINISH can take the whole input,
// and the string is then cut to the bytes written.
std::string gzip(const std::string& data) {
  z_stream stream{};
  deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&stream, data.size()) + 32, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

TEST(RankerFileTest, LoadsPlainAndGzipFiles) {
  TempFolder folder;
  std::string text = ranker_text(R"(, "trees": [[{"f": -1, "v": 0.25}]])");
  folder.write("ranker.json", text);
  folder.write("ranker.json.gz", gzip(text));
  for (const char* name : {"ranker.json", "ranker.json.gz"}) {
    auto loaded = load_ranker_model(folder.path() / name);
    ASSERT_TRUE(loaded.ok()) << name << ": " << loaded.error();
    EXPECT_FALSE(loaded->ensemble);
    EXPECT_EQ(ranker_score(loaded->models[0], FeatureRow{}), 0.25f);
  }
  // The ending of the name decides how a file is read: plain text named .gz is an error, not a
  // fallback to plain reading.
  folder.write("plain.gz", text);
  auto not_gzip = load_ranker_model(folder.path() / "plain.gz");
  ASSERT_FALSE(not_gzip.ok());
  EXPECT_EQ(not_gzip.error(), (folder.path() / "plain.gz").string() + ": invalid gzip header");
  // A lone 0xE9 byte opens a longer sequence in UTF-8, and the quote after it cannot continue that
  // sequence. The error names the encoding rather than a JSON position.
  folder.write("latin1.json", "{\"features\": [\"\xe9\"]}");
  auto not_utf8 = load_ranker_model(folder.path() / "latin1.json");
  ASSERT_FALSE(not_utf8.ok());
  EXPECT_EQ(not_utf8.error(), (folder.path() / "latin1.json").string() + ": stream did not contain valid UTF-8");
  auto missing = load_ranker_model(folder.path() / "missing.json");
  ASSERT_FALSE(missing.ok());
  // Only the start is compared, because the reason after the path comes from the system.
  EXPECT_EQ(missing.error().rfind((folder.path() / "missing.json").string() + ": ", 0), 0u);
}

}  // namespace
}  // namespace tq::records
