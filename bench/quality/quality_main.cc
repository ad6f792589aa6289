// tq_bench_quality: recall quality on the CISI collection (1,460 library
// science abstracts, 112 queries, 76 of them judged). Every document is saved
// as a memory through the engine with the GloVe demo embedder; every judged
// query is embedded and answered by the word leg alone (the full-text index's
// BM25 order), the vector leg alone (the sidecar's nearest first) and the
// fused recall (Store::recall: both legs fused by reciprocal rank, cut to k
// and ordered as recall orders them, no reranker), beside SQLite FTS5's bm25
// on the same documents and queries.
//
// nDCG@10 is taken from a recall of 10 results, as a client asks; MAP and
// recall@100 from a recall of 100. The run ends with one line per method and
// figure: "<figure> <method> <value>".
//
//   tq_bench_quality [--cisi DIR] [--embedder FILE]
// defaults: $TQ_CISI_DIR or ../shared/data/cisi (from the project root), and
// $TQ_DEMO_EMBEDDER or the one scripts/setup wrote when this was built.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/machine.h"
#include "engine/embedder_handle.h"
#include "engine/open_store.h"
#include "engine/recall_order.h"
#include "models/llama_embedder.h"
#include "quality/cisi.h"
#include "quality/fts5_baseline.h"
#include "quality/judgement.h"
#include "runtime_bridge/model_embedder_handle.h"

#ifndef TQ_DEMO_EMBEDDER_DEFAULT
#define TQ_DEMO_EMBEDDER_DEFAULT ""
#endif

namespace {

namespace fs = std::filesystem;
using namespace tq;
using namespace tq::bench::quality;

struct Options {
  fs::path cisi;
  fs::path embedder;
};

std::string env_or(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : fallback;
}

bool parse(int argc, char** argv, Options* o) {
  o->cisi = env_or("TQ_CISI_DIR", "../shared/data/cisi");
  o->embedder = env_or("TQ_DEMO_EMBEDDER", TQ_DEMO_EMBEDDER_DEFAULT);
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (i + 1 >= argc) return false;
    if (arg == "--cisi") {
      o->cisi = argv[++i];
    } else if (arg == "--embedder") {
      o->embedder = argv[++i];
    } else {
      return false;
    }
  }
  return true;
}

int fail(const std::string& message) {
  std::fprintf(stderr, "tq_bench_quality: %s\n", message.c_str());
  return 1;
}

struct TempStoreDir {
  fs::path path = fs::temp_directory_path() / ("tq_bench_quality." + std::to_string(::getpid()));
  ~TempStoreDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

class Methods {
 public:
  static constexpr const char* kNames[] = {"words", "vectors", "fused", "fts5", "rrf"};
  static constexpr size_t kCount = 5;
  void add(size_t method, const Figures& f) { means_[method].add(f); }
  Figures mean(size_t method) const { return means_[method].mean(); }

 private:
  FigureMean means_[kCount];
};

}  // namespace

