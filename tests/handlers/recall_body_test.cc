// The recall tool's body in process over a store with chosen vectors: its
// defaults and labels, the relevance floor, one hit per synced file, a
// query too long to embed, the reranker scoring with the store let go,
// what a relayed call may not see (partitions, source kinds, edges), the
// hook's counters, and the reasoning answer from a scripted model (answer,
// abstention, one pass per connection, the time budget, the tier off).
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <future>
#include <thread>

#include "common/file_contents.h"
#include "engine/store_test_peer.h"
#include "common/scoped_env.h"
#include "handlers/recall/recall_tool.h"
#include "handlers/status/hook_counters.h"
#include "recall_fixture.h"
#include "store/file_system_wrapper.h"

namespace tq::handlers::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using catalogue::RecallParams;
using catalogue::RecallResult;

// A gate a test opens once.
class Gate {
 public:
  // Sets the flag under the mutex and wakes all waiters. Nothing sets it back, so a wait that
  // starts after the opening returns at once.
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  // Gives back the state of the flag when the wait ends: true if the gate was already open or
  // opens in time, false once the limit has run out. Tests assert on it so that a thread which
  // never arrives shows as a failure.
  bool wait_for(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return open_; });
  }
  // Has no limit. The gate must be opened before the future running the waiter is destroyed,
  // because the destructor of a std::async future joins its thread.
  void wait() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  // Guarded by mutex_. Waiting on this flag rather than on the bare notification covers spurious
  // wakeups and an opening that came before the wait.
  bool open_ = false;
};

// Base for the tests below: it runs a recall directly through recall_with_stages, with the call
// context and store of the fixture, and turns the result into values that are easy to compare.
class BodyTest : public RecallFixture {
 protected:
  // Both query texts get the same vector, so a memory made with 5 matches either of them best and
  // one made with 6 ranks below it.
  BodyTest() {
    embedder_->set("xyzzy", vector_for(5));
    embedder_->set("where is the office", vector_for(5));
  }
  static RecallParams params(std::string query = "xyzzy") {
    RecallParams p;
    p.query = std::move(query);
    return p;
  }
  // Returns errors untouched, for the tests that expect a refusal. Stage timings are collected
  // just where a test passes somewhere to put them.
  mcp::RpcResult<RecallResult> run(RecallParams p, RecallStages* stages = nullptr,
                                   ReasoningBudget budget = ReasoningBudget{}) {
    return recall_with_stages(std::move(p), call(), stages, budget);
  }
  // For calls that must succeed. A failure is recorded without ending the test, and the default
  // result handed back lets the checks that follow run against empty hits.
  RecallResult ok(RecallParams p) {
    auto answer = run(std::move(p));
    EXPECT_TRUE(answer.ok()) << (answer.ok() ? "" : answer.error().message);
    return answer.ok() ? std::move(answer).value() : RecallResult{};
  }
  // Keeps the order of the hits, so comparing with a literal list checks the ranking as well as
  // the contents.
  static std::vector<std::string> texts(const RecallResult& r) {
    std::vector<std::string> out;
    for (const auto& h : r.hits) out.push_back(h.text);
    return out;
  }
  // Yields an empty string both when the error carries no data and when its data has no
  // error_code, so a comparison with a real code fails cleanly.
  static std::string code_of(const mcp::RpcError& e) { return e.data ? e.data->value("error_code", "") : ""; }
  // Changes the ranking settings inside the open store under an admin write hold, which ends on
  // return. Call it before starting a recall, and again if the store is replaced, since the
  // settings belong to that store object.
  void install_reranker(std::shared_ptr<models::RerankModel> reranker) {
    engine::HeldStoreGuard guard = services_.store->blocking_write_as(engine::HolderKind::admin());
    auto& ranking = engine::StoreTestPeer(*guard).recall_settings().ranking;
    ranking = ranking::RankingSettings::with_reranker(ranking, std::move(reranker));
  }
};

TEST_F(BodyTest, DefaultsLabelsAndIgnoredArguments) {
  const ObjectKey attic = create_partition("Attic");
  MemoryDraft archived = memory(5, "archived note");
  archived.partition = attic;
  write({{1, memory(5, "active note")}, {2, archived}});
  archive_partition(attic);

  RecallParams p = params();
  // The two unknown arguments are set as zeta, then limit, but are reported in name order. They
  // don't fail the call, and "limit" doesn't act as a spelling of k.
  p.extra_arguments["zeta"] = 1;
  p.extra_arguments["limit"] = 2;
  const RecallResult current = ok(p);
  EXPECT_EQ(texts(current), (std::vector<std::string>{"active note"}));
  EXPECT_EQ(current.partition_scope_resolved, "all_active");
  EXPECT_EQ(current.ignored_params, (std::vector<std::string>{"limit", "zeta"}));
  EXPECT_EQ(current.status, catalogue::ToolStatus::kOk);
  EXPECT_FALSE(current.message);
  EXPECT_FALSE(current.note);
  EXPECT_FALSE(current.reasoning_status);
  // The recall fills info_ as a side effect and the next call writes to it again, so these checks
  // have to come before the second recall.
  EXPECT_EQ(info_.hit_count, 1u);
  EXPECT_FALSE(info_.partition_id);

  RecallParams all = params();
  all.partition_scope = "all";
  const RecallResult everything = ok(all);
  EXPECT_EQ(everything.partition_scope_resolved, "all");
  EXPECT_EQ(everything.hits.size(), 2u) << "a local \"all\" includes archived partitions";

  RecallParams by_id = params();
  // Naming a partition by id reaches it even though it is archived, while the default scope above
  // left it out. The id is then also recorded in info_.
  by_id.partition_scope = "id:" + attic.to_string();
  const RecallResult one = ok(by_id);
  EXPECT_EQ(texts(one), (std::vector<std::string>{"archived note"}));
  EXPECT_EQ(one.partition_scope_resolved, "id:" + attic.to_string());
  EXPECT_EQ(info_.partition_id, attic.to_string());
}

