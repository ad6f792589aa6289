/*
 * Indexes texts in an in-memory FTS5 table whose rowid is the caller's document id, so a hit maps
 * straight back to its document. Both searches turn the question into a quoted OR expression with
 * or_query; search is scored_search with the scores dropped. SQLite failures come back as Errors
 * carrying the connection's own message.
 */
#include "quality/fts5_baseline.h"

#include <cctype>
#include <set>

namespace tq::bench::quality {
namespace {

// Reads the connection's latest error, so call it before anything else uses `db`.
std::string sqlite_error(sqlite3* db, const char* what) { return std::string(what) + ": " + sqlite3_errmsg(db); }

// "w1" OR "w2" ... over the query's runs of letters and digits; quoting each
// word keeps FTS5's operators (AND, NOT, NEAR, column filters) out of it.
std::string or_query(const std::string& text, Fts5Baseline::Words words) {
  std::string out, word;
  std::set<std::string> seen;
  const auto flush = [&] {
    if (word.empty()) return;
    std::string lower = word;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Words are compared in lower case, but the first spelling is what goes into the query: "The
    // cat, the CAT" gives "The" OR "cat" with kDistinct, and all four words otherwise.
    if (words == Fts5Baseline::Words::kDistinct && !seen.insert(lower).second) {
      word.clear();
      return;
    }
    if (!out.empty()) out += " OR ";
    out += '"' + word + '"';
    word.clear();
  };
  for (unsigned char c : text) {
    // Bytes from 0x80 up belong to multi-byte UTF-8 characters; counting them as letters keeps
    // such words whole. A quote mark ends a word, so none needs escaping inside the quotes.
    if (std::isalnum(c) || c >= 0x80) {
      word += static_cast<char>(c);
    } else {
      flush();
    }
  }
  flush();
  return out;
}

}  // namespace

Result<Fts5Baseline, Error> Fts5Baseline::create() {
  sqlite3* db = nullptr;
  if (sqlite3_open(":memory:", &db) != SQLITE_OK) {
    // SQLite can hand back a handle even when opening fails, and it must still be closed.
    sqlite3_close(db);
    return make_err(Error{"cannot open an in-memory SQLite database"});
  }
  // Takes ownership before the table is made, so the failure return below closes the connection,
  // after its message has been copied.
  Fts5Baseline out(db);
  if (sqlite3_exec(db, "CREATE VIRTUAL TABLE docs USING fts5(body, tokenize = 'porter unicode61')", nullptr,
                   nullptr, nullptr) != SQLITE_OK)
    return make_err(Error{sqlite_error(db, "FTS5 table")});
  return out;
}

// A moved-from object holds null, which sqlite3_close accepts as a no-op.
Fts5Baseline::~Fts5Baseline() { sqlite3_close(db_); }

// Each id can be added once: it becomes the rowid, and a second insert with the same rowid fails.
Status<Error> Fts5Baseline::add(uint32_t id, const std::string& text) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db_, "INSERT INTO docs(rowid, body) VALUES (?, ?)", -1, &stmt, nullptr) != SQLITE_OK)
    return make_err(Error{sqlite_error(db_, "insert")});
  sqlite3_bind_int64(stmt, 1, id);
  sqlite3_bind_text(stmt, 2, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  const int rc = sqlite3_step(stmt);
  sqlite3_finalize(stmt);
  if (rc != SQLITE_DONE) return make_err(Error{sqlite_error(db_, "insert")});
  return Status<Error>::success();
}

Result<std::vector<uint32_t>, Error> Fts5Baseline::search(const std::string& query, size_t limit,
                                                          Words words) const {
  TQ_ASSIGN_OR_RETURN(auto scored, scored_search(query, limit, words));
  std::vector<uint32_t> ids;
  ids.reserve(scored.size());
  for (const auto& [id, score] : scored) ids.push_back(id);
  return ids;
}

Result<std::vector<std::pair<uint32_t, double>>, Error> Fts5Baseline::scored_search(const std::string& query,
                                                                                    size_t limit,
                                                                                    Words words) const {
  std::vector<std::pair<uint32_t, double>> hits;
  const std::string match = or_query(query, words);
  // A query without letters or digits gives no hits; an empty MATCH expression would be an error
  // instead.
  if (match.empty()) return hits;
  sqlite3_stmt* stmt = nullptr;
  // FTS5's bm25 is smaller for better matches, so ascending order puts the best first; the sign is
  // flipped only when the hits are read.
  if (sqlite3_prepare_v2(db_, "SELECT rowid, bm25(docs) FROM docs WHERE docs MATCH ? ORDER BY bm25(docs) LIMIT ?",
                         -1, &stmt, nullptr) != SQLITE_OK)
    return make_err(Error{sqlite_error(db_, "search")});
  sqlite3_bind_text(stmt, 1, match.data(), static_cast<int>(match.size()), SQLITE_TRANSIENT);
  sqlite3_bind_int64(stmt, 2, static_cast<sqlite3_int64>(limit));
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    hits.emplace_back(static_cast<uint32_t>(sqlite3_column_int64(stmt, 0)), -sqlite3_column_double(stmt, 1));
  }
  sqlite3_finalize(stmt);
  // The loop also ends on an error, so hits gathered before a failure are dropped rather than
  // returned as a full answer.
  if (rc != SQLITE_DONE) return make_err(Error{sqlite_error(db_, "search")});
  return hits;
}

}  // namespace tq::bench::quality
