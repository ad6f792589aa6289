// BM25 figures: indexing throughput and query latency of the full-text index
// against SQLite FTS5 on the same seeded corpus. Both return every matching
// document ranked by BM25.
#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <unordered_set>

#include "bench_common.h"
#include "fts/fts_index.h"

namespace tq::bench {
namespace {

// Puts n in bytes 8 to 15, highest byte first, so different n give different keys: n = 258 sets
// byte 14 to 1 and byte 15 to 2.
ObjectKey fts_key_of(uint64_t n) {
  ObjectKey k;
  for (int i = 0; i < 8; ++i) k.bytes[15 - i] = static_cast<uint8_t>(n >> (8 * i));
  k.bytes[0] = 0x01;
  return k;
}

// A vocabulary of distinct pseudo-words drawn with Zipf frequencies, so the
// corpus has the long tail and the very common terms of real text.
struct Corpus {
  // The position is the frequency rank: entry 0 is drawn most often.
  std::vector<std::string> vocabulary;
  std::vector<std::string> docs;
  std::vector<std::vector<std::string>> queries;
  size_t bytes = 0;
};

// One generator makes the words, then the texts, then the queries, so an added or moved draw
// changes everything after it, and another document count also changes the queries.
Corpus make_corpus(const Options& o) {
  Corpus c;
  std::mt19937 rng(o.seed + 7);
  std::uniform_int_distribution<int> letter('a', 'z');
  std::uniform_int_distribution<int> length(3, 10);
  std::unordered_set<std::string> seen;
  const size_t vocabulary_size = 50000;
  // Repeated words are dropped and drawn again, so the loop ends with exactly 50000 distinct
  // words.
  while (c.vocabulary.size() < vocabulary_size) {
    std::string w;
    for (int i = length(rng); i > 0; --i) w.push_back(static_cast<char>(letter(rng)));
    if (seen.insert(w).second) c.vocabulary.push_back(std::move(w));
  }
  std::vector<double> cdf(vocabulary_size);
  double sum = 0;
  // Running sum of 1/rank: 1, 1.5, 1.833 and so on. A draw of 1.2 falls between the first two, so
  // it picks word 1.
  for (size_t r = 0; r < vocabulary_size; ++r) cdf[r] = sum += 1.0 / static_cast<double>(r + 1);
  std::uniform_real_distribution<double> u(0.0, sum);
  // The last entry of cdf equals sum, the upper end of u, so the search finds an entry and the
  // index stays inside the vocabulary.
  auto draw = [&] { return static_cast<size_t>(std::lower_bound(cdf.begin(), cdf.end(), u(rng)) - cdf.begin()); };
  std::uniform_int_distribution<int> doc_length(20, 200);
  c.docs.reserve(o.docs);
  for (size_t d = 0; d < o.docs; ++d) {
    std::string text;
    for (int i = doc_length(rng); i > 0; --i) {
      // i counts down, so a text of 40 words gets a full stop before the words drawn at i = 34 and
      // i = 17, and single spaces elsewhere.
      if (!text.empty()) text.push_back(i % 17 == 0 ? '.' : ' ');
      if (i % 17 == 0) text.push_back(' ');
      text += c.vocabulary[draw()];
    }
    c.bytes += text.size();
    c.docs.push_back(std::move(text));
  }
  // Two or three words of middling frequency per query.
  std::uniform_int_distribution<size_t> mid(50, 5000);
  std::uniform_int_distribution<int> words(2, 3);
  for (size_t q = 0; q < o.fts_queries; ++q) {
    std::vector<std::string> query;
    // Ranks 50 to 5000 leave out both the commonest words and the long tail. A word can come twice
    // in one query.
    for (int i = words(rng); i > 0; --i) query.push_back(c.vocabulary[mid(rng)]);
    c.queries.push_back(std::move(query));
  }
  return c;
}

std::string join(const std::vector<std::string>& words, const char* separator) {
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out += separator;
    out += w;
  }
  return out;
}

struct Latency {
  double mean_us = 0, p50_us = 0, p95_us = 0;
};

// Takes a copy because it sorts. 2000 timings give p50 at index 1000 and p95 at index 1900; no
// timings give zeros.
Latency summarise(std::vector<double> us) {
  Latency l;
  if (us.empty()) return l;
  double total = 0;
  for (double v : us) total += v;
  std::sort(us.begin(), us.end());
  l.mean_us = total / static_cast<double>(us.size());
  l.p50_us = us[us.size() / 2];
  l.p95_us = us[std::min(us.size() - 1, us.size() * 95 / 100)];
  return l;
}

std::string latency_text(const Latency& l) {
  return fmt("mean %.0f us", l.mean_us) + fmt(", p50 %.0f", l.p50_us) + fmt(", p95 %.0f", l.p95_us);
}

// SQLite allocates the message, so it must go back through sqlite3_free, which accepts null.
bool exec(sqlite3* db, const char* sql) {
  char* error = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &error) != SQLITE_OK) {
    std::printf("sqlite: %s\n", error ? error : "error");
    sqlite3_free(error);
    return false;
  }
  return true;
}

}  // namespace