TEST_F(BodyTest, TheBoundPartitionIsWhatCurrentMeans) {
  const ObjectKey work = create_partition("Work");
  MemoryDraft in_work = memory(5, "work note");
  in_work.partition = work;
  write({{1, memory(5, "unsorted note")}, {2, in_work}});
  // With no scope in the arguments, the binding decides: the memory without a partition drops out,
  // and the resolved scope shows the partition's name instead of "all_active".
  server_->bound_partition_key.set(work);
  const RecallResult bound = ok(params());
  EXPECT_EQ(texts(bound), (std::vector<std::string>{"work note"}));
  EXPECT_EQ(bound.partition_scope_resolved, "Work");
}

TEST_F(BodyTest, RelevanceFloorKeepsAHitAtTheFloorAndExplainsAnEmptyResult) {
  write({{1, memory(5, "exact note")}, {2, memory(6, "other note")}});
  const RecallResult both = ok(params());
  ASSERT_EQ(both.hits.size(), 2u);
  const float top = both.hits[0].relevance;
  const float second = both.hits[1].relevance;
  // The floor checks below mean something only if the two relevances differ; with a tie, a floor
  // at the top value would keep both hits.
  ASSERT_GT(top, second);

  RecallParams at_floor = params();
  // The floor equals the best hit's own relevance, so this pins an inclusive comparison. A strict
  // one would return nothing here.
  at_floor.min_relevance = top;
  EXPECT_EQ(texts(ok(at_floor)), (std::vector<std::string>{"exact note"}));

  RecallParams nan_floor = params();
  // NaN is neither above nor below any number, so a careless comparison could drop all hits. It
  // has to act as no floor at all.
  nan_floor.min_relevance = std::nanf("");
  EXPECT_EQ(ok(nan_floor).hits.size(), 2u);

  RecallParams above = params();
  // Higher than both hits reach, and exactly representable as a float, so the note prints it as
  // 1.5. The note counts the hits found before the floor was applied, here 2.
  above.min_relevance = 1.5f;
  const RecallResult none = ok(above);
  EXPECT_TRUE(none.hits.empty());
  EXPECT_EQ(none.note, "2 hit(s) were found, but every one fell below min_relevance 1.5; retry without "
                       "min_relevance to see them");
  EXPECT_EQ(none.status, catalogue::ToolStatus::kOk);
}

TEST_F(BodyTest, OneHitPerSyncedFileUnlessAskedForEveryChunk) {
  std::vector<std::pair<uint64_t, MemoryDraft>> memories;
  for (uint64_t i = 1; i <= 3; ++i) {
    MemoryDraft chunk = memory(5, "chunk " + std::to_string(i) + " of the plan");
    // The three chunks share connector and file, which is what makes them one source for
    // collapsing; their texts differ.
    chunk.provenance = state::ChunkProvenance{"docs", "plan.md"};
    memories.emplace_back(i, chunk);
  }
  write(memories);
  const RecallResult collapsed = ok(params());
  ASSERT_EQ(collapsed.hits.size(), 1u);
  EXPECT_EQ(collapsed.hits[0].source, "connector");
  // Counts the chunks folded away and not the hit that stands for them: 3 chunks found, 1 shown, 2
  // collapsed.
  EXPECT_EQ(collapsed.collapsed_chunks, 2u);

  RecallParams every = params();
  every.collapse_sources = false;
  const RecallResult all = ok(every);
  EXPECT_EQ(all.hits.size(), 3u);
  // With collapsing turned off the count is absent, not zero.
  EXPECT_FALSE(all.collapsed_chunks);
}

TEST_F(BodyTest, AQueryTooLongToEmbedIsSearchedByItsWords) {
  embedder_ = std::make_shared<QueryEmbedder>(40);
  // The embedder is handed over when a store is opened, so swapping it takes a new store, which
  // gets a directory of its own.
  services_.store = std::make_shared<engine::SharedStore>(
      engine::testing::open_or_die(dir_.path() / "long", embedder_), false);
  write({{1, memory(5, "the harbour crane schedule")}, {2, memory(6, "unrelated words")}});
  std::string query;
  // Nine words against a room of 40 - 32 = 8 tokens puts the query one over the limit.
  for (int i = 0; i < 9; ++i) query += "harbour ";
  const RecallResult found = ok(params(query));
  EXPECT_EQ(embedder_->queries(), 0u) << "nine words exceed 40 - 32 tokens";
  ASSERT_EQ(texts(found), (std::vector<std::string>{"the harbour crane schedule"}));
  // A hit found by words alone has no vector similarity to report, so its relevance is exactly 0.
  EXPECT_EQ(found.hits[0].relevance, 0.0f);

  // One word fits, so this query does reach the embedder and the count goes from 0 to 1. That
  // shows the zero above came from the length and not from a counter that doesn't work.
  const RecallResult short_one = ok(params("harbour"));
  EXPECT_EQ(embedder_->queries(), 1u);
  EXPECT_FALSE(short_one.hits.empty());
}

// The one hit, degraded by nothing but the unreadable registry's warning.
void expect_only_the_branch_warning(const RecallResult& r) {
  EXPECT_EQ(r.hits.size(), 1u);
  EXPECT_EQ(r.status, catalogue::ToolStatus::kDegraded);
  EXPECT_EQ(r.message,
            "connectors.json couldn't be read, so branch_scope \"current\" couldn't exclude other branches' repo "
            "content; results may include it");
}

