// Reclaiming the space of 300,000 forgotten memories (the administration
// reclaim with include_memories: the forgotten-data figures read before,
// the reclaim pass, the figures read again after), beside its floor
// measured in the same run: reading the same input segment files and
// writing as many bytes as the pass kept, flushed, with nothing else done.
// The store is built once into /var/cache/tavelquorn/bench (TQ_BENCH_DIR
// overrides) and copied for every run. Run by hand; not in CI:
//   tq_bench_compaction_pass --benchmark_filter=Reclaim
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <vector>

#include "base/time.h"
#include "engine/store_test_peer.h"
#include "common/bench_store.h"
#include "common/machine.h"
#include "engine/record_documents.h"
#include "engine/open_store.h"
#include "store/storage_report.h"
#include "workers/worker_pool.h"

// The reclaim benchmark's own names, apart from the compaction pass
// benchmark's that share its program.
namespace tq::engine::reclaim_bench {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr uint16_t kWidth = 64;
constexpr uint64_t kForgotten = 300'000;
// Every fourth memory stays; the other three are forgotten.
constexpr uint64_t kWritten = kForgotten / 3 * 4;
constexpr uint64_t kKept = kWritten - kForgotten;

[[noreturn]] void fail(const std::string& what) {
  std::cerr << "reclaim bench: " << what << "\n";
  std::exit(1);
}

std::string text_of(uint64_t n) {
  std::mt19937_64 rng(n);
  std::string text;
  while (text.size() < 300) text += "word" + std::to_string(rng() % 5000) + ' ';
  return text;
}

// The j-th forgotten memory.
uint64_t forgotten_memory(uint64_t j) { return j / 3 * 4 + 1 + j % 3; }

// The memories, then one tombstone for each forgotten one (holding its
// content, as a forget of a hand-saved memory leaves it), all forgotten two
// hours before the build: past the reclaim's one hour, well inside the
// 30 days a scheduled pass keeps them.
void build_store(const fs::path& dir) {
  fs::remove_all(dir);
  const uint64_t forgotten_at = base::now_unix_ms() - 2 * 3'600'000ull;
  bench::LogStorePlan plan;
  plan.model = bench::counting_model_id(0x61);
  plan.width = kWidth;
  plan.count = kWritten + kForgotten;
  plan.key = [](uint64_t n) { return bench::sequence_key(n < kWritten ? n : forgotten_memory(n - kWritten)); };
  plan.memory = [forgotten_at](uint64_t n) {
    const uint64_t m = n < kWritten ? n : forgotten_memory(n - kWritten);
    store::DataBody body = bench::memory_body(text_of(m), {}, bench::ramp_vector(m, kWidth));
    if (n >= kWritten) {
      body.header.deleted = true;
      body.header.deleted_at = forgotten_at;
    }
    return body;
  };
  if (!bench::build_log_store_in_child(dir, plan)) fail("could not build the store");
  std::ofstream(dir / "built") << plan.count << "\n";
}

std::map<std::string, uint64_t> segment_files(const fs::path& dir) {
  std::map<std::string, uint64_t> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().extension() == ".tqseg") out[e.path().filename().string()] = e.file_size();
  return out;
}

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

store::TombstoneDetail measure(const Store& s) {
  return store::measure_tombstone_detail(s.dir(), store::forgotten_record_locations(engine::StoreTestPeer(s).key_index()),
                                         base::now_unix_ms(), record_documents(), s.file_system());
}

// The floor: every input file read through once, and `kept_bytes` written
// to one new file and flushed.
double copy_floor(const fs::path& from, const std::vector<std::string>& inputs, uint64_t kept_bytes,
                  const fs::path& to) {
  std::vector<char> buffer(1 << 20);
  const auto t0 = Clock::now();
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) fail("could not make the floor's file");
  uint64_t written = 0;
  for (const std::string& name : inputs) {
    const int in = ::open((from / name).c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) fail("could not read " + name);
    for (ssize_t n; (n = ::read(in, buffer.data(), buffer.size())) > 0;) {
      const uint64_t part = std::min<uint64_t>(static_cast<uint64_t>(n), kept_bytes - written);
      if (part > 0 && ::write(out, buffer.data(), part) != static_cast<ssize_t>(part)) fail("floor write");
      written += part;
    }
    ::close(in);
  }
  if (::fdatasync(out) != 0) fail("floor flush");
  ::close(out);
  return seconds_since(t0);
}

