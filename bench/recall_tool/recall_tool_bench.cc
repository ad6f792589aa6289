// The recall and remember tools' latency, p50 and p95 (nearest rank), at
// 10k and 100k memories: end to end through the daemon's MCP socket (a line
// client, the call wrapper, the router, the handler and the JSON answer)
// against the same handler called in this process with no socket, in the
// same run on the same store. Recall is also broken down stage by stage:
// the query embedding, the store's vector leg, word leg, distance lookups
// and fusion (inside the pipeline's search), and the ranking pass (the
// reranker scoring outside the store lock, plus the rest of the ordering
// under it). For the socket runs the store's own per-recall samples give
// the stages it records. Remember runs after recall, each call saving a new
// memory (embedded, written under the exclusive lock, then compared with
// its partition's memories).
//
// Models: texts are embedded by the tiny generated GGUF model through
// llama.cpp (64 dimensions, its vector tiled to the store's 768), and the
// tiny generated reranker scores the candidates; real models cost more in
// those two stages, the store's stages are what a 768-d store costs. Stores
// hold deterministic memories of twenty Zipf-distributed made-up words with
// standard-normal 768-d vectors, written straight through the write log in
// a child process under $TQ_BENCH_DIR (default: the current folder) and
// removed afterwards. Each store carries a product-quantisation codebook, as
// a daemon's store of that size does from its first compaction pass on (the
// first is trained at 2000 vectors), so the vector leg is the approximate
// scan and its exact re-rank, not the exact scan of a store below 2000.
// With the argument "exact" the stores carry none (the exact scan); with
// "remember" only the remember calls run (the recalls and their reranker
// take most of a run on a loaded machine). Queries are two words from below the 100 most common.
// Remember's floor is its own query embedding (for a text that fits one
// query, the one pass that also gives the pieces' vectors), as the daemon
// timed it inside each of the socket calls (the store's remember samples of
// that run): the same call, the same threads and the same moment's load. Beside
// it stand what the socket calls spend beyond it, p50 less p50 and call by
// call, and what each spends outside the store's own save (the socket, the
// hand-offs between threads, the call wrapper and the JSON both ways). The bench's own embeddings of the same texts back to back, alone,
// in one pass and side by side, follow for comparison, and the similar
// check alone on vectors embedded beforehand, its wall time beside the CPU
// time of every thread of the process. Starts with
// the model programs' OpenMP wait policy, as the daemon does. Not part of
// CI; prints the machine's cores and load.
#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/bench_store.h"
#include "engine/store_test_peer.h"
#include "common/machine.h"
#include "common/percentiles.h"
#include "common/zipf_words.h"
#include "common/mcp_daemon.h"
#include "engine/shared_store.h"
#include "handlers/daemon_handlers.h"
#include "handlers/memory/remember_tool.h"
#include "handlers/memory/similar_memories.h"
#include "handlers/recall/recall_tool.h"
#include "handlers/router.h"
#include "handlers/status/sqlite_usage_log.h"
#include "models/llama_embedder.h"
#include "models/reranker.h"
#include "models/thread_wait_policy.h"
#include "runtime_bridge/model_embedder_handle.h"

