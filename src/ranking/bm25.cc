/*
 * Scores documents against a query in two passes. The first tokenizes each document and gathers
 * term counts, lengths and document frequencies; the second needs those complete, since both the
 * idf and the mean length depend on the whole collection.
 */
#include "ranking/bm25.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <unordered_map>

#include "fts/tokenizer.h"

namespace tq::ranking {

std::vector<float> bm25_scores(std::string_view query, const std::vector<std::string_view>& documents) {
  std::vector<float> scores(documents.size(), 0.0f);
  std::vector<std::string> terms = fts::fts_tokenize(query);
  std::sort(terms.begin(), terms.end());
  // unique drops only adjacent repeats, hence the sort before it.
  terms.erase(std::unique(terms.begin(), terms.end()), terms.end());
  if (terms.empty() || documents.empty()) return scores;

  // counts[d][t]: how often query term t occurs in document d.
  std::vector<std::vector<uint32_t>> counts(documents.size(), std::vector<uint32_t>(terms.size(), 0));
  std::vector<uint64_t> lengths(documents.size(), 0);
  std::vector<uint64_t> df(terms.size(), 0);
  // The keys view the strings in `terms`, which must not change from here on.
  std::unordered_map<std::string_view, size_t> term_index;
  for (size_t t = 0; t < terms.size(); ++t) term_index.emplace(terms[t], t);
  uint64_t total = 0;
  for (size_t d = 0; d < documents.size(); ++d) {
    const std::vector<std::string> doc_terms = fts::fts_tokenize(documents[d]);
    lengths[d] = doc_terms.size();
    total += doc_terms.size();
    for (const std::string& term : doc_terms) {
      auto it = term_index.find(term);
      if (it != term_index.end()) ++counts[d][it->second];
    }
    for (size_t t = 0; t < terms.size(); ++t) df[t] += counts[d][t] > 0 ? 1 : 0;
  }
  const float n = static_cast<float>(documents.size());
  float avgdl = static_cast<float>(total) / n;
  // One term over four documents gives a mean of 0.25, which is raised to 1.
  if (avgdl < 1.0f) avgdl = 1.0f;
  for (size_t d = 0; d < documents.size(); ++d) {
    const float len = static_cast<float>(lengths[d]);
    float score = 0.0f;
    for (size_t t = 0; t < terms.size(); ++t) {
      if (counts[d][t] == 0) continue;
      const float f = static_cast<float>(counts[d][t]);
      const float dft = static_cast<float>(df[t]);
      // The + 1 keeps a term found everywhere from scoring negative: with n = 2 and dft = 2 this
      // is ln(0.5 / 2.5 + 1), about 0.18.
      const float idf = std::log((n - dft + 0.5f) / (dft + 0.5f) + 1.0f);
      score += idf * f * 2.2f / (f + 1.2f * (0.25f + 0.75f * len / avgdl));
    }
    scores[d] = score;
  }
  return scores;
}

}  // namespace tq::ranking
