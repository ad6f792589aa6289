// tq_bench_quality: recall quality on the CISI collection (1,460 library
// science abstracts, 112 queries, 76 of them judged). Every document is saved
// as a memory through the engine with the GloVe demo embedder; every judged
// query is embedded and answered by the word leg alone (the full-text index's
// BM25 order), the vector leg alone (the sidecar's nearest first) and the
// fused recall (Store::recall: both legs fused by reciprocal rank, cut to k
// and ordered as recall orders them, no reranker), beside SQLite FTS5's bm25
// on the same documents and queries.
//
// Beside them it prints an ablation: variants that change one choice at a
// time (normalisation, how repeated query terms count, the idf, the
// embedder's task prefixes, which word ranking is fused), so that a gap
// between two figures can be put down to its cause, and checks that should
// hold: the legs scored again from outside (exact cosine, BM25 from the
// postings) and after the store is reopened equal recall's, and recall's
// answer is its first candidate round cut to k (keeping each leg's best) and
// sorted nearest first.
//
// nDCG@10 is taken from a recall of 10 results, as a client asks; MAP and
// recall@100 from a recall of 100.
//
// Then known-item search: every document's title is a query whose one
// answer is that document (recall@1, recall@10 and the reciprocal rank
// within the first 10), for the legs, the fused recall of 10 in the order a
// client gets it, a recall of 1, and FTS5.
//
// The run ends with one line per method and figure for recall's legs, its
// fused answer and FTS5: "<figure> <method> <value>", the known-item figures
// named "known-item.<figure>".
//
//   tq_bench_quality [--cisi DIR] [--embedder FILE]
// defaults: $TQ_CISI_DIR or ../shared/data/cisi (from the project root), and
// $TQ_DEMO_EMBEDDER or the one scripts/setup wrote when this was built.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <algorithm>
#include <array>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/machine.h"
#include "engine/embedder_handle.h"
#include "engine/open_store.h"
#include "engine/recall_order.h"
#include "engine/store_test_peer.h"
#include "fts/fts_index.h"
#include "models/llama_embedder.h"
#include "quality/cisi.h"
#include "quality/fts5_baseline.h"
#include "quality/judgement.h"
#include "quality/rankings.h"
#include "quality/word_scoring.h"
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

// The keys of a list of hits of any kind, in its order.
template <typename Hits>
std::vector<ObjectKey> keys_of(const Hits& hits) {
  std::vector<ObjectKey> keys;
  keys.reserve(hits.size());
  for (const auto& hit : hits) keys.push_back(hit.key);
  return keys;
}

// The text to hand the embedder so that it embeds `prefix` + text: the
// embedder puts its own prefix first, so a model that already has one gets
// the text alone.
std::string with_prefix(std::string_view own_prefix, std::string_view prefix, std::string_view text) {
  return own_prefix.empty() ? std::string(prefix) + std::string(text) : std::string(text);
}

