// The store side of a first sync: a store of 20,000 memories (a short text
// and a 768-wide fp16 vector each, as the real embedder gives) listed as
// its base (every memory as a synced operation), and that base applied to a
// second, empty store with sync on, 256 operations to one commit run (one
// flush) and the state saved after each, as the pulled-entry step applies
// them. Beside it, the floors measured in the same run: the same records
// committed into fresh stores through the store's one write path, one
// write group per memory as the apply commits them, without the apply's
// decoding and checks, flushed one by one and in runs of 256. Figures are operations per second and MB/s of the
// operations' JSON. Files go under $TQ_BENCH_DIR (default: the current
// folder). TQ_BENCH_SYNC_MEMORIES changes the count.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "common/bench_store.h"
#include "common/machine.h"
#include "engine/commit_run.h"
#include "engine/open_store.h"
#include "engine/store_test_peer.h"
#include "sync/apply_ops.h"
#include "sync/outgoing_ops.h"
#include "sync/round_steps.h"
#include "sync/sync_state.h"
#include "sync/sync_store.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr uint16_t kWidth = 768;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::unique_ptr<tq::engine::Store> open_synced(const fs::path& dir, const tq::engine::SharedEmbedder& embedder,
                                               bool fresh) {
  std::filesystem::create_directories(dir);
  if (fresh && !tq::sync::new_sync_state(dir, tq::store::FileSystem::real(), tq::sync::system_wall_clock()).ok()) std::abort();
  tq::engine::StoreEnvironment env = tq::engine::default_environment();
  env.open_sync_state = tq::sync::sync_state_opener();
  auto opened = tq::engine::open_store(dir, embedder, env);
  if (!opened.ok()) {
    std::fprintf(stderr, "open %s: %s\n", dir.c_str(), opened.error().to_string().c_str());
    std::exit(1);
  }
  return std::move(opened).value();
}

void print_rate(const char* what, uint64_t ops, double bytes, double secs) {
  std::printf("%-48s %8.0f ops/s  %7.1f MB/s  (%.2f s)\n", what, static_cast<double>(ops) / secs, bytes / 1e6 / secs,
              secs);
}

}  // namespace

int main() {
  const char* count_env = std::getenv("TQ_BENCH_SYNC_MEMORIES");
  const uint64_t memories = count_env && *count_env ? std::strtoull(count_env, nullptr, 10) : 20000;
  const fs::path root = tq::bench::bench_dir_or(fs::current_path()) /
                        ("tq_bench_sync_apply." + std::to_string(tq::store::current_process_id()));
  std::error_code ec;
  fs::remove_all(root, ec);
  const auto model = tq::bench::counting_model_id(0x40);
  const auto embedder = tq::bench::no_model_embedder(model, kWidth);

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
  if (!tq::bench::build_log_store_in_child(root / "a", plan)) return 1;
  tq::bench::print_machine();
  std::printf("store: %llu memories, %u-wide vectors\n", static_cast<unsigned long long>(memories), kWidth);

  auto a = open_synced(root / "a", embedder, true);
  auto start = Clock::now();
  auto base = tq::sync::all_sync_ops(*a, std::nullopt);
  const double list_secs = seconds_since(start);
  if (!base.ok()) return 1;
  const std::vector<tq::records::SyncOp>& ops = base->first;
  double json_bytes = 0;
  for (const auto& op : ops) json_bytes += static_cast<double>(tq::records::write_sync_op(op).size());
  print_rate("base listed from the store", ops.size(), json_bytes, list_secs);

  auto b = open_synced(root / "b", embedder, true);
  start = Clock::now();
  uint64_t applied = 0;
  // As the pulled-entry step applies them: 256 operations to a commit run
  // (one flush), the state saved after each.
  for (size_t first = 0; first < ops.size(); first += tq::sync::kApplyChunk) {
    tq::engine::CommitRun run(*b);
    for (size_t i = first; i < std::min(ops.size(), first + tq::sync::kApplyChunk); ++i) {
      auto outcome = tq::sync::apply_personal_op(*b, ops[i]);
      if (!outcome.ok()) {
        std::fprintf(stderr, "apply: %s\n", outcome.error().to_string().c_str());
        return 1;
      }
      applied += tq::sync::counts_as_applied(*outcome);
    }
    if (!run.finish().ok() || !tq::sync::save_sync_meta_locked(*b).ok()) return 1;
  }
  const double apply_secs = seconds_since(start);
  print_rate("applied to an empty store (sync on)", applied, json_bytes, apply_secs);

  // The floors: A's records committed as they are, one group per memory,
  // flushed one by one and in runs of 256 as the apply flushes them.
  std::vector<std::pair<tq::ObjectKey, tq::store::DataBody>> records;
  for (const auto& [key, entry] : tq::engine::StoreTestPeer(*a).key_index().entries()) {
    auto record = a->read_record(entry);
    if (!record.ok()) return 1;
    records.emplace_back(key, *tq::store::as_data(record->body));
  }
  const auto floor_run = [&](const char* name, size_t run_length) -> double {
    auto c = open_synced(root / name, embedder, true);
    std::vector<std::pair<tq::ObjectKey, tq::store::DataBody>> copies = records;
    const auto started = Clock::now();
    for (size_t first = 0; first < copies.size(); first += run_length) {
      tq::engine::CommitRun run(*c);
      for (size_t i = first; i < std::min(copies.size(), first + run_length); ++i) {
        tq::store::GroupBuilder group;
        group.add(tq::store::record_type::kMemory, copies[i].first, std::move(copies[i].second));
        if (!tq::engine::StoreTestPeer(*c).commit(std::move(group)).ok()) std::exit(1);
      }
      if (!run.finish().ok()) std::exit(1);
    }
    return seconds_since(started);
  };
  const double one_by_one = floor_run("c1", 1);
  print_rate("floor: the write path, one flush per record", records.size(), json_bytes, one_by_one);
  const double floor_secs = floor_run("c256", tq::sync::kApplyChunk);
  print_rate("floor: the write path, one flush per 256 records", records.size(), json_bytes, floor_secs);
  std::printf("apply / floor: %.2f of the write path's rate (one flush per 256 records)\n", floor_secs / apply_secs);

  a.reset();
  b.reset();
  fs::remove_all(root, ec);
  return 0;
}
