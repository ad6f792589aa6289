/*
 * Scores every document that shares a term with the query and returns the keys by falling score.
 * The query is tokenised, and normalised if the index is, then reduced to one weight per term;
 * each term's postings add to a running score per document.
 */
#include "quality/word_scoring.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <unordered_map>

#include "fts/tokenizer.h"

namespace tq::bench::quality {

std::vector<ObjectKey> rescore_bm25(const fts::FtsIndex& index, std::string_view query, Bm25Choice choice) {
  std::vector<std::string> tokens = fts::fts_tokenize(query);
  if (index.normalize()) fts::normalise_tokens(tokens);
  // Ordered by term, so the float additions run in the same order each time.
  std::map<std::string, float> weight_of_term;
  for (const std::string& t : tokens) {
    float& w = weight_of_term[t];
    // For the tokens red, blue, red, the weight of red is 1 with kDistinct and 2 otherwise.
    w = choice.terms == QueryTerms::kDistinct ? 1.0f : w + 1.0f;
  }

  const float n = static_cast<float>(index.document_count());
  std::unordered_map<ObjectKey, float, ObjectKeyHash> score;
  if (n == 0) return {};
  const float avgdl = static_cast<float>(index.total_tokens()) / n;
  for (const auto& [term, weight] : weight_of_term) {
    const auto postings = index.postings(term);
    if (postings.empty()) continue;
    const float df = static_cast<float>(postings.size());
    const float ratio = (n - df + 0.5f) / (df + 0.5f);
    // With n = 10 and df = 8 the ratio is 2.5 / 8.5 = 0.294: kPlusOne gives ln 1.294 = 0.258,
    // while ln 0.294 is negative and is raised to 1e-6.
    const float idf = choice.idf == Idf::kPlusOne ? std::log(ratio + 1.0f) : std::max(1e-6f, std::log(ratio));
    for (const auto& [key, count] : postings) {
      const float tf = static_cast<float>(count);
      const float dl = static_cast<float>(*index.doc_len(key));
      // 2.2 is k1 + 1. At average length with tf = 1 the denominator is also 2.2, so the term adds
      // weight * idf.
      score[key] += weight * tf * 2.2f * idf / ((dl * 0.75f / avgdl + 0.25f) * 1.2f + tf);
    }
  }
  std::vector<std::pair<ObjectKey, float>> hits(score.begin(), score.end());
  std::sort(hits.begin(), hits.end(), [](const auto& a, const auto& b) {
    if (a.second != b.second) return a.second > b.second;
    return a.first < b.first;
  });
  std::vector<ObjectKey> out;
  out.reserve(hits.size());
  for (const auto& hit : hits) out.push_back(hit.first);
  return out;
}

}  // namespace tq::bench::quality
