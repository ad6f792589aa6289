// BM25 (k1 = 1.2, b = 0.75) of one small collection of texts against a
// query, in single precision, with the full-text tokenizer's terms. The
// ranking pass scores transcript lines, whole group texts and text blocks
// with it; the collections are the pass's own, never the store's index.
// Pure.
#pragma once

#include <string_view>
#include <vector>

namespace tq::ranking {

// One score per document, in order. N is the number of documents, avgdl
// their mean term count (at least 1), df the number of documents holding a
// query term; each query term (distinct) a document holds adds
// idf * f * 2.2 / (f + 1.2 * (0.25 + 0.75 * len / avgdl)) with
// idf = ln((N - df + 0.5) / (df + 0.5) + 1). No query terms or no
// documents: every score is 0.
std::vector<float> bm25_scores(std::string_view query, const std::vector<std::string_view>& documents);

}  // namespace tq::ranking