TEST_F(BodyTest, ABranchWarningAloneDegradesTheAnswer) {
  write(1, memory(5, "a note"));
  // The temporary stream is closed at the end of this statement, so the text is on disk before the
  // recall reads it.
  std::ofstream(dir_.path() / "connectors.json") << "not json";
  expect_only_the_branch_warning(ok(params()));
}

// The store's own file system, which cannot read the connector registry
// although the file on disk is a good one.
class RegistryUnreadable : public store::FileSystemWrapper {
 public:
  RegistryUnreadable() : FileSystemWrapper(store::FileSystem::real()) {}
  // Matches on the file name alone, whatever the directory, and fails with EIO. Other files are
  // opened through the real file system, so the store itself works normally.
  IoResult<std::shared_ptr<store::ReadableFile>> open_readable(const store::fs::path& path) override {
    if (path.filename() == "connectors.json") return make_err(IoError::from_os(EIO, "reading " + path.string()));
    return target().open_readable(path);
  }
};

TEST_F(BodyTest, TheConnectorRegistryIsReadThroughTheStoresFileSystem) {
  RegistryUnreadable files;
  engine::StoreEnvironment env = engine::default_environment();
  env.file_system = &files;
  const fs::path dir = dir_.path() / "registry";
  services_.store = std::make_shared<engine::SharedStore>(engine::testing::open_or_die(dir, embedder_, env), false);
  // This is valid JSON, so a recall that read the file without going through the store's file
  // system would succeed, give no warning and fail the checks below.
  std::ofstream(dir / "connectors.json") << "{\"connectors\":[]}";

  // In an empty store the read failure becomes part of the note about having nothing to find. Once
  // there is a memory, the same failure appears as the degraded message instead.
  const RecallResult empty = ok(params());
  EXPECT_EQ(empty.note.value_or(""),
            "store has 0 memories (and its connector registry couldn't be read); there is nothing to find");
  write(1, memory(5, "a note"));
  expect_only_the_branch_warning(ok(params()));
}

// Blocks in score() until let go, after saying it was reached.
class BlockingReranker : public models::RerankModel {
 public:
  // Counts the call before announcing it, so a test that has seen reached open can rely on the
  // count. Both gates stay open afterwards, so a second call runs straight through. Equal scores,
  // one for each passage, express no preference.
  Result<std::vector<float>, std::string> score(const std::string&, const std::vector<std::string>& passages) override {
    ++calls;
    reached.open();
    release.wait();
    return std::vector<float>(passages.size(), 1.0f);
  }
  bool fits(const std::string&, const std::string&) override { return true; }
  std::optional<std::pair<uint64_t, uint32_t>> pair_tokens(const std::string&, const std::string&) override {
    return std::nullopt;
  }
  // Atomic because the scoring may run on a recall's thread while the test's own thread reads the
  // count.
  std::atomic<int> calls{0};
  Gate reached;
  Gate release;
};

TEST_F(BodyTest, TheRerankerScoresWhileAWriterHoldsTheStore) {
  // Removes any value the surrounding environment has for the switch. A value of 0 would make the
  // reranker score in place, with the store still held.
  tq::testing::ScopedEnv outside("TAVELQUORN_RERANK_OUTSIDE_LOCK", std::nullopt);
  auto reranker = std::make_shared<BlockingReranker>();
  install_reranker(reranker);
  write({{1, memory(5, "first note")}, {2, memory(6, "second note")}});

  RecallStages stages;
  // Runs on a thread of its own because the recall can't finish until this test opens the release
  // gate.
  auto recalled = std::async(std::launch::async, [&] { return run(params(), &stages); });
  ASSERT_TRUE(reranker->reached.wait_for(10s));
  // The recall is scoring; a writer gets the store meanwhile.
  auto writer = std::async(std::launch::async, [&] {
    engine::HeldStoreGuard guard = services_.store->blocking_write_as(engine::HolderKind::named("forget"));
    return true;
  });
  // The outcome is stored and the reranker released before anything is checked. A writer that got
  // stuck then shows as a failed expectation and not as a hang when the futures are joined.
  const bool writer_got_in = writer.wait_for(10s) == std::future_status::ready;
  reranker->release.open();
  EXPECT_TRUE(writer_got_in) << "the store lock was held while the reranker scored";
  auto result = recalled.get();
  ASSERT_TRUE(result.ok()) << result.error().message;
  EXPECT_EQ(result.value().hits.size(), 2u);
  // One call in all: the score worked out with the store let go is used when the search is
  // finished, not asked for a second time.
  EXPECT_EQ(reranker->calls, 1) << "the pipeline replayed the score";
  // A collect time above zero marks the path that scores outside the lock; scoring in place leaves
  // it at 0, as the test with the switch off checks.
  EXPECT_GT(stages.collect_us, 0u);
}

// While the reranker scores with the store let go, one hit is forgotten and
// another's partition archived: the answer holds neither, and a request the
// changed store no longer makes is scored again in place.
TEST_F(BodyTest, WhatChangedWhileTheRerankerScoredNeverReachesTheHits) {
  tq::testing::ScopedEnv outside("TAVELQUORN_RERANK_OUTSIDE_LOCK", std::nullopt);
  auto reranker = std::make_shared<BlockingReranker>();
  install_reranker(reranker);
  const ObjectKey attic = create_partition("Attic");
  MemoryDraft in_attic = memory(5, "attic note");
  in_attic.partition = attic;
  write({{1, memory(5, "forgotten note")}, {2, in_attic}, {3, memory(6, "kept note")}});

  auto recalled = std::async(std::launch::async, [&] { return run(params()); });
  ASSERT_TRUE(reranker->reached.wait_for(10s));
  {
    // The inner block ends this write hold before the partition is archived and before the recall
    // comes back for the store.
    engine::HeldStoreGuard guard = services_.store->blocking_write_as(engine::HolderKind::named("forget"));
    ASSERT_TRUE(guard->forget_keys(key_n(1), engine::ForgetMode::Object).ok());
  }
  archive_partition(attic);
  reranker->release.open();
  auto result = recalled.get();
  ASSERT_TRUE(result.ok()) << result.error().message;
  EXPECT_EQ(texts(result.value()), (std::vector<std::string>{"kept note"}));
  // The first score covered notes that are gone by the time the recall returns, so it can't be
  // reused. The second call, for what is left, passes the gates without waiting.
  EXPECT_EQ(reranker->calls, 2) << "the first request named memories that are gone";
}

