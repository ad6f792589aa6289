// Group commit throughput and latency of the write log, beside the floor of a
// raw write-and-flush loop on the same disk (of the payloads, and of the
// same bytes framed as the log frames them) and SQLite in WAL mode with
// synchronous=FULL inserting the same payloads. Each line reports write
// groups per second and the 95th-percentile commit latency.
//
// Files go under $TQ_BENCH_DIR (default: the current folder), so the figures
// are for that disk. Every case runs for about two seconds. A shared disk's
// speed drifts by more than the gap being measured, so after the cases the
// write log and the two raw loops take turns in short stretches, several
// rounds in the same run, and the median of their ratios is printed.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/benchmark_main.h"
#include "store/file_system.h"
#include "store/record.h"
#include "store/write_log.h"

namespace {

namespace fs = std::filesystem;
using tq::store::FileSystem;

constexpr int kMembersPerGroup = 4;
constexpr size_t kTextBytes = 1024;

fs::path bench_root() {
  const char* env = std::getenv("TQ_BENCH_DIR");
  fs::path base = env && *env ? fs::path(env) : fs::current_path();
  return base / ("tq_bench_store." + std::to_string(tq::store::current_process_id()));
}

struct ScratchDir {
  fs::path path;
  explicit ScratchDir(const std::string& name) : path(bench_root() / name) {
    std::error_code ec;
    fs::remove_all(path, ec);
    fs::create_directories(path);
  }
  ~ScratchDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
    fs::remove(bench_root(), ec);
  }
};

tq::ObjectKey key_for(uint64_t n) {
  tq::ObjectKey k;
  for (int i = 0; i < 8; ++i) k.bytes[static_cast<size_t>(8 + i)] = static_cast<uint8_t>(n >> (8 * (7 - i)));
  k.bytes[0] = 1;
  return k;
}

std::string payload(uint64_t n) {
  std::string text = "memory " + std::to_string(n) + ": ";
  while (text.size() < kTextBytes) text += "the quick brown fox jumps over the lazy dog; ";
  text.resize(kTextBytes);
  return text;
}

tq::store::DataBody body_for(uint64_t n) {
  tq::store::DataBody body;
  body.header.block_type = 0;
  std::string text = payload(n);
  body.sections.push_back(tq::store::Section{tq::store::kind_byte(tq::store::SectionKind::Text), {text.begin(), text.end()}});
  return body;
}

// Records each iteration's latency and reports groups/s and p95.
class LatencyRecorder {
 public:
  void start() { t0_ = std::chrono::steady_clock::now(); }
  void stop() {
    samples_.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0_).count());
  }
  void report(benchmark::State& state) {
    if (samples_.empty()) return;
    std::sort(samples_.begin(), samples_.end());
    size_t rank = (samples_.size() * 95 + 99) / 100;
    state.counters["p95_us"] = samples_[std::min(samples_.size(), std::max<size_t>(rank, 1)) - 1];
    state.counters["groups_per_s"] = benchmark::Counter(static_cast<double>(samples_.size()),
                                                        benchmark::Counter::kIsRate);
  }

 private:
  std::chrono::steady_clock::time_point t0_;
  std::vector<double> samples_;
};

tq::EngineResult<tq::store::Writer> new_writer(const fs::path& dir) {
  std::array<uint8_t, 16> model{};
  return tq::store::Writer::create_new(dir, model, 768, tq::store::kDefaultSegmentSizeLimit, 0,
                                       tq::store::FileSystem::real());
}

// The group whose first member is number `first`.
tq::store::GroupBuilder group_for(uint64_t first) {
  tq::store::GroupBuilder group;
  for (uint64_t n = first; n < first + kMembersPerGroup; ++n)
    group.add(tq::store::record_type::kMemory, key_for(n), body_for(n));
  return group;
}

void BM_WriteLogGroupCommit(benchmark::State& state) {
  ScratchDir dir("log");
  auto writer = new_writer(dir.path);
  if (!writer.ok()) {
    state.SkipWithError(writer.error().to_string().c_str());
    return;
  }
  LatencyRecorder latency;
  uint64_t n = 0;
  for (auto _ : state) {
    tq::store::GroupBuilder group = group_for(n);
    n += kMembersPerGroup;
    latency.start();
    auto out = writer->commit(std::move(group));
    latency.stop();
    if (!out.ok()) {
      state.SkipWithError(out.error().to_string().c_str());
      return;
    }
  }
  latency.report(state);
}

