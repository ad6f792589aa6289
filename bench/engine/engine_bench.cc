// Store open and write-path figures.
//
// Open: the time of open_store and the peak resident memory of a process
// that opens a store of 100k memories (768-d fp16 embeddings, short texts),
// with the exact sidecar (no codebook) and with a product-quantisation
// codebook in force. Each open runs in a child process so its peak is its
// own; "baseline_mb" is the child's resident size before the open. The 1M
// case (codebook only) runs when TQ_BENCH_ENGINE_1M=1; it writes about 1.7 GB
// once into /var/cache/tavelquorn/bench/open-1m (or $TQ_BENCH_OPEN_CACHE) and
// reuses it in later runs, as writing it takes minutes. "cpu_ms" is the CPU
// time of every thread of the opening process, which a loaded machine leaves
// alone where it stretches the wall-clock time. "read_floor_ms" is the
// floor of the same run: reading every file of the store folder once, in
// 1 MiB reads, just before the open.
//
// Record pass: the one pass over the records that an open makes
// (build_indexes_at_open) on the same stores, taken alone with the full-text
// fold on one thread appending whole batches ("text_lanes" 0, as before the
// fold was split) and with its terms split among lanes (the open's choice
// for this machine), one after the other in the same run. "cpu_ms" is the
// CPU time of the whole process during the pass.
//
// Writes: raw record commits through the Store's write path (commit,
// key index, sidecar, full-text and derived indexes) taken through the
// SharedStore's write side by 1, 4 and 16 writer threads, one memory per
// commit, against the floor of the same disk measured in the same run: one
// positional write and one flush per commit of the same bytes. With
// "flush_after_hold" 0 every commit flushes its own group inside the hold,
// so the floor bounds the commit rate whatever the number of writers; with
// 1 each writer gives the store back before its flush, as a save does, and
// the groups of writers waiting at the same time share one flush
// ("commits_per_flush"). (Saving a memory, with its embedding and checks,
// builds on this path and is measured where it is built.)
//
// Files go under $TQ_BENCH_DIR (default: the current folder).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "common/bench_store.h"
#include "common/benchmark_main.h"
#include "engine/shared_store.h"
#include "engine/open_index_build.h"
#include "engine/store_settings.h"
#include "engine/store_test_peer.h"
#include "store/dictionary_loader.h"
#include "store/recovery.h"
#include "store/vector_bridge.h"
#include "store/file_system.h"

