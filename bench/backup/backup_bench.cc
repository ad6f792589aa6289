// Snapshot and restore throughput of a 100,000-memory store (each memory a
// short text and a 768-wide fp16 vector, as the real embedder gives): the
// store's encrypted snapshot into an empty destination, then the restore of
// that snapshot into a fresh folder (every blob read, authenticated,
// decompressed, checked and written, the set certified by a full scan), and
// the restored store's first open. Beside them, the floor measured in the
// same run: the same store files read whole and written to new files, each
// flushed, with the folder flushed. Figures are MB/s of store bytes (10^6
// bytes per second). Files go under $TQ_BENCH_DIR (default: the current
// folder). TQ_BENCH_BACKUP_MEMORIES changes the count.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "backup/snapshot_restore.h"
#include "backup/snapshot_writer.h"
#include "common/bench_store.h"
#include "common/machine.h"
#include "engine/open_store.h"
#include "store/segment_file.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr uint16_t kWidth = 768;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

uint64_t folder_bytes(const fs::path& dir) {
  uint64_t total = 0;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.is_regular_file()) total += e.file_size();
  return total;
}

// The floor: every file of `from` read whole and written anew into `to`,
// each flushed, then the folder flushed.
void copy_with_flushes(const fs::path& from, const fs::path& to) {
  fs::create_directories(to);
  auto& fsys = tq::store::FileSystem::real();
  for (const auto& e : fs::directory_iterator(from)) {
    if (!e.is_regular_file()) continue;
    auto in = fsys.open_readable(e.path());
    if (!in.ok()) std::abort();
    std::vector<uint8_t> bytes(static_cast<size_t>(e.file_size()));
    if (!tq::store::read_exact_at(**in, 0, bytes.data(), bytes.size()).ok()) std::abort();
    auto out = fsys.open_writable(to / e.path().filename(), tq::store::OpenMode::kCreateNew);
    if (!out.ok() || !tq::store::write_all_at(**out, 0, bytes).ok() || !(*out)->sync().ok()) std::abort();
  }
  tq::store::fsync_dir(to, fsys);
}

void line(const char* what, uint64_t bytes, double secs) {
  std::printf("%-46s %8.1f MB/s  (%.0f MB in %.2f s)\n", what, static_cast<double>(bytes) / 1e6 / secs,
              static_cast<double>(bytes) / 1e6, secs);
}

}  // namespace

int main() {
  const char* count_env = std::getenv("TQ_BENCH_BACKUP_MEMORIES");
  const uint64_t memories = count_env && *count_env ? std::strtoull(count_env, nullptr, 10) : 100000;
  const fs::path root = tq::bench::bench_dir_or(fs::current_path()) /
                        ("tq_bench_backup." + std::to_string(tq::store::current_process_id()));
  std::error_code ec;
  fs::remove_all(root, ec);
  const fs::path store_dir = root / "store";
  const auto model = tq::bench::counting_model_id(0x40);

  tq::bench::LogStorePlan plan;
  plan.model = model;
  plan.width = kWidth;
  plan.count = memories;
  plan.key = [](uint64_t n) { return tq::bench::sequence_key(n, 8); };
  plan.memory = [](uint64_t n) {
    return tq::bench::memory_body("memory " + std::to_string(n) + ": the harbour crane inspection moved to week " +
                                      std::to_string(n % 52) + ", and the ferry timetable changes with it",
                                  {}, tq::bench::normal_vector(static_cast<uint32_t>(n), kWidth));
  };
  if (!tq::bench::build_log_store_in_child(store_dir, plan)) return 1;

  tq::bench::print_machine();
  std::printf("store: %llu memories, %u-wide vectors\n", static_cast<unsigned long long>(memories), kWidth);

  tq::backup::BackupCipherKey key{};
  key.fill(0x5a);
  const fs::path dest = root / "dest";
  uint64_t store_bytes = 0;
  double snapshot_secs = 0;
  {
    auto opened = tq::engine::open_store(store_dir, tq::bench::no_model_embedder(model, kWidth), tq::engine::default_environment());
    if (!opened.ok()) {
      std::fprintf(stderr, "open: %s\n", opened.error().to_string().c_str());
      return 1;
    }
    // What the snapshot holds: the sealed segments and the newest checkpoint.
    store_bytes = folder_bytes(store_dir);
    const auto start = Clock::now();
    auto written = (*opened)->backup_snapshot(dest, key, 7);
    snapshot_secs = seconds_since(start);
    if (!written.ok()) {
      std::fprintf(stderr, "snapshot: %s\n", written.error().to_string().c_str());
      return 1;
    }
  }
  const uint64_t sealed_bytes = folder_bytes(dest / "blobs");

  const fs::path restored = root / "restored";
  auto start = Clock::now();
  auto restore = tq::backup::restore_snapshot_into(dest, key, std::nullopt, restored, tq::store::FileSystem::real());
  const double restore_secs = seconds_since(start);
  if (!restore.ok()) {
    std::fprintf(stderr, "restore: %s\n", restore.error().to_string().c_str());
    return 1;
  }
  const uint64_t restored_bytes = folder_bytes(restored);
  start = Clock::now();
  {
    auto opened = tq::engine::open_store_certified(restored, tq::bench::no_model_embedder(model, kWidth), tq::engine::default_environment(),
                                                   restore->certified_compaction_outputs);
    if (!opened.ok()) {
      std::fprintf(stderr, "open restored: %s\n", opened.error().to_string().c_str());
      return 1;
    }
  }
  const double open_secs = seconds_since(start);

  start = Clock::now();
  copy_with_flushes(store_dir, root / "floor");
  const double floor_secs = seconds_since(start);

  std::printf("sealed blobs: %.0f MB for %.0f MB of store files\n", static_cast<double>(sealed_bytes) / 1e6,
              static_cast<double>(store_bytes) / 1e6);
  line("snapshot (seal and write every blob)", store_bytes, snapshot_secs);
  line("restore (read, open, check, write, full scan)", restored_bytes, restore_secs);
  line("restore and first open of the restored store", restored_bytes, restore_secs + open_secs);
  line("floor: read and write the same bytes, flushed", store_bytes, floor_secs);
  fs::remove_all(root, ec);
  return 0;
}