namespace {

namespace fs = std::filesystem;
using namespace tq;
using Clock = std::chrono::steady_clock;

constexpr uint16_t kWidth = 768;

std::string query_text(uint64_t q) { return bench::zipf_query_text(q); }

std::vector<float> memory_vector(uint64_t n) {
  return bench::normal_vector(static_cast<uint32_t>(n * 2654435761u + 17), kWidth);
}

store::DataBody memory_for(uint64_t n) {
  return bench::memory_body(bench::zipf_memory_text(n), {}, memory_vector(n));
}

// The tiny model's query vector repeated to the store's width.
class TiledEmbedder : public engine::EmbedderHandle {
 public:
  explicit TiledEmbedder(engine::SharedEmbedder inner) : inner_(std::move(inner)) {}
  engine::EmbeddingModelId model_id() const override { return bench::counting_model_id(0x61); }
  uint16_t width() const override { return kWidth; }
  uint64_t max_document_tokens() const override { return inner_->max_document_tokens(); }
  EngineResult<std::vector<float>> embed_query(std::string_view text) const override {
    auto v = inner_->embed_query(text);
    if (!v.ok() || v->empty()) return v;
    return tiled(*v);
  }
  EngineResult<std::vector<float>> embed_document(std::string_view text) const override { return embed_query(text); }
  EngineResult<std::vector<float>> embed_document_interactive(std::string_view text) const override {
    return embed_query(text);
  }
  EngineResult<std::vector<std::vector<float>>> embed_documents(const std::vector<std::string>&) const override {
    return make_err(EngineError(EngineError::Kind::Embedding, "not in this benchmark"));
  }
  EngineResult<uint64_t> count_document_tokens(std::string_view text) const override {
    return inner_->count_document_tokens(text);
  }
  EngineResult<engine::EmbeddedPieces> embed_memory_text(std::string_view text) const override {
    auto embedded = inner_->embed_memory_text(text);
    if (!embedded.ok()) return embedded;
    for (std::vector<float>& v : embedded->vectors) v = tiled(v);
    return embedded;
  }
  EngineResult<engine::EmbeddedPiecesAndQuery> embed_memory_text_and_query(std::string_view text,
                                                                           std::string_view query) const override {
    auto both = inner_->embed_memory_text_and_query(text, query);
    if (!both.ok()) return both;
    for (std::vector<float>& v : both->pieces.vectors) v = tiled(v);
    if (both->query.ok() && !both->query->empty()) both->query = tiled(*both->query);
    return both;
  }

 private:
  static std::vector<float> tiled(const std::vector<float>& v) {
    std::vector<float> out(kWidth);
    for (size_t i = 0; i < kWidth; ++i) out[i] = v[i % v.size()];
    return out;
  }