// CPU time of the calling thread, which runs the pass start to end, and of
// the whole process, which adds the threads the pass borrows (nothing else
// runs while it does).
double cpu_seconds(clockid_t clock) {
  timespec t{};
  ::clock_gettime(clock, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

void flush_folder(const fs::path& dir) {
  for (const auto& e : fs::directory_iterator(dir)) {
    const int fd = ::open(e.path().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::fsync(fd) != 0) fail("could not flush " + e.path().string());
    ::close(fd);
  }
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 || ::fsync(fd) != 0) fail("could not flush " + dir.string());
  ::close(fd);
}

void BM_ReclaimForgotten(benchmark::State& state) {
  const fs::path root = bench::bench_dir_or("/var/cache/tavelquorn/bench");
  const fs::path built = root / "reclaim_store";
  const fs::path work = root / "reclaim_work";
  if (!fs::exists(built / "built")) build_store(built);
  bench::print_machine();

  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(work);
    fs::create_directories(work);
    for (const auto& e : fs::directory_iterator(built)) {
      const std::string name = e.path().filename().string();
      if (name != "built" && name.rfind(".tavelquorn.lock", 0) != 0) fs::copy_file(e.path(), work / name);
    }
    // The copy's own dirty pages are flushed before the clock starts: a
    // store's segments were written back long before anyone reclaims them,
    // and deleting a file whose pages are still being written waits for
    // that writeback.
    flush_folder(work);
    const std::map<std::string, uint64_t> before_files = segment_files(work);
    auto opened = open_store(work, bench::no_model_embedder(bench::counting_model_id(0x61), kWidth), default_environment());
    if (!opened.ok()) fail(opened.error().to_string());
    Store& s = **opened;
    state.ResumeTiming();

    auto t0 = Clock::now();
    const store::TombstoneDetail before = measure(s);
    const double measure_before_s = seconds_since(t0);
    t0 = Clock::now();
    const auto reclaim_t0 = t0;
    const double cpu_before_s = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
    const double all_cpu_before_s = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID);
    auto reclaimed = s.reclaim_forgotten(true);
    const double reclaim_cpu_s = cpu_seconds(CLOCK_THREAD_CPUTIME_ID) - cpu_before_s;
    const double reclaim_all_cpu_s = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID) - all_cpu_before_s;
    const double reclaim_s = seconds_since(t0);
    if (!reclaimed.ok()) fail(reclaimed.error().to_string());
    if (!reclaimed->compacted) fail("the reclaim changed nothing");
    t0 = Clock::now();
    const store::TombstoneDetail after = measure(s);
    const double measure_after_s = seconds_since(t0);
    // The retired inputs are deleted behind the pass; a close waits for that.
    engine::StoreTestPeer(s).wait_for_retired_segments();
    const double deleted_s = seconds_since(reclaim_t0);

    state.PauseTiming();
    const std::map<std::string, uint64_t> after_files = segment_files(work);
    std::vector<std::string> inputs;
    uint64_t input_bytes = 0, output_bytes = 0;
    for (const auto& [name, size] : before_files) {
      if (!after_files.contains(name)) {
        inputs.push_back(name);
        input_bytes += size;
      }
    }
    for (const auto& [name, size] : after_files) {
      if (!before_files.contains(name)) output_bytes += size;
    }
    opened->reset();
    const double floor_s = copy_floor(built, inputs, output_bytes, work / "floor.copy");
    const double total_s = measure_before_s + reclaim_s + measure_after_s;

    std::printf(
        "reclaim of %llu forgotten memories (%llu kept): %zu input segments, %.1f MB in, %.1f MB out, "
        "%llu records relocated\n"
        "  forgotten content %.1f MB -> %.1f MB\n"
        "  figures before %.2f s + reclaim %.2f s + figures after %.2f s = %.2f s\n"
        "  floor (read the same inputs, write the kept bytes, flush): %.2f s; reclaim pass %.1fx the floor, "
        "whole method %.1fx\n"
        "  reclaim pass on the CPU %.2f s on its own thread, %.2f s with the %zu threads it may borrow; its inputs "
        "deleted %.2f s after it began\n",
        static_cast<unsigned long long>(kForgotten), static_cast<unsigned long long>(kKept), inputs.size(),
        input_bytes / 1e6, output_bytes / 1e6, static_cast<unsigned long long>(reclaimed->relocated),
        before.forgotten_content_bytes / 1e6, after.forgotten_content_bytes / 1e6, measure_before_s, reclaim_s,
        measure_after_s, total_s, floor_s, reclaim_s / floor_s, total_s / floor_s, reclaim_cpu_s, reclaim_all_cpu_s,
        workers::WorkerPool::shared().parallelism() - 1, deleted_s);
    bench::print_machine();
    state.counters["reclaim_s"] = reclaim_s;
    state.counters["method_s"] = total_s;
    state.counters["floor_s"] = floor_s;
    state.counters["deleted_s"] = deleted_s;
    state.counters["cpu_s"] = reclaim_all_cpu_s;
    state.counters["input_MB"] = input_bytes / 1e6;
    state.counters["output_MB"] = output_bytes / 1e6;
    state.counters["relocated"] = static_cast<double>(reclaimed->relocated);
    state.ResumeTiming();
  }
  fs::remove_all(work);
}
BENCHMARK(BM_ReclaimForgotten)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace tq::engine::reclaim_bench
