// BM25 scored again from a full-text index's own postings and lengths, with
// the two choices that set one BM25 apart from another made here, so that
// the benchmark can tell which choice moves a figure: whether a term the
// query repeats counts once or once per occurrence, and which idf. The
// tokenizer, normalisation, k1 = 1.2 and b = 0.75 are the index's. Reads the
// index only.
#pragma once

#include <string_view>
#include <vector>

#include "base/object_key.h"
#include "fts/fts_index.h"

namespace tq::bench::quality {

enum class QueryTerms {
  kDistinct,         // each distinct term once, as the index's search does
  kEveryOccurrence,  // a term adds its score once per occurrence, as FTS5's OR query does
};

enum class Idf {
  kPlusOne,  // ln((N - df + 0.5) / (df + 0.5) + 1), the index's: never below 0
  kFloored,  // ln((N - df + 0.5) / (df + 0.5)), at least 1e-6: SQLite FTS5's
};

struct Bm25Choice {
  QueryTerms terms = QueryTerms::kDistinct;
  Idf idf = Idf::kPlusOne;
};

// Every document holding a query term, best first (ties by key).
std::vector<ObjectKey> rescore_bm25(const fts::FtsIndex& index, std::string_view query, Bm25Choice choice);

}  // namespace tq::bench::quality