// The first k of a fused candidate list, the nearest of the whole list put
// in place of the farthest taken when it was not taken, then the word
// search's best (by `text_ranks`) in place of the farthest other taken one
// when it was not taken, nearest first (ties by key).
std::vector<ObjectKey> cut_nearest_first(const std::vector<engine::VectorHit>& fused, const engine::TextHits& text_ranks,
                                         uint64_t k) {
  const auto nearer = [](const engine::VectorHit& a, const engine::VectorHit& b) {
    if (a.distance != b.distance) return a.distance < b.distance;
    return a.key < b.key;
  };
  const auto taken_key = [](const std::vector<engine::VectorHit>& taken, const ObjectKey& key) {
    return std::any_of(taken.begin(), taken.end(), [&](const auto& t) { return t.key == key; });
  };
  std::vector<engine::VectorHit> taken(fused.begin(), fused.begin() + std::min<size_t>(fused.size(), k));
  if (taken.size() >= 2) {
    const engine::VectorHit nearest = *std::min_element(fused.begin(), fused.end(), nearer);
    if (!taken_key(taken, nearest.key)) *std::max_element(taken.begin(), taken.end(), nearer) = nearest;
    const engine::VectorHit* by_words = nullptr;
    uint32_t best_rank = 0;
    for (const engine::VectorHit& hit : fused) {
      const std::optional<uint32_t> rank = text_ranks.rank_of(hit.key);
      if (!rank || (by_words && *rank >= best_rank)) continue;
      by_words = &hit;
      best_rank = *rank;
    }
    if (by_words && !taken_key(taken, by_words->key)) {
      auto farthest = taken.end();
      for (auto it = taken.begin(); it != taken.end(); ++it) {
        if (it->key == nearest.key) continue;
        if (farthest == taken.end() || !nearer(*it, *farthest)) farthest = it;
      }
      *farthest = *by_words;
    }
  }
  std::sort(taken.begin(), taken.end(), nearer);
  return keys_of(taken);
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

// The rows of the table: recall's two legs and its fused answer, the FTS5
// baseline, and the variants that take one choice at a time away from
// recall's (the ablation), each named by what it changes.
enum Method : size_t {
  kWords,
  kVectors,
  kFused,
  kFts5,
  kFts5Distinct,
  kRoundOrder,
  kFusedInFusedOrder,
  kWordsRescored,
  kWordsNormalised,
  kWordsCounted,
  kWordsNormalisedCounted,
  kWordsNormalisedCountedFts5Idf,
  kVectorsExact,
  kVectorsPrefixed,
  kFusedLegs,
  kFusedNormalisedWords,
  kFusedNormalisedCountedWords,
  kFusedFts5Words,
  kWordsReopened,
  kVectorsReopened,
  kMethodCount
};

struct MethodName {
  const char* name;
  const char* what;
};

constexpr MethodName kMethodNames[kMethodCount] = {
    {"words", "recall's word leg: the store's full-text index, BM25 order"},
    {"vectors", "recall's vector leg: the sidecar's nearest first"},
    {"fused", "recall as a client gets it: fused, cut to k, nearest first"},
    {"fts5", "SQLite FTS5 bm25, porter unicode61, the query's words OR-ed"},
    {"fts5.distinct", "fts5 with each distinct query word OR-ed once, as the word leg counts terms"},
    {"round", "the candidate round's fused order, before recall's cut and distance sort"},
    {"fused.unsorted", "recall's pool cut to k in fused order, without the legs' best kept and the distance sort"},
    {"words.rescored", "check: the word leg scored again from the index's postings (equals words)"},
    {"words.normalised", "words with stop words dropped and terms stemmed (TAVELQUORN_FTS_NORMALIZE=1)"},
    {"words.counted", "words, a query term counted once per occurrence (as FTS5's OR query)"},
    {"words.normalised.counted", "both of the above"},
    {"words.normalised.counted.fts5idf", "both, and FTS5's idf ln((N-df+.5)/(df+.5)) in place of ln(1+...)"},
    {"vectors.exact", "check: exact cosine over the vectors the benchmark embedded (equals vectors)"},
    {"vectors.prefixed", "vectors embedded with the nomic task prefixes search_query: / search_document:"},
    {"fused.legs", "check: reciprocal-rank fusion (k 60) of the two legs' first 100 (about round)"},
    {"fused.normalised", "fusion of the vector leg with words.normalised"},
    {"fused.normalised.counted", "fusion of the vector leg with words.normalised.counted"},
    {"fused.fts5", "fusion of the vector leg with fts5"},
    {"words.reopened", "check: the word leg after the store is closed and opened again (equals words)"},
    {"vectors.reopened", "check: the vector leg after the store is closed and opened again (equals vectors)"},
};

// The rows of the known-item table.
enum KnownItemMethod : size_t {
  kKnownWords,
  kKnownVectors,
  kKnownFused,
  kKnownFusedOne,
  kKnownFts5,
  kKnownItemMethodCount
};

constexpr MethodName kKnownItemNames[kKnownItemMethodCount] = {
    {"words", "recall's word leg, BM25 order"},
    {"vectors", "recall's vector leg, nearest first"},
    {"fused", "a recall of 10 as a client gets it: fused, cut to 10, nearest first"},
    {"fused.k1", "a recall of 1 (its one answer; recall@10 and MRR@10 then equal recall@1)"},
    {"fts5", "SQLite FTS5 bm25, the title's words OR-ed"},
};

class Methods {
 public:
  void add(Method method, const Figures& f) { means_[method].add(f); }
  Figures mean(Method method) const { return means_[method].mean(); }

 private:
  FigureMean means_[kMethodCount];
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
  const models::LlamaEmbedder llama = loaded.value();
  const engine::SharedEmbedder embedder = runtime_bridge::share_embedder(models::Embedder(std::move(loaded).value()));

  TempStoreDir dir;
  auto opened = engine::open_store(dir.path, embedder, engine::default_environment());
  if (!opened.ok()) return fail(opened.error().to_string());
  std::unique_ptr<engine::Store> store_owner = std::move(opened).value();
  engine::Store& store = *store_owner;
  auto fts5 = Fts5Baseline::create();
  if (!fts5.ok()) return fail(fts5.error().message);

  bench::print_machine();
  std::printf("collection: %s: %zu documents, %zu queries, %zu judged\n", options.cisi.c_str(),
              cisi->documents.size(), cisi->queries.size(), cisi->relevant.size());
  std::printf("embedder: %s (%u dimensions), task prefixes for this model: query \"%.*s\", document \"%.*s\"\n",
              options.embedder.c_str(), embedder->width(), static_cast<int>(llama.prefixes().query.size()),
              llama.prefixes().query.data(), static_cast<int>(llama.prefixes().document.size()),
              llama.prefixes().document.data());

  // Side indexes over the same texts, keyed by document id, for the word
  // ablation: one as the store's (normalisation per the environment), one
  // with normalisation on.
  fts::FtsIndex words_plain(false), words_normalised(true);
  const auto side_key = [](uint32_t id) { return ObjectKey::from_parts(id, std::array<uint8_t, 10>{}); };
  const auto side_documents = [](const std::vector<ObjectKey>& keys) {
    std::vector<uint32_t> ids;
    for (const ObjectKey& key : keys) ids.push_back(static_cast<uint32_t>(key.unix_ms()));
    return ids;
  };
  DocumentVectors vectors, prefixed_vectors;

  const auto t0 = std::chrono::steady_clock::now();
  std::map<ObjectKey, uint32_t> document_of;
  for (const CisiItem& doc : cisi->documents) {
    auto embedded = embedder->embed_memory_text(doc.text);
    if (!embedded.ok()) return fail("document " + std::to_string(doc.id) + ": " + embedded.error().to_string());
    if (embedded->vectors.size() == 1) vectors.add(doc.id, embedded->vectors.front());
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

  const auto t1 = std::chrono::steady_clock::now();
  for (const CisiItem& doc : cisi->documents) {
    words_plain.insert(side_key(doc.id), doc.text);
    words_normalised.insert(side_key(doc.id), doc.text);
    auto embedded = llama.embed_document(with_prefix(llama.prefixes().document, models::kDocumentPrefix, doc.text));
    if (!embedded.ok()) return fail("document " + std::to_string(doc.id) + ": " + embedded.error().to_string());
    prefixed_vectors.add(doc.id, std::move(embedded).value());
  }
  std::printf("side indexes and prefixed vectors for the ablation in %.1f s (%zu of %zu documents in one piece)\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - t1).count(), vectors.size(),
              cisi->documents.size());

  const auto documents = [&](auto&& keys_in_order) {
    std::vector<uint32_t> ids;
    for (const ObjectKey& key : keys_in_order) {
      if (auto it = document_of.find(key); it != document_of.end()) ids.push_back(it->second);
    }
    return ids;
  };

  Methods methods;
  // Each judged query's embedding and legs, to compare with the reopened store's.
  struct QueryLegs {
    const CisiItem* query;
    std::vector<float> embedding;
    std::vector<ObjectKey> words, vectors;
  };
  std::vector<QueryLegs> asked;
  size_t recall_checks = 0, recall_differs = 0;
  for (const CisiItem& q : cisi->queries) {
    auto judged = cisi->relevant.find(q.id);
    if (judged == cisi->relevant.end()) continue;
    const std::set<uint32_t>& relevant = judged->second;
    auto embedding = embedder->embed_query(q.text);
    if (!embedding.ok()) return fail("query " + std::to_string(q.id) + ": " + embedding.error().to_string());

    auto legs = engine::StoreTestPeer(store).search_both(*embedding, kDepth, q.text);
    if (!legs.ok()) return fail(legs.error().to_string());
    const std::vector<ObjectKey> word_keys = keys_of(legs->text_hits.all()), vector_keys = keys_of(legs->vector_hits);
    asked.push_back(QueryLegs{&q, *embedding, word_keys, vector_keys});
    const std::vector<uint32_t> word_leg = documents(word_keys);
    const std::vector<uint32_t> vector_leg = documents(vector_keys);
    methods.add(kWords, judge(word_leg, relevant));
    methods.add(kVectors, judge(vector_leg, relevant));

    Figures fused, fused_order;
    for (const uint64_t k : {uint64_t{10}, uint64_t{kDepth}}) {
      auto recalled = store.recall(q.text, *embedding, k, engine::RecallFilter{}, engine::RecallOptions{});
      if (!recalled.ok()) return fail(recalled.error().to_string());
      const std::vector<ObjectKey> keys = keys_of(recalled->candidates);
      // What recall should answer without a reranker: its first candidate
      // round over a pool of max(50, 2k), cut to k with the nearest and the
      // word search's best of the round kept, nearest first.
      const uint64_t pool = std::max<uint64_t>(50, 2 * k);
      auto first_round = engine::StoreTestPeer(store).vector_candidates(*embedding, legs->text_hits, pool, false, nullptr);
      if (!first_round.ok()) return fail(first_round.error().to_string());
      recall_checks += 1;
      recall_differs += keys != cut_nearest_first(first_round->candidates, legs->text_hits, k) ? 1 : 0;
      const Figures f = judge(documents(keys), relevant);
      std::vector<ObjectKey> cut;
      for (const auto& hit : first_round->candidates) {
        if (cut.size() == k) break;
        cut.push_back(hit.key);
      }
      const Figures g = judge(documents(cut), relevant);
      if (k == 10) {
        fused.ndcg10 = f.ndcg10;
        fused_order.ndcg10 = g.ndcg10;
      } else {
        fused.map = f.map;
        fused.recall100 = f.recall100;
        fused_order.map = g.map;
        fused_order.recall100 = g.recall100;
      }
    }
    methods.add(kFused, fused);
    methods.add(kFusedInFusedOrder, fused_order);

    auto round = engine::StoreTestPeer(store).vector_candidates(*embedding, legs->text_hits, kDepth, false,
                                                              &legs->vector_hits);
    if (!round.ok()) return fail(round.error().to_string());
    methods.add(kRoundOrder, judge(documents(keys_of(round->candidates)), relevant));

    auto baseline = fts5->search(q.text, kDepth);
    if (!baseline.ok()) return fail(baseline.error().message);
    methods.add(kFts5, judge(*baseline, relevant));
    auto distinct = fts5->search(q.text, kDepth, Fts5Baseline::Words::kDistinct);
    if (!distinct.ok()) return fail(distinct.error().message);
    methods.add(kFts5Distinct, judge(*distinct, relevant));

    const auto rescored = [&](const fts::FtsIndex& index, QueryTerms terms, Idf idf) {
      return side_documents(rescore_bm25(index, q.text, Bm25Choice{terms, idf}));
    };
    const std::vector<uint32_t> normalised = side_documents(keys_of(words_normalised.search(q.text, false)));
    const std::vector<uint32_t> normalised_counted =
        rescored(words_normalised, QueryTerms::kEveryOccurrence, Idf::kPlusOne);
    methods.add(kWordsRescored, judge(rescored(words_plain, QueryTerms::kDistinct, Idf::kPlusOne), relevant));
    methods.add(kWordsNormalised, judge(normalised, relevant));
    methods.add(kWordsCounted, judge(rescored(words_plain, QueryTerms::kEveryOccurrence, Idf::kPlusOne), relevant));
    methods.add(kWordsNormalisedCounted, judge(normalised_counted, relevant));
    methods.add(kWordsNormalisedCountedFts5Idf,
                judge(rescored(words_normalised, QueryTerms::kEveryOccurrence, Idf::kFloored), relevant));

    methods.add(kVectorsExact, judge(vectors.nearest_first(*embedding), relevant));
    auto prefixed_query = llama.embed_query(with_prefix(llama.prefixes().query, models::kQueryPrefix, q.text));
    if (!prefixed_query.ok()) return fail("query " + std::to_string(q.id) + ": " + prefixed_query.error().to_string());
    methods.add(kVectorsPrefixed, judge(prefixed_vectors.nearest_first(*prefixed_query), relevant));

    methods.add(kFusedLegs, judge(fuse_reciprocal_rank(vector_leg, word_leg, kDepth), relevant));
    methods.add(kFusedNormalisedWords, judge(fuse_reciprocal_rank(vector_leg, normalised, kDepth), relevant));
    methods.add(kFusedNormalisedCountedWords,
                judge(fuse_reciprocal_rank(vector_leg, normalised_counted, kDepth), relevant));
    methods.add(kFusedFts5Words, judge(fuse_reciprocal_rank(vector_leg, *baseline, kDepth), relevant));
  }

  std::printf("recall's answer differed from its candidate round cut to k and sorted nearest first in %zu of %zu "
              "recalls\n",
              recall_differs, recall_checks);

  // Known-item search: each titled document found by its title.
  KnownItemMean known[kKnownItemMethodCount];
  for (const CisiItem& doc : cisi->documents) {
    if (doc.title.empty()) continue;
    auto embedding = embedder->embed_query(doc.title);
    if (!embedding.ok()) return fail("title of " + std::to_string(doc.id) + ": " + embedding.error().to_string());
    auto legs = engine::StoreTestPeer(store).search_both(*embedding, 10, doc.title);
    if (!legs.ok()) return fail(legs.error().to_string());
    known[kKnownWords].add(documents(keys_of(legs->text_hits.all())), doc.id);
    known[kKnownVectors].add(documents(keys_of(legs->vector_hits)), doc.id);
    for (const auto& [k, method] : {std::pair{uint64_t{10}, kKnownFused}, std::pair{uint64_t{1}, kKnownFusedOne}}) {
      auto recalled = store.recall(doc.title, *embedding, k, engine::RecallFilter{}, engine::RecallOptions{});
      if (!recalled.ok()) return fail(recalled.error().to_string());
      known[method].add(documents(keys_of(recalled->candidates)), doc.id);
    }
    auto baseline = fts5->search(doc.title, 10);
    if (!baseline.ok()) return fail(baseline.error().message);
    known[kKnownFts5].add(*baseline, doc.id);
  }

  // The indexes an open builds from the files must answer as the ones the
  // writes kept.
  size_t differing = 0;
  store_owner.reset();
  auto reopened = engine::open_store(dir.path, embedder, engine::default_environment());
  if (!reopened.ok()) return fail("reopen: " + reopened.error().to_string());
  for (const QueryLegs& q : asked) {
    auto legs = engine::StoreTestPeer(**reopened).search_both(q.embedding, kDepth, q.query->text);
    if (!legs.ok()) return fail(legs.error().to_string());
    const std::vector<ObjectKey> word_keys = keys_of(legs->text_hits.all()), vector_keys = keys_of(legs->vector_hits);
    differing += word_keys != q.words || vector_keys != q.vectors ? 1 : 0;
    const std::set<uint32_t>& relevant = cisi->relevant.at(q.query->id);
    methods.add(kWordsReopened, judge(documents(word_keys), relevant));
    methods.add(kVectorsReopened, judge(documents(vector_keys), relevant));
  }
  std::printf("after reopening the store, %zu of %zu queries got other legs\n", differing, asked.size());

  std::printf("\n%-34s %8s %8s %10s  %s\n", "method", "nDCG@10", "MAP", "recall@100", "what it is");
  for (size_t m = 0; m < kMethodCount; ++m) {
    const Figures f = methods.mean(static_cast<Method>(m));
    std::printf("%-34s %8.3f %8.3f %10.3f  %s\n", kMethodNames[m].name, f.ndcg10, f.map, f.recall100,
                kMethodNames[m].what);
  }
  std::printf("\nknown-item search, each document's title as the query:\n");
  std::printf("%-34s %8s %9s %8s  %s\n", "method", "recall@1", "recall@10", "MRR@10", "what it is");
  for (size_t m = 0; m < kKnownItemMethodCount; ++m) {
    const KnownItemFigures f = known[m].mean();
    std::printf("%-34s %8.3f %9.3f %8.3f  %s\n", kKnownItemNames[m].name, f.recall1, f.recall10, f.mrr10,
                kKnownItemNames[m].what);
  }
  std::printf("\n");
  bench::print_machine();
  for (const Method m : {kWords, kVectors, kFused, kFts5}) {
    const Figures f = methods.mean(m);
    std::printf("nDCG@10 %s %.3f\n", kMethodNames[m].name, f.ndcg10);
    std::printf("MAP %s %.3f\n", kMethodNames[m].name, f.map);
    std::printf("recall@100 %s %.3f\n", kMethodNames[m].name, f.recall100);
  }
  for (size_t m = 0; m < kKnownItemMethodCount; ++m) {
    const KnownItemFigures f = known[m].mean();
    std::printf("known-item.recall@1 %s %.3f\n", kKnownItemNames[m].name, f.recall1);
    std::printf("known-item.recall@10 %s %.3f\n", kKnownItemNames[m].name, f.recall10);
    std::printf("known-item.MRR@10 %s %.3f\n", kKnownItemNames[m].name, f.mrr10);
  }
  return 0;
}