// A writer that takes the store while the reranker scores, and keeps it
// past the read deadline, delays the finished search's closing section but
// never turns it into store_busy; the reranker scored once.
TEST_F(BodyTest, AWriterHoldingPastTheDeadlineAfterTheSearchNeverEndsItAsStoreBusy) {
  tq::testing::ScopedEnv outside("TAVELQUORN_RERANK_OUTSIDE_LOCK", std::nullopt);
  // Far shorter than the 200 ms for which the writer is watched holding the store below, so a
  // deadline applied to the closing section would certainly run out.
  server_->read_deadline_ms = 30;
  auto reranker = std::make_shared<BlockingReranker>();
  install_reranker(reranker);
  write({{1, memory(5, "first note")}, {2, memory(6, "second note")}});

  RecallStages stages;
  auto recalled = std::async(std::launch::async, [&] { return run(params(), &stages); });
  ASSERT_TRUE(reranker->reached.wait_for(10s));
  // Both gates are declared before the writer's future. Locals are destroyed in reverse order, so
  // the future joins its thread while the gates it uses still exist.
  Gate writer_in;
  Gate writer_done;
  auto writer = std::async(std::launch::async, [&] {
    engine::HeldStoreGuard guard = services_.store->blocking_write_as(engine::HolderKind::named("forget"));
    writer_in.open();
    writer_done.wait();
  });
  // The writer must own the store before the reranker is released; otherwise the recall could
  // finish first and nothing would be delayed.
  ASSERT_TRUE(writer_in.wait_for(10s));
  reranker->release.open();
  // The closing section now waits behind the writer, well past the deadline.
  EXPECT_EQ(recalled.wait_for(200ms), std::future_status::timeout);
  writer_done.open();
  writer.get();
  auto result = recalled.get();
  ASSERT_TRUE(result.ok()) << result.error().message;
  EXPECT_EQ(result.value().hits.size(), 2u);
  EXPECT_EQ(reranker->calls, 1);
  // The recall waits for the lock during most of the 200 ms above. The bound of 150 ms leaves 50
  // ms for the time between the reranker's release and the recall asking for the store.
  EXPECT_GE(stages.lock_wait_us, 150'000u);
}

TEST_F(BodyTest, WithTheSwitchOffOrARemoteCallTheRerankerScoresInPlace) {
  auto reranker = std::make_shared<BlockingReranker>();
  // Opened in advance, so score() doesn't block here: nothing else would release it while the
  // recall runs on this thread.
  reranker->release.open();
  install_reranker(reranker);
  write({{1, memory(5, "first note")}, {2, memory(6, "second note")}});
  {
    // The spaces around the 0 are deliberate: the value still has to count as off.
    tq::testing::ScopedEnv off("TAVELQUORN_RERANK_OUTSIDE_LOCK", " 0 ");
    // The store's settings don't follow the environment by themselves, so they are read again
    // after each change of the variable.
    take_store_settings_from_environment();
    RecallStages stages;
    ASSERT_TRUE(run(params(), &stages).ok());
    EXPECT_EQ(stages.collect_us, 0u);
    EXPECT_EQ(reranker->calls, 1);
  }
  // The override has ended with the block. Reading the settings again takes the "off" back, so the
  // next recall scores in place because it is remote and not because of the switch.
  take_store_settings_from_environment();
  make_remote();
  RecallStages stages;
  ASSERT_TRUE(run(params(), &stages).ok());
  EXPECT_EQ(stages.collect_us, 0u);
  EXPECT_EQ(reranker->calls, 2);
}

TEST_F(BodyTest, ARelayedCallMeetsHiddenPartitionsExactlyAsMissingOnes) {
  const ObjectKey work = create_partition("Work");
  const ObjectKey home = create_partition("Home");
  const ObjectKey mail = create_partition("Mail box");
  MemoryDraft in_work = memory(5, "work note");
  in_work.partition = work;
  MemoryDraft in_home = memory(5, "home note");
  in_home.partition = home;
  MemoryDraft mailed = memory(5, "a mail");
  mailed.partition = mail;
  // This tag hides the memory from a relayed call even though its partition is among those the
  // call may use.
  mailed.tags = {"sourcekind:mail"};
  write({{1, in_work}, {2, in_home}, {3, mailed}});
  // Home is left out of the list. So home is hidden as a partition, while the mail partition is
  // allowed but holds nothing the call may see.
  make_remote({work, mail});

  RecallParams p = params();
  const RecallResult scoped = ok(p);
  EXPECT_EQ(texts(scoped), (std::vector<std::string>{"work note"}));
  EXPECT_EQ(scoped.partition_scope_resolved, "all_active");

  // Expects a refusal and returns its error. An unexpected success is recorded with the scope, and
  // an empty error keeps the comparisons below running.
  const auto refusal = [&](const std::string& scope) {
    RecallParams q = params();
    q.partition_scope = scope;
    auto answer = run(q);
    EXPECT_FALSE(answer.ok()) << scope;
    return answer.ok() ? mcp::RpcError{} : answer.error();
  };
  // An id that was never created, which gives the message the two hidden partitions must match.
  const ObjectKey nowhere = key_n(777);
  const mcp::RpcError outside = refusal("id:" + home.to_string());
  const mcp::RpcError only_mail = refusal("id:" + mail.to_string());
  const mcp::RpcError missing = refusal("id:" + nowhere.to_string());
  for (const mcp::RpcError* e : {&outside, &only_mail, &missing}) {
    EXPECT_EQ(e->code, missing.code);
    EXPECT_EQ(code_of(*e), "partition_not_found");
  }
  // Swaps the id, 26 characters as text, for a fixed mark so that messages about different
  // partitions can be compared. If a message doesn't contain its id, find() returns npos and
  // replace() throws, which fails the test.
  const auto without_id = [](std::string text, const ObjectKey& id) {
    return text.replace(text.find(id.to_string()), 26, "<id>");
  };
  // Apart from the id the caller sent itself, the texts must be identical. Any difference would
  // tell a relayed caller that a hidden partition exists.
  EXPECT_EQ(without_id(outside.message, home), without_id(missing.message, nowhere));
  EXPECT_EQ(without_id(only_mail.message, mail), without_id(missing.message, nowhere));
}

TEST_F(BodyTest, ARemoteCallSeesNoEdgeToAMemoryItMayNotSee) {
  MemoryDraft mailed = memory(6, "a mail");
  mailed.tags = {"sourcekind:mail"};
  MemoryDraft note = memory(5, "note with links");
  // One link leads to the mail and one to a plain memory, so the remote call has to drop the first
  // and keep the second rather than hide all edges.
  note.edges_out = {engine::Edge{key_n(1), "related_to"}, engine::Edge{key_n(3), "related_to"}};
  write({{1, mailed}, {2, note}, {3, memory(7, "plain target")}});

  const auto edges_of_note = [&] {
    RecallParams p = params();
    // The note matches the query's vector best, so with k = 1 it is the single hit and its edges
    // are the ones read.
    p.k = 1;
    const RecallResult r = ok(p);
    std::vector<std::string> to;
    if (r.hits.size() == 1)
      for (const auto& e : r.hits[0].edges) to.push_back(e.to);
    return to;
  };
  EXPECT_EQ(edges_of_note(), (std::vector<std::string>{key_n(1).to_string(), key_n(3).to_string()}));
  make_remote();
  EXPECT_EQ(edges_of_note(), (std::vector<std::string>{key_n(3).to_string()}));
}

TEST_F(BodyTest, TheHookClientIsCountedAndNeverRanked) {
  auto reranker = std::make_shared<BlockingReranker>();
  // Left open so that a reranker called by mistake shows up in the count below and doesn't block
  // the test.
  reranker->release.open();
  install_reranker(reranker);
  write(1, memory(5, "a note"));
  // The counter isn't reset here and other recalls may have raised it, so the test compares
  // against this starting value and not against 1.
  const uint64_t before = hook_budget_counters().recalls.load();
  info_.client_name = "tavelquorn_claude_code_hook";
  ASSERT_TRUE(run(params()).ok());
  EXPECT_EQ(hook_budget_counters().recalls.load(), before + 1);
  EXPECT_EQ(reranker->calls, 0);
  info_.client_name = "someone else";
  ASSERT_TRUE(run(params()).ok());
  EXPECT_EQ(hook_budget_counters().recalls.load(), before + 1);
}

TEST_F(BodyTest, ArgumentErrorsComeFirstAndExactly) {
  struct Case {
    // Applied to otherwise valid parameters, so the error can come from this change alone.
    std::function<void(RecallParams&)> change;
    std::string code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {[](RecallParams& p) { p.query = " \t "; }, "empty_text", "query must not be empty or whitespace-only"},
      {[](RecallParams& p) { p.k = 0; }, "invalid_params", "k must be between 1 and 50, got 0"},
      {[](RecallParams& p) { p.k = 51; }, "invalid_params", "k must be between 1 and 50, got 51"},
      {[](RecallParams& p) { p.scope = "connector:"; }, "invalid_scope",
       "invalid scope \"connector:\": expected \"all\", \"user\", \"connectors\", or \"connector:<id>\""},
      {[](RecallParams& p) { p.tags = {"ok", " "}; }, "invalid_tag", "tags must not be empty or whitespace-only"},
      {[](RecallParams& p) { p.tags = {"redacted:secret"}; }, "invalid_params",
       "\"redacted:secret\" is a reserved marker and cannot be used as a tag filter. next: filter by another tag, or "
       "read diagnostics for per-connector redaction counts."},
      {[](RecallParams& p) { p.as_of = "2024-02-30"; }, "invalid_params",
       "as_of must be a calendar date in YYYY-MM-DD form, got \"2024-02-30\""},
      {[](RecallParams& p) { p.created_after = "yesterday"; }, "invalid_params",
       "created_after must be a date (YYYY-MM-DD, taken as midnight UTC) or an RFC 3339 timestamp such as "
       "2026-10-20T14:30:00Z, got \"yesterday\"; next: fix the value or omit the field"},
      {[](RecallParams& p) {
         // Equal dates are refused too: the start must lie strictly before the end.
         p.created_after = "2024-02-02";
         p.created_before = "2024-02-02";
       },
       "invalid_params", "created_after must be earlier than created_before; next: swap or widen the two dates"},
      {[](RecallParams& p) { p.object_type = {"decision", "  "}; }, "invalid_params",
       "object_type must not be empty or whitespace-only; next: pass a type such as \"decision\" or omit the field"},
  };
  for (const Case& c : cases) {
    RecallParams p = params();
    c.change(p);
    auto answer = run(p);
    ASSERT_FALSE(answer.ok()) << c.message;
    // All of these share the JSON-RPC code for invalid parameters; the finer reason travels in the
    // error_code of the data.
    EXPECT_EQ(answer.error().code, -32602) << c.message;
    EXPECT_EQ(code_of(answer.error()), c.code) << c.message;
    EXPECT_EQ(answer.error().message, c.message);
  }
  RecallParams edges = params();
  // 50 and 1 are the accepted ends of the range whose neighbours, 51 and 0, are refused above.
  edges.k = 50;
  EXPECT_TRUE(run(edges).ok());
  edges.k = 1;
  EXPECT_TRUE(run(edges).ok());
}

TEST_F(BodyTest, TagsDatesTypesAndScopesFilterTheHits) {
  MemoryDraft tagged = memory(5, "tagged decision");
  tagged.tags = {"Project"};
  tagged.object_type = "decision";
  MemoryDraft synced = memory(5, "synced chunk");
  synced.provenance = state::ChunkProvenance{"docs", "notes/a.md"};
  MemoryDraft other_sync = memory(5, "other connector chunk");
  other_sync.provenance = state::ChunkProvenance{"mailbox", "inbox/1"};
  MemoryDraft late = memory(5, "late note");
  // The key also sets the creation time. Keys 1 to 3 fall a few milliseconds after 22:13:20 UTC on
  // 2023-11-14, while key 1000000 falls 1000 seconds later, at 22:30:00, so the 22:16:00 used
  // below separates them.
  write({{1, tagged}, {2, synced}, {3, other_sync}, {1000000, late}});

  const auto with = [&](const std::function<void(RecallParams&)>& change) {
    RecallParams p = params();
    change(p);
    std::vector<std::string> got = texts(ok(p));
    // All four memories match the query equally well, so their order says nothing; sorting makes
    // the comparison independent of it.
    std::sort(got.begin(), got.end());
    return got;
  };
  using Texts = std::vector<std::string>;
  EXPECT_EQ(with([](RecallParams& p) { p.tags = {"Project"}; }), (Texts{"tagged decision"}));
  EXPECT_EQ(with([](RecallParams& p) { p.tags = {"project"}; }), Texts{}) << "tags match case-sensitively";
  // Object types are trimmed and matched without regard to case, unlike the tags just above.
  EXPECT_EQ(with([](RecallParams& p) { p.object_type = {" Decision "}; }), (Texts{"tagged decision"}));
  EXPECT_EQ(with([](RecallParams& p) { p.scope = "user"; }), (Texts{"late note", "tagged decision"}));
  EXPECT_EQ(with([](RecallParams& p) { p.scope = "connectors"; }), (Texts{"other connector chunk", "synced chunk"}));
  EXPECT_EQ(with([](RecallParams& p) { p.scope = "connector:docs"; }), (Texts{"synced chunk"}));
  // The literal is notes followed by one backslash. It still finds notes/a.md, so the separator's
  // style and a trailing one make no difference.
  EXPECT_EQ(with([](RecallParams& p) { p.folder = "notes\\"; }), (Texts{"synced chunk"}));
  // key_n(n) was written at 1_700_000_000_000 + n ms.
  EXPECT_EQ(with([](RecallParams& p) { p.created_after = "2023-11-14T22:16:00Z"; }), (Texts{"late note"}));
  EXPECT_EQ(with([](RecallParams& p) { p.created_before = "2023-11-14T22:16:00Z"; }),
            (Texts{"other connector chunk", "synced chunk", "tagged decision"}));
}

// --- the reasoning answer

// Answers from a script; a step may wait on a gate first.
class ScriptedModel : public models::CompletionBackend {
 public:
  // Takes the next step under the lock but runs its hook after letting go. A hook waiting on a
  // gate would otherwise keep the mutex and block cancel_flag() and then() on the test's thread.
  // With the script used up, the reply is an empty string.
  Result<std::string, models::CompletionError> complete(const std::string&,
                                                        const std::optional<std::string>&) override {
    std::function<void()> before;
    std::string reply;
    {
      std::lock_guard lock(mutex);
      if (!script.empty()) {
        before = script.front().first;
        reply = script.front().second;
        script.pop_front();
      }
    }
    if (before) before();
    return reply;
  }
  // The pass installs its flag on its own thread while the test reads it.
  void set_cancel_flag(models::CancelFlag flag) override {
    std::lock_guard lock(mutex);
    cancel = std::move(flag);
  }
  // Hands out a copy of the handle, so the test can watch the same flag the pass was given while
  // that pass is still running.
  models::CancelFlag cancel_flag() {
    std::lock_guard lock(mutex);
    return cancel;
  }
  bool hit_max_tokens() const override { return false; }
  std::optional<uint64_t> prompt_budget_tokens() const override { return std::nullopt; }
  // A rough figure of four bytes to a token, rounded down; real counts don't matter to these
  // tests.
  std::optional<uint64_t> count_prompt_tokens(const std::string& text) override { return text.size() / 4; }
  // Approves whatever it is asked, so the grounding check isn't what decides the outcome in these
  // tests.
  Result<bool, models::CompletionError> groundedness_fast(const std::string&, const std::string&,
                                                          const std::vector<std::pair<ObjectKey, std::string>>&) override {
    return true;
  }
  // Adds a step at the end of the script. The hook, if there is one, runs on the model's calling
  // thread before the reply is returned.
  void then(std::string reply, std::function<void()> before = {}) {
    std::lock_guard lock(mutex);
    script.emplace_back(std::move(before), std::move(reply));
  }

  std::mutex mutex;
  std::deque<std::pair<std::function<void()>, std::string>> script;

 private:
  models::CancelFlag cancel;
};

// The loader has to give away a unique_ptr, while the test needs to keep its hold on the model.
// This wrapper can be owned and destroyed by the reasoning state, and the shared ScriptedModel
// behind it lives on.
class Forwarding : public models::CompletionBackend {
 public:
  explicit Forwarding(std::shared_ptr<ScriptedModel> inner) : inner_(std::move(inner)) {}
  Result<std::string, models::CompletionError> complete(const std::string& p,
                                                        const std::optional<std::string>& g) override {
    return inner_->complete(p, g);
  }
  void set_cancel_flag(models::CancelFlag flag) override { inner_->set_cancel_flag(std::move(flag)); }
  bool hit_max_tokens() const override { return false; }
  std::optional<uint64_t> prompt_budget_tokens() const override { return std::nullopt; }
  std::optional<uint64_t> count_prompt_tokens(const std::string& text) override {
    return inner_->count_prompt_tokens(text);
  }
  Result<bool, models::CompletionError> groundedness_fast(
      const std::string& q, const std::string& a, const std::vector<std::pair<ObjectKey, std::string>>& c) override {
    return inner_->groundedness_fast(q, a, c);
  }

 private:
  std::shared_ptr<ScriptedModel> inner_;
};

// Builds the reply the pass expects for an answer, citing one memory. The text goes in unescaped,
// so it must not contain quotes or backslashes.
std::string answer_json(const std::string& answer, const ObjectKey& cited) {
  return "{\"reasoning\": \"It says so.\", \"action\": \"answer\", \"answer\": \"" + answer + "\", \"cited\": [\"" +
         cited.to_string() + "\"]}";
}

class ReasoningTest : public BodyTest {
 protected:
  void SetUp() override {
    // Sends the reasoning log into the test's own directory, where reasoning_log() looks for it.
    // It is held as a member because it must last for the whole test, not just for this function.
    logs_ = std::make_unique<tq::testing::ScopedEnv>("XDG_DATA_HOME", (dir_.path() / "data-home").string());
    use_state(64.0);
    write({{1, memory(5, "The office moved to Lyon.")}, {2, memory(6, "Dana signed the lease.")}});
  }
  // Probes a new reasoning state for a machine with the given memory and replaces the one in use.
  // 64 GB allows reasoning here and 1 GB turns the tier off. The hardware is passed in, so the
  // results don't depend on the machine running the tests.
  void use_state(double ram_gb) {
    const fs::path model_file = dir_.path() / "model.gguf";
    std::ofstream(model_file) << "gguf";
    // Set for the length of this function only, so the path has to be picked up during probe().
    // The file's contents don't matter, since the loader below ignores the path.
    tq::testing::ScopedEnv path("TAVELQUORN_REASONING_MODEL_PATH", model_file.string());
    reasoning::ReasoningStateOptions options;
    options.data_dir = dir_.path();
    reasoning::HardwareFacts hardware;
    hardware.ram_gb = ram_gb;
    hardware.usable_cores = 16;
    options.hardware = hardware;
    // Looks at the model member when the load happens, and gives every load a wrapper around the
    // same script.
    options.loader = [this](const fs::path&, models::ReasoningTier) {
      return Result<std::unique_ptr<models::CompletionBackend>, models::CompletionError>(
          std::make_unique<Forwarding>(model));
    };
    services_.reasoning = reasoning::ReasoningState::probe(options);
  }
  RecallParams reasoning_params() {
    RecallParams p = params("where is the office");
    p.reasoning = true;
    return p;
  }
  // Reads the file afresh on each call, so a test can poll it for lines that a background worker
  // adds.
  std::string reasoning_log() {
    return tq::testing::file_text(dir_.path() / "data-home" / "tavelquorn" / "logs" / "reasoning.log");
  }

  std::unique_ptr<tq::testing::ScopedEnv> logs_;
  std::shared_ptr<ScriptedModel> model = std::make_shared<ScriptedModel>();
};

TEST_F(ReasoningTest, AnAnswerCitesTheHitsItRestsOn) {
  // Key 1 belongs to the memory about Lyon, which is among the hits, so the citation points at
  // something the pass was shown.
  model->then(answer_json("Lyon", key_n(1)));
  const RecallResult r = ok(reasoning_params());
  EXPECT_EQ(r.hits.size(), 2u);
  EXPECT_EQ(r.answer, "Lyon");
  EXPECT_EQ(r.cited, (std::vector<std::string>{key_n(1).to_string()}));
  EXPECT_EQ(r.answer_kind, "answer");
  EXPECT_EQ(r.reasoning_calls, 0u);
  EXPECT_EQ(r.partial, false);
  EXPECT_FALSE(r.reasoning_unavailable);
  ASSERT_TRUE(r.reasoning_status);
  EXPECT_EQ(r.status, catalogue::ToolStatus::kOk);
  const std::string log = reasoning_log();
  EXPECT_NE(log.find("PASS_START trace="), std::string::npos) << log;
  EXPECT_NE(log.find(" outcome=ok"), std::string::npos) << log;
}

TEST_F(ReasoningTest, AnAbstentionGivesTheFixedTextAndAnEmptyCitationList) {
  // With hits to read, a first abstention is probed once; the probe abstains too.
  model->then("{\"reasoning\": \"Nothing says.\", \"action\": \"abstain\"}");
  // Without this second step the probe would get the empty reply of a used-up script instead of an
  // abstention.
  model->then("{\"reasoning\": \"Still nothing.\", \"action\": \"abstain\"}");
  const RecallResult r = ok(reasoning_params());
  EXPECT_EQ(r.answer, std::string(catalogue::kAbstentionAnswer));
  // The list must be present and empty, which differs from the unset field of a result that ran no
  // pass.
  ASSERT_TRUE(r.cited);
  EXPECT_TRUE(r.cited->empty());
  EXPECT_EQ(r.answer_kind, "abstain");
  EXPECT_EQ(r.status, catalogue::ToolStatus::kOk);
}

TEST_F(ReasoningTest, OnePassPerConnectionAndTheSlotComesBack) {
  auto entered = std::make_shared<Gate>();
  auto let_go = std::make_shared<Gate>();
  // Stops the first pass inside the model call, so the connection's slot is known to be taken
  // while the second recall runs. The gates are captured as shared pointers and live as long as
  // the step does.
  model->then(answer_json("Lyon", key_n(1)), [entered, let_go] {
    entered->open();
    let_go->wait();
  });
  auto first = std::async(std::launch::async, [&] { return run(reasoning_params()); });
  ASSERT_TRUE(entered->wait_for(10s));
  // Has to return while the first pass is still held, so it can't be queueing behind it. It takes
  // no step from the script and still brings both plain hits.
  const RecallResult second = ok(reasoning_params());
  EXPECT_EQ(second.hits.size(), 2u);
  ASSERT_TRUE(second.reasoning_unavailable);
  EXPECT_EQ(second.reasoning_unavailable->reason, "busy");
  EXPECT_EQ(second.status, catalogue::ToolStatus::kDegraded);
  EXPECT_EQ(second.message, "reasoning: true was requested but no verified answer was produced (reason: busy); "
                            "`hits` are the plain, unreasoned results");
  let_go->open();
  auto answered = first.get();
  ASSERT_TRUE(answered.ok());
  EXPECT_EQ(answered.value().answer, "Lyon");

  // The first reply was removed when it was used, so the third recall needs a step of its own.
  model->then(answer_json("Lyon", key_n(1)));
  EXPECT_EQ(ok(reasoning_params()).answer, "Lyon") << "the slot is free once the pass has answered";
}

TEST_F(ReasoningTest, APassPastBudgetAndGraceAnswersTimeoutAndDrainsInTheBackground) {
  auto let_go = std::make_shared<Gate>();
  model->then(answer_json("Lyon", key_n(1)), [let_go] { let_go->wait(); });
  ReasoningBudget tight;
  // The model stays blocked until the gate opens, so the call gives up after about 1.01 seconds:
  // the budget plus 10 ms of grace.
  tight.budget = 1s;
  tight.grace = 10ms;
  auto r = run(reasoning_params(), nullptr, tight);
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(r.value().reasoning_unavailable);
  EXPECT_EQ(r.value().reasoning_unavailable->reason, "timeout");
  EXPECT_EQ(r.value().hits.size(), 2u);
  // Read through the model because the worker is still inside its call at this point; the flag
  // shows that the stop request reached it.
  const models::CancelFlag cancel = model->cancel_flag();
  ASSERT_TRUE(cancel);
  EXPECT_TRUE(cancel->load()) << "the pass was told to stop";
  std::string log = reasoning_log();
  EXPECT_NE(log.find("PASS_STILL_DRAINING"), std::string::npos) << log;
  EXPECT_NE(log.find("outcome=exceeded"), std::string::npos) << log;
  // The worker ends once the model answers; its last line says so.
  let_go->open();
  // The worker outlives the call, so the test polls for its last line, for at least 10 seconds if
  // need be. Waiting also keeps the model and the log directory in place until the worker is done
  // with them.
  for (int i = 0; i < 10000 && reasoning_log().find("PASS_WORKER_DONE") == std::string::npos; ++i) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_NE(reasoning_log().find("PASS_WORKER_DONE"), std::string::npos);
}

TEST_F(ReasoningTest, ABudgetSpentBeforeThePassStartsNoWorker) {
  ReasoningBudget none;
  // Nothing is left when the pass would begin. The caller gets the same "timeout" reason as for a
  // slow pass, but the log must show no start.
  none.budget = std::chrono::nanoseconds(0);
  auto r = run(reasoning_params(), nullptr, none);
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(r.value().reasoning_unavailable);
  EXPECT_EQ(r.value().reasoning_unavailable->reason, "timeout");
  EXPECT_EQ(reasoning_log().find("PASS_START"), std::string::npos);
}

TEST_F(ReasoningTest, TierOffIsHardwareTooSlowAndStartsNothing) {
  // Replaces the state that SetUp made for 64 GB. The model file is still there, so the small
  // memory alone turns the tier off.
  use_state(1.0);
  const RecallResult r = ok(reasoning_params());
  ASSERT_TRUE(r.reasoning_status);
  EXPECT_EQ(r.reasoning_status->tier, "off");
  ASSERT_TRUE(r.reasoning_unavailable);
  EXPECT_EQ(r.reasoning_unavailable->reason, "hardware_too_slow");
  // No next step is offered for this reason, so the field stays unset.
  EXPECT_FALSE(r.reasoning_unavailable->next);
  EXPECT_EQ(reasoning_log().find("PASS_START"), std::string::npos);
}

// No hits, nothing to reason over: no pass starts, and the answer is the
// empty result's own, with its note, at once and not degraded.
TEST_F(ReasoningTest, AnEmptyHitListRunsNoPassAndKeepsItsNote) {
  RecallParams p = reasoning_params();
  // No memory carries this tag, so the filter empties the hits although the query itself would
  // match.
  p.tags = {"nothing-has-this"};
  const RecallResult r = ok(p);
  EXPECT_TRUE(r.hits.empty());
  EXPECT_TRUE(r.note);
  ASSERT_TRUE(r.reasoning_status);
  EXPECT_FALSE(r.reasoning_unavailable);
  // Neither an answer nor an abstention is reported, because no model was asked; the status field
  // checked above is filled all the same.
  EXPECT_FALSE(r.answer_kind);
  EXPECT_FALSE(r.answer);
  EXPECT_EQ(r.status, catalogue::ToolStatus::kOk);
  EXPECT_FALSE(r.message);
  EXPECT_EQ(reasoning_log().find("PASS_START"), std::string::npos);
}

}  // namespace
}  // namespace tq::handlers::testing
