// Latency of the ranking pass for 50 recall candidates, stage by stage and
// whole: the page and its groups, the passages (neighbour context, condensed
// transcripts, fitting to the window), the reranker call, the learned
// ranker's features, and the whole pass without a reranker (it declines),
// with a stub reranker, with the stub and the learned ranker, and with the
// tiny cross-encoder model in process. The store is an in-memory stand-in
// with 400 memories, some of them split and some long chat transcripts.
#include <array>
#include <chrono>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "models/reranker.h"
#include "ranking/rank_groups.h"
#include "ranking/rank_pass.h"
#include "ranking/ranker_features.h"
#include "records/ranker_file.h"

namespace {

using namespace tq;
using namespace tq::ranking;

// The random part is all zeros, so a key depends on n alone and can be made again wherever a
// memory has to be looked up.
ObjectKey key_n(uint32_t n) {
  const std::array<uint8_t, 10> random{};
  return ObjectKey::from_parts(1700000000000ull + n, random);
}

// The text depends on n alone, so each run ranks the same material. One memory in ten is a
// transcript of 30 turns; the others hold two to six sentences. For n = 7 there are 2 + 7 % 5 = 4
// sentences, on topics 1 to 4.
std::string memory_text(uint32_t n) {
  static const char* kTopics[] = {"the boiler service", "the car insurance renewal", "the backup key rotation",
                                  "Dana's birthday dinner", "the Lyon office lease", "the quarterly invoice"};
  std::string text;
  if (n % 10 == 3) {  // a long chat transcript
    text = "Chat about " + std::string(kTopics[n % 6]) + "\n";
    for (int turn = 0; turn < 30; ++turn) {
      // Every third turn is the user's, which gives 10 questions and 20 answers, with the topic
      // moving on at each turn.
      text += turn % 3 == 0 ? "User: what did we decide about " + std::string(kTopics[(n + turn) % 6]) + "?\n"
                            : "Assistant: we agreed to look at " + std::string(kTopics[(n + turn) % 6]) +
                                  " again next week, once the numbers are in.\n";
    }
    return text;
  }
  for (uint32_t s = 0; s < 2 + n % 5; ++s) {
    text += "Note " + std::to_string(n) + "." + std::to_string(s) + " about " + kTopics[(n + s) % 6] +
            ": it was handled on the first of the month and filed with the others. ";
  }
  return text;
}

// The store as the pass sees it: 400 memories, every fifth group of four a
// split memory.
class BenchStore : public RankingStore {
 public:
  // Fills the memories first, then the groups, because each group copies the texts of its pieces
  // out of the memories map.
  BenchStore() {
    for (uint32_t n = 0; n < 400; ++n) {
      MemoryObject m;
      m.key = key_n(n);
      m.text = memory_text(n);
      if (n % 7 == 0) m.provenance = ChunkProvenance{"docs", "file" + std::to_string(n) + ".md"};
      memories[m.key] = m;
      if (n % 11 == 0) user.insert(m.key);
    }
    // Groups start at 0, 20, ... 380, so 20 split memories cover 80 of the 400 keys. The last
    // piece of each has n % 10 == 3 and is therefore a long transcript.
    for (uint32_t first = 0; first < 400; first += 20) {
      MemoryGroupView view;
      for (uint32_t p = 0; p < 4; ++p) {
        view.piece_keys.push_back(key_n(first + p));
        view.parts.push_back({memories[key_n(first + p)].text, std::nullopt});
      }
      // Every piece key maps to the full view, so object_detail finds the group from whichever
      // piece was recalled.
      for (const ObjectKey& k : view.piece_keys) groups[k] = view;
    }
  }
  const RankingSettings& ranking_settings() const override { return settings; }
  bool is_user_role_key(const ObjectKey& key) const override { return user.count(key) > 0; }
  bool is_injection_key(const ObjectKey&) const override { return false; }
  std::optional<ObjectKey> memory_key_before(const ObjectKey& key) const override {
    // lower_bound finds the first key not less than the given one, so the entry before it is
    // strictly smaller, even when the key itself is not stored.
    auto it = memories.lower_bound(key);
    if (it == memories.begin()) return std::nullopt;
    return std::prev(it)->first;
  }
  std::optional<ObjectKey> memory_key_after(const ObjectKey& key) const override {
    // upper_bound steps past the key itself, so the neighbour returned is strictly greater.
    auto it = memories.upper_bound(key);
    if (it == memories.end()) return std::nullopt;
    return it->first;
  }
  EngineResult<std::optional<MemoryGroupView>> object_detail(const ObjectKey& key) const override {
    auto it = groups.find(key);
    // A memory that was never split is an ordinary answer, an empty optional, and not an error.
    if (it == groups.end()) return std::optional<MemoryGroupView>();
    return std::optional<MemoryGroupView>(it->second);
  }
  std::optional<ObjectKey> partition_of_key(const ObjectKey& key) const override {
    // Every stored memory reports the same default key as its partition; an unknown key reports
    // none.
    return memories.count(key) ? std::optional<ObjectKey>(ObjectKey{}) : std::nullopt;
  }
  EngineResult<std::optional<MemoryObject>> load_object(const ObjectKey& key) const override {
    auto it = memories.find(key);
    if (it == memories.end()) return std::optional<MemoryObject>();
    // Returns a copy of the memory, so copying its text is part of the time of whichever stage
    // loads it.
    return std::optional<MemoryObject>(it->second);
  }
  // The counters are left empty, so the timings hold no bookkeeping by the store.
  void add_load_us(uint64_t) override {}
  void count_rerank_stalled_skip() override {}
  void count_rerank_error() override {}
  void add_rerank_us(uint64_t) override {}

