// The scheduled compaction pass on a 1 GB store: how fast it rewrites the
// store (MB of sealed segments per second, and MB relocated per second) and
// how long a reader waits for the store while the pass runs, next to the
// same readers' waits without a pass. The store is built once into
// /var/cache/tavelquorn/bench (TQ_BENCH_DIR overrides) and copied for every
// run, so each pass starts from the same files. Run by hand; not in CI.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <random>
#include <thread>

#include "base/time.h"
#include "common/bench_store.h"
#include "engine/shared_store.h"
#include "engine/store_test_peer.h"
#include "store/segment_file.h"

namespace tq::engine {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr uint16_t kWidth = 64;
constexpr uint64_t kTargetBytes = 1ull << 30;
constexpr size_t kTextBytes = 16 * 1024;
constexpr uint64_t kGroup = 16;

SharedEmbedder bench_embedder() { return bench::no_model_embedder(bench::counting_model_id(0x51), kWidth); }

ObjectKey key_of(uint64_t n) { return bench::sequence_key(n); }

store::DataBody memory_of(uint64_t n, std::mt19937_64& rng) {
  static const std::vector<std::string> words = [] {
    std::vector<std::string> w;
    for (int i = 0; i < 256; ++i) w.push_back("word" + std::to_string(i * 7919 % 1000));
    return w;
  }();
  std::string text;
  text.reserve(kTextBytes + 16);
  while (text.size() < kTextBytes) {
    text += words[rng() % words.size()];
    text += ' ';
  }
  return bench::memory_body(text, {}, bench::ramp_vector(n, kWidth));
}

uint64_t segment_bytes(const fs::path& dir) {
  uint64_t total = 0;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().extension() == ".tqseg") total += e.file_size();
  return total;
}

fs::path bench_root() { return bench::bench_dir_or("/var/cache/tavelquorn/bench"); }

[[noreturn]] void fail(const std::string& what) {
  std::cerr << "compaction_pass bench: " << what << "\n";
  std::exit(1);
}

// Memories of 16 KB text, a tenth of them rewritten later (their first
// versions become dead bytes) and a tenth forgotten 40 days ago (purged by
// the pass), until the segments hold 1 GB. Returns the number of memories.
uint64_t build_store(const fs::path& dir) {
  fs::remove_all(dir);
  fs::create_directories(dir);
  auto opened = open_store(dir, bench_embedder(), default_environment());
  if (!opened.ok()) fail(opened.error().to_string());
  Store& s = **opened;
  std::mt19937_64 rng(7);
  const uint64_t long_ago = base::now_unix_ms() - 40ull * 86400000;
  uint64_t n = 0;
  while (segment_bytes(dir) < kTargetBytes) {
    store::GroupBuilder group;
    for (uint64_t i = 0; i < kGroup; ++i, ++n) group.add(store::record_type::kMemory, key_of(n), memory_of(n, rng));
    if (n > 1000) {
      const uint64_t old = rng() % (n - 1000);
      if (old % 2 == 0) {
        group.add(store::record_type::kMemory, key_of(old), memory_of(old, rng));
      } else {
        store::DataBody gone = memory_of(old, rng);
        gone.header.deleted = true;
        gone.header.deleted_at = long_ago;
        group.add(store::record_type::kMemory, key_of(old), std::move(gone));
      }
    }
    if (auto done = StoreTestPeer(s).commit(std::move(group)); !done.ok()) fail(done.error().to_string());
  }
  std::ofstream(dir / "built") << n << "\n";
  return n;
}

uint64_t ensure_store(const fs::path& dir) {
  std::ifstream marker(dir / "built");
  uint64_t n = 0;
  if (marker >> n && n > 0) return n;
  return build_store(dir);
}

struct WaitFigures {
  uint64_t reads = 0;
  double max_ms = 0;
  double p99_ms = 0;
};