void run_fts_bench(const Options& o) {
  Corpus corpus = make_corpus(o);
  std::printf("text data: %zu documents (%.1f MB), %zu queries of 2-3 words, every match ranked\n", corpus.docs.size(),
              static_cast<double>(corpus.bytes) / 1e6, corpus.queries.size());

  fts::FtsIndex index(false);
  Stopwatch ours_index;
  for (size_t d = 0; d < corpus.docs.size(); ++d) index.insert(fts_key_of(d), corpus.docs[d]);
  const double ours_index_s = ours_index.seconds();

  sqlite3* db = nullptr;
  // A SQLite built without FTS5 fails at CREATE. The handle is closed on this path too, since a
  // failed open can still leave one.
  if (sqlite3_open(":memory:", &db) != SQLITE_OK || !exec(db, "CREATE VIRTUAL TABLE docs USING fts5(body)")) {
    std::printf("SQLite FTS5 unavailable; BM25 figures skipped\n");
    sqlite3_close(db);
    return;
  }
  Stopwatch fts5_index;
  // One transaction for all rows; otherwise each INSERT would commit by itself and the time would
  // mostly show commits.
  exec(db, "BEGIN");
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO docs(rowid, body) VALUES (?1, ?2)", -1, &insert, nullptr);
  for (size_t d = 0; d < corpus.docs.size(); ++d) {
    sqlite3_bind_int64(insert, 1, static_cast<sqlite3_int64>(d));
    // SQLITE_STATIC makes no copy, so the corpus texts must stay unchanged until the statement is
    // finalized.
    sqlite3_bind_text(insert, 2, corpus.docs[d].data(), static_cast<int>(corpus.docs[d].size()), SQLITE_STATIC);
    sqlite3_step(insert);
    // A stepped statement must be reset before the next round can bind new values.
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  exec(db, "COMMIT");
  const double fts5_index_s = fts5_index.seconds();

  const double docs = static_cast<double>(corpus.docs.size()), mb = static_cast<double>(corpus.bytes) / 1e6;
  figure("BM25 indexing throughput, documents per second (MB/s)",
         fmt("%.0f", docs / ours_index_s) + fmt(" (%.1f)", mb / ours_index_s),
         "SQLite FTS5 in memory " + fmt("%.0f", docs / fts5_index_s) + fmt(" (%.1f)", mb / fts5_index_s));

  std::vector<double> ours_us, fts5_us;
  size_t ours_hits = 0, fts5_hits = 0;
  for (const auto& words : corpus.queries) {
    // Joined before the stopwatch starts, so only the search is timed.
    const std::string text = join(words, " ");
    Stopwatch t;
    ours_hits += index.search(text, false).size();
    ours_us.push_back(t.seconds() * 1e6);
  }
  sqlite3_stmt* query = nullptr;
  // FTS5's bm25() gives smaller numbers to better matches, so the plain ascending order puts the
  // best first.
  sqlite3_prepare_v2(db, "SELECT rowid, bm25(docs) FROM docs WHERE docs MATCH ?1 ORDER BY bm25(docs)", -1, &query,
                     nullptr);
  for (const auto& words : corpus.queries) {
    // FTS5 reads words with only spaces between them as AND; OR lets a document with just one of
    // them match. The corpus words are lower case, so a drawn "and" or "not" is no operator.
    const std::string match = join(words, " OR ");
    Stopwatch t;
    sqlite3_bind_text(query, 1, match.data(), static_cast<int>(match.size()), SQLITE_TRANSIENT);
    while (sqlite3_step(query) == SQLITE_ROW) ++fts5_hits;
    sqlite3_reset(query);
    fts5_us.push_back(t.seconds() * 1e6);
  }
  // sqlite3_close refuses to close while a statement is still open, so this comes first.
  sqlite3_finalize(query);
  sqlite3_close(db);
  figure("BM25 query latency over " + std::to_string(corpus.docs.size()) + " documents",
         latency_text(summarise(ours_us)),
         "SQLite FTS5 " + latency_text(summarise(fts5_us)) + " (matches: " + std::to_string(ours_hits) + " vs " +
             std::to_string(fts5_hits) + ")");
}

}  // namespace tq::bench