int main(int argc, char** argv) {
  // The demo embedder is one small block: a second embedding thread only adds
  // waits at every step, the more so on a busy machine.
  ::setenv("TAVELQUORN_EMBED_THREADS", "1", /*overwrite=*/0);
  Options options;
  if (!parse(argc, argv, &options))
    return std::fprintf(stderr, "usage: tq_bench_quality [--cisi DIR] [--embedder FILE]\n"), 2;
  auto cisi = read_cisi(options.cisi);
  if (!cisi.ok()) return fail(cisi.error().message + " (give the collection with --cisi or TQ_CISI_DIR)");
  if (options.embedder.empty() || !fs::exists(options.embedder))
    return fail("no demo embedder at '" + options.embedder.string() + "' (scripts/setup writes it)");

  auto loaded = models::LlamaEmbedder::load(options.embedder);
  if (!loaded.ok()) return fail(loaded.error().to_string());
  const engine::SharedEmbedder embedder = runtime_bridge::share_embedder(models::Embedder(std::move(loaded).value()));

  TempStoreDir dir;
  auto opened = engine::open_store(dir.path, embedder);
  if (!opened.ok()) return fail(opened.error().to_string());
  engine::Store& store = **opened;
  auto fts5 = Fts5Baseline::create();
  if (!fts5.ok()) return fail(fts5.error().message);

  bench::print_machine();
  std::printf("collection: %s: %zu documents, %zu queries, %zu judged\n", options.cisi.c_str(),
              cisi->documents.size(), cisi->queries.size(), cisi->relevant.size());
  std::printf("embedder: %s (%u dimensions)\n", options.embedder.c_str(), embedder->width());

  const auto t0 = std::chrono::steady_clock::now();
  std::map<ObjectKey, uint32_t> document_of;
  for (const CisiItem& doc : cisi->documents) {
    auto embedded = embedder->embed_memory_text(doc.text);
    if (!embedded.ok()) return fail("document " + std::to_string(doc.id) + ": " + embedded.error().to_string());
    engine::RememberRequest request;
    request.text = doc.text;
    auto saved = store.remember_chunked(request, std::move(embedded->pieces), std::move(embedded->vectors),
                                        std::nullopt, std::nullopt);
    if (!saved.ok()) return fail("document " + std::to_string(doc.id) + ": " + saved.error().to_string());
    for (const ObjectKey& key : saved->keys) document_of[key] = doc.id;
    if (auto added = fts5->add(doc.id, doc.text); !added.ok()) return fail(added.error().message);
  }
  std::printf("saved %zu documents as %zu memory records in %.1f s\n", cisi->documents.size(), document_of.size(),
              std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());

  const auto documents = [&](auto&& keys_in_order) {
    std::vector<uint32_t> ids;
    for (const ObjectKey& key : keys_in_order) {
      if (auto it = document_of.find(key); it != document_of.end()) ids.push_back(it->second);
    }
    return ids;
  };

  Methods methods;
  for (const CisiItem& q : cisi->queries) {
    auto judged = cisi->relevant.find(q.id);
    if (judged == cisi->relevant.end()) continue;
    auto embedding = embedder->embed_query(q.text);
    if (!embedding.ok()) return fail("query " + std::to_string(q.id) + ": " + embedding.error().to_string());

    auto legs = store.search_both(*embedding, kDepth, q.text);
    if (!legs.ok()) return fail(legs.error().to_string());
    std::vector<ObjectKey> word_keys, vector_keys;
    for (const auto& hit : legs->text_hits) word_keys.push_back(hit.key);
    for (const auto& hit : legs->vector_hits) vector_keys.push_back(hit.key);
    methods.add(0, judge(documents(word_keys), judged->second));
    methods.add(1, judge(documents(vector_keys), judged->second));

    Figures fused;
    for (const uint64_t k : {uint64_t{10}, uint64_t{kDepth}}) {
      auto recalled = store.recall(q.text, *embedding, k, engine::RecallFilter{}, engine::RecallOptions{});
      if (!recalled.ok()) return fail(recalled.error().to_string());
      std::vector<ObjectKey> keys;
      for (const auto& c : recalled->candidates) keys.push_back(c.key);
      const Figures f = judge(documents(keys), judged->second);
      if (k == 10) {
        fused.ndcg10 = f.ndcg10;
      } else {
        fused.map = f.map;
        fused.recall100 = f.recall100;
      }
    }
    methods.add(2, fused);

    // The fused order itself, as the candidate round hands it to ordering
    // (before recall cuts it to k and sorts that cut by distance).
    auto round = store.vector_candidates(*embedding, legs->text_hits, engine::text_rank_map(legs->text_hits), kDepth,
                                         false, &legs->vector_hits);
    if (!round.ok()) return fail(round.error().to_string());
    std::vector<ObjectKey> fused_keys;
    for (const auto& hit : round->candidates) fused_keys.push_back(hit.key);
    methods.add(4, judge(documents(fused_keys), judged->second));

    auto baseline = fts5->search(q.text, kDepth);
    if (!baseline.ok()) return fail(baseline.error().message);
    methods.add(3, judge(*baseline, judged->second));
  }

  const Figures rrf = methods.mean(4);
  std::printf("for comparison, the candidate round's fused order before recall's cut and distance sort: "
              "nDCG@10 %.3f, MAP %.3f, recall@100 %.3f\n",
              rrf.ndcg10, rrf.map, rrf.recall100);
  for (size_t m = 0; m < 4; ++m) {
    const Figures f = methods.mean(m);
    std::printf("nDCG@10 %s %.3f\n", Methods::kNames[m], f.ndcg10);
    std::printf("MAP %s %.3f\n", Methods::kNames[m], f.map);
    std::printf("recall@100 %s %.3f\n", Methods::kNames[m], f.recall100);
  }
  return 0;
}
