// The baseline a user would reach for: SQLite FTS5 (porter stemming over
// unicode61 words) ranked by its bm25, in an in-memory database. A query is
// the OR of its words, so that long questions match as BM25 expects rather
// than requiring every word. Owns its database connection.
#pragma once

#include <cstdint>
#include <string>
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
  // The ids of the best `limit` documents, best first.
  Result<std::vector<uint32_t>, Error> search(const std::string& query, size_t limit) const;

 private:
  explicit Fts5Baseline(sqlite3* db) : db_(db) {}
  sqlite3* db_;
};

}  // namespace tq::bench::quality
