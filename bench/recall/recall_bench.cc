// Recall figures without a model: the latency of Store::recall (both search
// legs, fusion, candidate loads, distance order; no reranker installed) at
// 10k, 100k and 1M memories of 768-d fp16 embeddings with short texts, and
// the latency of one list_memories page at 1M. At 1M the vector leg alone
// (quantised scan of every code and the exact re-rank, as recall asks it) is
// timed beside faiss IndexPQ scanning the same codes with the same centroids
// for the same shortlist. Each benchmark times every query by itself and
// reports p50_ms and p95_ms (nearest rank) as counters beside Google
// Benchmark's mean. Run it under `taskset -c 0` for the one-core figures.
//
// Stores are written with deterministic keys, texts and vectors straight
// through the write log in a child process, then opened here. 10k and 100k
// use the exact sidecar and live under $TQ_BENCH_DIR (default: the current
// folder) for the run only. The 1M store (with a product-quantisation
// codebook, as a store that large carries) is built once into
// /var/cache/tavelquorn/bench/recall-1m (or $TQ_BENCH_RECALL_CACHE) and
// reused; it runs only when TQ_BENCH_RECALL_1M=1, as it writes about 1.7 GB
// and opening it takes minutes. Not part of CI.
//
// Texts are drawn from a Zipf-distributed vocabulary of 50,000 made-up words,
// as words are spread in real notes: a few are in most memories, most are
// rare. Queries take two words from below the 100 most common (the rest act
// like stop words), so the word leg does the work real questions give it.
#include <benchmark/benchmark.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/bench_store.h"
#include "engine/store_test_peer.h"
#include "common/child_process.h"
#include "common/machine.h"
#include "common/zipf_words.h"
#include "engine/mapping_warmup.h"
#include "engine/shared_store.h"
#include "engine/store.h"
#include "store/vector_bridge.h"
#include "vector/normalise.h"
#include "store/segment_reader.h"
#include "store/stored_codes.h"
#include "store/stored_text_index.h"
#include "workers/worker_pool.h"

#ifdef TQ_BENCH_HAVE_FAISS
#include <faiss/IndexPQ.h>
#endif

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
  return env && *env ? fs::path(env) : fs::path("/var/cache/tavelquorn/bench/recall-1m-zipf");
}

struct Cleanup {
  ~Cleanup() {
    std::error_code ec;
    fs::remove_all(run_root(), ec);
  }
} cleanup;

ObjectKey key_for(uint64_t n) { return bench::sequence_key(n, 100); }

using bench::zipf;
using bench::zipf_word;

std::string query_text(uint64_t q) { return bench::zipf_query_text(q); }

std::vector<float> vector_for(uint64_t n) {
  return bench::normal_vector(static_cast<uint32_t>(n * 2654435761u + 17), kWidth);
}

