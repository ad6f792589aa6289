// Recall's vector leg alone, as a recall or a remember's similar check asks
// it (50 nearest, so a shortlist of 200 re-ranked exactly, then the exact
// distances of 50 word-only hits), at 10k and 100k memories of 768-d fp16
// embeddings in a store with a product-quantisation codebook. Per query:
// the leg on the process's shared pool, the same on the calling thread
// alone (its CPU cost), and that cost split into its stages, each timed by
// itself on one thread: the query's distance table, the scan of every code,
// the selection of the shortlist from the scan's distances, the re-rank's
// record reads, and their decoding (fp16 to float, normalising, the exact
// distance: the re-rank's reads and distances less the reads timed alone). Beside the scan stands its floor: one pass over the same code
// bytes that only reads them (this thread's memory bandwidth). Last, the leg
// as a remember's duplicate check meets it: after a pause in which the
// pool's helpers went to sleep, and once more with the caches also taken by
// other work (64 MB read through them, as an embedding's work takes them),
// on the pool and on the calling thread alone, so that the split is judged
// where it runs.
//
// Queries are half new standard-normal vectors and half a stored vector
// with a little noise (a memory much like one already saved). Stores are
// written straight through the write log in a child process under
// $TQ_BENCH_DIR (default: the current folder) and removed afterwards. Not
// part of CI; prints the machine's cores and load.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/bench_store.h"
#include "common/machine.h"
#include "common/percentiles.h"
#include "engine/store_test_peer.h"
#include "store/vector_bridge.h"
#include "vector/exact_distances.h"
#include "vector/kernels.h"
#include "vector/normalise.h"
#include "vector/shortlist.h"
#include "vector/sidecar.h"
#include "workers/worker_pool.h"

