// The connector watcher's figures: from a file written into a watched
// folder to its pieces committed (recallable), p50 and p95, with 1 file and
// with 1,000 files changed at once, on the tiny embedding model; and one
// watch pass over a large unchanged tree beside `find` over the same tree
// (the floor: listing the tree without reading a file).
//
// The single-file figure is measured twice, each run in a child process of
// its own: with the watcher and the document embedder at background
// priority, as the daemon runs them, and with TAVELQUORN_BACKGROUND_PRIORITY=0.
// On a busy machine the difference is the time the background threads wait
// for a processor nobody else wants.
//
// Usage: tq_bench_watcher [files in the large tree, default 100000] [tree|latency]
// ("tree": only the large-tree figures; "latency": only the write figures)
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/machine.h"
#include "local_state/connector_registry.h"
#include "engine/open_store.h"
#include "engine/shared_store.h"
#include "ingest/connector_scan.h"
#include "models/llama_embedder.h"
#include "runtime_bridge/memory_text_embedding.h"
#include "runtime_bridge/model_embedder_handle.h"
#include "runtime_bridge/source_chunk_embedding.h"
#include "watcher/watch_pass.h"
#include "watcher/watcher_start.h"

namespace {

namespace fs = std::filesystem;
using namespace tq;
using Clock = std::chrono::steady_clock;

void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::trunc) << text;
}

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5))];
}

void register_root(const fs::path& store_dir, const fs::path& root) {
  daemon::ConnectorEntry e;
  e.connector_id = "bench";
  e.root = root.string();
  (void)daemon::save_connector_registry({e}, store_dir, tq::store::FileSystem::real());
}

// Every named source's state records this round's size: its new pieces
// were committed in the same write group, so they are recallable.
bool all_committed(engine::SharedStore& store, const std::vector<std::string>& uris,
                   const std::vector<uint64_t>& sizes) {
  engine::StoreReadGuard held = store.blocking_lock();
  for (size_t i = 0; i < uris.size(); ++i) {
    auto state = held->sources().state("bench", uris[i]);
    if (!state.ok() || !*state || (*state)->state.ingest_status != "complete" || (*state)->state.size != sizes[i])
      return false;
  }
  return true;
}

