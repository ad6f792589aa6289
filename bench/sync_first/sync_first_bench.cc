// The first sync of a store from computer A to computer B through the
// loopback account service (plain http on 127.0.0.1, written in Python):
// A's journal reseeded from every memory, A's rounds sealing and uploading
// every batch with its signed entry, then B's rounds pulling, verifying,
// downloading, opening and applying them into an empty store. Each memory
// is a short text and a 768-wide fp16 vector, as the real embedder gives.
// Beside it, the floor measured in the same run: the same operations sealed
// (compressed and encrypted) in the same batches alone, with no service and
// no store; and a second floor that adds what B must do with the batches
// whatever carries them: open each one and apply its operations into an
// empty store, written and indexed, with one flush (the batches opened on
// the worker threads and the vector index's room reserved, as a pull does).
// Figures are operations
// per second and MB/s of sealed bytes
// (10^6 bytes per second). Then the steady state: one change on A carried to
// B by a round on each, back to back; and the bytes the first round after a
// restart of A that changed nothing uploads (none is the goal).
// TQ_BENCH_SYNC_MEMORIES changes the count (default 20,000: this machine is
// shared; the figure is 100,000).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "account_service.h"
#include "common/bench_store.h"
#include "common/machine.h"
#include "common/temp_dir.h"
#include "engine/commit_run.h"
#include "engine/open_store.h"
#include "engine/shared_store.h"
#include "engine/store_test_peer.h"
#include "sync/apply_ops.h"
#include "sync/outgoing_ops.h"
#include "sync/round_steps.h"
#include "sync/sync_enable.h"
#include "sync/sync_state.h"
#include "sync/sync_store.h"
#include "sync_client/round_steps.h"
#include "sync_client/sync_round.h"
#include "sync_frames/sealed_batch.h"
#include "workers/worker_pool.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace tq;
using account::test::kAccount;

constexpr uint16_t kWidth = 768;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "sync_first: %s\n", what.c_str());
  std::exit(1);
}

std::unique_ptr<engine::SharedStore> open_synced(const fs::path& dir, const engine::SharedEmbedder& embedder) {
  engine::StoreEnvironment env = engine::default_environment();
  env.open_sync_state = sync::sync_state_opener();
  auto opened = engine::open_store(dir, embedder, env);
  if (!opened.ok()) fail("open " + dir.string() + ": " + opened.error().to_string());
  return std::make_unique<engine::SharedStore>(std::move(opened).value());
}

// Rounds until one moves nothing more; the totals.
state::SyncReport rounds(engine::SharedStore& shared, const fs::path& folder) {
  const sync_client::RoundSteps steps = sync_client::default_round_steps();
  state::SyncReport total;
  for (;;) {
    const sync_client::RoundOutcome outcome = sync_client::run_sync_round(shared, folder, steps);
    if (outcome.kind != sync_client::RoundOutcome::Kind::kCompleted) fail("round: " + outcome.text);
    total.pushed_entries += outcome.report.pushed_entries;
    total.pushed_ops += outcome.report.pushed_ops;
    total.pulled_entries += outcome.report.pulled_entries;
    total.applied_ops += outcome.report.applied_ops;
    total.head_seq = outcome.report.head_seq;
    if (outcome.report.pushed_entries == 0 && outcome.report.pulled_entries == 0) return total;
  }
}

// The sealed bytes of every entry the service holds in the account's log.
uint64_t stored_log_bytes(const account::test::AccountService& service) {
  uint64_t bytes = 0;
  const nlohmann::ordered_json stored = service.read("sync-logs");
  for (const auto& entry : stored["logs"][kAccount]) bytes += entry["bytes"].get<uint64_t>();
  return bytes;
}

}  // namespace

