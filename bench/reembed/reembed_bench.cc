// Re-embedding throughput: a whole run of the re-embedding steps (read the
// source, write every write group again with new vectors, each flushed,
// verify, swap) over a store of short memories, beside the floor measured in
// the same run: embedding the same texts with the same model and nothing
// else. The new model is the tiny generated one unless --model names
// another GGUF file (the GloVe demo embedder, say). The store is written in
// a temporary folder on disk (TQ_BENCH_DIR overrides). Run by hand; not in CI:
//   tq_bench_reembed [--memories N] [--model PATH]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/bench_store.h"
#include "common/machine.h"
#include "engine/open_store.h"
#include "engine/store_test_peer.h"
#include "maintenance/reembed_run.h"
#include "models/llama_embedder.h"
#include "models/thread_wait_policy.h"
#include "models/worker_models.h"
#include "runtime_bridge/model_embedder_handle.h"

namespace tq::maintenance {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr uint64_t kPerSave = 1;

std::string memory_text(uint64_t n) {
  static const char* topics[] = {"the quarterly invoice was paid", "the garden needs watering on Fridays",
                                 "the flight to Lisbon leaves at nine", "the backup drive is in the top drawer"};
  return "Note " + std::to_string(n) + ": " + topics[n % 4] + ", as agreed with the team last week.";
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

int run(uint64_t memories, const fs::path& model) {
  auto loaded = models::LlamaEmbedder::load(model);
  if (!loaded.ok()) {
    std::fprintf(stderr, "cannot load %s: %s\n", model.c_str(), loaded.error().to_string().c_str());
    return 1;
  }
  const engine::SharedEmbedder embedder = runtime_bridge::share_embedder(models::Embedder(std::move(loaded).value()));

  const fs::path root = bench::bench_dir_or(fs::temp_directory_path()) / ("reembed-bench-" + std::to_string(::getpid()));
  const fs::path source = root / "store";
  fs::create_directories(root);
  {
    // Written under another model's id, one save per memory as people and
    // clients save them (so the run flushes once per memory too), with
    // vectors that stand in for the old model's.
    auto old = engine::open_store(source, bench::no_model_embedder(bench::counting_model_id(0x52), 64), engine::default_environment());
    if (!old.ok()) {
      std::fprintf(stderr, "cannot open %s: %s\n", source.c_str(), old.error().to_string().c_str());
      return 1;
    }
    for (uint64_t first = 0; first < memories; first += kPerSave) {
      store::GroupBuilder group;
      for (uint64_t n = first; n < std::min(memories, first + kPerSave); ++n)
        group.add(store::record_type::kMemory, bench::sequence_key(n),
                  bench::memory_body(memory_text(n), {}, bench::normal_vector(static_cast<uint32_t>(n), 64)));
      if (!engine::StoreTestPeer(**old).commit(std::move(group)).ok()) return 1;
    }
  }

  // The floor is measured before and after the run; the faster pass counts,
  // so a warm-up or a busy moment does not flatter the run.
  auto embed_alone = [&]() -> double {
    const auto start = Clock::now();
    for (uint64_t n = 0; n < memories; ++n)
      if (!embedder->embed_document(memory_text(n)).ok()) return -1;
    return seconds_since(start);
  };
  double embed_s = embed_alone();
  if (embed_s < 0) return 1;

  ReembedRequest request;
  request.source_argument = source.string();
  request.model_path = model.string();
  request.load_embedder = [&](const fs::path&) -> EngineResult<engine::SharedEmbedder> { return embedder; };
  const auto run_start = Clock::now();
  auto done = run_reembed(request);
  const double run_s = seconds_since(run_start);
  if (!done.ok()) {
    std::fprintf(stderr, "re-embedding failed: %s\n", done.error().message.c_str());
    return 1;
  }
  fs::remove_all(root);
  const double embed_again_s = embed_alone();
  if (embed_again_s < 0) return 1;
  embed_s = std::min(embed_s, embed_again_s);

  bench::print_machine();
  std::printf("model: %s\n", model.c_str());
  std::printf("memories: %llu\n", static_cast<unsigned long long>(memories));
  std::printf("embedding alone:    %8.1f memories/s (%.2f s)\n", memories / embed_s, embed_s);
  std::printf("whole re-embedding: %8.1f memories/s (%.2f s), %.2fx the embedding time\n", memories / run_s, run_s,
              run_s / embed_s);
  return 0;
}

}  // namespace
}  // namespace tq::maintenance

int main(int argc, char** argv) {
  (void)tq::models::start_with_short_thread_spins(argv);
  uint64_t memories = 2000;
  std::string model = std::string(TQ_TEST_MODELS_DIR) + "/tiny-embed.gguf";
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--memories") memories = std::strtoull(argv[i + 1], nullptr, 10);
    else if (flag == "--model") model = argv[i + 1];
  }
  return tq::maintenance::run(memories, model);
}