// The payloads of the group whose first member is number `first`.
std::vector<uint8_t> payload_bytes(uint64_t first) {
  std::vector<uint8_t> bytes;
  for (uint64_t n = first; n < first + kMembersPerGroup; ++n) {
    std::string text = payload(n);
    bytes.insert(bytes.end(), text.begin(), text.end());
  }
  return bytes;
}

// The same group's records and commit record as the log frames them (about
// 6% more than the texts, so a group no longer fills exactly one page).
std::vector<uint8_t> framed_bytes(uint64_t first) {
  const uint64_t lsn = first / kMembersPerGroup + 1;
  std::vector<uint8_t> bytes;
  for (uint64_t n = first; n < first + kMembersPerGroup; ++n)
    tq::store::Record{tq::store::record_type::kMemory, lsn, lsn, key_for(n), body_for(n)}.encode_into(bytes);
  tq::store::Record commit{tq::store::record_type::kCommit, lsn, lsn, {}, tq::store::CommitBody{kMembersPerGroup, 0}};
  commit.encode_into(bytes);
  return bytes;
}

// A floor: the bytes `group_bytes` gives for each group (from its first
// member's number) appended with one write and one flush per group.
void raw_write_and_flush(benchmark::State& state, const std::string& name,
                         const std::function<std::vector<uint8_t>(uint64_t)>& group_bytes) {
  ScratchDir dir(name);
  auto file = FileSystem::real().open_writable(dir.path / (name + ".bin"), tq::store::OpenMode::kCreateNew);
  if (!file.ok()) {
    state.SkipWithError(file.error().text().c_str());
    return;
  }
  LatencyRecorder latency;
  uint64_t n = 0;
  uint64_t offset = 0;
  for (auto _ : state) {
    const std::vector<uint8_t> bytes = group_bytes(n);
    n += kMembersPerGroup;
    latency.start();
    bool ok = tq::store::write_all_at(**file, offset, bytes).ok() && (*file)->sync().ok();
    latency.stop();
    if (!ok) {
      state.SkipWithError("write or flush failed");
      return;
    }
    offset += bytes.size();
  }
  latency.report(state);
}

// The floor: the payloads alone.
void BM_RawWriteAndFlush(benchmark::State& state) { raw_write_and_flush(state, "raw", payload_bytes); }

// The floor for the very bytes the write log appends.
void BM_RawWriteAndFlushOfFramedGroups(benchmark::State& state) {
  raw_write_and_flush(state, "framed", framed_bytes);
}

// SQLite, write-ahead log, synchronous=FULL: one transaction per group.
void BM_SqliteWalFull(benchmark::State& state) {
  ScratchDir dir("sqlite");
  sqlite3* db = nullptr;
  if (sqlite3_open((dir.path / "bench.sqlite3").c_str(), &db) != SQLITE_OK) {
    state.SkipWithError("sqlite open failed");
    sqlite3_close(db);
    return;
  }
  sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"
                   "CREATE TABLE memories(key BLOB PRIMARY KEY, text BLOB NOT NULL);",
               nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO memories(key, text) VALUES(?, ?)", -1, &insert, nullptr);
  LatencyRecorder latency;
  uint64_t n = 0;
  for (auto _ : state) {
    std::vector<std::string> texts;
    for (int m = 0; m < kMembersPerGroup; ++m) texts.push_back(payload(n + static_cast<uint64_t>(m)));
    latency.start();
    bool ok = sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK;
    for (int m = 0; m < kMembersPerGroup && ok; ++m, ++n) {
      tq::ObjectKey key = key_for(n);
      sqlite3_bind_blob(insert, 1, key.bytes.data(), 16, SQLITE_STATIC);
      sqlite3_bind_blob(insert, 2, texts[static_cast<size_t>(m)].data(),
                        static_cast<int>(texts[static_cast<size_t>(m)].size()), SQLITE_STATIC);
      ok = sqlite3_step(insert) == SQLITE_DONE;
      sqlite3_reset(insert);
    }
    ok = ok && sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
    latency.stop();
    if (!ok) {
      state.SkipWithError(sqlite3_errmsg(db));
      break;
    }
  }
  sqlite3_finalize(insert);
  sqlite3_close(db);
  latency.report(state);
}