int main() {
  const char* count_env = std::getenv("TQ_BENCH_SYNC_MEMORIES");
  const uint64_t count = count_env && *count_env ? std::strtoull(count_env, nullptr, 10) : 20'000;
  bench::print_machine();

  account::test::AccountService service;
  if (service.base().empty()) fail("the loopback account service did not start");
  account::test::RosterLog log{kAccount};
  account::test::Computer a, b;
  log.push(log.genesis(a.device));
  log.push(log.add(a.device, b.device, 1));
  service.register_device(kAccount, a.device);
  service.register_device(kAccount, b.device);
  service.set_account(kAccount, account::vault_auth_pub(log.vault_key(1)));
  service.seed_roster(log);
  for (account::test::Computer* c : {&a, &b}) {
    account::Account opened = c->enrol(service, kAccount);
    account::VaultKeyMap keys;
    keys[1] = log.vault_key(1);
    if (!account::save_vault_keys(opened, keys).ok()) fail("vault keys");
    if (!account::save_recovery_pub(opened, crypto::x25519_public(crypto::random_secret32())).ok()) fail("recovery");
    opened.state.vault_key_version = 1;
    if (!account::save_account(opened).ok()) fail("account");
  }

  tq::testing::TempDir root("tq-bench-sync");
  const fs::path dir_a = root.path() / "a", dir_b = root.path() / "b";
  const engine::EmbeddingModelId model = bench::counting_model_id(7);
  bench::LogStorePlan plan;
  plan.model = model;
  plan.width = kWidth;
  plan.count = count;
  plan.key = [](uint64_t n) { return bench::sequence_key(n); };
  plan.memory = [](uint64_t n) {
    return bench::memory_body("memory " + std::to_string(n) + " of the first sync: the harbour log line " +
                                  std::to_string(n * 7919 % 100'000),
                              {}, bench::normal_vector(static_cast<uint32_t>(n), kWidth));
  };
  if (auto failed = bench::build_log_store(dir_a, plan)) fail("building A: " + *failed);
  fs::create_directories(dir_b);
  const engine::SharedEmbedder embedder = bench::no_model_embedder(model, kWidth);

  auto shared_a = open_synced(dir_a, embedder);
  std::vector<records::SyncOp> ops;
  {
    engine::HeldStoreGuard held = shared_a->blocking_write_as(engine::HolderKind::sync());
    if (auto seeded = sync::ensure_sync(held.store(), true); !seeded.ok()) fail("seeding: " + seeded.error().to_string());
    auto all = sync::all_sync_ops(held.store(), std::nullopt);
    if (!all.ok()) fail("all ops: " + all.error().to_string());
    ops = std::move(all->first);
  }

  // The floor: the same operations sealed in batches of the round's size.
  const Clock::time_point floor_started = Clock::now();
  uint64_t floor_bytes = 0;
  const account::VaultKey key{log.vault_key(1), 1};
  std::vector<crypto::Bytes> sealed_batches;
  for (size_t first = 0; first < ops.size(); first += sync::kPendingMaxIds) {
    std::vector<records::SyncOp> batch(ops.begin() + static_cast<long>(first),
                                       ops.begin() + static_cast<long>(std::min(ops.size(), first + sync::kPendingMaxIds)));
    auto sealed = sync_frames::encrypt_sync_batch(key, kAccount, a.device.id(), std::move(batch));
    if (!sealed.ok()) fail("sealing: " + sealed.error().display());
    floor_bytes += sealed->size();
    sealed_batches.push_back(std::move(sealed).value());
  }
  const double floor_s = seconds_since(floor_started);

  // The second floor adds what B must do with them whatever carries them:
  // open each batch and apply its operations into an empty store (written
  // and indexed), with one flush at the end; no service, no entries, no
  // positions.
  const fs::path dir_c = root.path() / "c";
  fs::create_directories(dir_c);
  double open_apply_s = 0;
  {
    auto shared_c = open_synced(dir_c, embedder);
    engine::HeldStoreGuard held = shared_c->blocking_write_as(engine::HolderKind::sync());
    if (auto on = sync::ensure_sync(held.store(), false); !on.ok()) fail("sync on: " + on.error().to_string());
    const sync_frames::HeldKeys keys{{1, log.vault_key(1)}};
    const Clock::time_point started = Clock::now();
    // Opened side by side on the process's worker threads, as a pull opens
    // a page's batches.
    std::vector<std::optional<Result<sync_frames::OpenedBatch, account::AccountError>>> opened(sealed_batches.size());
    workers::WorkerPool::shared().run(sealed_batches.size(), [&](size_t i) {
      opened[i] = sync_frames::decrypt_sync_batch(keys, kAccount, sealed_batches[i]);
    });
    engine::StoreTestPeer(held.store()).sidecar().reserve(ops.size(), kWidth);
    engine::CommitRun run(held.store());
    for (auto& batch : opened) {
      if (!batch->ok()) fail("opening: " + batch->error().display());
      for (const records::SyncOp& op : (*batch)->ops)
        if (auto applied = sync::apply_sync_ops(held.store(), op); !applied.ok())
          fail("applying: " + applied.error().to_string());
      batch.reset();
    }
    if (auto flushed = run.finish(); !flushed.ok()) fail("flushing: " + flushed.error().to_string());
    open_apply_s = seconds_since(started);
  }
  sealed_batches.clear();

  const Clock::time_point push_started = Clock::now();
  const state::SyncReport pushed = rounds(*shared_a, a.dir.path());
  const double push_s = seconds_since(push_started);
  const uint64_t stored_bytes = stored_log_bytes(service);

  auto shared_b = open_synced(dir_b, embedder);
  const Clock::time_point pull_started = Clock::now();
  const state::SyncReport pulled = rounds(*shared_b, b.dir.path());
  const double pull_s = seconds_since(pull_started);
  uint64_t live_b = 0;
  {
    engine::HeldStoreGuard held = shared_b->blocking_write_as(engine::HolderKind::sync());
    live_b = held->properties().live_entries;
  }
  // A's rounds may end with a base (due once more than 4 MiB were appended
  // since the last one); B then skips to it, so it applies fewer
  // operations than A sent.
  if (live_b != count) {
    fail("B holds " + std::to_string(live_b) + " memories after applying " + std::to_string(pulled.applied_ops) +
         " of " + std::to_string(pushed.pushed_ops) + " operations");
  }

  // Steady state: one change on A (a new partition), A's round, B's round,
  // back to back; the daemon's thread adds its wait between rounds (60 s
  // after a completed one, or none when woken).
  std::vector<double> steady;
  for (int i = 0; i < 5; ++i) {
    const Clock::time_point started = Clock::now();
    {
      engine::HeldStoreGuard held = shared_a->blocking_write_as(engine::HolderKind::named("bench"));
      if (auto made = held->partitions().create("steady " + std::to_string(i)); !made.ok()) fail(made.error().to_string());
    }
    rounds(*shared_a, a.dir.path());
    const state::SyncReport arrived = rounds(*shared_b, b.dir.path());
    if (arrived.applied_ops == 0) fail("the steady-state change did not arrive on B");
    steady.push_back(seconds_since(started) * 1000);
  }
  std::sort(steady.begin(), steady.end());

  // A restart of A that changed nothing: the sync state closed as the
  // daemon's orderly stop closes it (the daemon then ends without
  // destroying the store), the store opened again, and its first round.
  const uint64_t before_restart = stored_log_bytes(service);
  {
    engine::HeldStoreGuard held = shared_a->blocking_write_as(engine::HolderKind::admin());
    if (auto closed = sync::close_sync_state_locked(held.store()); !closed.ok()) fail(closed.error().to_string());
  }
  shared_a.reset();
  shared_a = open_synced(dir_a, embedder);
  const sync_client::RoundOutcome after_restart =
      sync_client::run_sync_round(*shared_a, a.dir.path(), sync_client::default_round_steps());
  if (after_restart.kind != sync_client::RoundOutcome::Kind::kCompleted) fail("round: " + after_restart.text);
  const uint64_t restart_bytes = stored_log_bytes(service) - before_restart;

  const auto per_s = [](double n, double s) { return s > 0 ? n / s : 0.0; };
  std::printf("memories: %llu, sealed batches: %llu (%.1f MB, %llu ops sent, %llu applied on B)\n",
              static_cast<unsigned long long>(count), static_cast<unsigned long long>(pushed.pushed_entries),
              stored_bytes / 1e6, static_cast<unsigned long long>(pushed.pushed_ops),
              static_cast<unsigned long long>(pulled.applied_ops));
  std::printf("A push (seal, store, append): %8.0f ops/s %7.1f MB/s (%.2f s)\n",
              per_s(static_cast<double>(pushed.pushed_ops), push_s),
              per_s(stored_bytes / 1e6, push_s), push_s);
  std::printf("B pull (verify, download, open, apply): %8.0f ops/s %7.1f MB/s (%.2f s)\n",
              per_s(static_cast<double>(pulled.applied_ops), pull_s), per_s(stored_bytes / 1e6, pull_s), pull_s);
  std::printf("first sync A to B: %8.0f ops/s %7.1f MB/s (%.2f s)\n", per_s(static_cast<double>(count), push_s + pull_s),
              per_s(stored_bytes / 1e6, push_s + pull_s), push_s + pull_s);
  std::printf("steady state, one change from A to B (rounds back to back): median %.0f ms, max %.0f ms\n",
              steady[steady.size() / 2], steady.back());
  std::printf("first round after a restart that changed nothing: %llu bytes uploaded (%llu entries, %llu ops)\n",
              static_cast<unsigned long long>(restart_bytes),
              static_cast<unsigned long long>(after_restart.report.pushed_entries),
              static_cast<unsigned long long>(after_restart.report.pushed_ops));
  std::printf("floor, sealing and compressing alone: %8.0f ops/s %7.1f MB/s (%.2f s)\n",
              per_s(static_cast<double>(ops.size()), floor_s), per_s(floor_bytes / 1e6, floor_s), floor_s);
  std::printf("floor with B's required work, sealing, then opening and applying into an empty store: %8.0f ops/s "
              "%7.1f MB/s (%.2f s)\n",
              per_s(static_cast<double>(ops.size()), floor_s + open_apply_s),
              per_s(floor_bytes / 1e6, floor_s + open_apply_s), floor_s + open_apply_s);
  std::printf("first sync to floor: %.1fx; to the floor with B's required work: %.1fx\n",
              floor_s > 0 ? (push_s + pull_s) / floor_s : 0.0,
              floor_s + open_apply_s > 0 ? (push_s + pull_s) / (floor_s + open_apply_s) : 0.0);
  return 0;
}
