/*
 * Loads a learned ranking model and orders candidates with it. The path runs from file bytes
 * through optional gunzip, a UTF-8 check and JSON parsing to build_ranker_model, whose range
 * checks let ranker_score index trees and features without checking again. ranker_order sorts by
 * one model's scores, and ensemble_order merges the orders of several. Loading stops at the first
 * fault and returns its text; scoring and ordering change nothing in the model.
 */
#include "records/ranker_file.h"

#include <zlib.h>

#include <algorithm>
#include <bit>
#include <numeric>

#include "base/atomic_file.h"
#include "base/text.h"

namespace tq::records {

// The position in this list is the feature's index everywhere: in a node's f, in the linear
// weights and in a FeatureRow. A node with f = 2 tests ce_score. Files must list the same names in
// the same order, so a change here makes existing model files fail to load.
const std::array<std::string_view, kLtrFeatureCount> LTR_FEATURE_NAMES = {
    "page_rank",      "ce_rank",      "ce_score",        "ce_gap",          "best_dist",
    "dist_gap",       "dist_rank",    "page_hits",       "ln_chars",        "pieces",
    "first_hit_piece", "first_hit_rel", "bm25_whole",    "bm25_whole_rank", "bm25_block_max",
    "user",           "direct",       "page_median_chars", "query_terms",   "candidates",
};

namespace {

// Only f is required, so a leaf can be as short as an f of -1 and a v, and an inner node can leave
// out v.
const json::RecordDesc<LtrNode>& node_record() {
  static const auto desc = json::record<LtrNode>("LtrNode", {
      json::required<&LtrNode::f>("f"),
      json::defaulted<&LtrNode::t>("t"),
      json::defaulted<&LtrNode::l, json::UsizeRead>("l"),
      json::defaulted<&LtrNode::r, json::UsizeRead>("r"),
      json::defaulted<&LtrNode::v>("v"),
  });
  return desc;
}

const json::RecordDesc<LtrLinear>& linear_record() {
  static const auto desc = json::record<LtrLinear>("LtrLinear", {
      json::required<&LtrLinear::w>("w"),
      json::defaulted<&LtrLinear::b>("b"),
  });
  return desc;
}

const json::RecordDesc<LtrMember>& member_record() {
  static const auto desc = json::record<LtrMember>("LtrMember", {
      json::defaulted<&LtrMember::trees>("trees"),
      json::defaulted<&LtrMember::linear>("linear"),
  });
  return desc;
}

const json::RecordDesc<LtrFile>& file_record() {
  static const auto desc = json::record<LtrFile>("LtrFile", {
      json::required<&LtrFile::features>("features"),
      json::defaulted<&LtrFile::trees>("trees"),
      json::optional<&LtrFile::linear>("linear"),
      json::defaulted<&LtrFile::ensemble>("ensemble"),
  });
  return desc;
}

// Decompresses a whole gzip stream. The fault texts reach the daemon's
// start-up log after the file's path.
tq::Result<std::string, std::string> gunzip(std::string_view bytes) {
  z_stream stream{};
  // 15 is zlib's largest window size, and adding 16 makes it accept the gzip wrapper only, not
  // zlib or raw deflate data. From here on each return has to call inflateEnd first.
  if (inflateInit2(&stream, 15 + 16) != Z_OK) return tq::make_err(std::string("cannot start gzip decoder"));
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  stream.avail_in = static_cast<uInt>(bytes.size());
  std::string out;
  char buffer[1 << 15];
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    stream.next_out = reinterpret_cast<Bytef*>(buffer);
    stream.avail_out = sizeof buffer;
    rc = inflate(&stream, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      // A gzip header has at least 10 bytes, so a failure before that many were consumed, with no
      // output yet, is blamed on the header.
      bool header = stream.total_out == 0 && stream.total_in < 10;
      inflateEnd(&stream);
      if (rc == Z_BUF_ERROR) return tq::make_err(std::string("unexpected end of file"));
      return tq::make_err(std::string(header ? "invalid gzip header" : "corrupt deflate stream"));
    }
    out.append(buffer, sizeof buffer - stream.avail_out);
    // Input used up with output space left means the stream was cut short. When the buffer is
    // exactly full, more output may still be pending, so the loop goes round again; if nothing is
    // left, inflate answers Z_BUF_ERROR, which gives the same text.
    if (rc != Z_STREAM_END && stream.avail_in == 0 && stream.avail_out != 0) {
      inflateEnd(&stream);
      return tq::make_err(std::string("unexpected end of file"));
    }
  }
  inflateEnd(&stream);
  return out;
}

// The key of IEEE total order: -NaN < -inf < ... < -0 < +0 < ... < inf < NaN.
int32_t total_order_key(float value) {
  // For a negative value the arithmetic shift gives all ones, which become the mask 0x7fffffff, so
  // the XOR reverses the order of the magnitudes and keeps the sign. -0 has the bits 0x80000000
  // and gets key -1, just below +0 with key 0. Positive values get mask 0 and stay as they are.
  int32_t bits = std::bit_cast<int32_t>(value);
  return bits ^ static_cast<int32_t>(static_cast<uint32_t>(bits >> 31) >> 1);
}

}  // namespace