// Readers that take the store, read one random memory and give it back,
// until told to stop.
WaitFigures read_while(SharedStore& shared, uint64_t memories, const std::function<void()>& during) {
  std::atomic<bool> done{false};
  std::vector<std::vector<double>> waits(2);
  std::vector<std::thread> readers;
  for (size_t t = 0; t < waits.size(); ++t) {
    readers.emplace_back([&, t] {
      std::mt19937_64 rng(t + 1);
      while (!done.load()) {
        const auto asked = Clock::now();
        StoreReadGuard guard = shared.blocking_lock();
        waits[t].push_back(std::chrono::duration<double, std::milli>(Clock::now() - asked).count());
        if (auto entry = engine::StoreTestPeer(*guard).key_index().get(key_of(rng() % memories))) (void)guard->read_record(*entry);
        guard.release();
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
  }
  during();
  done.store(true);
  for (auto& r : readers) r.join();
  std::vector<double> all;
  for (auto& w : waits) all.insert(all.end(), w.begin(), w.end());
  std::sort(all.begin(), all.end());
  WaitFigures f;
  f.reads = all.size();
  if (!all.empty()) {
    f.max_ms = all.back();
    f.p99_ms = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  }
  return f;
}

void BM_CompactionPass(benchmark::State& state) {
  const fs::path root = bench_root();
  const fs::path built = root / "compaction_pass_store";
  const fs::path work = root / "compaction_pass_work";
  const uint64_t memories = ensure_store(built);

  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(work);
    fs::create_directories(work);
    for (const auto& e : fs::directory_iterator(built))
      if (e.path().filename() != "built" && e.path().filename() != ".tavelquorn.lock" &&
          e.path().filename() != ".tavelquorn.lock.info")
        fs::copy_file(e.path(), work / e.path().filename());
    const uint64_t input_bytes = segment_bytes(work);
    auto opened = open_store(work, bench_embedder(), default_environment());
    if (!opened.ok()) fail(opened.error().to_string());
    SharedStore shared(std::move(opened).value(), false);
    const WaitFigures quiet =
        read_while(shared, memories, [] { std::this_thread::sleep_for(std::chrono::seconds(3)); });
    state.ResumeTiming();

    std::atomic<bool> stop{false};
    EngineResult<std::optional<store::PublishResult>> result = std::optional<store::PublishResult>();
    double seconds = 0;
    // The longest write hold of the pass, seen through its holder entry.
    std::atomic<bool> passing{true};
    double longest_hold_ms = 0;
    std::thread watcher([&] {
      while (passing.load()) {
        if (auto held = LockHolders::held_for(shared.identity());
            held && held->holder.kind() == HolderKind::Kind::Compaction)
          longest_hold_ms = std::max(longest_hold_ms, std::chrono::duration<double, std::milli>(held->elapsed).count());
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
    });
    const WaitFigures during = read_while(shared, memories, [&] {
      const auto t0 = Clock::now();
      result = Store::compaction_pass(shared, CompactionPassOptions{}, stop);
      seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    });
    passing.store(false);
    watcher.join();
    if (!result.ok()) fail(result.error().to_string());
    if (!*result) fail("the pass changed nothing");

    state.counters["input_MB"] = static_cast<double>(input_bytes) / 1e6;
    state.counters["pass_s"] = seconds;
    state.counters["input_MB_per_s"] = static_cast<double>(input_bytes) / 1e6 / seconds;
    state.counters["relocated_MB_per_s"] = static_cast<double>((*result)->bytes_relocated) / 1e6 / seconds;
    state.counters["records_relocated"] = static_cast<double>((*result)->records_relocated);
    state.counters["reader_wait_max_ms"] = during.max_ms;
    state.counters["reader_wait_p99_ms"] = during.p99_ms;
    state.counters["reads_during_pass"] = static_cast<double>(during.reads);
    state.counters["pass_longest_hold_ms"] = longest_hold_ms;
    state.counters["quiet_wait_max_ms"] = quiet.max_ms;
    state.counters["quiet_wait_p99_ms"] = quiet.p99_ms;
  }
  fs::remove_all(work);
}
BENCHMARK(BM_CompactionPass)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace tq::engine

BENCHMARK_MAIN();