BENCHMARK(BM_WriteLogGroupCommit)->UseRealTime()->MinTime(2.0)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RawWriteAndFlush)->UseRealTime()->MinTime(2.0)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RawWriteAndFlushOfFramedGroups)->UseRealTime()->MinTime(2.0)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SqliteWalFull)->UseRealTime()->MinTime(2.0)->Unit(benchmark::kMicrosecond);

// --- The write log and the raw loops in turns ------------------------------

constexpr uint64_t kGroupsPerStretch = 300;
constexpr int kRounds = 7;

double groups_per_second(uint64_t groups, std::chrono::steady_clock::duration took) {
  return static_cast<double>(groups) / std::chrono::duration<double>(took).count();
}

// The write log's next stretch of groups, each committed and flushed.
std::optional<double> log_stretch(tq::store::Writer& writer, uint64_t& n) {
  const auto started = std::chrono::steady_clock::now();
  for (uint64_t g = 0; g < kGroupsPerStretch; ++g, n += kMembersPerGroup) {
    if (!writer.commit(group_for(n)).ok()) return std::nullopt;
  }
  return groups_per_second(kGroupsPerStretch, std::chrono::steady_clock::now() - started);
}

// A raw loop's next stretch: one write and one flush per group, the bytes
// made beforehand as the write log makes its own before its write.
struct RawLoop {
  std::unique_ptr<tq::store::WritableFile> file;
  uint64_t offset = 0;
  uint64_t n = 0;
  std::function<std::vector<uint8_t>(uint64_t)> bytes_of;

  std::optional<double> stretch() {
    const auto started = std::chrono::steady_clock::now();
    for (uint64_t g = 0; g < kGroupsPerStretch; ++g, n += kMembersPerGroup) {
      const std::vector<uint8_t> bytes = bytes_of(n);
      if (!tq::store::write_all_at(*file, offset, bytes).ok() || !file->sync().ok()) return std::nullopt;
      offset += bytes.size();
    }
    return groups_per_second(kGroupsPerStretch, std::chrono::steady_clock::now() - started);
  }
};

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t mid = values.size() / 2;
  return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

bool compare_in_turns() {
  ScratchDir dir("turns");
  auto writer = new_writer(dir.path / "log");
  auto raw = FileSystem::real().open_writable(dir.path / "raw.bin", tq::store::OpenMode::kCreateNew);
  auto framed = FileSystem::real().open_writable(dir.path / "framed.bin", tq::store::OpenMode::kCreateNew);
  if (!writer.ok() || !raw.ok() || !framed.ok()) return false;
  RawLoop raw_loop{std::move(raw).value(), 0, 0, payload_bytes};
  RawLoop framed_loop{std::move(framed).value(), 0, 0, framed_bytes};
  uint64_t n = 0;
  std::printf("\nThe write log's group commit and the raw loops in turns, %llu groups a stretch:\n",
              static_cast<unsigned long long>(kGroupsPerStretch));
  std::printf("  %-6s %12s %12s %12s %10s %10s\n", "round", "log/s", "raw/s", "framed/s", "log/raw", "log/framed");
  std::vector<double> to_raw;
  std::vector<double> to_framed;
  for (int round = 0; round < kRounds; ++round) {
    // The order turns every round, so a drift of the disk favours none.
    std::optional<double> log, plain, same_bytes;
    if (round % 2 == 0) {
      log = log_stretch(*writer, n);
      plain = raw_loop.stretch();
      same_bytes = framed_loop.stretch();
    } else {
      same_bytes = framed_loop.stretch();
      plain = raw_loop.stretch();
      log = log_stretch(*writer, n);
    }
    if (!log || !plain || !same_bytes) return false;
    to_raw.push_back(*log / *plain);
    to_framed.push_back(*log / *same_bytes);
    std::printf("  %-6d %12.0f %12.0f %12.0f %10.2f %10.2f\n", round + 1, *log, *plain, *same_bytes, to_raw.back(),
                to_framed.back());
  }
  std::printf("  median: group commit %.2fx the raw write-and-flush loop, %.2fx the loop of the same framed bytes\n",
              median(to_raw), median(to_framed));
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const int status = tq::bench::run_benchmarks_beside_the_machine(argc, argv);
  if (status != 0) return status;
  if (!compare_in_turns()) {
    std::fprintf(stderr, "the comparison in turns failed\n");
    return 1;
  }
  tq::bench::print_machine();
  return 0;
}