json::JsonResult<LtrFile> read_ltr_file(std::string_view text) { return json::read_json<LtrFile>(text); }

tq::Result<RankerModel, std::string> build_ranker_model(std::vector<std::vector<LtrNode>> trees,
                                                        std::optional<LtrLinear> linear) {
  // A pass of its own, so an empty tree anywhere is reported ahead of a bad node in an earlier
  // tree. ranker_score reads node 0 of each tree and relies on this check.
  for (const auto& tree : trees) {
    if (tree.empty()) return tq::make_err(std::string("empty tree"));
  }
  for (const auto& tree : trees) {
    for (const LtrNode& node : tree) {
      // Leaves have no children to follow, so their l and r are not checked. For inner nodes only
      // the range is checked; a child may point back to an ancestor.
      if (node.f < 0) continue;
      if (node.f >= static_cast<int32_t>(kLtrFeatureCount) || node.l >= tree.size() || node.r >= tree.size()) {
        return tq::make_err(std::string("node out of range"));
      }
    }
  }
  if (linear && linear->w.size() != kLtrFeatureCount) {
    return tq::make_err(std::string("linear weights do not match LTR_FEATURE_NAMES"));
  }
  if (trees.empty() && !linear) return tq::make_err(std::string("model has neither trees nor linear weights"));
  return RankerModel{std::move(trees), std::move(linear)};
}

tq::Result<LoadedRanker, std::string> ranker_model_from_json(std::string_view text) {
  auto file = read_ltr_file(text);
  if (!file.ok()) return tq::make_err(file.error().to_string());
  // The sizes are compared first because std::equal walks the file's list and would run past the
  // end of LTR_FEATURE_NAMES if that list were longer.
  bool features_match = file->features.size() == kLtrFeatureCount &&
                        std::equal(file->features.begin(), file->features.end(), LTR_FEATURE_NAMES.begin());
  if (!features_match) return tq::make_err(std::string("model features do not match LTR_FEATURE_NAMES"));
  LoadedRanker ranker;
  if (!file->ensemble.empty()) {
    ranker.ensemble = true;
    // One bad member fails the whole load; the ensemble is not used with the remaining ones.
    for (LtrMember& member : file->ensemble) {
      auto model = build_ranker_model(std::move(member.trees), std::move(member.linear));
      if (!model.ok()) return tq::make_err(std::move(model).error());
      ranker.models.push_back(std::move(model).value());
    }
    return ranker;
  }
  auto model = build_ranker_model(std::move(file->trees), std::move(file->linear));
  if (!model.ok()) return tq::make_err(std::move(model).error());
  ranker.models.push_back(std::move(model).value());
  return ranker;
}

