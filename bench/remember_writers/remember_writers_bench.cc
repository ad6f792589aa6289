// Concurrent remember calls through the daemon's MCP socket: 1, 4 and 16
// clients, each saving new memories one call after the other, and the rate
// of all of them together (remembers/s), with the number of saves one flush
// carried. Each save is acknowledged only once its write group is on disk;
// writers give the store back before the flush, so saves that wait at the
// same time share one. Beside it, in the same run on the same disk, the
// floor of one write and one flush per save of a memory's bytes, which
// bounds any number of writers that each flush their own.
//
// Two embedders: the tiny generated GGUF model through llama.cpp (64
// dimensions), and one that answers at once with a vector made from the
// text's hash, so that the rate is the socket's, the handler's and the
// store's alone. With the model, the save thread's jobs per decode (saves
// waiting on it together share one), the share of the row's time it spent
// decoding and the mean time of one decode: a thread busy all the time is
// what bounds the row, whatever the store does. Each row saves the same
// number of memories into a store of its own, fresh, under $TQ_BENCH_DIR
// (default: the current folder), and removed afterwards. The rows run in
// turns over a few rounds, and the medians close each table. Runs with the
// daemon's wait policy for llama.cpp's threads. Not part of CI; prints the
// machine's cores and load.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/bench_store.h"
#include "common/machine.h"
#include "common/mcp_daemon.h"
#include "engine/shared_store.h"
#include "engine/store_test_peer.h"
#include "handlers/daemon_handlers.h"
#include "handlers/router.h"
#include "handlers/status/sqlite_usage_log.h"
#include "models/llama_embedder.h"
#include "models/thread_wait_policy.h"
#include "runtime_bridge/model_embedder_handle.h"

namespace {

namespace fs = std::filesystem;
using namespace tq;
using Clock = std::chrono::steady_clock;

constexpr uint16_t kInstantWidth = 64;

// Vectors from the text's hash, with no model behind them.
class InstantEmbedder : public engine::EmbedderHandle {
 public:
  engine::EmbeddingModelId model_id() const override { return bench::counting_model_id(0x71); }
  uint16_t width() const override { return kInstantWidth; }
  uint64_t max_document_tokens() const override { return 2048; }
  EngineResult<std::vector<float>> embed_query(std::string_view text) const override { return vector_of(text); }
  EngineResult<std::vector<float>> embed_document(std::string_view text) const override { return vector_of(text); }
  EngineResult<std::vector<float>> embed_document_interactive(std::string_view text) const override {
    return vector_of(text);
  }
  EngineResult<std::vector<std::vector<float>>> embed_documents(const std::vector<std::string>& texts) const override {
    std::vector<std::vector<float>> out;
    for (const std::string& text : texts) out.push_back(vector_of(text));
    return out;
  }
  EngineResult<uint64_t> count_document_tokens(std::string_view text) const override {
    return static_cast<uint64_t>(std::count(text.begin(), text.end(), ' ') + 1);
  }
  EngineResult<engine::EmbeddedPieces> embed_memory_text(std::string_view text) const override {
    engine::EmbeddedPieces pieces;
    pieces.pieces.push_back(engine::RememberPiece{std::string(text), {}, true});
    pieces.vectors.push_back(vector_of(text));
    return pieces;
  }

