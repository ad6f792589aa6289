// Recall figures without a model: the latency of Store::recall (both search
// legs, fusion, candidate loads, distance order; no reranker installed) at
// 10k, 100k and 1M memories of 768-d fp16 embeddings with short texts, and
// the latency of one list_memories page at 1M. Each benchmark times every
// query by itself and reports p50_ms and p95_ms (nearest rank) as counters
// beside Google Benchmark's mean.
//
// Stores are written with deterministic keys, texts and vectors straight
// through the write log in a child process, then opened here. 10k and 100k
// use the exact sidecar and live under $TQ_BENCH_DIR (default: the current
// folder) for the run only. The 1M store (with a product-quantisation
// codebook, as a store that large carries) is built once into
// /var/cache/tavelquorn/bench/recall-1m (or $TQ_BENCH_RECALL_CACHE) and
// reused; it runs only when TQ_BENCH_RECALL_1M=1, as it writes about 1.7 GB
// and opening it takes minutes. Not part of CI.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/bench_store.h"
#include "engine/store.h"

namespace {

namespace fs = std::filesystem;
using namespace tq;
using namespace tq::engine;

constexpr uint16_t kWidth = 768;
constexpr size_t kGroupSize = 1000;
constexpr uint64_t kMillion = 1'000'000;

EmbeddingModelId bench_model() { return bench::counting_model_id(0x52); }

fs::path run_root() {
  return bench::bench_dir_or(fs::current_path()) / ("tq_bench_recall." + std::to_string(::getpid()));
}

fs::path million_dir() {
  const char* env = std::getenv("TQ_BENCH_RECALL_CACHE");
  return env && *env ? fs::path(env) : fs::path("/var/cache/tavelquorn/bench/recall-1m");
}

struct Cleanup {
  ~Cleanup() {
    std::error_code ec;
    fs::remove_all(run_root(), ec);
  }
} cleanup;

ObjectKey key_for(uint64_t n) { return bench::sequence_key(n, 100); }

// Texts draw 20 words from a vocabulary of 4096 made-up words, skewed so
// that some are common and most are rare, as in real notes; a two-word query
// then matches a few percent of the store, not all of it.
constexpr uint64_t kVocabulary = 4096;
std::string word(uint64_t id) {
  static const char* const kSyllables[] = {"ka", "lo", "mi", "ne", "ru", "ta", "vo", "shi"};
  std::string w;
  for (int i = 0; i < 4; ++i) {
    w += kSyllables[id % 8];
    id /= 8;
  }
  return w;
}
uint64_t skewed_word(std::mt19937_64& rng) {
  const uint64_t a = rng() % kVocabulary, b = rng() % kVocabulary;
  return a * b / kVocabulary;  // small ids are more likely
}

std::vector<float> vector_for(uint64_t n) {
  return bench::normal_vector(static_cast<uint32_t>(n * 2654435761u + 17), kWidth);
}

store::DataBody memory_for(uint64_t n) {
  std::string text = "note " + std::to_string(n) + ":";
  std::mt19937_64 rng(n * 0x9E3779B97F4A7C15ull + 1);
  for (uint64_t i = 0; i < 20; ++i) {
    text += ' ';
    text += word(skewed_word(rng));
  }
  return bench::memory_body(text, {n % 2 ? "odd" : "even"}, vector_for(n));
}

// The store is written in a child, so this process's memory holds only the
// opened store.
bool build_in_child(const fs::path& dir, uint64_t count, bool with_codebook) {
  bench::LogStorePlan plan;
  plan.model = bench_model();
  plan.width = kWidth;
  plan.count = count;
  plan.group_size = kGroupSize;
  plan.key = key_for;
  plan.memory = memory_for;
  if (with_codebook) plan.codebook_vector = vector_for;
  return bench::build_log_store_in_child(dir, plan);
}

// One open store per size, kept for the whole run.
Store* store_of(uint64_t count, std::string* error) {
  static std::map<uint64_t, std::unique_ptr<Store>> opened;
  if (auto it = opened.find(count); it != opened.end()) return it->second.get();
  const bool million = count >= kMillion;
  const fs::path dir = million ? million_dir() : run_root() / ("recall-" + std::to_string(count));
  const fs::path done = dir / "bench-complete";
  if (!fs::exists(done)) {
    std::error_code ec;
    fs::remove_all(dir, ec);
    fs::create_directories(dir.parent_path(), ec);
    if (!build_in_child(dir, count, million)) {
      *error = "building the store failed";
      return nullptr;
    }
    std::FILE* marker = std::fopen(done.c_str(), "w");
    if (marker) std::fclose(marker);
  }
  auto store = open_store(dir, bench::no_model_embedder(bench_model(), kWidth));
  if (!store.ok()) {
    *error = store.error().to_string();
    return nullptr;
  }
  Store* raw = store->get();
  opened.emplace(count, std::move(store).value());
  return raw;
}

void report_percentiles(benchmark::State& state, std::vector<double> ms) {
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  const auto at = [&](double p) {
    size_t rank = static_cast<size_t>(std::ceil(static_cast<double>(ms.size()) * p / 100.0));
    return ms[std::max<size_t>(rank, 1) - 1];
  };
  state.counters["p50_ms"] = at(50);
  state.counters["p95_ms"] = at(95);
}

void BM_RecallCandidates(benchmark::State& state) {
  const uint64_t count = static_cast<uint64_t>(state.range(0));
  const bool filtered = state.range(1) != 0;
  if (count >= kMillion && std::getenv("TQ_BENCH_RECALL_1M") == nullptr) {
    state.SkipWithError("set TQ_BENCH_RECALL_1M=1 to run the 1M store");
    return;
  }
  std::string error;
  Store* store = store_of(count, &error);
  if (!store) {
    state.SkipWithError(error.c_str());
    return;
  }
  RecallFilter filter;
  if (filtered) filter.tags_any = {"odd"};
  std::vector<double> ms;
  uint64_t q = 0;
  RecallTimings sum;
  for (auto _ : state) {
    recall_scratch_reset(0);
    const std::vector<float> query = vector_for(count * 31 + q);
    std::mt19937_64 rng(q + 99);
    const std::string text = word(skewed_word(rng)) + " " + word(skewed_word(rng));
    ++q;
    const auto t0 = std::chrono::steady_clock::now();
    auto out = store->recall(text, query, 10, filter, RecallOptions{});
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    if (!out.ok()) {
      state.SkipWithError(out.error().to_string().c_str());
      return;
    }
    benchmark::DoNotOptimize(out->candidates.data());
    const RecallTimings t = recall_scratch_take();
    sum.vector_us += t.vector_us;
    sum.text_us += t.text_us;
    sum.precise_us += t.precise_us;
    sum.fuse_us += t.fuse_us;
    sum.load_us += t.load_us;
  }
  // Where the time went, mean milliseconds per recall.
  const double n = static_cast<double>(std::max<size_t>(ms.size(), 1)) * 1000.0;
  state.counters["vector_ms"] = static_cast<double>(sum.vector_us) / n;
  state.counters["text_ms"] = static_cast<double>(sum.text_us) / n;
  state.counters["fuse_ms"] = static_cast<double>(sum.fuse_us + sum.precise_us) / n;
  state.counters["load_ms"] = static_cast<double>(sum.load_us) / n;
  report_percentiles(state, std::move(ms));
}

void BM_ListMemoriesPage(benchmark::State& state) {
  if (std::getenv("TQ_BENCH_RECALL_1M") == nullptr) {
    state.SkipWithError("set TQ_BENCH_RECALL_1M=1 to run the 1M store");
    return;
  }
  std::string error;
  Store* store = store_of(kMillion, &error);
  if (!store) {
    state.SkipWithError(error.c_str());
    return;
  }
  std::vector<double> ms;
  std::mt19937_64 rng(7);
  for (auto _ : state) {
    // A page from a cursor anywhere in the store, as paging clients ask.
    const std::optional<ObjectKey> after = key_for(rng() % kMillion);
    const auto t0 = std::chrono::steady_clock::now();
    auto page = store->list_memories(RecallFilter{}, {}, 50, true, after);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    if (!page.ok()) {
      state.SkipWithError(page.error().to_string().c_str());
      return;
    }
    benchmark::DoNotOptimize(&page.value());
  }
  report_percentiles(state, std::move(ms));
}

}  // namespace

// Arguments: memories, filtered (tags_any: half the store).
BENCHMARK(BM_RecallCandidates)
    ->ArgNames({"memories", "filtered"})
    ->Args({10'000, 0})
    ->Args({10'000, 1})
    ->Args({100'000, 0})
    ->Args({100'000, 1})
    ->Args({1'000'000, 0})
    ->Args({1'000'000, 1})
    ->Iterations(200)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListMemoriesPage)->Iterations(200)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
