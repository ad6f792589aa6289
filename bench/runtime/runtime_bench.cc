// Throughput of the model runtime on the tiny generated models: embedding
// in process and through the worker program on the same model in the same
// run (texts/s and tokens/s, and the worker's overhead as a ratio), and
// reranker passages/s; then both embedding sides in turns, batch by batch;
// with the machine's cores and load.
//
// The program starts with the OpenMP wait policy the model programs start
// with, and the worker inherits it, so both sides wait for their compute
// threads alike: a worker on passive waits against an in-process side on
// spinning ones measured the policy, not the worker.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "common/machine.h"
#include "models/llama_embedder.h"
#include "models/model_worker.h"
#include "models/reranker.h"
#include "models/thread_wait_policy.h"
#include "models/worker_models.h"

namespace {

using namespace tq;
using namespace tq::models;

std::string model_path(const char* file) { return std::string(TQ_TEST_MODELS_DIR) + "/" + file; }

// Texts of a few sentences each, like saved memories.
const std::vector<std::string>& texts() {
  static const std::vector<std::string> all = [] {
    std::vector<std::string> out;
    for (int i = 0; i < 32; ++i) {
      std::string text;
      for (int s = 0; s < 4; ++s) {
        text += "Note " + std::to_string(i) + "." + std::to_string(s) +
                ": the quarterly invoice for the cloud account was paid on the first of the month. ";
      }
      out.push_back(text);
    }
    return out;
  }();
  return all;
}

uint64_t total_tokens(const LlamaEmbedder& local) {
  uint64_t tokens = 0;
  for (const auto& text : texts()) tokens += *local.count_document_tokens(text);
  return tokens;
}

const LlamaEmbedder& local_embedder() {
  static const LlamaEmbedder embedder = [] {
    auto loaded = LlamaEmbedder::load(model_path("tiny-embed.gguf"));
    if (!loaded.ok()) std::abort();
    return *loaded;
  }();
  return embedder;
}

void run_embedding(benchmark::State& state, const Embedder& embedder) {
  const uint64_t tokens = total_tokens(local_embedder());
  for (auto _ : state) {
    auto vectors = embedder.embed_documents(texts());
    if (!vectors.ok()) state.SkipWithError(vectors.error().to_string().c_str());
    benchmark::DoNotOptimize(vectors);
  }
  const double runs = static_cast<double>(state.iterations());
  state.counters["texts/s"] = benchmark::Counter(runs * texts().size(), benchmark::Counter::kIsRate);
  state.counters["tokens/s"] = benchmark::Counter(runs * tokens, benchmark::Counter::kIsRate);
}

void BM_EmbedInProcess(benchmark::State& state) { run_embedding(state, Embedder(local_embedder())); }

const std::shared_ptr<ModelWorker>& embed_worker() {
  static const std::shared_ptr<ModelWorker> worker = [] {
    auto started = ModelWorker::start(
        "embedder", WorkerCommand{std::string(TQ_BIN_DIR) + "/tavelquorn_model_worker",
                                  {"--kind", "embedder", "--model", model_path("tiny-embed.gguf")}});
    if (!started.ok()) std::abort();
    return *started;
  }();
  return worker;
}

void BM_EmbedThroughWorker(benchmark::State& state) {
  auto embedder = embedder_via_worker(embed_worker());
  if (!embedder.ok()) {
    state.SkipWithError(embedder.error().c_str());
    return;
  }
  run_embedding(state, Embedder(*embedder));
}

// The two sides in turns, batch by batch, so that both meet the same load
// on a shared machine; the runs above take one side after the other, and
// their ratio moves with whatever else ran meanwhile. Prints the median of
// the rounds' ratios and the ratio of the summed times.
void print_alternating_embedding(int rounds) {
  auto via_worker = embedder_via_worker(embed_worker());
  if (!via_worker.ok()) {
    std::printf("alternating: %s\n", via_worker.error().c_str());
    return;
  }
  const Embedder local(local_embedder());
  const Embedder worker(*via_worker);
  using Clock = std::chrono::steady_clock;
  const auto timed = [](const Embedder& embedder) {
    const auto started = Clock::now();
    if (!embedder.embed_documents(texts()).ok()) std::abort();
    return std::chrono::duration<double>(Clock::now() - started).count();
  };
  (void)timed(local);
  (void)timed(worker);
  double local_sum = 0;
  double worker_sum = 0;
  std::vector<double> ratios;
  for (int round = 0; round < rounds; ++round) {
    const double local_s = timed(local);
    const double worker_s = timed(worker);
    local_sum += local_s;
    worker_sum += worker_s;
    ratios.push_back(worker_s / local_s);
  }
  std::sort(ratios.begin(), ratios.end());
  std::printf("alternating, %d rounds of %zu texts: in process %.1f ms, worker %.1f ms a round; worker overhead "
              "%.3f (median of the rounds' ratios), %.3f (summed times)\n",
              rounds, texts().size(), 1000.0 * local_sum / rounds, 1000.0 * worker_sum / rounds,
              ratios[ratios.size() / 2], worker_sum / local_sum);
}

void BM_RerankPassages(benchmark::State& state) {
  static const Reranker reranker = [] {
    auto loaded = Reranker::load(model_path("tiny-rerank.gguf"), daemon_reranker_options(2));
    if (!loaded.ok()) std::abort();
    return *loaded;
  }();
  std::vector<std::string> passages(texts().begin(), texts().begin() + 20);
  for (auto _ : state) {
    auto scores = reranker.score("when was the cloud invoice paid?", passages);
    if (!scores.ok()) state.SkipWithError(scores.error().message().c_str());
    benchmark::DoNotOptimize(scores);
  }
  state.counters["passages/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * passages.size(), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_EmbedInProcess)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_EmbedThroughWorker)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_RerankPassages)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// Keeps the rates so that the worker's overhead can be printed as a ratio.
class RateReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      auto it = run.counters.find("texts/s");
      if (it == run.counters.end()) continue;
      const std::string name = run.benchmark_name();
      rates[name.substr(0, name.find('/'))] = it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> rates;
};

}  // namespace

int main(int argc, char** argv) {
  (void)start_with_short_thread_spins(argv);
  ::setenv("TAVELQUORN_EMBED_THREADS", "2", 0);
  // The document thread's idle priority would measure the machine's other
  // load, not the runtime; the worker child inherits this too.
  ::setenv("TAVELQUORN_BACKGROUND_PRIORITY", "0", 0);
  benchmark::Initialize(&argc, argv);
  const char* policy = std::getenv(kThreadWaitPolicyVariable);
  std::printf("%s=%s in process and in the worker\n", kThreadWaitPolicyVariable, policy ? policy : "(unset)");
  bench::print_machine();
  RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto local = reporter.rates.find("BM_EmbedInProcess");
  const auto worker = reporter.rates.find("BM_EmbedThroughWorker");
  if (local != reporter.rates.end() && worker != reporter.rates.end() && worker->second > 0) {
    std::printf("worker overhead: in-process texts/s / worker texts/s = %.3f (floor: in process, %.1f texts/s)\n",
                local->second / worker->second, local->second);
  }
  print_alternating_embedding(40);
  bench::print_machine();
  benchmark::Shutdown();
  return 0;
}