  // Public because store_for replaces the settings after construction and candidates reads the
  // memories directly.
  RankingSettings settings;
  std::map<ObjectKey, MemoryObject> memories;
  std::map<ObjectKey, MemoryGroupView> groups;
  std::set<ObjectKey> user;
};

// Scores by length; a 512-character window counted in characters.
class StubReranker : public models::RerankModel {
 public:
  // Gives one score from 0 to 96 per passage, in the order of the passages, and ignores the query.
  // A passage of 300 bytes scores 300 % 97 = 9. The work is tiny, so the stub's figures show the
  // cost of the code around the model.
  Result<std::vector<float>, std::string> score(const std::string&, const std::vector<std::string>& passages) override {
    std::vector<float> out;
    for (const auto& p : passages) out.push_back(static_cast<float>(p.size() % 97));
    return out;
  }
  // The limit of 2048 bytes for query and passage together matches pair_tokens, which counts four
  // bytes as a token against a window of 512.
  bool fits(const std::string& q, const std::string& p) override { return q.size() + p.size() <= 2048; }
  std::optional<std::pair<uint64_t, uint32_t>> pair_tokens(const std::string& q, const std::string& p) override {
    return std::make_pair(static_cast<uint64_t>((q.size() + p.size()) / 4), 512u);
  }
};

const std::string kQuery = "what did we decide about the backup key rotation";

// Takes memories 0, 7, 14, ... 343, all different and all with provenance, since each is a
// multiple of 7. Twelve are pieces of split memories, each from a different group, and five are
// long transcripts. Distances rise from 0.2 to 0.69, so the list arrives nearest first. Changing
// the step or the count changes this mix and with it every figure.
std::vector<RecallCandidate> candidates(const BenchStore& store) {
  std::vector<RecallCandidate> out;
  for (uint32_t i = 0; i < 50; ++i) {
    const MemoryObject& m = store.memories.at(key_n(i * 7 % 400));
    RecallCandidate c;
    c.text = m.text;
    c.key = m.key;
    c.provenance = m.provenance;
    c.distance = 0.2f + 0.01f * static_cast<float>(i);
    out.push_back(c);
  }
  return out;
}

// The model is loaded on the first call and then shared. A failed load aborts the run, as there is
// no benchmark state here to report it to.
std::shared_ptr<models::RerankModel> tiny_reranker() {
  static std::shared_ptr<models::RerankModel> model = [] {
    auto loaded = models::Reranker::load(std::string(TQ_TEST_MODELS_DIR) + "/tiny-rerank.gguf",
                                         models::daemon_reranker_options(2));
    if (!loaded.ok()) std::abort();
    return std::make_shared<models::InProcessRerankModel>(std::move(loaded).value());
  }();
  return model;
}

// Builds a synthetic model as JSON and loads it through the ranker's own parser. It names every
// entry of LTR_FEATURE_NAMES in order, because the trees refer to features by index.
std::shared_ptr<const records::LoadedRanker> learned_ranker() {
  std::string json = "{\"features\": [";
  for (size_t i = 0; i < records::LTR_FEATURE_NAMES.size(); ++i) {
    json += (i ? ", \"" : "\"") + std::string(records::LTR_FEATURE_NAMES[i]) + "\"";
  }
  json += "], \"trees\": [";
  for (int t = 0; t < 100; ++t) {
    // Each tree has three nodes: a root that compares one feature with 1.5 and points to nodes 1
    // and 2, which carry 0.1 and -0.1. With t % 20, the features 0 to 19 are each tested by five
    // of the 100 trees.
    json += std::string(t ? ", " : "") + "[{\"f\": " + std::to_string(t % 20) +
            ", \"t\": 1.5, \"l\": 1, \"r\": 2, \"v\": 0}, {\"f\": -1, \"t\": 0, \"l\": 0, \"r\": 0, \"v\": 0.1}, "
            "{\"f\": -1, \"t\": 0, \"l\": 0, \"r\": 0, \"v\": -0.1}]";
  }
  json += "]}";
  auto loaded = records::ranker_model_from_json(json);
  if (!loaded.ok()) std::abort();
  return std::make_shared<records::LoadedRanker>(std::move(loaded).value());
}

enum class Setup { Stub, StubLearned, Tiny };

// Builds the store of a setup on first use and hands the same one to every later benchmark of that
// setup. The references stay valid as other setups are added, because a std::map does not move its
// elements. Callers reach this before their timed loop, so building is not measured.
BenchStore& store_for(Setup setup) {
  static std::map<Setup, BenchStore> stores;
  auto found = stores.find(setup);
  if (found != stores.end()) return found->second;
  BenchStore& store = stores[setup];
  std::shared_ptr<models::RerankModel> reranker =
      setup == Setup::Tiny ? tiny_reranker() : std::make_shared<StubReranker>();
  store.settings = RankingSettings::with_reranker({}, reranker);
  // Must follow the line above: the learned ranker is added to settings that already hold the
  // reranker.
  if (setup == Setup::StubLearned) store.settings = RankingSettings::with_learned_ranker(store.settings, learned_ranker());
  return store;
}

// Uses a store of its own with default settings, so no reranker is set and the figure is the cost
// of finding that out.
void BM_Pass_NoReranker(benchmark::State& state) {
  BenchStore store;
  const auto list = candidates(store);
  for (auto _ : state) benchmark::DoNotOptimize(rank_candidates(store, kQuery, list));
  state.SetLabel("declines; recall orders by distance");
}

void BM_Pass(benchmark::State& state, Setup setup) {
  BenchStore& store = store_for(setup);
  const auto list = candidates(store);
  for (auto _ : state) {
    auto ranked = rank_candidates(store, kQuery, list);
    // An error and an empty result are both reported, so that a quick refusal does not pass for a
    // fast ranking.
    if (!ranked.ok() || !ranked->has_value()) state.SkipWithError("the pass declined");
    benchmark::DoNotOptimize(ranked);
  }
}

// Times only the first stage, from the candidate list to the page, with the depth and median limit
// of the setup's own settings. The stage benchmarks below run the stages before theirs once,
// outside the loop, and time just their own.
void BM_Stage_Page(benchmark::State& state, Setup setup) {
  BenchStore& store = store_for(setup);
  const auto list = candidates(store);
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        build_rank_page(store, list, store.settings.rerank_depth, store.settings.sort_median_limit));
  }
}