 private:
  static std::vector<float> vector_of(std::string_view text) {
    return bench::normal_vector(static_cast<uint32_t>(std::hash<std::string_view>{}(text)), kInstantWidth);
  }
};

std::string remember_text(int client, uint64_t n) {
  return "client " + std::to_string(client) + " saved note " + std::to_string(n) +
         " about the garden, the invoice and the flight on Tuesday";
}

struct Figures {
  double per_second = 0;
  double saves_per_flush = 0;
  double jobs_per_decode = 0;
  // The share of the row's wall time the save thread spent decoding, and
  // the mean time of one of its decodes, in ms.
  double save_thread_busy = 0;
  double ms_per_decode = 0;
  // Medians of the store's samples of the row's saves, in ms: the
  // embedding, the read lock's wait, the similar check's two legs, the
  // write section's wait, the commit under the hold, the flush after it,
  // the whole handler.
  double embed = 0, read_wait = 0, similar = 0, write_wait = 0, commit = 0, flush = 0, total = 0;
};

// The save thread's counts, when the embedder has one.
using SaveThreadCounts = std::shared_ptr<const models::EmbedWorkerCounts>;

double median_ms(std::vector<uint64_t> us) {
  if (us.empty()) return 0;
  std::sort(us.begin(), us.end());
  return static_cast<double>(us[us.size() / 2]) / 1000.0;
}

// The stages of the last `saves` saves the store sampled.
void stage_medians(engine::SharedStore& store, uint64_t saves, Figures& figures) {
  std::vector<engine::RememberLatencySample> samples = store.blocking_lock()->latency().remember_samples();
  if (samples.size() > saves) samples.erase(samples.begin(), samples.end() - static_cast<std::ptrdiff_t>(saves));
  const auto of = [&](auto stage) {
    std::vector<uint64_t> us;
    for (const engine::RememberLatencySample& sample : samples) us.push_back(stage(sample));
    return median_ms(std::move(us));
  };
  using Sample = engine::RememberLatencySample;
  figures.embed = of([](const Sample& s) { return s.embed_total_us; });
  figures.read_wait = of([](const Sample& s) { return s.lock1_wait_us; });
  figures.similar = of([](const Sample& s) { return s.similar_vector_us + s.similar_fts_us; });
  figures.write_wait = of([](const Sample& s) { return s.lock2_wait_us; });
  figures.commit = of([](const Sample& s) { return s.commit_us; });
  figures.flush = of([](const Sample& s) { return s.fsync_us; });
  figures.total = of([](const Sample& s) { return s.total_us; });
}

// `clients` socket clients, `each` remembers apiece, one after the other.
bool run_clients(mcp::testing::SocketDaemon& daemon, engine::SharedStore& store, const SaveThreadCounts& counts,
                 int clients, uint64_t each, Figures& figures) {
  const std::shared_ptr<store::DurableMark> mark =
      engine::StoreTestPeer(*store.blocking_lock()).writer().durable_mark();
  std::vector<std::unique_ptr<mcp::testing::RawClient>> connections;
  for (int c = 0; c < clients; ++c) {
    auto client = std::make_unique<mcp::testing::RawClient>(daemon.socket_path());
    client->send(R"({"tavelquorn_role":"local"})" "\n");
    client->initialize("bench-client-" + std::to_string(c));
    client->send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})" "\n");
    connections.push_back(std::move(client));
  }
  static uint64_t round = 0;
  ++round;
  std::atomic<bool> failed{false};
  const uint64_t flushes_before = mark->flushes();
  const uint64_t jobs_before = counts ? counts->jobs_decoded.load() : 0;
  const uint64_t decodes_before = counts ? counts->decodes.load() : 0;
  const uint64_t busy_before = counts ? counts->busy_ns.load() : 0;
  const auto started = Clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      for (uint64_t n = 0; n < each && !failed; ++n) {
        const mcp::Json answer = connections[static_cast<size_t>(c)]->request(
            "tools/call",
            mcp::testing::call_params("remember", {{"text", remember_text(c, round * 1'000'000 + n)}}),
            static_cast<int>(n + 2));
        if (!answer.contains("result") || answer["result"].value("isError", false)) {
          std::fprintf(stderr, "remember failed: %s\n", answer.dump().c_str());
          failed = true;
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  if (failed) return false;
  const uint64_t saves = each * static_cast<uint64_t>(clients);
  figures.per_second = static_cast<double>(saves) / seconds;
  figures.saves_per_flush =
      static_cast<double>(saves) / static_cast<double>(std::max<uint64_t>(1, mark->flushes() - flushes_before));
  if (counts) {
    const uint64_t decodes = std::max<uint64_t>(1, counts->decodes.load() - decodes_before);
    const double busy_seconds = static_cast<double>(counts->busy_ns.load() - busy_before) / 1e9;
    figures.jobs_per_decode =
        static_cast<double>(counts->jobs_decoded.load() - jobs_before) / static_cast<double>(decodes);
    figures.save_thread_busy = busy_seconds / seconds;
    figures.ms_per_decode = busy_seconds * 1000.0 / static_cast<double>(decodes);
  }
  stage_medians(store, saves, figures);
  return true;
}

// One write of a memory record's worth of bytes and one flush, per save.
double floor_per_second(const fs::path& dir, uint64_t count) {
  auto file = store::FileSystem::real().open_writable(dir / "floor.bin", store::OpenMode::kCreateOrTruncate);
  if (!file.ok()) return 0;
  store::Record record{store::record_type::kMemory, 1, 1, bench::sequence_key(1),
                       bench::memory_body(remember_text(0, 0), {}, bench::normal_vector(1, kInstantWidth))};
  const std::vector<uint8_t> bytes = record.encode();
  uint64_t offset = 0;
  const auto started = Clock::now();
  for (uint64_t i = 0; i < count; ++i) {
    if (!store::write_all_at(**file, offset, bytes).ok() || !(*file)->sync().ok()) return 0;
    offset += bytes.size();
  }
  return static_cast<double>(count) / std::chrono::duration<double>(Clock::now() - started).count();
}

fs::path store_dir_for(int clients) {
  return bench::bench_dir_or(fs::current_path()) / ("tq-bench-remember-writers-" +
                                                    std::to_string(store::current_process_id()) + "-" +
                                                    std::to_string(clients));
}

// One row: a fresh store and daemon, so that every row saves into a store
// of the same size (the similar-memory check of each save reads the whole
// store's matches, and costs more the more the store holds).
bool run_row(const engine::SharedEmbedder& embedder, const SaveThreadCounts& counts, int clients, uint64_t each,
             Figures& figures) {
  const fs::path dir = store_dir_for(clients);
  fs::remove_all(dir);
  auto opened = engine::open_store(dir, embedder, engine::default_environment());
  if (!opened.ok()) {
    std::fprintf(stderr, "open: %s\n", opened.error().to_string().c_str());
    return false;
  }
  auto store = std::make_shared<engine::SharedStore>(std::move(opened).value(), false);
  handlers::HandlerServices services;
  services.store = store;
  bool ok = true;
  {
    mcp::testing::SocketDaemonOptions options;
    options.router = std::make_shared<handlers::Router>(handlers::daemon_handler_table(), services);
    // As the daemon: a blocking thread for every call that may be in flight,
    // and a runtime thread for every core it may run on.
    options.blocking_threads = 64;
    options.runtime_threads = static_cast<int>(std::max(1u, bench::usable_cores()));
    mcp::testing::SocketDaemon daemon(options);
    daemon.services->store_dir = dir;
    // As the daemon: one usage log for every connection, each call's row
    // written before its answer leaves.
    if (auto log = handlers::sqlite_usage_log_opener()(dir); log.ok()) daemon.services->usage_log = log.value();
    daemon.services->open_usage_log = handlers::sqlite_usage_log_opener();
    // The first calls pay for what a process sets up once (model contexts,
    // the store's first segment pages): not part of the row.
    Figures warm_up;
    ok = run_clients(daemon, *store, counts, 4, 10, warm_up) &&
         run_clients(daemon, *store, counts, clients, each, figures);
  }
  store.reset();
  fs::remove_all(dir);
  return ok;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t mid = values.size() / 2;
  return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// The rows in turns, a few rounds of 1, 4 and 16 clients one after the
// other, so that a stretch of load on a shared machine falls on every row
// alike; the ratio to one client is taken within each round and its median
// printed, with the floor measured between the rounds.
bool run_embedder(const char* name, const engine::SharedEmbedder& embedder, const SaveThreadCounts& counts) {
  // A 16-client row lasts about a tenth of a second, so one stall of the
  // machine moves a whole row: with three rounds the median ratio of one
  // run to the next ranged from 4.2x to 6.6x, with seven from 5.9x to 6.6x
  // (from 2.9x to 4.1x on a day of slow flushes and slow wake-ups).
  constexpr int kRounds = 7;
  constexpr int kClients[] = {1, 4, 16};
  constexpr size_t kRows = std::size(kClients);
  // Every row saves the same number of memories in all.
  constexpr uint64_t kSaves = 480;
  std::printf("\n%s\n  %-6s %-8s %14s %16s %12s %16s %10s %10s   %s\n", name, "round", "clients", "remembers/s",
              "saves per flush", "x one client", "jobs per decode", "save busy", "decode ms",
              "stage medians, ms: embed, read wait, similar, write wait, commit, flush, handler");
  std::vector<double> rates[kRows];
  std::vector<double> flush_shares[kRows];
  std::vector<double> ratios[kRows];
  std::vector<double> floors;
  const fs::path floor_dir = store_dir_for(0);
  for (int round = 1; round <= kRounds; ++round) {
    double one = 0;
    for (size_t row = 0; row < kRows; ++row) {
      const int clients = kClients[row];
      Figures figures;
      if (!run_row(embedder, counts, clients, kSaves / static_cast<uint64_t>(clients), figures)) return false;
      if (clients == 1) one = figures.per_second;
      const double ratio = one > 0 ? figures.per_second / one : 0.0;
      rates[row].push_back(figures.per_second);
      flush_shares[row].push_back(figures.saves_per_flush);
      ratios[row].push_back(ratio);
      std::printf("  %-6d %-8d %14.1f %16.2f %12.2f %16.2f %9.0f%% %10.2f   %.2f %.2f %.2f %.2f %.2f %.2f %.2f\n",
                  round, clients, figures.per_second, figures.saves_per_flush, ratio, figures.jobs_per_decode,
                  figures.save_thread_busy * 100.0, figures.ms_per_decode, figures.embed,
                  figures.read_wait, figures.similar, figures.write_wait, figures.commit, figures.flush,
                  figures.total);
      std::fflush(stdout);
    }
    fs::create_directories(floor_dir);
    floors.push_back(floor_per_second(floor_dir, 400));
    fs::remove_all(floor_dir);
  }
  for (size_t row = 0; row < kRows; ++row) {
    std::printf("  %-6s %-8d %14.1f %16.2f %12.2f\n", "median", kClients[row], median(rates[row]),
                median(flush_shares[row]), median(ratios[row]));
  }
  std::printf("  floor: one write and one flush per save on the same disk: %.1f/s (median of %d)\n", median(floors),
              kRounds);
  std::printf("  machine: %s\n", bench::machine_summary().c_str());
  return true;
}

bool wanted(int argc, char** argv, std::string_view embedder) {
  if (argc < 2) return true;
  for (int i = 1; i < argc; ++i)
    if (argv[i] == embedder) return true;
  return false;
}

}  // namespace

// Arguments name the embedders to run, "instant" and "tiny"; none: both.
int main(int argc, char** argv) {
  // As the daemon starts: llama.cpp's threads spin only briefly at a wait.
  (void)models::start_with_short_thread_spins(argv);
  bench::print_machine();
  if (wanted(argc, argv, "instant") &&
      !run_embedder("instant embedder (no model)", std::make_shared<InstantEmbedder>(), nullptr))
    return 1;
  if (wanted(argc, argv, "tiny")) {
    auto loaded = models::LlamaEmbedder::load(fs::path(TQ_TEST_MODELS_DIR) / "tiny-embed.gguf");
    if (!loaded.ok()) {
      std::fprintf(stderr, "embedder: %s\n", loaded.error().to_string().c_str());
      return 1;
    }
    const SaveThreadCounts counts = loaded->worker_counts("save");
    if (!run_embedder("tiny model through llama.cpp, in process",
                      runtime_bridge::share_embedder(models::Embedder(std::move(loaded).value())), counts))
      return 1;
  }
  bench::print_machine();
  return 0;
}