namespace {

namespace fs = std::filesystem;
using namespace tq;
using namespace tq::engine;

constexpr uint16_t kWidth = 768;
constexpr size_t kGroupSize = 1000;
constexpr uint64_t kMillion = 1'000'000;

EmbeddingModelId bench_model() { return bench::counting_model_id(0x40); }

fs::path bench_root() {
  return bench::bench_dir_or(fs::current_path()) / ("tq_bench_engine." + std::to_string(store::current_process_id()));
}

struct Cleanup {
  ~Cleanup() {
    std::error_code ec;
    fs::remove_all(bench_root(), ec);
  }
} cleanup;

fs::path million_dir() {
  const char* env = std::getenv("TQ_BENCH_OPEN_CACHE");
  return env && *env ? fs::path(env) : fs::path("/var/cache/tavelquorn/bench/open-1m");
}

ObjectKey key_for(uint64_t n) { return bench::sequence_key(n, 1000); }

const char* const kWords[] = {"garden", "invoice", "meeting", "python", "travel", "recipe", "budget", "server",
                              "deadline", "birthday", "contract", "holiday", "report", "lecture", "doctor", "flight"};

std::vector<float> vector_for(uint64_t n) {
  return bench::normal_vector(static_cast<uint32_t>(n * 2654435761u), kWidth);
}

store::DataBody memory_for(uint64_t n) {
  std::string text = "memory " + std::to_string(n) + ":";
  for (int i = 0; i < 24; ++i) {
    text += ' ';
    text += kWords[(n * 7 + static_cast<uint64_t>(i) * 13) % 16];
  }
  return bench::memory_body(text, {"bench"}, vector_for(n));
}

// Writes a store of `count` memories with the write log alone, in a child
// process so that this process stays small: a codebook record trained on a
// sample when asked, and a checkpoint at the end when asked.
bool build_in_child(const fs::path& dir, uint64_t count, bool with_codebook, bool checkpoint, std::string* error) {
  bench::LogStorePlan plan;
  plan.model = bench_model();
  plan.width = kWidth;
  plan.count = count;
  plan.group_size = kGroupSize;
  plan.key = key_for;
  plan.memory = memory_for;
  if (with_codebook) plan.codebook_vector = vector_for;
  plan.checkpoint = checkpoint;
  if (!bench::build_log_store_in_child(dir, plan)) {
    *error = "building the store failed";
    return false;
  }
  return true;
}

// Builds the store in `dir` (in a child process), unless `reuse` and an
// earlier run left a complete one there. On failure the benchmark is
// skipped and false returned.
bool store_ready(benchmark::State& state, const fs::path& dir, bool reuse, uint64_t count, bool with_codebook,
                 bool checkpoint) {
  const fs::path done = dir / "bench-complete";
  if (reuse && fs::exists(done)) return true;
  std::error_code ec;
  fs::remove_all(dir, ec);
  fs::create_directories(dir.parent_path(), ec);
  std::string error;
  if (!build_in_child(dir, count, with_codebook, checkpoint, &error)) {
    state.SkipWithError(error.c_str());
    return false;
  }
  std::FILE* marker = std::fopen(done.c_str(), "w");
  if (marker) std::fclose(marker);
  return true;
}

double cpu_ms_of(const rusage& r) {
  return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1e3 +
         static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e3;
}

// Reads every file of the folder once, as `cat` would; the milliseconds.
double read_folder_ms(const fs::path& dir) {
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<char> block(size_t{1} << 20);
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    std::FILE* f = std::fopen(entry.path().c_str(), "rb");
    if (!f) continue;
    while (std::fread(block.data(), 1, block.size(), f) == block.size()) {
    }
    std::fclose(f);
  }
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

struct OpenFigures {
  double open_ms = 0;
  double baseline_kb = 0;
  double peak_kb = 0;
  double cpu_ms = 0;
  double sidecar_vectors = 0;
  bool ok = false;
};

OpenFigures open_in_child(const fs::path& dir) {
  int fds[2];
  OpenFigures figures;
  if (::pipe(fds) != 0) return figures;
  pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    OpenFigures out;
    rusage before{};
    ::getrusage(RUSAGE_SELF, &before);
    auto t0 = std::chrono::steady_clock::now();
    auto opened = open_store(dir, bench::no_model_embedder(bench_model(), kWidth), default_environment());
    out.open_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    rusage after{};
    ::getrusage(RUSAGE_SELF, &after);
    out.baseline_kb = static_cast<double>(before.ru_maxrss);
    out.peak_kb = static_cast<double>(after.ru_maxrss);
    out.cpu_ms = cpu_ms_of(after) - cpu_ms_of(before);
    out.ok = opened.ok();
    if (opened.ok()) out.sidecar_vectors = static_cast<double>(engine::StoreTestPeer(*(*opened)).sidecar().size());
    else std::fprintf(stderr, "%s\n", opened.error().to_string().c_str());
    (void)!::write(fds[1], &out, sizeof out);
    ::_exit(0);
  }
  ::close(fds[1]);
  if (::read(fds[0], &figures, sizeof figures) != sizeof figures) figures.ok = false;
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return figures;
}

