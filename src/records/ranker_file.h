// The learned ranker: its JSON file (regression trees and an optional linear
// part over 20 features per recall candidate, or an ensemble of such
// models), the checks that make a read file a usable model, and scoring and
// ordering with a loaded model. A loaded model is an immutable value; the
// file is only read when asked.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "records/json/json_read.h"

namespace tq::records {

inline constexpr size_t kLtrFeatureCount = 20;
// The features a usable file names, in input order.
extern const std::array<std::string_view, kLtrFeatureCount> LTR_FEATURE_NAMES;

struct LtrNode {
  int32_t f = 0;   // the feature tested; negative for a leaf
  double t = 0;    // go to l when t >= feature value, else to r
  uint64_t l = 0;  // node indexes within the same tree
  uint64_t r = 0;
  double v = 0;    // the tree's value when its walk stops here
  bool operator==(const LtrNode&) const = default;
};

struct LtrLinear {
  std::vector<double> w;  // one weight per feature
  double b = 0;
  bool operator==(const LtrLinear&) const = default;
};

struct LtrMember {
  std::vector<std::vector<LtrNode>> trees;
  std::optional<LtrLinear> linear;
  bool operator==(const LtrMember&) const = default;
};

struct LtrFile {
  std::vector<std::string> features;
  std::vector<std::vector<LtrNode>> trees;
  std::optional<LtrLinear> linear;
  std::vector<LtrMember> ensemble;  // when not empty, trees and linear are not used
  bool operator==(const LtrFile&) const = default;
};

json::JsonResult<LtrFile> read_ltr_file(std::string_view text);

// One checked model: every tree has a node, every inner node's feature is
// below 20 and its children lie inside its tree, a linear part has 20 weights.
struct RankerModel {
  std::vector<std::vector<LtrNode>> trees;
  std::optional<LtrLinear> linear;
};

// A loaded ranker: one model, or one model per ensemble member in file order.
struct LoadedRanker {
  std::vector<RankerModel> models;
  bool ensemble = false;
};

using FeatureRow = std::array<float, kLtrFeatureCount>;

// Checks and builds one model; the first failing check's text otherwise
// ("empty tree", "node out of range", "linear weights do not match
// LTR_FEATURE_NAMES", "model has neither trees nor linear weights").
tq::Result<RankerModel, std::string> build_ranker_model(std::vector<std::vector<LtrNode>> trees,
                                                        std::optional<LtrLinear> linear);
// Reads a whole ranker text and builds the model or the ensemble.
tq::Result<LoadedRanker, std::string> ranker_model_from_json(std::string_view text);
// Reads the file (gunzipped when its extension is exactly "gz", else it must
// be UTF-8) and loads it; read failures are "<path>: <error>".
tq::Result<LoadedRanker, std::string> load_ranker_model(const std::filesystem::path& path);

// The model's score of one candidate.
float ranker_score(const RankerModel& model, const FeatureRow& features);
// Candidate indexes by descending score; equal scores keep their input order.
std::vector<size_t> ranker_order(const RankerModel& model, const std::vector<FeatureRow>& rows);
// With one model, ranker_order; with an ensemble, by ascending sum of each
// candidate's positions in the members' orders, ties by the first member's order.
std::vector<size_t> ensemble_order(const LoadedRanker& ranker, const std::vector<FeatureRow>& rows);

}  // namespace tq::records

namespace tq::records::json {
TQ_JSON_READ_DECLARE(LtrNode);
TQ_JSON_READ_DECLARE(LtrLinear);
TQ_JSON_READ_DECLARE(LtrMember);
TQ_JSON_READ_DECLARE(LtrFile);
}  // namespace tq::records::json
