// list_memories page latency: the first page, a page deep behind a cursor
// and a page under a tag filter that keeps 1% of the memories, newest first,
// 20 to a page, over stores of 10k and 100k memories (1M when
// TQ_BENCH_LIST_1M=1). Memories carry short texts, two tags and 8-float
// vectors: a page's cost is its total, the keys it passes over and the loads
// of the page, none of which depends on the vector width. Beside each filtered
// page, in the same run: counting the same total by walking every filter
// entry, as each page did before the counts were kept.
//
// Files go under $TQ_BENCH_DIR (default: the current folder); the 1M store
// (about 300 MB) is written once into /var/cache/tavelquorn/bench/list-1m
// (or $TQ_BENCH_LIST_CACHE) and reused.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/bench_store.h"
#include "common/machine.h"
#include "engine/store.h"
#include "engine/store_test_peer.h"

namespace {

namespace fs = std::filesystem;
using namespace tq;
using namespace tq::engine;

constexpr uint16_t kWidth = 8;
constexpr uint64_t kPage = 20;

fs::path bench_root() { return bench::bench_dir_or(".") / "tq-bench-list-memories"; }

fs::path million_dir() {
  const char* env = std::getenv("TQ_BENCH_LIST_CACHE");
  return env && *env ? fs::path(env) : fs::path("/var/cache/tavelquorn/bench/list-1m");
}

ObjectKey key_of(uint64_t n) { return bench::sequence_key(n); }

store::DataBody body_of(uint64_t n) {
  const std::string text = "memory " + std::to_string(n) + " about topic " + std::to_string(n % 97);
  return bench::memory_body(text, {"bench", n % 100 == 0 ? "rare" : "common"}, bench::ramp_vector(n, kWidth),
                            /*block_type=*/1);
}

// One store per size, built once and kept open for every case of that size.
Store& store_of(uint64_t memories) {
  // Never destroyed: the stores outlive the process's other statics.
  static auto* stores = new std::map<uint64_t, std::unique_ptr<Store>>();
  auto& slot = (*stores)[memories];
  if (slot) return *slot;
  const bool cached = memories >= 1000000;
  const fs::path dir = cached ? million_dir() : bench_root() / std::to_string(memories);
  const fs::path done = dir / "bench-complete";
  const bool reuse = cached && fs::exists(done);
  std::error_code ec;
  if (!reuse) {
    fs::remove_all(dir, ec);
    fs::create_directories(dir);
  }
  auto opened = open_store(dir, bench::no_model_embedder(EmbeddingModelId{0x51}, kWidth), default_environment());
  if (!opened.ok()) std::abort();
  slot = std::move(opened).value();
  if (reuse) return *slot;
  for (uint64_t first = 0; first < memories; first += 1000) {
    store::GroupBuilder group;
    for (uint64_t n = first; n < std::min(memories, first + 1000); ++n)
      group.add(store::record_type::kMemory, key_of(n), body_of(n));
    if (!StoreTestPeer(*slot).commit(std::move(group)).ok()) std::abort();
  }
  if (cached) {
    std::FILE* marker = std::fopen(done.c_str(), "w");
    if (marker) std::fclose(marker);
  }
  return *slot;
}

// Args: memories, case (0 first page, 1 deep page, 2 filtered first page).
void BM_ListMemoriesPage(benchmark::State& state) {
  const uint64_t memories = static_cast<uint64_t>(state.range(0));
  const int which = static_cast<int>(state.range(1));
  Store& store = store_of(memories);
  RecallFilter filter;
  if (which == 2) filter.tags_any = {"rare"};
  std::optional<ObjectKey> cursor;
  if (which == 1) cursor = key_of(memories / 2);
  for (auto _ : state) {
    auto page = store.list_memories(filter, {}, kPage, true, cursor);
    if (!page.ok() || page->memories.size() != kPage) state.SkipWithError("short page");
    benchmark::DoNotOptimize(page);
  }
  state.SetLabel(which == 0 ? "first page" : which == 1 ? "page behind a cursor" : "1% tag filter");
}

// The comparison: the 1% filter's total counted by testing every filter
// entry, which every filtered page paid for before the counts were kept.
void BM_WalkedTotal(benchmark::State& state) {
  const Store& store = store_of(static_cast<uint64_t>(state.range(0)));
  RecallFilter filter;
  filter.tags_any = {"rare"};
  for (auto _ : state) {
    uint64_t total = 0;
    for (const auto& [key, entry] : *engine::StoreTestPeer(store).derived().filter_index)
      if (filter.matches(entry)) ++total;
    benchmark::DoNotOptimize(total);
  }
  state.SetLabel("1% tag filter, total walked");
}

void sizes(benchmark::internal::Benchmark* b) {
  std::vector<int64_t> counts{10000, 100000};
  const char* big = std::getenv("TQ_BENCH_LIST_1M");
  if (big && std::string(big) == "1") counts.push_back(1000000);
  for (int64_t n : counts)
    for (int64_t which : {0, 1, 2}) b->Args({n, which});
}

void walked_sizes(benchmark::internal::Benchmark* b) {
  b->Arg(100000);
  const char* big = std::getenv("TQ_BENCH_LIST_1M");
  if (big && std::string(big) == "1") b->Arg(1000000);
}

BENCHMARK(BM_ListMemoriesPage)->Apply(sizes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WalkedTotal)->Apply(walked_sizes)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::AddCustomContext("machine", tq::bench::machine_summary());
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