void BM_OpenStore(benchmark::State& state) {
  const uint64_t count = static_cast<uint64_t>(state.range(0));
  const bool with_codebook = state.range(1) != 0;
  const bool checkpoint = state.range(2) != 0;
  // The million-memory store is kept between runs; the others live for the run.
  const bool kept = count >= kMillion;
  const fs::path dir = kept ? million_dir()
                            : bench_root() / ("open-" + std::to_string(count) + (with_codebook ? "-pq" : "-exact") +
                                              (checkpoint ? "-ckpt" : "-log"));
  if (!store_ready(state, dir, kept, count, with_codebook, checkpoint)) return;
  OpenFigures last;
  double floor_ms = 0;
  for (auto _ : state) {
    floor_ms = read_folder_ms(dir);
    last = open_in_child(dir);
    if (!last.ok) {
      state.SkipWithError("open failed");
      break;
    }
    state.SetIterationTime(last.open_ms / 1000.0);
  }
  state.counters["open_ms"] = last.open_ms;
  state.counters["read_floor_ms"] = floor_ms;
  state.counters["baseline_mb"] = last.baseline_kb / 1024.0;
  state.counters["peak_mb"] = last.peak_kb / 1024.0;
  state.counters["cpu_ms"] = last.cpu_ms;
  state.counters["vectors"] = last.sidecar_vectors;
  std::error_code ec;
  if (!kept) fs::remove_all(dir, ec);
}

double process_cpu_ms() {
  rusage now{};
  ::getrusage(RUSAGE_SELF, &now);
  return cpu_ms_of(now);
}

// Arguments: memories, full-text lanes (-1: the open's own choice).
void BM_RecordPass(benchmark::State& state) {
  const uint64_t count = static_cast<uint64_t>(state.range(0));
  const std::optional<size_t> lanes =
      state.range(1) < 0 ? std::nullopt : std::optional<size_t>(static_cast<size_t>(state.range(1)));
  const bool kept = count >= kMillion;
  const fs::path dir = kept ? million_dir() : bench_root() / ("pass-" + std::to_string(count));
  if (!store_ready(state, dir, true, count, true, true)) return;
  auto recovery = store::open_checkpoint_state(dir, store::FileSystem::real());
  auto codebook = store::read_codebook_in_force(dir, store::FileSystem::real());
  auto dictionaries = store::read_dictionary_record(dir, store::FileSystem::real());
  if (!recovery.ok() || !codebook.ok() || !*codebook || !dictionaries.ok()) {
    state.SkipWithError("reading the store failed");
    return;
  }
  const auto shared_codebook = std::make_shared<const vector::Codebook>(std::move(**codebook));
  double cpu_ms = 0;
  for (auto _ : state) {
    const double cpu_before = process_cpu_ms();
    const auto t0 = std::chrono::steady_clock::now();
    auto built = build_indexes_at_open(dir, recovery->key_index, shared_codebook, *dictionaries,
                                       store::FileSystem::real(), workers::WorkerPool::shared(),
                                       engine::store_settings_from_environment().fts_normalize, kOpenEntriesPerPiece,
                                       lanes);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    cpu_ms = process_cpu_ms() - cpu_before;
    if (!built.ok()) {
      state.SkipWithError(built.error().to_string().c_str());
      break;
    }
    state.SetIterationTime(seconds);
  }
  state.counters["cpu_ms"] = cpu_ms;
  // -1: the open's own choice, one lane for every two pool threads (at most four).
  state.counters["text_lanes"] = static_cast<double>(state.range(1));
  state.counters["pool_threads"] = static_cast<double>(workers::WorkerPool::shared().parallelism());
}

// The disk's floor: one write of a memory record's worth of bytes and one
// flush per commit.
void BM_CommitFloor(benchmark::State& state) {
  const fs::path dir = bench_root() / "floor";
  fs::create_directories(dir);
  auto file = store::FileSystem::real().open_writable(dir / "floor.bin", store::OpenMode::kCreateOrTruncate);
  if (!file.ok()) {
    state.SkipWithError(file.error().text().c_str());
    return;
  }
  store::Record record{store::record_type::kMemory, 1, 1, key_for(1), memory_for(1)};
  const std::vector<uint8_t> bytes = record.encode();
  uint64_t offset = 0;
  for (auto _ : state) {
    if (!store::write_all_at(**file, offset, bytes).ok() || !(*file)->sync().ok()) {
      state.SkipWithError("write or flush failed");
      break;
    }
    offset += bytes.size();
  }
  state.SetItemsProcessed(state.iterations());
  std::error_code ec;
  fs::remove_all(dir, ec);
}

