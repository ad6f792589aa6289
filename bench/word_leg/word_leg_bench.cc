// The word leg of remember's similar check and of recall, alone, at 10k and
// 100k memories: the full-text index's search of a remember's text (a long
// query of twenty Zipf-drawn words), cut into pieces on the shared pool as
// the store cuts it, then the first 50 hits in order and the word ranks of
// 100 other memories, as the vector leg's candidates ask them. Memories and
// remember texts are those of bench/recall_tool. Prints p50 and p95 of each
// stage and of the whole, the machine's cores and load, and a digest of
// every answer, so that two builds can be compared for equal results as
// well as for time. Not part of CI.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "base/fnv1a.h"
#include "common/machine.h"
#include "common/percentiles.h"
#include "common/zipf_words.h"
#include "fts/fts_hits.h"
#include "fts/fts_index.h"
#include "workers/worker_pool.h"

namespace {

using namespace tq;
using Clock = std::chrono::steady_clock;

constexpr size_t kFirst = 50;
constexpr size_t kAskedRanks = 100;
// As the store cuts a word search (src/engine/search_legs.cc).
constexpr size_t kDocsPerWordPiece = 16384;
constexpr size_t kMostWordPieces = 4;

ObjectKey key_of(uint64_t n) {
  std::array<uint8_t, 10> random{};
  for (int i = 0; i < 8; ++i) random[static_cast<size_t>(2 + i)] = static_cast<uint8_t>(n >> (8 * (7 - i)));
  return ObjectKey::from_parts(1700000000000ull + n, random);
}

using bench::percentiles;
using bench::Percentiles;

void print_row(const char* name, const std::vector<double>& ms) {
  const Percentiles p = percentiles(ms);
  std::printf("  %-34s %9.3f %9.3f\n", name, p.p50, p.p95);
}

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

void run_size(uint64_t count, uint64_t queries, workers::WorkerPool& pool) {
  fts::FtsIndex index(false);
  index.reserve_documents(count);
  for (uint64_t n = 0; n < count; ++n) index.insert(key_of(n), bench::zipf_memory_text(n));

  const size_t pieces = std::min(kMostWordPieces, pool.pieces_for(index.document_count(), kDocsPerWordPiece));
  const auto runner = [&](size_t n, const std::function<void(size_t)>& task) { pool.run(n, task); };
  std::vector<double> search, prepare, first, ranks, total;
  std::string answers;
  const auto fold = [&](const void* bytes, size_t size) { answers.append(static_cast<const char*>(bytes), size); };
  size_t hit_count = 0;
  std::mt19937_64 rng(7);
  for (uint64_t q = 0; q < queries; ++q) {
    const std::string text = bench::zipf_remember_text(queries + q);
    std::vector<ObjectKey> asked;
    for (size_t i = 0; i < kAskedRanks; ++i) asked.push_back(key_of(rng() % count));

    const auto t0 = Clock::now();
    const fts::FtsHits hits = index.scored_hits(text, false, pieces, runner);
    const double searched = ms_since(t0);
    auto t = Clock::now();
    hits.prepare(kFirst);
    const double prepared = ms_since(t);
    t = Clock::now();
    const std::span<const fts::KeyScore> best = hits.first(std::min(kFirst, hits.size()));
    const double firsts = ms_since(t);
    t = Clock::now();
    std::vector<std::optional<uint32_t>> asked_ranks;
    asked_ranks.reserve(asked.size());
    for (const ObjectKey& key : asked) asked_ranks.push_back(hits.rank_of(key));
    const double ranked = ms_since(t);
    total.push_back(ms_since(t0));
    search.push_back(searched);
    prepare.push_back(prepared);
    first.push_back(firsts);
    ranks.push_back(ranked);

    hit_count += hits.size();
    const uint64_t size = hits.size();
    fold(&size, sizeof size);
    for (const fts::KeyScore& hit : best) {
      fold(hit.key.bytes.data(), hit.key.bytes.size());
      fold(&hit.score, sizeof hit.score);
    }
    for (const std::optional<uint32_t>& rank : asked_ranks) {
      const uint32_t value = rank.value_or(0);
      fold(&value, sizeof value);
    }
  }
  std::printf("\n%llu memories, %llu remember texts, %zu pieces, %.0f hits a query on average\n",
              static_cast<unsigned long long>(count), static_cast<unsigned long long>(queries), pieces,
              static_cast<double>(hit_count) / static_cast<double>(queries));
  std::printf("  %-34s %9s %9s\n", "", "p50 ms", "p95 ms");
  print_row("the word leg, whole", total);
  print_row("  scored hits", search);
  print_row("  prepare (first 50 and ranks)", prepare);
  print_row("  first 50", first);
  print_row("  ranks of 100 other memories", ranks);
  std::printf("  answers' digest %016llx\n", static_cast<unsigned long long>(base::fnv1a64(answers)));
  std::fflush(stdout);
}

}  // namespace

int main() {
  bench::print_machine();
  workers::WorkerPool& pool = workers::WorkerPool::shared();
  run_size(10'000, 400, pool);
  run_size(100'000, 200, pool);
  bench::print_machine();
  return 0;
}