namespace {

namespace fs = std::filesystem;
using namespace tq;
using Clock = std::chrono::steady_clock;

constexpr uint16_t kWidth = 768;
constexpr size_t kTop = 50;
constexpr size_t kWordOnlyHits = 50;
constexpr size_t kLanes = vector::kernels::kLanes;
// Longer than the pool's helpers stay awake after a job.
constexpr std::chrono::milliseconds kPause{2};
// More than the processor's caches hold.
constexpr size_t kOtherWorkBytes = 64u << 20;

std::vector<float> memory_vector(uint64_t n) {
  return bench::normal_vector(static_cast<uint32_t>(n * 2654435761u + 17), kWidth);
}

store::DataBody memory_for(uint64_t n) {
  return bench::memory_body("note " + std::to_string(n), {}, memory_vector(n));
}

std::vector<float> query_vector(uint64_t q, uint64_t count) {
  if (q % 2 == 0) return bench::normal_vector(static_cast<uint32_t>(q * 40503u + 99), kWidth);
  std::vector<float> v = memory_vector((q * 7919) % count);
  const std::vector<float> noise = bench::normal_vector(static_cast<uint32_t>(q + 5), kWidth);
  for (size_t i = 0; i < v.size(); ++i) v[i] += 0.3f * noise[i];
  return v;
}

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

using bench::Percentiles;
using bench::percentiles;

void print_row(const char* name, const std::vector<double>& ms) {
  const Percentiles p = percentiles(ms);
  std::printf("  %-44s %9.3f %9.3f\n", name, p.p50, p.p95);
}

// Reads every byte once, as little work per byte as the processor allows.
uint64_t read_every_byte(const std::vector<uint8_t>& bytes) {
  const auto* words = reinterpret_cast<const uint64_t*>(bytes.data());
  uint64_t a = 0, b = 0, c = 0, d = 0;
  const size_t n = bytes.size() / 8;
  size_t i = 0;
  for (; i + 4 <= n; i += 4) a ^= words[i], b ^= words[i + 1], c ^= words[i + 2], d ^= words[i + 3];
  for (; i < n; ++i) a ^= words[i];
  return a ^ b ^ c ^ d;
}

bool run_size(uint64_t count, uint64_t queries) {
  const fs::path dir = bench::bench_dir_or(fs::current_path()) / ("tq-bench-vector-leg-" + std::to_string(count));
  fs::remove_all(dir);
  bench::LogStorePlan plan;
  plan.model = bench::counting_model_id(0x71);
  plan.width = kWidth;
  plan.count = count;
  plan.key = [](uint64_t n) { return bench::sequence_key(n); };
  plan.memory = memory_for;
  plan.codebook_vector = memory_vector;
  if (!bench::build_log_store_in_child(dir, plan)) return false;
  auto opened = engine::open_store(dir, bench::no_model_embedder(plan.model, kWidth), engine::default_environment());
  if (!opened.ok()) {
    std::fprintf(stderr, "open: %s\n", opened.error().to_string().c_str());
    return false;
  }
  std::unique_ptr<engine::Store> store = std::move(opened).value();
  engine::StoreTestPeer peer(*store);
  const vector::Sidecar& sidecar = peer.sidecar();
  if (!sidecar.approximate()) {
    std::fprintf(stderr, "the store has no codebook\n");
    return false;
  }
  const store::IndexEmbeddingRecords records(dir, peer.key_index(), peer.dictionaries(), store::FileSystem::real(),
                                             store::ReadPath::kMapped);
  const vector::Codebook& codebook = *sidecar.codebook();
  const size_t m = codebook.num_subquantizers(), k = codebook.centroids_per_subquantizer();

  // The codes again in the sidecar's own block layout, for the stage timings.
  const size_t n = sidecar.size(), blocks = (n + kLanes - 1) / kLanes;
  std::vector<uint8_t> codes(blocks * kLanes * m, 0);
  for (uint32_t slot = 0; slot < n; ++slot) {
    const std::vector<uint8_t> code = sidecar.code_at(slot);
    uint8_t* block = codes.data() + (slot / kLanes) * kLanes * m;
    for (size_t j = 0; j < m; ++j) block[j * kLanes + slot % kLanes] = code[j];
  }

  workers::WorkerPool& shared = workers::WorkerPool::shared();
  workers::WorkerPool alone(0, 1);
  std::vector<uint8_t> other_work(kOtherWorkBytes, 1);
  std::vector<double> leg_slept, leg_cold, leg_alone_cold;
  std::vector<double> leg_shared, leg_alone, search_ms, table_ms, scan_ms, select_ms, reads_ms, decode_ms, floor_ms;
  std::vector<float> table(m * k), distances(blocks * kLanes);
  std::vector<vector::EmbeddingRead> read(4 * kTop);
  uint64_t sink = 0;
  std::mt19937_64 rng(count);
  for (uint64_t q = 0; q < queries + 5; ++q) {
    const bool timed = q >= 5;  // the first few warm the mappings and caches
    const std::vector<float> query = query_vector(q, count);
    std::vector<ObjectKey> word_only;
    for (size_t i = 0; i < kWordOnlyHits; ++i) word_only.push_back(sidecar.keys()[rng() % n]);

    // The leg, its time in ms; a negative time when the search failed.
    const auto leg = [&](workers::WorkerPool& pool) {
      const auto t0 = Clock::now();
      auto top = sidecar.search_top(records, query, kTop, pool);
      const auto exact = sidecar.exact_scores_of(records, query, word_only, &pool);
      const double ms = ms_since(t0);
      sink += exact.size();
      return top.ok() && top->size() == kTop ? ms : -1.0;
    };
    for (workers::WorkerPool* pool : {&shared, &alone}) {
      const double ms = leg(*pool);
      if (ms < 0) {
        std::fprintf(stderr, "search failed\n");
        return false;
      }
      if (timed) (pool == &shared ? leg_shared : leg_alone).push_back(ms);
    }
    // As a remember's check meets it: after a pause longer than the pool's
    // helpers stay awake, and after other work (an embedding) has taken the
    // caches, which streaming through other bytes stands for.
    std::this_thread::sleep_for(kPause);
    const double slept = leg(shared);
    sink += read_every_byte(other_work);
    std::this_thread::sleep_for(kPause);
    const double cold = leg(shared);
    sink += read_every_byte(other_work);
    const double alone_cold = leg(alone);
    if (slept < 0 || cold < 0 || alone_cold < 0) {
      std::fprintf(stderr, "search failed\n");
      return false;
    }
    if (timed) {
      leg_slept.push_back(slept);
      leg_cold.push_back(cold);
      leg_alone_cold.push_back(alone_cold);
    }

    // The search alone on this thread, then stage by stage.
    auto t0 = Clock::now();
    if (!sidecar.search_top(records, query, kTop, alone).ok()) return false;
    const double search_time = ms_since(t0);
    t0 = Clock::now();
    const std::vector<float> unit = vector::unit_normalised(query);
    if (!codebook.distance_table_normalised_into(unit, table.data()).ok()) return false;
    const vector::kernels::PqTable pq(table.data(), m, k);
    const double table_time = ms_since(t0);
    t0 = Clock::now();
    vector::kernels::pq_blocks(pq, codes.data(), blocks, distances.data());
    const double scan_time = ms_since(t0);
    t0 = Clock::now();
    vector::Shortlist shortlist(4 * kTop);
    shortlist.offer_range(0, sidecar.keys().data(), distances.data(), n);
    const std::vector<vector::Shortlist::Entry> best = shortlist.take_sorted();
    const double select_time = ms_since(t0);
    t0 = Clock::now();
    for (size_t i = 0; i < best.size(); ++i) {
      const auto entry = records.find(*best[i].key);
      if (entry) read[i] = records.read(entry->location);
    }
    const double reads_time = ms_since(t0);
    std::vector<ObjectKey> candidates;
    for (const auto& e : best) candidates.push_back(*e.key);
    std::vector<float> exact(candidates.size());
    std::vector<uint8_t> scored(candidates.size(), 0);
    t0 = Clock::now();
    vector::exact_distances_of(records, unit, candidates, exact.data(), scored.data());
    const double decode_time = ms_since(t0) - reads_time;
    float total = 0.0f;
    for (float d : exact) total += d;
    t0 = Clock::now();
    sink += read_every_byte(codes);
    const double floor_time = ms_since(t0);
    sink += static_cast<uint64_t>(total);
    if (!timed) continue;
    search_ms.push_back(search_time);
    table_ms.push_back(table_time);
    scan_ms.push_back(scan_time);
    select_ms.push_back(select_time);
    reads_ms.push_back(reads_time);
    decode_ms.push_back(decode_time);
    floor_ms.push_back(floor_time);
  }

  const double code_mb = static_cast<double>(codes.size()) / 1e6;
  std::printf("\n%llu memories, %llu queries, %zu nearest (a shortlist of %zu) and %zu word-only distances\n",
              static_cast<unsigned long long>(count), static_cast<unsigned long long>(queries), kTop, 4 * kTop,
              kWordOnlyHits);
  std::printf("  %-44s %9s %9s\n", "", "p50 ms", "p95 ms");
  print_row("the leg on the shared pool", leg_shared);
  print_row("the leg on the calling thread alone", leg_alone);
  print_row("  of which the search of the 50 nearest", search_ms);
  print_row("  distance table", table_ms);
  print_row("  scan of every code", scan_ms);
  print_row("  shortlist from the scan's distances", select_ms);
  print_row("  re-rank: record reads", reads_ms);
  print_row("  re-rank: decode, normalise, distance (*)", decode_ms);
  print_row("floor of the scan: reading the codes once", floor_ms);
  print_row("the leg on the pool, its helpers asleep", leg_slept);
  print_row("  and the caches taken by other work", leg_cold);
  print_row("  the same on the calling thread alone", leg_alone_cold);
  const Percentiles scan = percentiles(scan_ms), floor = percentiles(floor_ms);
  std::printf("  (*) the re-rank's reads and distances less the reads alone\n");
  std::printf("  codes %.1f MB: the scan at %.2f GB/s, the read floor at %.2f GB/s (p50s)\n", code_mb,
              code_mb / scan.p50, code_mb / floor.p50);
  std::printf("  (%llu)\n", static_cast<unsigned long long>(sink % 2));
  std::fflush(stdout);
  store.reset();
  fs::remove_all(dir);
  return true;
}

}  // namespace

int main() {
  bench::print_machine();
  if (!run_size(10'000, 200)) return 1;
  if (!run_size(100'000, 200)) return 1;
  bench::print_machine();
  return 0;
}
