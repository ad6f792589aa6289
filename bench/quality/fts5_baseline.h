// The baseline a user would reach for: SQLite FTS5 (porter stemming over
// unicode61 words) ranked by its bm25, in an in-memory database. A query is
// the OR of its words, so that long questions match as BM25 expects rather
// than requiring every word. Owns its database connection.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <sqlite3.h>

#include "base/result.h"

namespace tq::bench::quality {

class Fts5Baseline {
 public:
  static Result<Fts5Baseline, Error> create();
  Fts5Baseline(Fts5Baseline&& other) noexcept : db_(other.db_) { other.db_ = nullptr; }
  Fts5Baseline& operator=(Fts5Baseline&&) = delete;
  ~Fts5Baseline();

  Status<Error> add(uint32_t id, const std::string& text);
  // How the query's words are OR-ed: every occurrence (FTS5's bm25 then adds
  // a repeated word's score once per occurrence), or each distinct
  // lower-cased word once.
  enum class Words { kEveryOccurrence, kDistinct };
  // The ids of the best `limit` documents, best first.
  Result<std::vector<uint32_t>, Error> search(const std::string& query, size_t limit,
                                              Words words = Words::kEveryOccurrence) const;
  // The same, each with its score: bm25 negated, so that larger is better.
  Result<std::vector<std::pair<uint32_t, double>>, Error> scored_search(
      const std::string& query, size_t limit, Words words = Words::kEveryOccurrence) const;

 private:
  explicit Fts5Baseline(sqlite3* db) : db_(db) {}
  sqlite3* db_;
};

}  // namespace tq::bench::quality