  engine::SharedEmbedder inner_;
};

// A new memory's text for remember call `n`, unlike any in the store.
std::string remember_text(uint64_t n) { return bench::zipf_remember_text(n); }

using bench::percentiles;
using bench::Percentiles;

void print_row(const char* name, const std::vector<double>& ms) {
  const Percentiles p = percentiles(ms);
  std::printf("  %-34s %9.2f %9.2f\n", name, p.p50, p.p95);
}

double ms_of(uint64_t us) { return static_cast<double>(us) / 1000.0; }

struct RunChoice {
  bool with_codebook = true;
  bool recalls = true;
};

bool run_size(uint64_t count, uint64_t queries, RunChoice choice, const engine::SharedEmbedder& embedder,
              const std::shared_ptr<models::RerankModel>& reranker) {
  const fs::path dir = bench::bench_dir_or(fs::current_path()) / ("tq-bench-recall-tool-" + std::to_string(count));
  fs::remove_all(dir);
  bench::LogStorePlan plan;
  plan.model = bench::counting_model_id(0x61);
  plan.width = kWidth;
  plan.count = count;
  plan.key = [](uint64_t n) { return bench::sequence_key(n); };
  plan.memory = memory_for;
  if (choice.with_codebook) plan.codebook_vector = [](uint64_t n) { return memory_vector(n); };
  if (!bench::build_log_store_in_child(dir, plan)) return false;
  auto opened = engine::open_store(dir, embedder, engine::default_environment());
  if (!opened.ok()) {
    std::fprintf(stderr, "open: %s\n", opened.error().to_string().c_str());
    return false;
  }
  auto store = std::make_shared<engine::SharedStore>(std::move(opened).value(), false);
  {
    engine::HeldStoreGuard guard = store->blocking_write_as(engine::HolderKind::admin());
    auto& ranking = engine::StoreTestPeer(*guard).recall_settings().ranking;
    ranking = ranking::RankingSettings::with_reranker(ranking, reranker);
  }
  handlers::HandlerServices services;
  services.store = store;

  // In process: the handler itself, stage by stage.
  std::vector<double> total, embed, vector, words, distance, fuse, ranking, lock_wait;
  {
    mcp::TavelQuornServer server(nullptr, nullptr, false, Clock::now());
    server.store_dir = dir;
    for (uint64_t q = 0; q < (choice.recalls ? queries : 0); ++q) {
      mcp::CallInfo info;
      handlers::CallContext call(server, info, services);
      catalogue::RecallParams params;
      params.query = query_text(q);
      handlers::RecallStages stages;
      const auto started = Clock::now();
      auto answer = handlers::recall_with_stages(params, call, &stages, handlers::ReasoningBudget{});
      const double ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
      if (!answer.ok()) {
        std::fprintf(stderr, "recall: %s\n", answer.error().message.c_str());
        return false;
      }
      const engine::RecallTimings& t = stages.search;
      const uint64_t search = t.vector_us + t.text_us + t.precise_us + t.fuse_us + t.load_us;
      total.push_back(ms);
      embed.push_back(ms_of(stages.embed_us));
      vector.push_back(ms_of(t.vector_us));
      words.push_back(ms_of(t.text_us));
      distance.push_back(ms_of(t.precise_us));
      fuse.push_back(ms_of(t.fuse_us));
      ranking.push_back(ms_of(stages.scoring_us + (stages.store_recall_us > search ? stages.store_recall_us - search : 0)));
      lock_wait.push_back(ms_of(stages.lock_wait_us));
    }
  }

  // Through the socket: the same calls as an AI client makes them.
  std::vector<double> socket_total, socket_remember;
  std::vector<engine::RememberLatencySample> socket_saves;
  {
    mcp::testing::SocketDaemonOptions options;
    options.router = std::make_shared<handlers::Router>(handlers::daemon_handler_table(), services);
    mcp::testing::SocketDaemon daemon(options);
    daemon.services->store_dir = dir;
    // As the daemon: one usage log for every connection, each call's row
    // written before its answer leaves.
    if (auto log = handlers::sqlite_usage_log_opener()(dir); log.ok()) daemon.services->usage_log = log.value();
    daemon.services->open_usage_log = handlers::sqlite_usage_log_opener();
    mcp::testing::RawClient client(daemon.socket_path());
    client.send(R"({"tavelquorn_role":"local"})" "\n");
    client.initialize("bench-client");
    client.send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})" "\n");
    // One tool call, timed into `times`; false when it failed.
    const auto timed_call = [&](const char* tool, const mcp::Json& arguments, uint64_t id, std::vector<double>& times) {
      const auto started = Clock::now();
      const mcp::Json answer =
          client.request("tools/call", mcp::testing::call_params(tool, arguments), static_cast<int>(id));
      times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - started).count());
      if (!answer.contains("result") || answer["result"].value("isError", false)) {
        std::fprintf(stderr, "socket %s failed: %s\n", tool, answer.dump().c_str());
        return false;
      }
      return true;
    };
    for (uint64_t q = 0; q < (choice.recalls ? queries : 0); ++q) {
      if (!timed_call("recall", {{"query", query_text(q)}}, q + 2, socket_total)) return false;
    }
    for (uint64_t n = 0; n < queries; ++n) {
      if (!timed_call("remember", {{"text", remember_text(queries + n)}}, queries + n + 2, socket_remember)) return false;
    }
    // Every save of the run records one sample, in call order.
    engine::StoreReadGuard guard = store->blocking_lock();
    socket_saves = guard->latency().remember_samples();
  }
  // A save whose similar check missed its read deadline records none, and
  // then the calls no longer pair with the samples.
  const bool paired = socket_saves.size() == socket_remember.size();
  std::vector<double> floor, beyond_floor, outside_store;
  for (size_t i = 0; i < socket_saves.size(); ++i) {
    floor.push_back(ms_of(socket_saves[i].query_embed_us));
    if (!paired) continue;
    beyond_floor.push_back(socket_remember[i] - floor.back());
    outside_store.push_back(socket_remember[i] - ms_of(socket_saves[i].total_us));
  }
  // The query embedding of the texts remember saves, alone and back to
  // back, the model's threads kept busy. Interleaved with it, so that the
  // machine's load weighs on all alike: remember's two embeddings of the
  // same text in one pass, and the same two run side by side on two threads.
  std::vector<double> query_embedding, one_pass, side_by_side;
  for (uint64_t n = 0; n < queries; ++n) {
    const std::string text = remember_text(n);
    auto started = Clock::now();
    auto vector = embedder->embed_query(text);
    query_embedding.push_back(std::chrono::duration<double, std::milli>(Clock::now() - started).count());
    if (!vector.ok()) {
      std::fprintf(stderr, "query embedding: %s\n", vector.error().to_string().c_str());
      return false;
    }
    started = Clock::now();
    auto both = embedder->embed_memory_text_and_query(text, text);
    one_pass.push_back(std::chrono::duration<double, std::milli>(Clock::now() - started).count());
    if (!both.ok() || !both->query.ok()) {
      std::fprintf(stderr, "one pass: failed\n");
      return false;
    }
    started = Clock::now();
    {
      std::jthread side([&] { (void)embedder->embed_query(text); });
      (void)embedder->embed_memory_text(text);
    }
    side_by_side.push_back(std::chrono::duration<double, std::milli>(Clock::now() - started).count());
  }
  // Remember in process, after the socket run: the handler itself.
  std::vector<double> remember_total;
  {
    mcp::TavelQuornServer server(nullptr, nullptr, false, Clock::now());
    server.store_dir = dir;
    for (uint64_t n = 0; n < queries; ++n) {
      mcp::CallInfo info;
      handlers::CallContext call(server, info, services);
      catalogue::RememberParams params;
      params.text = remember_text(n);
      const auto started = Clock::now();
      auto answer = handlers::remember(std::move(params), call);
      remember_total.push_back(std::chrono::duration<double, std::milli>(Clock::now() - started).count());
      if (!answer.ok()) {
        std::fprintf(stderr, "remember: %s\n", answer.error().message.c_str());
        return false;
      }
    }
  }

  // The similar check alone, as remember runs it under the read lock, on
  // query vectors embedded beforehand: its wall time and the process's CPU
  // time (the legs run on the pool's threads) per check.
  std::vector<double> similar_wall, similar_cpu;
  {
    std::vector<std::vector<float>> vectors;
    for (uint64_t n = 0; n < queries; ++n) {
      auto vector = embedder->embed_query(remember_text(3 * queries + n));
      if (!vector.ok()) {
        std::fprintf(stderr, "similar check's query: %s\n", vector.error().to_string().c_str());
        return false;
      }
      vectors.push_back(std::move(vector).value());
    }
    engine::StoreReadGuard guard = store->blocking_lock();
    for (uint64_t n = 0; n < queries; ++n) {
      const std::clock_t cpu_started = std::clock();
      const auto started = Clock::now();
      auto found = handlers::find_similar_memories(*guard, remember_text(3 * queries + n), vectors[n], {}, ObjectKey{},
                                                   false, std::nullopt, {});
      similar_wall.push_back(std::chrono::duration<double, std::milli>(Clock::now() - started).count());
      similar_cpu.push_back(1000.0 * static_cast<double>(std::clock() - cpu_started) / CLOCKS_PER_SEC);
      if (!found.ok()) {
        std::fprintf(stderr, "similar check: %s\n", found.error().to_string().c_str());
        return false;
      }
    }
  }

  std::optional<engine::RecallLatencyOut> recorded;
  std::vector<engine::RememberLatencySample> saves;
  {
    engine::StoreReadGuard guard = store->blocking_lock();
    recorded = guard->latency().recall_report();
    saves = guard->latency().remember_samples();
  }

  std::printf("\n%llu memories, %llu queries, k=5, reranker on (outside the store lock), %s vector search\n",
              static_cast<unsigned long long>(count), static_cast<unsigned long long>(queries),
              choice.with_codebook ? "approximate (a codebook)" : "exact (no codebook)");
  std::printf("  %-34s %9s %9s\n", "", "p50 ms", "p95 ms");
  print_row("through the socket, end to end", socket_total);
  print_row("in process, the handler", total);
  print_row("  query embedding", embed);
  print_row("  vector leg", vector);
  print_row("  word leg", words);
  print_row("  distances of word-only hits", distance);
  print_row("  fusion", fuse);
  print_row("  ranking pass", ranking);
  print_row("  waits for the store lock", lock_wait);
  std::printf("remember, %llu calls each way after the recalls, a new memory each\n",
              static_cast<unsigned long long>(queries));
  print_row("through the socket, end to end", socket_remember);
  print_row("in process, the handler", remember_total);
  print_row("  floor: its query embedding, daemon", floor);
  if (paired) {
    print_row("  beyond the floor, call by call", beyond_floor);
    print_row("  outside the store's save, by call", outside_store);
  } else {
    std::printf("  (%zu samples for %zu calls: not paired call by call)\n", socket_saves.size(), socket_remember.size());
  }
  print_row("  a query embedding, back to back", query_embedding);
  print_row("  pieces and query in one pass, b2b", one_pass);
  print_row("  pieces and query side by side, b2b", side_by_side);
  // Remember stage by stage, from the store's samples of both runs.
  const auto stage = [&](const char* name, uint64_t engine::RememberLatencySample::*field) {
    std::vector<double> ms;
    for (const engine::RememberLatencySample& sample : saves) ms.push_back(ms_of(sample.*field));
    print_row(name, ms);
  };
  std::printf("  store's remember samples (%zu):\n", saves.size());
  stage("  both embeddings", &engine::RememberLatencySample::embed_total_us);
  stage("    the duplicate check's query", &engine::RememberLatencySample::query_embed_us);
  stage("  read lock wait", &engine::RememberLatencySample::lock1_wait_us);
  stage("  similar: vector leg", &engine::RememberLatencySample::similar_vector_us);
  stage("  similar: word leg", &engine::RememberLatencySample::similar_fts_us);
  stage("  write lock wait", &engine::RememberLatencySample::lock2_wait_us);
  stage("  commit, under the hold", &engine::RememberLatencySample::commit_us);
  stage("  the flush, after the hold", &engine::RememberLatencySample::fsync_us);
  stage("  total in the handler", &engine::RememberLatencySample::total_us);
  print_row("the similar check alone, in process", similar_wall);
  print_row("  its CPU time, every thread", similar_cpu);
  const double over = percentiles(socket_remember).p50 - percentiles(floor).p50;
  std::printf("  through the socket, p50 over the floor's p50: %.2f ms\n", over);
  if (recorded) {
    std::printf("  store's samples, both runs (%llu): embed %.2f/%.2f, vector %.2f/%.2f, words %.2f/%.2f, fusion "
                "%.2f/%.2f, search to end of pipeline %.2f/%.2f ms (p50/p95)\n",
                static_cast<unsigned long long>(recorded->count), ms_of(recorded->embed.p50),
                ms_of(recorded->embed.p95), ms_of(recorded->vector.p50), ms_of(recorded->vector.p95),
                ms_of(recorded->fts.p50), ms_of(recorded->fts.p95), ms_of(recorded->fuse.p50),
                ms_of(recorded->fuse.p95), ms_of(recorded->total.p50), ms_of(recorded->total.p95));
  }
  std::fflush(stdout);
  store.reset();
  fs::remove_all(dir);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  RunChoice choice;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "exact") choice.with_codebook = false;
    if (std::string_view(argv[i]) == "remember") choice.recalls = false;
  }
  (void)models::start_with_short_thread_spins(argv);
  bench::print_machine();
  const fs::path models = TQ_TEST_MODELS_DIR;
  auto loaded = models::LlamaEmbedder::load(models / "tiny-embed.gguf");
  if (!loaded.ok()) {
    std::fprintf(stderr, "embedder: %s\n", loaded.error().to_string().c_str());
    return 1;
  }
  auto embedder = std::make_shared<TiledEmbedder>(runtime_bridge::share_embedder(models::Embedder(std::move(loaded).value())));
  auto reranker = models::Reranker::load(models / "tiny-rerank.gguf", models::daemon_reranker_options(std::nullopt));
  if (!reranker.ok()) {
    std::fprintf(stderr, "reranker: %s\n", reranker.error().message().c_str());
    return 1;
  }
  auto rerank_model = std::make_shared<models::InProcessRerankModel>(std::move(reranker).value());
  if (!run_size(10'000, 200, choice, embedder, rerank_model)) return 1;
  if (!run_size(100'000, 100, choice, embedder, rerank_model)) return 1;
  bench::print_machine();
  return 0;
}