void BM_Stage_Passages(benchmark::State& state, Setup setup) {
  BenchStore& store = store_for(setup);
  const auto list = candidates(store);
  const RankPage page = *build_rank_page(store, list, store.settings.rerank_depth, store.settings.sort_median_limit);
  for (auto _ : state) benchmark::DoNotOptimize(group_passages(store, kQuery, page));
  // The number of groups puts the time in proportion: passages are made for groups, and there can
  // be fewer of them than the 50 candidates.
  state.counters["groups"] = static_cast<double>(page.groups.size());
}

void BM_Stage_Score(benchmark::State& state, Setup setup) {
  BenchStore& store = store_for(setup);
  const auto list = candidates(store);
  const RankPage page = *build_rank_page(store, list, store.settings.rerank_depth, store.settings.sort_median_limit);
  const auto passages = *group_passages(store, kQuery, page);
  // The passages are ready before the loop, so with the stub this is mostly call overhead and with
  // the tiny model it is inference.
  for (auto _ : state) benchmark::DoNotOptimize(score_groups(store, kQuery, passages));
}

// Times what follows the reranker: turning scores into positions, fusing, the learned ranker if it
// is on, and building the final page. The scores are computed once beforehand.
void BM_Stage_FuseAndFeatures(benchmark::State& state, Setup setup) {
  BenchStore& store = store_for(setup);
  const auto list = candidates(store);
  const RankPage page = *build_rank_page(store, list, store.settings.rerank_depth, store.settings.sort_median_limit);
  const auto passages = *group_passages(store, kQuery, page);
  const auto scores = *score_groups(store, kQuery, passages);
  for (auto _ : state) {
    const auto by_score = reranker_order(scores);
    std::vector<size_t> positions(by_score.size());
    // Inverts the order: by_score lists groups by place, positions gives the place of each group.
    // An order of 2, 0, 1 becomes the positions 1, 2, 0.
    for (size_t p = 0; p < by_score.size(); ++p) positions[by_score[p]] = p;
    auto order = fused_group_order(store.settings, page.groups, positions);
    if (store.settings.learned_ranker_on) {
      // Replaces the fused order, which has been computed by then, so the learned setup's time
      // includes both.
      order = records::ensemble_order(*store.settings.learned_ranker, ranker_features(kQuery, page, scores, positions));
    }
    benchmark::DoNotOptimize(ranked_page(page, order));
  }
}

}  // namespace