tq::Result<LoadedRanker, std::string> load_ranker_model(const std::filesystem::path& path) {
  const std::string shown = path.string();
  auto bytes = base::read_file(path);
  if (!bytes.ok()) return tq::make_err(shown + ": " + bytes.error().message());
  std::string text;
  if (path.extension() == ".gz") {
    auto inflated = gunzip(*bytes);
    if (!inflated.ok()) return tq::make_err(shown + ": " + inflated.error());
    text = std::move(inflated).value();
  } else {
    text = std::move(bytes).value();
  }
  // Checked after decompression, so it covers plain and gzipped files alike. Faults from the call
  // below come back without the path.
  if (!base::is_valid_utf8(text)) return tq::make_err(shown + ": stream did not contain valid UTF-8");
  return ranker_model_from_json(text);
}

// Sums in double and narrows to float once at the end. In a tree, a threshold of 0.5 sends the
// feature value 0.5 to l and 0.7 to r; a NaN feature fails the comparison and goes to r. If the
// step bound ends a walk, the v of the node reached is still added.
float ranker_score(const RankerModel& model, const FeatureRow& features) {
  double score = 0;
  if (model.linear) {
    double sum = 0;
    size_t n = std::min(model.linear->w.size(), features.size());
    for (size_t i = 0; i < n; ++i) sum += model.linear->w[i] * static_cast<double>(features[i]);
    score += sum + model.linear->b;
  }
  for (const auto& tree : model.trees) {
    size_t node = 0;
    // Children were checked to lie inside the tree; the step bound ends a
    // walk that cycles.
    for (size_t steps = 0; steps <= tree.size() && tree[node].f >= 0; ++steps) {
      const LtrNode& at = tree[node];
      node = at.t >= static_cast<double>(features[static_cast<size_t>(at.f)]) ? at.l : at.r;
    }
    score += tree[node].v;
  }
  return static_cast<float>(score);
}

std::vector<size_t> ranker_order(const RankerModel& model, const std::vector<FeatureRow>& rows) {
  std::vector<int32_t> keys(rows.size());
  // Integer keys give the sort a consistent order even when a score is NaN, which a plain float
  // comparison would not. They are computed once per row, not in each comparison.
  for (size_t i = 0; i < rows.size(); ++i) keys[i] = total_order_key(ranker_score(model, rows[i]));
  std::vector<size_t> order(rows.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return keys[a] > keys[b]; });
  return order;
}

std::vector<size_t> ensemble_order(const LoadedRanker& ranker, const std::vector<FeatureRow>& rows) {
  // Without models the candidates keep their input order; this also keeps front() below from
  // running on an empty vector.
  if (ranker.models.empty()) {
    std::vector<size_t> order(rows.size());
    std::iota(order.begin(), order.end(), 0);
    return order;
  }
  if (!ranker.ensemble || ranker.models.size() == 1) return ranker_order(ranker.models.front(), rows);
  // Adds up positions, not scores, so members with different score scales count equally. With
  // member orders 2,0,1 and 0,2,1, candidates 0 and 2 both sum to 1 and candidate 1 to 4;
  // candidate 2 came first in the first member's order, so the result is 2,0,1.
  std::vector<uint64_t> sums(rows.size(), 0);
  std::vector<size_t> first_position(rows.size(), 0);
  for (size_t m = 0; m < ranker.models.size(); ++m) {
    std::vector<size_t> order = ranker_order(ranker.models[m], rows);
    for (size_t position = 0; position < order.size(); ++position) {
      sums[order[position]] += position;
      if (m == 0) first_position[order[position]] = position;
    }
  }
  std::vector<size_t> order(rows.size());
  std::iota(order.begin(), order.end(), 0);
  // A plain sort is enough: no two candidates share a first_position, so none compare equal.
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    if (sums[a] != sums[b]) return sums[a] < sums[b];
    return first_position[a] < first_position[b];
  });
  return order;
}

}  // namespace tq::records

namespace tq::records::json {
TQ_JSON_READ_RECORD(LtrNode, node_record)
TQ_JSON_READ_RECORD(LtrLinear, linear_record)
TQ_JSON_READ_RECORD(LtrMember, member_record)
TQ_JSON_READ_RECORD(LtrFile, file_record)
}  // namespace tq::records::json