void latency(const fs::path& base, engine::SharedEmbedder embedder, size_t files, size_t rounds) {
  const fs::path store_dir = base / ("store-" + std::to_string(files));
  const fs::path root = base / ("root-" + std::to_string(files));
  fs::create_directories(store_dir);
  fs::create_directories(root);
  auto opened = engine::open_store(store_dir, embedder, engine::default_environment());
  if (!opened.ok()) {
    std::fprintf(stderr, "store: %s\n", opened.error().to_string().c_str());
    std::exit(1);
  }
  auto store = std::make_shared<engine::SharedStore>(std::move(opened).value());
  register_root(store_dir, root);
  auto status = std::make_shared<watcher::ConnectorStatusTable>();
  auto watch = watcher::start_connector_watch(
      watcher::WatchStartOptions{store, store_dir, status, runtime_bridge::source_chunk_embedding(), {}, true,
                                 std::make_shared<watcher::WatcherHealthRecord>(), {}});
  std::vector<std::string> uris;
  for (size_t i = 0; i < files; ++i) uris.push_back("d" + std::to_string(i % 10) + "/n" + std::to_string(i) + ".md");
  std::vector<double> took;
  for (size_t round = 0; round <= rounds; ++round) {
    const auto started = Clock::now();
    std::vector<uint64_t> sizes;
    for (size_t i = 0; i < files; ++i) {
      // The size differs every round, so the stored size tells the rounds apart.
      const std::string text = "# Note " + std::to_string(i) + "\nround " + std::to_string(round) +
                               " of the kettle notes, shelf " + std::to_string(i * 7 % 13) + std::string(round, '.') + "\n";
      write_file(root / uris[i], text);
      sizes.push_back(text.size());
    }
    while (!all_committed(*store, uris, sizes)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (round > 0) took.push_back(ms_since(started));  // round 0 warms the model and the store
  }
  watch->stop(std::chrono::seconds(30));
  std::printf("write -> committed, %zu file(s) at once, %zu rounds: p50 %.0f ms, p95 %.0f ms "
              "(floor: the 2000 ms quiet gap that ends a burst)\n",
              files, took.size(), percentile(took, 0.5), percentile(took, 0.95));
}

void unchanged_pass(const fs::path& base, size_t files) {
  const fs::path store_dir = base / "store-tree";
  const fs::path root = base / "tree";
  const auto made = Clock::now();
  for (size_t i = 0; i < files; ++i)
    write_file(root / ("a" + std::to_string(i % 50)) / ("b" + std::to_string(i % 977)) / ("f" + std::to_string(i) + ".txt"),
               "file " + std::to_string(i));
  std::printf("tree of %zu files written in %.1f s\n", files, ms_since(made) / 1000);
  fs::create_directories(store_dir);
  class HashEmbedder final : public engine::EmbedderHandle {
   public:
    engine::EmbeddingModelId model_id() const override { return engine::EmbeddingModelId{1}; }
    uint16_t width() const override { return 8; }
    uint64_t max_document_tokens() const override { return 4096; }
    EngineResult<std::vector<float>> embed_query(std::string_view t) const override { return vec(t); }
    EngineResult<std::vector<float>> embed_document(std::string_view t) const override { return vec(t); }
    EngineResult<std::vector<float>> embed_document_interactive(std::string_view t) const override { return vec(t); }
    EngineResult<std::vector<std::vector<float>>> embed_documents(const std::vector<std::string>& t) const override {
      std::vector<std::vector<float>> out;
      for (const auto& s : t) out.push_back(vec(s));
      return out;
    }
    EngineResult<uint64_t> count_document_tokens(std::string_view t) const override { return t.size() / 4 + 1; }
    EngineResult<engine::EmbeddedPieces> embed_memory_text(std::string_view t) const override {
      return runtime_bridge::cut_and_embed_memory_text(*this, t);
    }

   private:
    static std::vector<float> vec(std::string_view t) {
      std::vector<float> v(8, 0.1f);
      v[std::hash<std::string_view>{}(t) % 8] = 1.0f;
      return v;
    }
  };
  auto opened = engine::open_store(store_dir, std::make_shared<HashEmbedder>(), engine::default_environment());
  if (!opened.ok()) std::exit(1);
  engine::SharedStore store(std::move(opened).value());
  register_root(store_dir, root);
  watcher::WatchedRoots watched;
  watcher::WatchSet watch_set;
  watcher::ConnectorGenerations generations;
  watcher::WatchLog log;
  watcher::ConnectorStatusTable status;
  const engine::SharedEmbedder embedder = store.blocking_lock()->embedder_handle();
  watcher::PassInputs in{store, store_dir, nullptr, watched, watch_set, generations, log, embedder, {}, status, nullptr, {}};
  const auto run = [&] {
    watcher::PassBudget budget(std::nullopt, 8, 0);
    const auto started = Clock::now();
    const watcher::WatchPassReport report = watcher::watch_pass(in, watcher::WatchScope::full(), budget);
    return std::make_pair(ms_since(started), report.rows.empty() ? 0 : report.rows[0].synced);
  };
  const auto [first_ms, first_synced] = run();
  std::printf("first pass (ingests everything): %.1f s, %llu sources\n", first_ms / 1000,
              static_cast<unsigned long long>(first_synced));
  std::vector<double> pass_ms, find_ms, walk_ms;
  for (int i = 0; i < 3; ++i) {
    const auto walk_started = Clock::now();
    if (!ingest::scan_connector_root(root, {}).ok()) std::printf("the walk failed\n");
    walk_ms.push_back(ms_since(walk_started));
    const auto [ms, synced] = run();
    if (synced != 0) std::printf("warning: an unchanged pass synced %llu\n", static_cast<unsigned long long>(synced));
    std::printf("unchanged pass %d: %.0f ms\n", i + 1, ms);
    pass_ms.push_back(ms);
    const auto started = Clock::now();
    const std::string command = "find '" + root.string() + "' -type f > /dev/null";
    if (std::system(command.c_str()) != 0) std::printf("find failed\n");
    find_ms.push_back(ms_since(started));
  }
  const double pass_median = percentile(pass_ms, 0.5);
  const double find_median = percentile(find_ms, 0.5);
  std::printf("unchanged pass over %zu files: median %.0f ms; find -type f over the same tree: median %.0f ms (%.2fx)\n",
              files, pass_median, find_median, pass_median / find_median);
  std::printf("the folder walk alone over the same tree: median %.0f ms (%.2fx find)\n", percentile(walk_ms, 0.5),
              percentile(walk_ms, 0.5) / find_median);
}

// The embedding model as the daemon loads it.
engine::SharedEmbedder load_tiny_model() {
  auto loaded = models::LlamaEmbedder::load(std::string(TQ_TEST_MODELS_DIR) + "/tiny-embed.gguf");
  if (!loaded.ok()) {
    std::fprintf(stderr, "tiny model: %s\n", loaded.error().to_string().c_str());
    std::exit(1);
  }
  return runtime_bridge::share_embedder(models::Embedder(std::move(loaded).value()));
}

// One single-file latency run in a child process, so that the priority
// setting (read once per process) is its own; before any thread exists.
void single_file_latency_in_child(const fs::path& base, bool background) {
  std::fflush(stdout);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("TAVELQUORN_BACKGROUND_PRIORITY", background ? "1" : "0", 1);
    std::printf("-- watcher and document embedder at %s priority\n", background ? "background" : "normal");
    latency(base / (background ? "background" : "normal"), load_tiny_model(), 1, 20);
    std::fflush(stdout);
    std::_Exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::printf("the %s run failed\n", background ? "background" : "normal");
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const size_t tree_files = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100000;
  const std::string only = argc > 2 ? argv[2] : "";
  tq::bench::print_machine();
  char pattern[] = "/tmp/tq-watch-bench-XXXXXX";
  const fs::path base = ::mkdtemp(pattern);
  if (only != "tree") {
    single_file_latency_in_child(base, true);
    single_file_latency_in_child(base, false);
    latency(base, load_tiny_model(), 1000, 5);
  }
  if (only != "latency") unchanged_pass(base, tree_files);
  tq::bench::print_machine();
  std::error_code ec;
  fs::remove_all(base, ec);
  return 0;
}