BENCHMARK(BM_Pass_NoReranker)->Unit(benchmark::kMicrosecond);
// The second argument becomes the suffix of the benchmark's name and the third is passed on as its
// Setup.
BENCHMARK_CAPTURE(BM_Stage_Page, stub, Setup::Stub)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Stage_Passages, stub, Setup::Stub)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Stage_Score, stub, Setup::Stub)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Stage_FuseAndFeatures, stub, Setup::Stub)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Pass, stub, Setup::Stub)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Stage_Page, stub_learned, Setup::StubLearned)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Stage_Passages, stub_learned, Setup::StubLearned)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Stage_Score, stub_learned, Setup::StubLearned)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Stage_FuseAndFeatures, stub_learned, Setup::StubLearned)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Pass, stub_learned, Setup::StubLearned)->Unit(benchmark::kMicrosecond);
// The tiny model has no page or fusion benchmark of its own, and its times are given in
// milliseconds, not microseconds.
BENCHMARK_CAPTURE(BM_Stage_Passages, tiny_reranker, Setup::Tiny)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Stage_Score, tiny_reranker, Setup::Tiny)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Pass, tiny_reranker, Setup::Tiny)->Unit(benchmark::kMillisecond);

// Expands to main, so it has to stand outside the unnamed namespace.
BENCHMARK_MAIN();