store::DataBody memory_for(uint64_t n) {
  std::string text = "note " + std::to_string(n) + ":";
  std::mt19937_64 rng(n * 0x9E3779B97F4A7C15ull + 1);
  for (uint64_t i = 0; i < 20; ++i) {
    text += ' ';
    text += zipf_word(zipf().draw(rng));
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

// One open store per size, kept for the whole run and closed at the end of
// main, while the process-wide segment handle cache still exists.
std::map<uint64_t, std::unique_ptr<Store>>& opened_stores() {
  static std::map<uint64_t, std::unique_ptr<Store>> opened;
  return opened;
}

fs::path store_dir(uint64_t count) {
  return count >= kMillion ? million_dir() : run_root() / ("recall-" + std::to_string(count));
}

// Writes a store of `count` memories into `dir` unless a finished one is
// there.
bool ensure_built_at(const fs::path& dir, uint64_t count, bool with_codebook, std::string* error) {
  const fs::path done = dir / "bench-complete";
  if (fs::exists(done)) return true;
  std::error_code ec;
  fs::remove_all(dir, ec);
  fs::create_directories(dir.parent_path(), ec);
  if (!build_in_child(dir, count, with_codebook)) {
    *error = "building the store failed";
    return false;
  }
  std::FILE* marker = std::fopen(done.c_str(), "w");
  if (marker) std::fclose(marker);
  return true;
}

// The store of `count` memories the size benchmarks share (a million carries
// a codebook).
bool ensure_built(uint64_t count, std::string* error) {
  return ensure_built_at(store_dir(count), count, count >= kMillion, error);
}

// Whether the million-memory runs were asked for; a skip otherwise.
bool million_runs_asked(benchmark::State& state) {
  if (std::getenv("TQ_BENCH_RECALL_1M") != nullptr) return true;
  state.SkipWithError("set TQ_BENCH_RECALL_1M=1 to run the 1M store");
  return false;
}

// The million built and not held open by this process (whose store would
// hold its lock), for a benchmark that opens it itself; a skip otherwise.
bool million_store_closed(benchmark::State& state) {
  if (!million_runs_asked(state)) return false;
  std::string error;
  if (!ensure_built(kMillion, &error)) {
    state.SkipWithError(error.c_str());
    return false;
  }
  opened_stores().erase(kMillion);
  return true;
}

Store* store_of(uint64_t count, std::string* error) {
  auto& opened = opened_stores();
  if (auto it = opened.find(count); it != opened.end()) return it->second.get();
  if (!ensure_built(count, error)) return nullptr;
  auto store = open_store(store_dir(count), bench::no_model_embedder(bench_model(), kWidth), default_environment());
  if (!store.ok()) {
    *error = store.error().to_string();
    return nullptr;
  }
  Store* raw = store->get();
  opened.emplace(count, std::move(store).value());
  return raw;
}

// CPU time of every thread of the process, in milliseconds: the work a
// search did, whatever the machine's load did to its wall-clock time.
double process_cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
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
  if (count >= kMillion && !million_runs_asked(state)) return;
  std::string error;
  Store* store = store_of(count, &error);
  if (!store) {
    state.SkipWithError(error.c_str());
    return;
  }
  RecallFilter filter;
  if (filtered) filter.tags_any = {"odd"};
  std::vector<double> ms;
  double cpu_ms = 0;
  uint64_t q = 0;
  RecallTimings sum;
  for (auto _ : state) {
    const std::vector<float> query = vector_for(count * 31 + q);
    const std::string text = query_text(q);
    ++q;
    const double c0 = process_cpu_ms();
    const auto t0 = std::chrono::steady_clock::now();
    auto out = store->recall(text, query, 10, filter, RecallOptions{});
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    cpu_ms += process_cpu_ms() - c0;
    if (!out.ok()) {
      state.SkipWithError(out.error().to_string().c_str());
      return;
    }
    benchmark::DoNotOptimize(out->candidates.data());
    const RecallTimings t = out->timings;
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
  state.counters["cpu_ms_all_threads"] = cpu_ms / static_cast<double>(std::max<size_t>(ms.size(), 1));
  report_percentiles(state, std::move(ms));
}

// The shortlist recall's first vector search keeps at 1M: k = 50 (the pool
// of a recall of 10), re-ranked from 4k = 200 codes.
constexpr size_t kVectorLegK = 50;

Store* million_store(benchmark::State& state) {
  if (!million_runs_asked(state)) return nullptr;
  std::string error;
  Store* store = store_of(kMillion, &error);
  if (!store) state.SkipWithError(error.c_str());
  return store;
}

// The vector leg alone: the quantised scan over every code and the exact
// re-rank of the shortlist, its records read back from the segments.
void BM_VectorLeg(benchmark::State& state) {
  Store* store = million_store(state);
  if (!store) return;
  // Read back through the segments' mappings, as recall reads them.
  const store::IndexEmbeddingRecords records(store->dir(), engine::StoreTestPeer(*store).key_index(), engine::StoreTestPeer(*store).dictionaries(),
                                             store::FileSystem::real(), store::ReadPath::kMapped);
  std::vector<double> ms;
  double cpu_ms = 0;
  uint64_t q = 0;
  for (auto _ : state) {
    const std::vector<float> query = vector_for(kMillion * 31 + q++);
    const double c0 = process_cpu_ms();
    const auto t0 = std::chrono::steady_clock::now();
    auto hits = engine::StoreTestPeer(*store).sidecar().search_top(records, query, kVectorLegK);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    cpu_ms += process_cpu_ms() - c0;
    if (!hits.ok()) return state.SkipWithError(hits.error().to_string().c_str());
    benchmark::DoNotOptimize(hits->data());
  }
  state.counters["threads"] = static_cast<double>(workers::WorkerPool::shared().parallelism());
  state.counters["cpu_ms_all_threads"] = cpu_ms / static_cast<double>(std::max<size_t>(ms.size(), 1));
  report_percentiles(state, std::move(ms));
}

#ifdef TQ_BENCH_HAVE_FAISS
// faiss IndexPQ holding the sidecar's own codes with the codebook's
// centroids: the scan over the same codes for the same 4k shortlist, without
// the re-rank (faiss searches one query on one thread).
void BM_VectorLegFaissIndexPQ(benchmark::State& state) {
  Store* store = million_store(state);
  if (!store) return;
  const vector::Sidecar& sidecar = engine::StoreTestPeer(*store).sidecar();
  if (!sidecar.approximate()) return state.SkipWithError("the 1M store has no codebook");
  static std::unique_ptr<faiss::IndexPQ> index;
  if (!index) {
    const vector::Codebook& cb = *sidecar.codebook();
    index = std::make_unique<faiss::IndexPQ>(cb.embedding_dim(), cb.num_subquantizers(), 8);
    index->pq.centroids = cb.centroids();
    index->pq.sync_transposed_centroids();
    index->is_trained = true;
    index->codes.reserve(sidecar.size() * cb.num_subquantizers());
    for (uint32_t slot = 0; slot < sidecar.size(); ++slot) {
      const std::vector<uint8_t> code = sidecar.code_at(slot);
      index->codes.insert(index->codes.end(), code.begin(), code.end());
    }
    index->ntotal = static_cast<faiss::Index::idx_t>(sidecar.size());
  }
  const size_t shortlist = 4 * kVectorLegK;
  std::vector<float> distances(shortlist);
  std::vector<faiss::Index::idx_t> labels(shortlist);
  std::vector<double> ms;
  double cpu_ms = 0;
  uint64_t q = 0;
  for (auto _ : state) {
    std::vector<float> query = vector_for(kMillion * 31 + q++);
    vector::normalise_in_place(query);
    const double c0 = process_cpu_ms();
    const auto t0 = std::chrono::steady_clock::now();
    index->search(1, query.data(), static_cast<faiss::Index::idx_t>(shortlist), distances.data(), labels.data());
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    cpu_ms += process_cpu_ms() - c0;
    benchmark::DoNotOptimize(labels.data());
  }
  state.counters["cpu_ms_all_threads"] = cpu_ms / static_cast<double>(std::max<size_t>(ms.size(), 1));
  report_percentiles(state, std::move(ms));
}
BENCHMARK(BM_VectorLegFaissIndexPQ)->Iterations(200)->Unit(benchmark::kMillisecond);
#endif

void BM_ListMemoriesPage(benchmark::State& state) {
  Store* store = million_store(state);
  if (!store) return;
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

// Opening the 1M store in a child process of its own, so that its peak
// resident memory is the open's alone, beside the floor of reading the same
// files (every segment, the checkpoint and the files an earlier open saved)
// with `cat` in the same run; cat goes first, so both read from the page
// cache when the machine has room. The store is opened twice: first without
// the codes and the full-text index an earlier open saved ("coding_"), as
// the first open after an upgrade or a new codebook finds it, which codes
// every vector, tokenises every text and saves both; then as every later
// open finds it, taking them back ("open_"). "codes_taken", "codes_made",
// "texts_taken" and "texts_made" say what the measured open did.
constexpr const char* kOpenChildFlag = "--open-store-child";

struct OpenRun {
  bench::ChildRun floor, open;
  double open_ms = 0, cpu_ms = 0, vectors = 0, taken = 0, made = 0, texts_taken = 0, texts_made = 0;
  uint64_t bytes = 0;  // of the files cat read
};

// cat of every file the open reads, as the folder holds them now.
std::vector<std::string> cat_of_store(uint64_t& bytes) {
  std::vector<std::string> cat{"cat"};
  bytes = 0;
  for (const auto& entry : fs::directory_iterator(million_dir())) {
    const std::string ext = entry.path().extension().string();
    const std::string name = entry.path().filename().string();
    if (ext != ".tqseg" && ext != ".tqckpt" && name != store::kStoredCodesName && name != store::kStoredTextIndexName)
      continue;
    cat.push_back(entry.path().string());
    bytes += entry.file_size();
  }
  std::sort(cat.begin() + 1, cat.end());
  return cat;
}

std::optional<OpenRun> open_beside_floor() {
  OpenRun run;
  run.floor = bench::run_child(cat_of_store(run.bytes), false);
  run.open = bench::run_child({"/proc/self/exe", kOpenChildFlag, million_dir().string()}, true);
  if (run.floor.code != 0 || run.open.code != 0 ||
      std::sscanf(run.open.out.c_str(), "%lf %lf %lf %lf %lf %lf %lf", &run.open_ms, &run.cpu_ms, &run.vectors,
                  &run.taken, &run.made, &run.texts_taken, &run.texts_made) != 7)
    return std::nullopt;
  return run;
}

void BM_OpenStore(benchmark::State& state) {
  // The child takes the store's lock.
  if (!million_store_closed(state)) return;
  std::error_code ec;
  fs::remove(million_dir() / store::kStoredCodesName, ec);
  fs::remove(million_dir() / store::kStoredTextIndexName, ec);
  const std::optional<OpenRun> coding = open_beside_floor();
  if (!coding) return state.SkipWithError("cat or the first open failed");
  std::optional<OpenRun> last;
  for (auto _ : state) {
    last = open_beside_floor();
    if (!last) return state.SkipWithError("cat or the open failed");
    state.SetIterationTime(last->open_ms / 1000.0);
  }
  state.counters["coding_open_ms"] = coding->open_ms;
  state.counters["coding_open_cpu_ms"] = coding->cpu_ms;
  state.counters["coding_open_peak_mb"] = static_cast<double>(coding->open.peak_kib) / 1024.0;
  state.counters["coding_cat_ms"] = coding->floor.ms;
  state.counters["coding_files_mb"] = static_cast<double>(coding->bytes) / 1e6;
  state.counters["open_ms"] = last->open_ms;
  state.counters["open_cpu_ms"] = last->cpu_ms;
  state.counters["open_peak_mb"] = static_cast<double>(last->open.peak_kib) / 1024.0;
  state.counters["cat_ms"] = last->floor.ms;
  state.counters["codes_taken"] = last->taken;
  state.counters["codes_made"] = last->made;
  state.counters["texts_taken"] = last->texts_taken;
  state.counters["texts_made"] = last->texts_made;
  state.counters["files_mb"] = static_cast<double>(last->bytes) / 1e6;
  state.counters["vectors"] = last->vectors;
}

// The child's side: opens the store, prints the open's milliseconds of
// wall-clock time and of CPU time on all its threads (which a loaded
// machine stretches less), the number of vectors it indexed, the codes it
// took back and made and the texts it took back and tokenised.
int open_store_child(const char* dir) {
  const double cpu0 = process_cpu_ms();
  const auto t0 = std::chrono::steady_clock::now();
  auto store = open_store(dir, bench::no_model_embedder(bench_model(), kWidth), default_environment());
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  const double cpu_ms = process_cpu_ms() - cpu0;
  if (!store.ok()) {
    std::fprintf(stderr, "%s\n", store.error().to_string().c_str());
    return 1;
  }
  engine::StoreTestPeer peer(*(*store));
  std::printf("%.1f %.1f %zu %llu %llu %llu %llu\n", ms, cpu_ms, static_cast<size_t>(peer.sidecar().size()),
              static_cast<unsigned long long>(peer.open_codes().taken),
              static_cast<unsigned long long>(peer.open_codes().made),
              static_cast<unsigned long long>(peer.open_texts().taken),
              static_cast<unsigned long long>(peer.open_texts().made));
  return 0;
}

// The first recalls after an open beside warm ones, on a store of 100k
// memories with a codebook, and of the cached million (only with
// TQ_BENCH_RECALL_1M=1: more than this shared machine's benchmarks should
// write and hold open beside other work). Dropping the store's cached
// handles puts the process where an open leaves it: the segments not yet
// mapped, so the first mapped reads fault in every page they touch. Each
// round measures one first recall left to itself, then one after
// warm_segment_mappings, each followed by warm recalls; medians over the
// rounds.
void BM_FirstRecallAfterOpen(benchmark::State& state) {
  const uint64_t kCount = static_cast<uint64_t>(state.range(0));
  constexpr int kWarmRecalls = 5;
  // With a codebook, as a store of a million carries one: the vector leg
  // then re-ranks its shortlist from the records' mapped bytes, the reads
  // whose first touch an open leaves unpaid.
  fs::path dir = run_root() / "recall-100000-codebook";
  if (kCount >= kMillion) {
    if (!million_store_closed(state)) return;
    dir = million_dir();
  } else if (std::string error; !ensure_built_at(dir, kCount, true, &error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  auto opened = open_store(dir, bench::no_model_embedder(bench_model(), kWidth), default_environment());
  if (!opened.ok()) {
    state.SkipWithError(opened.error().to_string().c_str());
    return;
  }
  SharedStore shared(std::move(opened).value());
  uint64_t q = 7'000'000;
  auto timed_recall = [&](double* cpu_ms) {
    const std::vector<float> query = vector_for(q);
    const std::string text = query_text(q);
    ++q;
    StoreReadGuard guard = shared.blocking_lock();
    const double c0 = process_cpu_ms();
    const auto t0 = std::chrono::steady_clock::now();
    auto out = guard->recall(text, query, 10, RecallFilter{}, RecallOptions{});
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    if (cpu_ms) *cpu_ms = process_cpu_ms() - c0;
    if (!out.ok()) std::abort();
    benchmark::DoNotOptimize(out->candidates.data());
    return ms;
  };
  std::vector<double> first_cold, first_cold_cpu, first_warmed, first_warmed_cpu, warm, warmup_ms;
  MappingWarmup warmed;
  for (auto _ : state) {
    double cpu = 0;
    store::evict_store_handles(dir);
    first_cold.push_back(timed_recall(&cpu));
    first_cold_cpu.push_back(cpu);
    for (int i = 0; i < kWarmRecalls; ++i) warm.push_back(timed_recall(nullptr));

    store::evict_store_handles(dir);
    const auto t0 = std::chrono::steady_clock::now();
    warmed = warm_segment_mappings(shared);
    warmup_ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    first_warmed.push_back(timed_recall(&cpu));
    first_warmed_cpu.push_back(cpu);
    for (int i = 0; i < kWarmRecalls; ++i) warm.push_back(timed_recall(nullptr));
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
  };
  const double warm_ms = median(warm);
  std::printf(
      "first recall after an open of %llu memories, median of %zu rounds:\n"
      "  left to itself: %.2f ms (%.2f ms CPU); after warming: %.2f ms (%.2f ms CPU); warm recall: %.2f ms\n"
      "  first / warm: %.2fx unwarmed, %.2fx warmed; warming %llu segments (%.1f MB) took %.1f ms beforehand\n",
      static_cast<unsigned long long>(kCount), first_cold.size(), median(first_cold), median(first_cold_cpu),
      median(first_warmed), median(first_warmed_cpu), warm_ms, median(first_cold) / warm_ms,
      median(first_warmed) / warm_ms, static_cast<unsigned long long>(warmed.segments),
      static_cast<double>(warmed.bytes) / 1e6, median(warmup_ms));
  bench::print_machine();
  state.counters["first_unwarmed_ms"] = median(first_cold);
  state.counters["first_warmed_ms"] = median(first_warmed);
  state.counters["warm_ms"] = warm_ms;
  state.counters["warmup_ms"] = median(warmup_ms);
}

}  // namespace

// First, while no store of this process holds the 1M store's lock.
BENCHMARK(BM_OpenStore)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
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
BENCHMARK(BM_VectorLeg)->Iterations(200)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListMemoriesPage)->Iterations(200)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FirstRecallAfterOpen)->ArgName("memories")->Arg(100'000)->Arg(1'000'000)->Iterations(15)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == kOpenChildFlag) return open_store_child(argv[2]);
  benchmark::Initialize(&argc, argv);
  benchmark::AddCustomContext("machine", tq::bench::machine_summary());
  benchmark::AddCustomContext("scan threads per query", std::to_string(tq::workers::WorkerPool::shared().parallelism()));
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  opened_stores().clear();
  return 0;
}
