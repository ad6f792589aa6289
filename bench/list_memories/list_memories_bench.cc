// list_memories page latency: the first page, a page deep behind a cursor
// and a page under a tag filter that keeps 1% of the memories, newest first,
// 20 to a page, over stores of 10k and 100k memories (1M when
// TQ_BENCH_LIST_1M=1; it writes about 300 MB). Memories carry short texts,
// two tags and 8-float vectors: a page's cost is the filter walk, the order
// and the loads of the page, none of which depends on the vector width.
//
// Files go under $TQ_BENCH_DIR (default: the current folder).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/bench_store.h"
#include "engine/store.h"
#include "engine/store_test_peer.h"

namespace {

namespace fs = std::filesystem;
using namespace tq;
using namespace tq::engine;

constexpr uint16_t kWidth = 8;
constexpr uint64_t kPage = 20;

fs::path bench_root() { return bench::bench_dir_or(".") / "tq-bench-list-memories"; }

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
  const fs::path dir = bench_root() / std::to_string(memories);
  std::error_code ec;
  fs::remove_all(dir, ec);
  fs::create_directories(dir);
  auto opened = open_store(dir, bench::no_model_embedder(EmbeddingModelId{0x51}, kWidth));
  if (!opened.ok()) std::abort();
  slot = std::move(opened).value();
  for (uint64_t first = 0; first < memories; first += 1000) {
    store::GroupBuilder group;
    for (uint64_t n = first; n < std::min(memories, first + 1000); ++n)
      group.add(store::record_type::kMemory, key_of(n), body_of(n));
    if (!StoreTestPeer(*slot).commit(std::move(group)).ok()) std::abort();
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

void sizes(benchmark::internal::Benchmark* b) {
  std::vector<int64_t> counts{10000, 100000};
  const char* big = std::getenv("TQ_BENCH_LIST_1M");
  if (big && std::string(big) == "1") counts.push_back(1000000);
  for (int64_t n : counts)
    for (int64_t which : {0, 1, 2}) b->Args({n, which});
}

BENCHMARK(BM_ListMemoriesPage)->Apply(sizes)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
