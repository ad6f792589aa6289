// The sections of recall over a real store with chosen vectors: the
// widening of the candidate pool (crowds of pending memories, a filter that
// matches few, the cap on folding), hidden partitions, the later pieces'
// days, the timings line and latency sample, and the reranker's request
// handed out of the search section and scored outside it; the hit records; the branch
// filter over real git repositories; and the texts that explain an empty
// result.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "base/log.h"
#include "engine/store_test_peer.h"
#include "common/scoped_env.h"
#include "handlers/recall/branch_filter.h"
#include "handlers/recall/empty_result_note.h"
#include "handlers/recall/recall_hits.h"
#include "handlers/recall/recall_pipeline.h"
#include "handlers/recall/recall_tool.h"
#include "recall_fixture.h"
#include "state/connector_registry_json.h"

namespace tq::handlers::testing {
namespace {

namespace fs = std::filesystem;

// Scores each passage by its length and counts its calls.
class CountingReranker : public models::RerankModel {
 public:
  // Gives one score per passage, in the order of the passages, so a longer text scores higher and
  // the resulting order can be worked out by hand.
  Result<std::vector<float>, std::string> score(const std::string&, const std::vector<std::string>& passages) override {
    ++calls;
    std::vector<float> scores;
    for (const std::string& p : passages) scores.push_back(static_cast<float>(p.size()));
    return scores;
  }
  // Every pair fits, however long, so no passage is turned away for its length.
  bool fits(const std::string&, const std::string&) override { return true; }
  std::optional<std::pair<uint64_t, uint32_t>> pair_tokens(const std::string&, const std::string&) override {
    return std::nullopt;
  }
  // Tests read this directly to tell in which step scoring took place.
  std::atomic<int> calls{0};
};

class SectionsTest : public RecallFixture {
 protected:
  // The same vector goes into the embedder and into the search itself, so both agree on where the
  // query lies. The query word occurs in none of the notes that tests using this helper write,
  // which leaves the chosen vectors to decide what is near: vector_for of the same number is an
  // exact match.
  RecallSearch search_for(uint64_t query_vector, uint64_t k) {
    embedder_->set("xyzzy", vector_for(query_vector));
    RecallSearch search;
    search.query = "xyzzy";
    search.vector = vector_for(query_vector);
    search.k = k;
    return search;
  }
  // One read guard covers the whole run and is released on return, so a test can change settings
  // or write between two calls. The clock carries a start time and nothing else, which means no
  // scoring time from an earlier section.
  EngineResult<PipelineOutput> pipeline(const RecallSearch& search, bool hook = false) {
    engine::StoreReadGuard guard = services_.store->blocking_lock();
    RecallClock clock;
    clock.started = std::chrono::steady_clock::now();
    return run_recall_pipeline(call(), *guard, search, hook, clock);
  }
  // Sorted, so that comparisons check which memories came back and not their rank; a test about
  // order has to read the candidates itself.
  static std::vector<std::string> texts(const std::vector<engine::RecallCandidate>& candidates) {
    std::vector<std::string> out;
    for (const auto& c : candidates) out.push_back(c.text);
    std::sort(out.begin(), out.end());
    return out;
  }
  // Changes the settings of the store that is already open, for every later recall in the test.
  // The callback runs while the write guard is held.
  void set_settings(const std::function<void(engine::RecallSettings&)>& change) {
    engine::HeldStoreGuard guard = services_.store->blocking_write_as(engine::HolderKind::admin());
    change(engine::StoreTestPeer(*guard).recall_settings());
  }
};

// The 300 pending notes share the query's own vector and the three kept ones lie farther off.
// Pending notes take up places in the pool but are not admitted, so a pool of 50, 100 or 200
// yields nothing and the kept notes appear when the pool covers all 303.
TEST_F(SectionsTest, PendingCrowdNearestTheQueryWidensThePoolUntilVisibleMemoriesAppear) {
  std::vector<std::pair<uint64_t, MemoryDraft>> memories;
  for (uint64_t i = 1; i <= 300; ++i) {
    MemoryDraft m = memory(5, "pending note " + std::to_string(i));
    m.pending = true;
    memories.emplace_back(i, m);
  }
  for (uint64_t i = 301; i <= 303; ++i) memories.emplace_back(i, memory(6, "kept note " + std::to_string(i)));
  write(memories);

  auto out = pipeline(search_for(5, 3));
  ASSERT_TRUE(out.ok()) << out.error().to_string();
  EXPECT_EQ(texts(out.value().candidates),
            (std::vector<std::string>{"kept note 301", "kept note 302", "kept note 303"}));
  // 50, 100, 200, then every live memory.
  EXPECT_EQ(out.value().timings.passes, 4u);
}

TEST_F(SectionsTest, FilterMatchingThreeOfThreeHundredFindsThemWithAndWithoutTheSelectivePath) {
  std::vector<std::pair<uint64_t, MemoryDraft>> memories;
  for (uint64_t i = 1; i <= 300; ++i) memories.emplace_back(i, memory(5, "common note " + std::to_string(i)));
  // The tagged notes lie behind all 300 common ones, so by distance alone a pool has to hold more
  // than 300 entries to reach them.
  for (uint64_t i = 301; i <= 303; ++i) {
    MemoryDraft m = memory(6, "rare note " + std::to_string(i));
    m.tags = {"rare"};
    memories.emplace_back(i, m);
  }
  write(memories);
  RecallSearch search = search_for(5, 3);
  search.filter.tags_any = {"rare"};
  const std::vector<std::string> rare = {"rare note 301", "rare note 302", "rare note 303"};

  auto selective = pipeline(search);
  ASSERT_TRUE(selective.ok()) << selective.error().to_string();
  EXPECT_EQ(texts(selective.value().candidates), rare);
  // The selective path starts from the keys that pass the filter, here the three tagged notes, and
  // so does not depend on how many nearer notes there are.
  EXPECT_EQ(selective.value().timings.selected_keys, 3u);

  // Three matching keys are more than a cap of 0, so the same search now has to go through the
  // widening pool.
  set_settings([](engine::RecallSettings& s) { s.selective_recall_max_keys = 0; });
  auto widened = pipeline(search);
  ASSERT_TRUE(widened.ok()) << widened.error().to_string();
  EXPECT_EQ(texts(widened.value().candidates), rare);
  // A count of 0 shows that the selective path was not taken; the candidates are the same as
  // before.
  EXPECT_EQ(widened.value().timings.selected_keys, 0u);
  // 50, 200, then every live memory.
  EXPECT_EQ(widened.value().timings.passes, 3u);
}

// The cap on the selective path around the number of keys the filter
// passes, whether the listing's counts answer the filter (a tag) or the
// filter index is walked (two wanted tags, which no count holds).
TEST_F(SectionsTest, TheSelectiveCapHoldsAtTheFilteredCount) {
  std::vector<std::pair<uint64_t, MemoryDraft>> memories;
  for (uint64_t i = 1; i <= 60; ++i) memories.emplace_back(i, memory(5, "common note " + std::to_string(i)));
  for (uint64_t i = 61; i <= 63; ++i) {
    MemoryDraft m = memory(6, "rare note " + std::to_string(i));
    m.tags = {"rare", "kept"};
    memories.emplace_back(i, m);
  }
  write(memories);
  const std::vector<std::string> rare = {"rare note 61", "rare note 62", "rare note 63"};
  // The cap to set, and the number of selected keys expected under it, where 0 means that the
  // selective path was passed over.
  struct Case {
    uint64_t max_keys;
    uint32_t selected;
  };
  // Both filters match the same three notes, so the expected numbers hold for either way of
  // counting.
  for (bool counted : {true, false}) {
    RecallSearch search = search_for(5, 3);
    if (counted) {
      search.filter.tags_any = {"rare"};
    } else {
      search.filter.tags_any = {"rare", "kept"};
    }
    // The cap is inclusive. With three matching keys, a cap of 2 is too small and selects 0, a cap
    // of 3 just fits and selects 3, and larger caps still select 3, the matches and not the cap.
    for (const Case& c : {Case{2, 0}, Case{3, 3}, Case{4, 3}, Case{5000, 3}}) {
      set_settings([&](engine::RecallSettings& s) { s.selective_recall_max_keys = c.max_keys; });
      auto found = pipeline(search);
      ASSERT_TRUE(found.ok()) << found.error().to_string();
      // The cap changes the path and not the answer. Under cap 2 the first pool of 50 holds only
      // common notes, so it has to grow to the 63 live memories before the rare ones are found.
      EXPECT_EQ(texts(found.value().candidates), rare) << counted << " cap " << c.max_keys;
      EXPECT_EQ(found.value().timings.selected_keys, c.selected) << counted << " cap " << c.max_keys;
    }
  }
}

// A crowd of 300 pending memories nearest the query and three visible ones
// beyond it: the pool starts at max(50, 2k) on the unfiltered path and
// max(50, 4k) on the full filtered path, grows two- or fourfold, and ends
// at the live count (303). Folding never held k candidates, so the pool is
// not held to 50 x k (150 for k = 3).
TEST_F(SectionsTest, PoolStartsAndGrowsByThePathsFactor) {
  std::vector<std::pair<uint64_t, MemoryDraft>> memories;
  for (uint64_t i = 1; i <= 300; ++i) {
    MemoryDraft m = memory(5, "pending note " + std::to_string(i));
    m.pending = true;
    // Pending and kept notes carry the same tag, so the filter passes all 303 and the filtered
    // cases meet the same crowd as the unfiltered ones.
    m.tags = {"note"};
    memories.emplace_back(i, m);
  }
  for (uint64_t i = 301; i <= 303; ++i) {
    MemoryDraft m = memory(6, "kept note " + std::to_string(i));
    m.tags = {"note"};
    memories.emplace_back(i, m);
  }
  write(memories);
  // Keeps the filtered cases off the selective path, which would pick its keys without growing a
  // pool.
  set_settings([](engine::RecallSettings& s) { s.selective_recall_max_keys = 0; });

  // The list of pools serves as the label in failure messages; what is compared is the number of
  // passes.
  struct Case {
    const char* pools;
    uint64_t k;
    bool filtered;
    uint32_t passes;
  };
  // For k = 40 without a filter the pool starts at max(50, 80) = 80, doubles to 160, and 320 is
  // cut to 303: three passes. For k = 20 with a filter it starts at max(50, 80) = 80, and four
  // times that, 320, is cut to 303: two passes.
  const std::vector<Case> cases = {
      {"50, 100, 200, 303", 3, false, 4},
      {"80, 160, 303", 40, false, 3},
      {"50, 200, 303", 3, true, 3},
      {"80, 303", 20, true, 2},
  };
  for (const Case& c : cases) {
    RecallSearch search = search_for(5, c.k);
    if (c.filtered) search.filter.tags_any = {"note"};
    auto out = pipeline(search);
    ASSERT_TRUE(out.ok()) << c.pools << ": " << out.error().to_string();
    // With k = 40 or 20 there are fewer visible notes than asked for, so the widening ends because
    // the pool has reached every live entry and not because k was met.
    EXPECT_EQ(texts(out.value().candidates),
              (std::vector<std::string>{"kept note 301", "kept note 302", "kept note 303"}))
        << c.pools;
    EXPECT_EQ(out.value().timings.passes, c.passes) << c.pools;
  }
}

// Sixty partitions count as live entries but hold no vectors: the vector
// leg answers 30 of the 50 asked for, and the pool stops growing although
// it is below the live count (90) and nothing was admitted.
TEST_F(SectionsTest, AnExhaustedVectorLegStopsTheWidening) {
  // These 60 entries and the 30 notes below make the live count of 90, which keeps the live count
  // from being what ends the widening.
  for (int i = 0; i < 60; ++i) create_partition("shelf " + std::to_string(i));
  std::vector<std::pair<uint64_t, MemoryDraft>> memories;
  for (uint64_t i = 1; i <= 30; ++i) {
    MemoryDraft m = memory(5, "pending note " + std::to_string(i));
    m.pending = true;
    memories.emplace_back(i, m);
  }
  write(memories);

  auto out = pipeline(search_for(5, 3));
  ASSERT_TRUE(out.ok()) << out.error().to_string();
  EXPECT_TRUE(out.value().candidates.empty());
  // Getting 30 of 50 means that the vectors have run out, so a larger pool would only bring the
  // same 30 pending notes again.
  EXPECT_EQ(out.value().timings.passes, 1u);
}

// Each pass admits more than k = 2 memories, and folding brings them back to one. That is the case
// in which the pool is held to 50 x k, here 100, unlike the pending crowd above, which admits too
// few and may go on to the live count.
TEST_F(SectionsTest, FoldingStopsWideningAtFiftyTimesK) {
  std::vector<std::pair<uint64_t, MemoryDraft>> memories;
  for (uint64_t i = 1; i <= 200; ++i) {
    MemoryDraft m = memory(5, "the same passage in every file");
    m.provenance = state::ChunkProvenance{"docs", "file" + std::to_string(i) + ".md"};
    m.tags = {"doc"};
    memories.emplace_back(i, m);
  }
  // Sits behind all 200 copies, so only a pool of more than 100 entries could reach it.
  MemoryDraft distinct = memory(6, "a passage of its own");
  distinct.provenance = state::ChunkProvenance{"docs", "other.md"};
  distinct.tags = {"doc"};
  memories.emplace_back(201, distinct);
  write(memories);
  // With 201 tagged notes the filter would otherwise be a candidate for the selective path; a cap
  // of 0 makes the filtered round widen its pool too.
  set_settings([](engine::RecallSettings& s) { s.selective_recall_max_keys = 0; });

  // The unfiltered path and the full filtered path share the cap.
  for (const bool filtered : {false, true}) {
    RecallSearch search = search_for(5, 2);
    search.collapse_sources = false;
    if (filtered) search.filter.tags_any = {"doc"};
    auto out = pipeline(search);
    ASSERT_TRUE(out.ok()) << out.error().to_string();
    ASSERT_EQ(out.value().candidates.size(), 1u) << "filtered " << filtered << ": the distinct passage lies beyond 50 x k";
    EXPECT_EQ(out.value().candidates[0].text, "the same passage in every file");
    // The pool of 100 holds nothing but copies: one stays as the candidate and the other 99 are
    // counted as folded into it.
    EXPECT_EQ(out.value().candidates[0].folded, 99u) << "filtered " << filtered;
    EXPECT_EQ(out.value().timings.passes, 2u) << "filtered " << filtered;  // 50, then the cap of 100
  }
}

TEST_F(SectionsTest, ArchivedPartitionsNeverReachTheHitsOfAHidingCall) {
  const ObjectKey old_work = create_partition("Old work");
  // Has the query's own vector, so it is the nearest memory, and only the hiding can keep it out.
  MemoryDraft archived = memory(5, "archived note");
  archived.partition = old_work;
  write({{1, archived}, {2, memory(6, "active note")}});
  archive_partition(old_work);

  RecallSearch search = search_for(5, 5);
  search.hide_partitions = true;
  auto hiding = pipeline(search);
  ASSERT_TRUE(hiding.ok());
  EXPECT_EQ(texts(hiding.value().candidates), (std::vector<std::string>{"active note"}));
  // The output also names the partitions that were left out, not just the remaining candidates.
  EXPECT_EQ(hiding.value().hidden_partitions, (std::set<ObjectKey>{old_work}));

  // The same search without hiding finds both notes, which shows that the archived one is still
  // stored and was missing above because of the flag alone.
  search.hide_partitions = false;
  auto all = pipeline(search);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(texts(all.value().candidates), (std::vector<std::string>{"active note", "archived note"}));
}

TEST_F(SectionsTest, LaterPiecesTakeTheDayOfTheirFirstPieceUnlessTheyCarryOne) {
  // Pieces of one memory share a group key and differ by index, which starts at 0. Group keys
  // begin at 900, well away from the memory keys 1 to 6.
  const auto piece = [](uint64_t n, std::string text, uint32_t index, uint64_t group) {
    MemoryDraft m = memory(n, std::move(text));
    m.group = engine::MemoryGroupRef{key_n(900 + group), index};
    return m;
  };
  // Its day comes from the tag, while its text carries no date.
  MemoryDraft tagged = piece(5, "second piece with a tag", 1, 3);
  tagged.tags = {"src_date_ms:1700000000000"};
  // Three memories of two pieces each. Key 2 has no date of its own, key 4 has one at the start of
  // its text and key 6 has one in a tag.
  write({{1, piece(6, "[2024-03-05] first piece", 0, 1)},
         {2, piece(5, "second piece of the first memory", 1, 1)},
         {3, piece(6, "[2024-03-07] first piece again", 0, 2)},
         {4, piece(5, "[2025-01-01] second piece with its own date", 1, 2)},
         {5, piece(6, "[2024-03-09] first piece of the third", 0, 3)},
         {6, tagged}});

  auto out = pipeline(search_for(5, 10));
  ASSERT_TRUE(out.ok());
  // Only key 2 borrows a day, that of key 1, its first piece. Pieces with a date of their own get
  // no entry, and neither do first pieces.
  EXPECT_EQ(out.value().piece_days, (std::map<ObjectKey, int64_t>{
                                        {key_n(2), base::days_from_civil({2024, 3, 5})}}));
}

TEST_F(SectionsTest, TimingsLineOnlyWithDiagnosticsButALatencySampleEveryTime) {
  write(1, memory(5, "a note"));
  std::vector<std::string> lines;
  // The sink writes into a local vector by reference, so it is reset below before that vector goes
  // out of scope.
  base::set_log_sink_for_testing([&](std::string_view line) { lines.emplace_back(line); });
  ASSERT_TRUE(pipeline(search_for(5, 1)).ok());
  EXPECT_TRUE(lines.empty());
  // This replaces the server and the call but keeps the store, so the latency samples from the
  // first run are still there at the end.
  use_server(true);
  ASSERT_TRUE(pipeline(search_for(5, 1)).ok());
  base::set_log_sink_for_testing({});
  ASSERT_EQ(lines.size(), 1u);
  // Searching from position 0 and expecting 0 checks a prefix. Lock wait and embedding read 0.00
  // because the helper's clock reports neither; the prefix stops before the first measured time,
  // which varies.
  EXPECT_EQ(lines[0].rfind("[tavelquorn diag] recall timings: lock_wait_ms=0.00 embed_ms=0.00 vector_ms=", 0), 0u)
      << lines[0];
  EXPECT_NE(lines[0].find(" pages=1 live=1"), std::string::npos) << lines[0];
  engine::StoreReadGuard guard = services_.store->blocking_lock();
  ASSERT_TRUE(guard->latency().recall_report());
  // One sample for each of the two runs, including the one that logged nothing.
  EXPECT_EQ(guard->latency().recall_report()->count, 2u);
}

TEST_F(SectionsTest, TheSearchSectionHandsOutTheRerankRequestAndTheFinishOrdersFromItsAnswer) {
  auto reranker = std::make_shared<CountingReranker>();
  // The reranker is added to the ranking settings in force, and the other settings are carried
  // over.
  set_settings([&](engine::RecallSettings& s) { s.ranking = ranking::RankingSettings::with_reranker(s.ranking, reranker); });
  // The texts are 5, 18 and 11 characters long, so the three scores differ and the order has no
  // ties to break.
  write({{1, memory(5, "short")}, {2, memory(5, "a much longer note")}, {3, memory(6, "medium note")}});
  RecallSearch search = search_for(5, 3);

  // Declared outside the block so that the section outlives the read guard: the scoring that
  // follows runs with the store released.
  std::optional<SearchSection> section;
  {
    engine::StoreReadGuard guard = services_.store->blocking_lock();
    auto searched = run_search_section(call(), *guard, search, false, 0);
    ASSERT_TRUE(searched.ok());
    section = std::move(searched).value();
  }
  // The request travels in the draft with the query and the passages, which is all that the
  // scoring step is given to work from.
  ASSERT_TRUE(section->draft.ask.has_value());
  EXPECT_EQ(section->draft.query, "xyzzy");
  EXPECT_EQ(section->draft.ask->passages.size(), 3u);
  EXPECT_EQ(reranker->calls, 0) << "the search section scores nothing";

  std::optional<RerankAnswer> answer = score_search_section(*section);
  EXPECT_EQ(reranker->calls, 1);
  ASSERT_TRUE(answer.has_value());
  // The section is moved in and must not be used afterwards; the answer is passed by pointer and
  // stays with the test.
  FinishedSearch finished = finish_search_section(std::move(*section), &*answer, search.k);
  ASSERT_TRUE(finished.output.has_value());
  EXPECT_FALSE(finished.rerank_failed);
  EXPECT_EQ(reranker->calls, 1) << "the finish took the answer";
  // The pipeline runs search, scoring and finish under one guard, so it calls the model itself and
  // the count goes from 1 to 2.
  auto in_place = pipeline(search);
  ASSERT_TRUE(in_place.ok());
  EXPECT_EQ(reranker->calls, 2) << "under one hold the ranking pass scores in place";
  std::vector<std::string> order;
  for (const auto& c : finished.output->candidates) order.push_back(c.text);
  std::vector<std::string> again;
  for (const auto& c : in_place.value().candidates) again.push_back(c.text);
  // Compared unsorted: splitting the work around the lock must not change the ranking.
  EXPECT_EQ(order, again);

  // The hook's recall leaves the count at 2 although a reranker is set.
  auto hook = pipeline(search, true);
  ASSERT_TRUE(hook.ok());
  EXPECT_EQ(reranker->calls, 2) << "the hook's recall runs no ranking pass";
  engine::StoreReadGuard guard = services_.store->blocking_lock();
  auto hook_section = run_search_section(call(), *guard, search, true, 0);
  ASSERT_TRUE(hook_section.ok());
  EXPECT_FALSE(hook_section.value().draft.ask.has_value()) << "nor asks for one";
}

// Sleeps a little before it answers, so that its time shows.
class SlowReranker : public CountingReranker {
 public:
  Result<std::vector<float>, std::string> score(const std::string& query,
                                                const std::vector<std::string>& passages) override {
    // sleep_for waits at least the time given, so the counter can be checked against a lower bound
    // of 5000 microseconds.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return CountingReranker::score(query, passages);
  }
};

// The store's reranking-time counter takes the scoring time outside the
// lock that the closing section is handed, and the time scored in place.
TEST_F(SectionsTest, RerankingTimeAddsUpTheScoringPassAndScoringInPlace) {
  write({{1, memory(5, "short")}, {2, memory(5, "a much longer note")}});
  RecallSearch search = search_for(5, 2);
  // Takes a read guard for each reading and drops it at once, so the number is the store's current
  // total.
  const auto rerank_us = [&] { return services_.store->blocking_lock()->properties().rerank.micros; };
  {
    engine::StoreReadGuard guard = services_.store->blocking_lock();
    RecallClock clock;
    clock.started = std::chrono::steady_clock::now();
    // Plays the part of a scoring pass that ran before this section; the number is arbitrary and
    // only has to turn up in the counter.
    clock.scoring_us = 1234;
    ASSERT_TRUE(run_recall_pipeline(call(), *guard, search, false, clock).ok());
  }
  EXPECT_EQ(rerank_us(), 1234u) << "no reranker: only the scoring pass's time";

  set_settings([&](engine::RecallSettings& s) {
    s.ranking = ranking::RankingSettings::with_reranker(s.ranking, std::make_shared<SlowReranker>());
  });
  ASSERT_TRUE(pipeline(search).ok());
  // The counter adds up over recalls: the 1234 from the first run stays, and the second run adds
  // its own 5000 or more.
  EXPECT_GE(rerank_us(), 1234u + 5000u) << "the ranking pass scored in place";
}

TEST(RecallCandidateCount, TripledOnlyWhileTheBacklinkBonusIsOn) {
  EXPECT_EQ(recall_candidate_count(5, 0.0f), 5u);
  EXPECT_EQ(recall_candidate_count(5, 0.15f), 15u);
  // Three times half the maximum would overflow, so the count stops at the largest value instead
  // of wrapping round to a small one.
  EXPECT_EQ(recall_candidate_count(UINT64_MAX / 2, 0.15f), UINT64_MAX);
}

TEST(RecallHits, FieldsOfEachHit) {
  engine::RecallCandidate user;
  user.key = key_n(1);
  user.text = "[2024-01-02] user note";
  // One day after the epoch in milliseconds, chosen to disagree with the 2024 date in the text so
  // that the test can tell which of them was used.
  user.tags = {"src_date_ms:86400000"};
  user.created_unix_ms = 1700000000000;
  user.partition_name = "unsorted";
  user.distance = 0.0f;
  // Starts as a copy, so the creation time and partition name carry over, while the tags and text
  // that could give a date are replaced below.
  engine::RecallCandidate piece = user;
  piece.key = key_n(2);
  piece.tags = {};
  piece.text = "later piece";
  // Having a provenance is what turns the source from user into connector.
  piece.provenance = ranking::ChunkProvenance{"notes", "a b/é.md"};
  piece.piece = ranking::PiecePosition{1, 3};
  piece.also_in = {{"notes", "copy.md"}, {"mail", "x"}};
  piece.distance = 2.0f;
  engine::RecallCandidate opposite = user;
  opposite.key = key_n(3);
  opposite.distance = 4.0f;

  // The map supplies a day for the second hit alone, counted from the epoch: day 19000 is
  // 2022-01-08.
  const auto hits = build_recall_hits({user, piece, opposite}, "/nowhere", {{key_n(2), 19000}}, nullptr);
  ASSERT_EQ(hits.size(), 3u);
  // The three distances fit 1 - distance / 2: 0 gives 1, 2 gives 0 and 4 gives -1, so an opposite
  // vector comes out negative and is not cut off at 0.
  EXPECT_EQ(hits[0].relevance, 1.0f);
  EXPECT_EQ(hits[1].relevance, 0.0f);
  EXPECT_EQ(hits[2].relevance, -1.0f);
  EXPECT_EQ(hits[0].source, "user");
  EXPECT_FALSE(hits[0].connector_id);
  EXPECT_FALSE(hits[0].vault_note);
  EXPECT_EQ(hits[0].source_date, "1970-01-02T00:00:00Z") << "the tag wins over the stamp";
  EXPECT_EQ(hits[0].source_date_kind, "source");
  // The creation time is reported separately and is not affected by the source date.
  EXPECT_EQ(hits[0].created_at, "2023-11-14T22:13:20Z");
  EXPECT_EQ(hits[1].source, "connector");
  EXPECT_EQ(hits[1].source_date, "2022-01-08T00:00:00Z");
  // A day borrowed from the first piece counts as a stamp, not as a source date.
  EXPECT_EQ(hits[1].source_date_kind, "stamp");
  // Each further place is given twice: joined as connector and path with a colon, and as separate
  // fields in also_in_sources.
  EXPECT_EQ(hits[1].also_in, (std::vector<std::string>{"notes:copy.md", "mail:x"}));
  ASSERT_EQ(hits[1].also_in_sources.size(), 2u);
  EXPECT_EQ(hits[1].also_in_sources[1].connector_id, "mail");
  ASSERT_TRUE(hits[1].piece);
  EXPECT_EQ(hits[1].piece->index, 1u);
  EXPECT_EQ(hits[1].piece->of, 3u);
  EXPECT_TRUE(build_recall_hits({}, "/nowhere", {}, nullptr).empty());
}

// --- the branch filter over real repositories

class BranchFilterTest : public ::testing::Test {
 protected:
  // A failed ASSERT leaves only this function, so the calling helper or test goes on after the
  // failure is recorded.
  static void run(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }
  fs::path repo(const std::string& name, const std::string& branch) {
    const fs::path root = dir_.path() / name;
    fs::create_directories(root);
    // The identity is given on the command line, so the commit works on a machine where git has no
    // user configured.
    const std::string git = "git -C " + root.string() + " -c user.name=t -c user.email=t@example.com ";
    run(git + "init -q -b " + branch);
    // An empty commit is enough to give the head something to point at, which the detached case
    // needs.
    run(git + "commit -q --allow-empty -m first");
    return root;
  }
  // Writes the entries in the order given and keeps repeated ids, since one test depends on which
  // of two entries comes last.
  void registry(const std::vector<std::pair<std::string, fs::path>>& connectors) {
    std::vector<state::ConnectorEntry> entries;
    for (const auto& [id, root] : connectors) {
      state::ConnectorEntry e;
      e.connector_id = id;
      e.root = root.string();
      entries.push_back(e);
    }
    auto text = state::write_connector_registry_json(entries);
    ASSERT_TRUE(text.ok());
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // the filter reads it.
    std::ofstream(dir_.path() / "connectors.json") << text.value();
  }
  engine::testing::TempDir dir_;
};

TEST_F(BranchFilterTest, WordsAreExactAndEverythingElseNamesABranch) {
  EXPECT_EQ(current_branch_filter(dir_.path(), store::FileSystem::real(), "all").filter, engine::BranchScope(engine::BranchAll{}));
  // The special words are matched by exact case, so All and CURRENT are taken as the names of
  // branches, and no warning is given.
  for (const char* name : {"All", "CURRENT", "", "feature/x"}) {
    const BranchFilterChoice choice = current_branch_filter(dir_.path(), store::FileSystem::real(), name);
    EXPECT_EQ(choice.filter, engine::BranchScope(engine::BranchNamed{name}));
    EXPECT_FALSE(choice.warning);
  }
  // No registry has been written in this test, so the result is a current scope with no branches
  // in it.
  const BranchFilterChoice missing = current_branch_filter(dir_.path(), store::FileSystem::real(), "current");
  EXPECT_EQ(missing.filter, engine::BranchScope(engine::BranchCurrent{}));
  EXPECT_FALSE(missing.warning) << "a missing registry is an empty one";
}

TEST_F(BranchFilterTest, CurrentMapsEachRepositoryToItsHead) {
  const fs::path main_repo = repo("main-repo", "main");
  const fs::path feature = repo("feature-repo", "feature");
  // Leaves the repository on a commit without a branch, so there is no branch name to report.
  run("git -C " + feature.string() + " checkout -q --detach");
  const fs::path plain = dir_.path() / "plain";
  fs::create_directories(plain);
  // The id a appears twice, first for the repository on main and last for the detached one; b is a
  // folder without a repository.
  registry({{"a", main_repo}, {"b", plain}, {"c", feature}, {"a", feature}});

  const BranchFilterChoice choice = current_branch_filter(dir_.path(), store::FileSystem::real(), "current");
  const auto* current = std::get_if<engine::BranchCurrent>(&choice.filter);
  ASSERT_TRUE(current);
  ASSERT_EQ(current->branches.size(), 2u) << "the plain folder has no head";
  // Had the first entry won, a would map to main and differ from c.
  EXPECT_EQ(current->branches.at("a"), current->branches.at("c")) << "the later entry of one id decides";
  EXPECT_EQ(current->branches.at("c").rfind("HEAD@", 0), 0u);
  // A detached head is written as HEAD@ followed by twelve more characters, 17 in all.
  EXPECT_EQ(current->branches.at("c").size(), 5u + 12u);
}

TEST_F(BranchFilterTest, AnUnreadableRegistryWarnsAndDropsNothing) {
  std::ofstream(dir_.path() / "connectors.json") << "{ not json";
  std::vector<std::string> lines;
  base::set_log_sink_for_testing([&](std::string_view line) { lines.emplace_back(line); });
  const BranchFilterChoice choice = current_branch_filter(dir_.path(), store::FileSystem::real(), "current");
  base::set_log_sink_for_testing({});
  // The filter is the same as for a missing registry, so nothing is excluded; only the warning and
  // the log line tell the two cases apart.
  EXPECT_EQ(choice.filter, engine::BranchScope(engine::BranchCurrent{}));
  ASSERT_TRUE(choice.warning);
  EXPECT_EQ(*choice.warning,
            "connectors.json couldn't be read, so branch_scope \"current\" couldn't exclude other branches' repo "
            "content; results may include it");
  EXPECT_EQ(choice.warning->size(), 129u);
  ASSERT_EQ(lines.size(), 1u);
  // Only the start is compared, because the rest depends on the reason for the failure.
  EXPECT_EQ(lines[0].rfind("[tavelquorn_stdio] couldn't read the connector registry: ", 0), 0u) << lines[0];
}

// --- the empty-result explanation

class ExplainTest : public RecallFixture {
 protected:
  // The defaults describe a plain call: the current scope, no hits lost to a relevance floor, and
  // archived partitions hidden.
  std::string explain(const engine::RecallFilter& filter, std::string_view scope = "current",
                      std::optional<BelowThreshold> below = std::nullopt, bool hide = true) {
    engine::StoreReadGuard guard = services_.store->blocking_lock();
    return explain_no_results(call(), *guard, filter, scope, below, hide);
  }
  // Makes one entry per element, with ids c0, c1 and so on; an element without a value leaves that
  // connector's kind unset. The roots are plain strings, and no folder is created for them.
  void connectors(const std::vector<std::optional<std::string>>& kinds) {
    std::vector<state::ConnectorEntry> entries;
    for (size_t i = 0; i < kinds.size(); ++i) {
      state::ConnectorEntry e;
      e.connector_id = "c" + std::to_string(i);
      e.root = "/data/c" + std::to_string(i);
      e.kind = kinds[i];
      entries.push_back(e);
    }
    std::ofstream(dir_.path() / "connectors.json") << state::write_connector_registry_json(entries).value();
  }
};

TEST_F(ExplainTest, AnEmptyStoreSaysWhyThereIsNothing) {
  // The empty store is reported first, even though the call also claims four hits below the floor.
  EXPECT_EQ(explain({}, "current", BelowThreshold{4, 0.5f}),
            "store has 0 memories and 0 connectors; nothing has been saved with `remember` or synced from a folder "
            "yet, so there is nothing to find");
  connectors({std::nullopt, "mail"});
  EXPECT_EQ(explain({}),
            "store has 0 memories and 2 connector(s); nothing has been saved with `remember`, and no connector has "
            "synced anything yet (a newly added folder may still be doing its first sync)");
  // Opening the file again replaces the valid registry with an unfinished one, and the text then
  // leaves the number of connectors out.
  std::ofstream(dir_.path() / "connectors.json") << "[";
  EXPECT_EQ(explain({}),
            "store has 0 memories (and its connector registry couldn't be read); there is nothing to find");
}

TEST_F(ExplainTest, ARemoteCallCountsOnlyWhatItMaySee) {
  MemoryDraft mail = memory(1, "a mail");
  // This tag marks the memory as mail, which a remote call does not get to count.
  mail.tags = {"sourcekind:mail"};
  write(1, mail);
  connectors({std::nullopt, "mail"});
  // No partitions are passed, so the call is remote without a relay scope. One stored memory is
  // reported as 0, and two connectors as 1.
  make_remote();
  EXPECT_EQ(explain({}),
            "store has 0 memories and 1 connector(s); nothing has been saved with `remember`, and no connector has "
            "synced anything yet (a newly added folder may still be doing its first sync)");
}

TEST_F(ExplainTest, EveryHitUnderTheFloor) {
  write(1, memory(1, "a note"));
  // The floor is printed in its short form, 0.7, and not with the extra digits of a float;
  // likewise 1.0f below is printed as 1.
  EXPECT_EQ(explain({}, "current", BelowThreshold{4, 0.7f}),
            "4 hit(s) were found, but every one fell below min_relevance 0.7; retry without min_relevance to see them");
  EXPECT_NE(explain({}, "current", BelowThreshold{1, 1.0f}).find("min_relevance 1;"), std::string::npos);
  EXPECT_EQ(explain({}, "current", BelowThreshold{0, 0.7f}).find("fell below"), std::string::npos)
      << "a count of 0 goes on to the filters";
}

TEST_F(ExplainTest, HiddenByDefaultArchivedOnlyAndRelaxations) {
  const ObjectKey work = create_partition("Work \"Q3\"");
  const ObjectKey attic = create_partition("Attic");
  MemoryDraft pending = memory(1, "pending note");
  pending.pending = true;
  pending.tags = {"todo"};
  MemoryDraft archived = memory(2, "archived note");
  archived.partition = attic;
  archived.tags = {"old"};
  MemoryDraft tagged = memory(3, "tagged note");
  tagged.tags = {"x"};
  tagged.object_type = "decision";
  write({{1, pending}, {2, archived}, {3, tagged}});
  // Done after the write, so the partition already holds its memory when it is archived.
  archive_partition(attic);

  engine::RecallFilter todo;
  todo.tags_any = {"todo"};
  // The filter does match, so the text blames the hidden state of the memory and not the filter.
  EXPECT_EQ(explain(todo),
            "1 of this store's 3 memories match this call's filters, but none were returned; they're all hidden by "
            "default (unreviewed `inferred: true` saves, or superseded by a newer memory); `expand` still reaches "
            "them by key");

  engine::RecallFilter old;
  old.tags_any = {"old"};
  // The match lies in an archived partition, so the text names the scope that would include it.
  EXPECT_EQ(explain(old),
            "store has 3 memories; 1 match this call's filters, but only in archived partitions, which this call's "
            "scope (every active partition) leaves out; retry with partition_scope: \"all\" to include archived "
            "partitions");

  // The Work partition is empty, while the visible note meets the tag, date and type conditions.
  // Dropping the partition alone is therefore enough for one match, and that is the hint given.
  engine::RecallFilter narrow;
  narrow.partition = work;
  narrow.tags_any = {"x"};
  narrow.created_after = 1;
  narrow.object_types = {"decision"};
  // The quotes in the partition's name are escaped in the text, both in the scope as asked for and
  // in the partition it resolved to.
  EXPECT_EQ(explain(narrow, "Work \"Q3\""),
            "store has 3 memories, but none match this call's filters (partition_scope \"Work \\\"Q3\\\"\" \u2192 "
            "partition \"Work \\\"Q3\\\"\"); 1 match with partition_scope: \"all\"");

  engine::RecallFilter nothing;
  nothing.tags_any = {"nowhere"};
  nothing.object_types = {"nothing"};
  // Neither the tag nor the type exists in the store, so no single relaxation helps and the text
  // ends without a hint. With hiding off it speaks of every partition; the next call hides them
  // and gets every active one.
  EXPECT_EQ(explain(nothing, "all", std::nullopt, false),
            "store has 3 memories, but none match this call's filters (every partition)");
  EXPECT_EQ(explain(nothing, "current"),
            "store has 3 memories, but none match this call's filters (every active partition)");

  engine::RecallFilter dated;
  dated.tags_any = {"x"};
  // One millisecond after the epoch, earlier than any note here, so the date is what shuts out the
  // tagged note.
  dated.created_before = 1;
  // The branch scope stays in force when the dates are dropped; the note carries no branch and
  // still counts as the one match.
  dated.branch_scope = engine::BranchNamed{"main"};
  EXPECT_EQ(explain(dated),
            "store has 3 memories, but none match this call's filters (every active partition); 1 match with the "
            "created_after/created_before dates dropped");
}

// The query is embedded before recall takes the store: a writer keeping it
// does not hold the embedding back.
TEST_F(SectionsTest, TheQueryIsEmbeddedWhileAWriterKeepsTheStore) {
  write(1, memory(1, "xyzzy note"));
  embedder_->set("xyzzy", vector_for(1));
  server_->read_deadline_ms = 0;
  // Read before the thread starts, so any increase comes from the caller's recall.
  const uint64_t before = embedder_->queries();
  std::optional<mcp::RpcResult<catalogue::RecallResult>> answer;
  // Declared outside the block so that it is joined after the writer's guard is gone; joining
  // inside would wait for a recall that is itself waiting for the store.
  std::thread caller;
  {
    engine::HeldStoreGuard held = services_.store->blocking_write_as(engine::HolderKind::compaction());
    caller = std::thread([&] {
      catalogue::RecallParams params;
      params.query = "xyzzy";
      params.partition_scope = "all_active";
      answer = recall(std::move(params), call());
    });
    // The limit of ten seconds makes a recall that waits for the store first fail the check below
    // instead of hanging the test.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (embedder_->queries() == before && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    // This must not be an ASSERT: returning here would destroy a thread that has not been joined,
    // which ends the whole program.
    EXPECT_GT(embedder_->queries(), before) << "recall waited for the store before embedding its query";
  }
  // The answer is written by the other thread and may be read only after this.
  caller.join();
  ASSERT_TRUE(answer && answer->ok()) << (answer ? answer->error().message : "no answer");
  EXPECT_EQ(answer->value().hits.size(), 1u);
}

}  // namespace
}  // namespace tq::handlers::testing