struct SharedFixture {
  std::once_flag once;
  std::unique_ptr<SharedStore> shared;
  std::atomic<uint64_t> next{0};
  std::string error;
};
SharedFixture& shared_fixture() {
  static SharedFixture* f = new SharedFixture;
  return *f;
}

void BM_CommitThroughSharedStore(benchmark::State& state) {
  SharedFixture& f = shared_fixture();
  std::call_once(f.once, [&] {
    auto opened = open_store(bench_root() / "writes", bench::no_model_embedder(bench_model(), kWidth), default_environment());
    if (!opened.ok()) {
      f.error = opened.error().to_string();
      return;
    }
    f.shared = std::make_unique<SharedStore>(std::move(opened).value(), false);
  });
  if (!f.shared) {
    state.SkipWithError(f.error.c_str());
    return;
  }
  const bool flush_after_hold = state.range(0) != 0;
  const std::shared_ptr<store::DurableMark> mark = StoreTestPeer(*f.shared->blocking_lock()).writer().durable_mark();
  const uint64_t flushes_before = mark->flushes();
  for (auto _ : state) {
    const uint64_t n = f.next++;
    store::DataBody body = memory_for(n);
    HeldStoreGuard held = f.shared->blocking_write_as(HolderKind::named("bench"));
    if (flush_after_hold) held.leave_flush_to_release();
    store::GroupBuilder group;
    group.add(store::record_type::kMemory, key_for(n), std::move(body));
    if (!StoreTestPeer(*held).commit(std::move(group)).ok() || !held.release_durable().ok()) {
      state.SkipWithError("commit failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  // Counters add up over the threads: the first one reports for all.
  if (state.thread_index() == 0) {
    const uint64_t flushes = std::max<uint64_t>(1, mark->flushes() - flushes_before);
    state.counters["flush_after_hold"] = flush_after_hold ? 1 : 0;
    state.counters["commits_per_flush"] =
        static_cast<double>(state.iterations() * static_cast<uint64_t>(state.threads())) / static_cast<double>(flushes);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Opens first, while this process is still small: the children inherit its
  // resident pages.
  // Arguments: memories, codebook in force, checkpoint at the end of the log.
  benchmark::RegisterBenchmark("BM_OpenStore", BM_OpenStore)
      ->Args({100000, 0, 1})
      ->Args({100000, 1, 1})
      ->Args({100000, 1, 0})
      ->UseManualTime()
      ->Iterations(3)
      ->Unit(benchmark::kMillisecond);
  if (const char* big = std::getenv("TQ_BENCH_ENGINE_1M"); big && std::string(big) == "1") {
    benchmark::RegisterBenchmark("BM_OpenStore", BM_OpenStore)
        ->Args({1000000, 1, 1})
        ->UseManualTime()
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::RegisterBenchmark("BM_RecordPass", BM_RecordPass)
      ->Args({100000, 0})
      ->Args({100000, -1})
      ->UseManualTime()
      ->Iterations(3)
      ->Unit(benchmark::kMillisecond);
  if (const char* big = std::getenv("TQ_BENCH_ENGINE_1M"); big && std::string(big) == "1") {
    benchmark::RegisterBenchmark("BM_RecordPass", BM_RecordPass)
        ->Args({1000000, 0})
        ->Args({1000000, -1})
        ->Args({1000000, 0})
        ->Args({1000000, -1})
        ->UseManualTime()
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::RegisterBenchmark("BM_CommitFloor", BM_CommitFloor)
      ->UseRealTime()
      ->MinTime(2.0)
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("BM_CommitThroughSharedStore", BM_CommitThroughSharedStore)
      ->Arg(0)
      ->Arg(1)
      ->Threads(1)
      ->Threads(4)
      ->Threads(16)
      ->UseRealTime()
      ->MinTime(2.0)
      ->Unit(benchmark::kMicrosecond);
  return tq::bench::run_benchmarks_beside_the_machine(argc, argv);
}
