// The remember tool's answers across the cases where the similar-memory
// check and the choice of partition meet the save: a new memory, exact and
// near duplicates (from the user, from a connector, a piece of a split
// memory, an inferred save, a relevance floor), a memory saved in several
// pieces, partitions given by name, by id, by binding, by "current" and
// through relation targets, a partition shared read-only, refused targets,
// a relayed call, a query embedding that fails and a store kept busy by
// other holders while remember waits for it.
//
// The answers are held equal to answers recorded in remember_answers.golden
// from the tool as it was when its duplicate check ran after the save, in a
// read section of its own. Run with TQ_RECORD_REMEMBER_ANSWERS=1 to write
// them again (only ever from a tree whose answers are known good). Apart
// from the table: a store that another writer changes between remember's
// read and its write, and the similar check's word leg searched ahead of
// its query vector, which serves only the store it was searched on.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <functional>
#include <map>
#include <sstream>
#include <thread>
#include <utility>

#include "common/recorded_answers.h"
#include "engine/lock_holders.h"
#include "handlers/memory/remember_tool.h"
#include "handlers/memory/similar_memories.h"
#include "recall_fixture.h"

namespace tq::handlers::testing {
namespace {

using namespace std::chrono_literals;
using catalogue::RememberParams;

const std::filesystem::path kRememberGolden =
    std::filesystem::path(TQ_SOURCE_DIR) / "tests/handlers/remember_answers.golden";

// A unit vector near `base`: `base` turned towards axis `axis` by `amount`.
std::vector<float> near(std::vector<float> base, size_t axis, float amount) {
  base[axis] += amount;
  float norm = 0;
  for (float x : base) norm += x * x;
  norm = std::sqrt(norm);
  for (float& x : base) x /= norm;
  return base;
}

std::vector<float> unit(std::vector<float> v) { return near(std::move(v), 0, 0.0f); }

// Words count as tokens, 64 to a piece; `during_pieces` runs while the
// memory's pieces are embedded, which remember does holding no store lock.
class HookedEmbedder : public QueryEmbedder {
 public:
  HookedEmbedder() : QueryEmbedder(64) {}
  EngineResult<engine::EmbeddedPieces> embed_memory_text(std::string_view text) const override {
    if (during_pieces) during_pieces();
    return QueryEmbedder::embed_memory_text(text);
  }
  std::function<void()> during_pieces;
};

// One fresh store, its sync record (for read-only partitions) and a call.
class Bench {
 public:
  Bench() {
    services_.store = std::make_shared<engine::SharedStore>(
        engine::testing::open_or_die(dir_.path(), embedder_, engine::testing::recording_sync_environment(sync_)), false);
    server_ = std::make_unique<mcp::TavelQuornServer>(nullptr, nullptr, false, std::chrono::steady_clock::now());
    server_->store_dir = dir_.path();
    server_->read_deadline_ms = 100;
    call_ = std::make_unique<CallContext>(*server_, info_, services_);
    names_[ObjectKey{}.to_string()] = "unsorted";
  }

  void write(uint64_t n, std::string text, std::vector<float> vector,
             const std::function<void(MemoryDraft&)>& shape = nullptr) {
    MemoryDraft m;
    m.text = std::move(text);
    m.embedding = std::move(vector);
    if (shape) shape(m);
    engine::HeldStoreGuard guard = services_.store->blocking_write_as(engine::HolderKind::admin());
    store::GroupBuilder group;
    group.add(store::record_type::kMemory, key_n(n), engine::testing::memory_body(m));
    auto outcome = engine::StoreTestPeer(*guard).commit(std::move(group));
    ASSERT_TRUE(outcome.ok()) << outcome.error().to_string();
    names_[key_n(n).to_string()] = "m" + std::to_string(n);
  }
  ObjectKey partition(const std::string& name) {
    engine::HeldStoreGuard guard = services_.store->blocking_write_as(engine::HolderKind::admin());
    auto made = guard->partitions().create(name);
    EXPECT_TRUE(made.ok());
    if (!made.ok()) return ObjectKey{};
    names_[made.value().id.to_string()] = "P(" + name + ")";
    return made.value().id;
  }
  void archive(const ObjectKey& id) {
    engine::HeldStoreGuard guard = services_.store->blocking_write_as(engine::HolderKind::admin());
    EXPECT_TRUE(guard->partitions().archive(id).ok());
  }
  void read_only(const ObjectKey& id) { sync_.read_only.insert(id); }
  void make_remote() {
    info_.remote = true;
    info_.grant_id = "grant-1";
  }
  // The text's query vector.
  void query(const std::string& text, std::vector<float> vector) { embedder_->set(text, std::move(vector)); }

  HookedEmbedder& embedder() { return *embedder_; }
  engine::SharedStore& store() { return *services_.store; }
  CallContext& call() { return *call_; }

  // A key or partition id as the case knows it; a new memory's own keys
  // (which differ from run to run) as "new".
  std::string name_of(const std::string& key) const {
    auto it = names_.find(key);
    return it != names_.end() ? it->second : ObjectKey::parse(key) ? "new" : "?" + key;
  }

 private:
  engine::testing::TempDir dir_;
  engine::testing::SyncRecord sync_;
  std::shared_ptr<HookedEmbedder> embedder_ = std::make_shared<HookedEmbedder>();
  HandlerServices services_;
  std::unique_ptr<mcp::TavelQuornServer> server_;
  mcp::CallInfo info_;
  std::unique_ptr<CallContext> call_;
  std::map<std::string, std::string> names_;
};

std::string similar_relevance_text(float r) {
  char text[32];
  std::snprintf(text, sizeof text, "%.4f", static_cast<double>(r));
  return text;
}

std::string answer_text(const Bench& bench, const mcp::RpcResult<catalogue::RememberResult>& answer) {
  std::ostringstream out;
  if (!answer.ok()) {
    const auto& data = answer.error().data;
    out << "error " << (data && data->contains("error_code") ? (*data)["error_code"].get<std::string>() : "-")
        << ": " << answer.error().message << "\n";
    return out.str();
  }
  const catalogue::RememberResult& r = answer.value();
  out << "key=" << bench.name_of(r.key) << " partition=" << r.partition << " partition_id="
      << bench.name_of(r.partition_id) << " pieces=" << r.chunk_keys.size()
      << " status=" << (r.status == catalogue::ToolStatus::kOk ? "ok" : "degraded")
      << " suggested_forget=" << (r.suggested_forget ? bench.name_of(*r.suggested_forget) : "-")
      << " message=" << r.message.value_or("-") << "\n";
  for (const std::string& key : r.chunk_keys) {
    if (bench.name_of(key) != "new") out << "  a piece key is not new: " << key << "\n";
  }
  for (const catalogue::RememberSimilarOut& s : r.similar) {
    out << "  similar " << bench.name_of(s.key) << " " << similar_relevance_text(s.relevance) << " " << s.text.substr(0, 60)
        << "\n";
  }
  return out.str();
}

struct RememberCase {
  std::string name;
  std::function<void(Bench&, RememberParams&)> shape;
};

const std::string kBoiler = "the boiler was serviced in May";

// Memories 1..6 of a kitchen and a garden, none near the boiler.
void unrelated(Bench& b) {
  b.write(1, "the kettle is descaled monthly", engine::testing::vector_for(11));
  b.write(2, "the garden hose leaks at the tap", engine::testing::vector_for(12));
  b.write(3, "basil grows on the kitchen sill", engine::testing::vector_for(13));
  b.write(4, "the fridge light is broken", engine::testing::vector_for(14));
  b.write(5, "compost goes out on Fridays", engine::testing::vector_for(15));
  b.write(6, "the oven timer runs fast", engine::testing::vector_for(16));
}

// The boiler's vector, an older near-identical note beside it and a few
// unrelated memories.
void boiler_notes(Bench& b, const std::function<void(MemoryDraft&)>& older_shape = nullptr) {
  const std::vector<float> boiler = unit(engine::testing::vector_for(1));
  b.query(kBoiler, boiler);
  b.write(20, "the boiler was serviced in late May", near(boiler, 3, 0.12f), older_shape);
  b.write(21, "boiler pressure is low", near(boiler, 5, 0.9f));
  unrelated(b);
}

std::string long_text(const std::string& topic, size_t words) {
  std::string text;
  for (size_t i = 0; i < words; ++i) text += (i ? " " : "") + topic + std::to_string(i % 23);
  return text;
}

std::vector<RememberCase> remember_cases() {
  const auto text = [](RememberParams& p, std::string t) { p.text = std::move(t); };
  return {
      {"a new memory in an empty store", [&](Bench&, RememberParams& p) { text(p, kBoiler); }},
      {"a new memory among unrelated ones",
       [&](Bench& b, RememberParams& p) {
         unrelated(b);
         text(p, kBoiler);
       }},
      {"an exact duplicate",
       [&](Bench& b, RememberParams& p) {
         b.query(kBoiler, unit(engine::testing::vector_for(1)));
         b.write(30, kBoiler, unit(engine::testing::vector_for(1)));
         unrelated(b);
         text(p, kBoiler);
       }},
      {"an exact duplicate, saved as an inference",
       [&](Bench& b, RememberParams& p) {
         b.query(kBoiler, unit(engine::testing::vector_for(1)));
         b.write(30, kBoiler, unit(engine::testing::vector_for(1)));
         text(p, kBoiler);
         p.inferred = true;
       }},
      {"a near duplicate", [&](Bench& b, RememberParams& p) {
         boiler_notes(b);
         text(p, kBoiler);
       }},
      {"a near duplicate under a relevance floor",
       [&](Bench& b, RememberParams& p) {
         boiler_notes(b);
         text(p, kBoiler);
         p.similar_min_relevance = 0.995f;
       }},
      {"a near duplicate read from a connector",
       [&](Bench& b, RememberParams& p) {
         boiler_notes(b, [](MemoryDraft& m) { m.provenance = state::ChunkProvenance{"notes", "boiler.md"}; });
         text(p, kBoiler);
       }},
      {"a near duplicate that is a piece of a split memory",
       [&](Bench& b, RememberParams& p) {
         boiler_notes(b, [](MemoryDraft& m) { m.group = engine::MemoryGroupRef{key_n(20), 0}; });
         text(p, kBoiler);
       }},
      {"a memory saved in three pieces",
       [&](Bench& b, RememberParams& p) {
         unrelated(b);
         b.write(40, long_text("boiler", 12), engine::testing::vector_for(40));
         text(p, long_text("boiler", 150));
       }},
      {"a memory saved in three pieces beside its own text",
       [&](Bench& b, RememberParams& p) {
         unrelated(b);
         const std::string whole = long_text("heater", 150);
         b.write(41, whole, engine::testing::vector_for(41));
         text(p, whole);
       }},
      {"a partition given by name",
       [&](Bench& b, RememberParams& p) {
         const ObjectKey work = b.partition("Work");
         boiler_notes(b, [&](MemoryDraft& m) { m.partition = work; });
         b.write(31, kBoiler, unit(engine::testing::vector_for(1)));
         text(p, kBoiler);
         p.partition = "Work";
       }},
      {"a partition given by id",
       [&](Bench& b, RememberParams& p) {
         const ObjectKey work = b.partition("Work");
         boiler_notes(b, [&](MemoryDraft& m) { m.partition = work; });
         text(p, kBoiler);
         p.partition = "id:" + work.to_string();
       }},
      {"an archived partition given by id",
       [&](Bench& b, RememberParams& p) {
         const ObjectKey old = b.partition("Old");
         boiler_notes(b, [&](MemoryDraft& m) { m.partition = old; });
         b.archive(old);
         text(p, kBoiler);
         p.partition = "id:" + old.to_string();
       }},
      {"an archived partition given by name",
       [&](Bench& b, RememberParams& p) {
         const ObjectKey old = b.partition("Old");
         b.archive(old);
         text(p, kBoiler);
         p.partition = "Old";
       }},
      {"the bound partition",
       [&](Bench& b, RememberParams& p) {
         const ObjectKey work = b.partition("Work");
         boiler_notes(b, [&](MemoryDraft& m) { m.partition = work; });
         b.call().bind_partition(work);
         text(p, kBoiler);
       }},
      {"\"current\" on a bound connection",
       [&](Bench& b, RememberParams& p) {
         const ObjectKey work = b.partition("Work");
         boiler_notes(b, [&](MemoryDraft& m) { m.partition = work; });
         b.call().bind_partition(work);
         text(p, kBoiler);
         p.partition = "current";
       }},
      {"the partition of the relation target",
       [&](Bench& b, RememberParams& p) {
         const ObjectKey work = b.partition("Work");
         boiler_notes(b, [&](MemoryDraft& m) { m.partition = work; });
         text(p, kBoiler);
         p.relations.push_back(catalogue::RelationParam{key_n(20).to_string(), "follows"});
       }},
      {"the partition of the supersedes target",
       [&](Bench& b, RememberParams& p) {
         const ObjectKey work = b.partition("Work");
         boiler_notes(b, [&](MemoryDraft& m) { m.partition = work; });
         text(p, kBoiler);
         p.supersedes = key_n(20).to_string();
       }},
      {"relation targets in two partitions",
       [&](Bench& b, RememberParams& p) {
         const ObjectKey work = b.partition("Work");
         boiler_notes(b, [&](MemoryDraft& m) { m.partition = work; });
         text(p, kBoiler);
         p.relations.push_back(catalogue::RelationParam{key_n(20).to_string(), "follows"});
         p.relations.push_back(catalogue::RelationParam{key_n(1).to_string(), "follows"});
       }},
      {"a relation target that does not exist",
       [&](Bench& b, RememberParams& p) {
         boiler_notes(b);
         text(p, kBoiler);
         p.relations.push_back(catalogue::RelationParam{key_n(99).to_string(), "follows"});
       }},
      {"a partition shared read-only",
       [&](Bench& b, RememberParams& p) {
         const ObjectKey shared = b.partition("Shared");
         boiler_notes(b, [&](MemoryDraft& m) { m.partition = shared; });
         b.read_only(shared);
         text(p, kBoiler);
         p.partition = "Shared";
       }},
      {"an unknown partition", [&](Bench& b, RememberParams& p) {
         boiler_notes(b);
         text(p, kBoiler);
         p.partition = "Nowhere";
       }},
      {"every partition", [&](Bench&, RememberParams& p) {
         text(p, kBoiler);
         p.partition = "all";
       }},
      {"a relayed call",
       [&](Bench& b, RememberParams& p) {
         boiler_notes(b);
         b.make_remote();
         text(p, kBoiler);
         p.speaker = catalogue::Speaker::kAssistant;
       }},
      {"a query embedding that fails",
       [&](Bench& b, RememberParams& p) {
         boiler_notes(b);
         b.embedder().fail_queries = true;
         text(p, kBoiler);
       }},
  };
}

std::string run_case(const RememberCase& c) {
  Bench bench;
  RememberParams params;
  c.shape(bench, params);
  return "== " + c.name + "\n" + answer_text(bench, remember(std::move(params), bench.call()));
}

// While remember embeds, one holder takes the store for longer than the
// read deadline, and a second one lines up behind whatever remember asks
// for first, so the store is busy for the duplicate check whether that
// runs before the save or after it.
std::string run_busy_case() {
  Bench bench;
  boiler_notes(bench);
  const auto hold = std::chrono::milliseconds(400);
  std::thread first, second;
  std::atomic<bool> held{false};
  bool started = false;
  bench.embedder().during_pieces = [&] {
    if (std::exchange(started, true)) return;
    first = std::thread([&] {
      engine::HeldStoreGuard guard = bench.store().blocking_write_as(engine::HolderKind::compaction());
      held = true;
      std::this_thread::sleep_for(hold);
    });
    while (!held) std::this_thread::yield();
    second = std::thread([&] {
      while (bench.store().store_lock_state().waiting() == 0) std::this_thread::yield();
      engine::HeldStoreGuard guard = bench.store().blocking_write_as(engine::HolderKind::compaction());
      std::this_thread::sleep_for(hold);
    });
  };
  RememberParams params;
  params.text = kBoiler;
  std::string out = "== a store kept busy past the read deadline\n" +
                    answer_text(bench, remember(std::move(params), bench.call()));
  if (first.joinable()) first.join();
  if (second.joinable()) second.join();
  return out;
}

// Runs `change` on the store after remember's read section and before its
// write section: while remember embeds, a holder takes the store; once
// remember waits to read and a writer running `change` waits behind it, the
// holder lets go, so the writer comes between the two sections.
mcp::RpcResult<catalogue::RememberResult> remember_with_change_between(
    Bench& bench, RememberParams params, const std::function<void(engine::Store&)>& change) {
  std::thread holder, writer;
  std::atomic<bool> held{false};
  bool started = false;
  bench.embedder().during_pieces = [&] {
    if (std::exchange(started, true)) return;
    holder = std::thread([&] {
      engine::HeldStoreGuard guard = bench.store().blocking_write_as(engine::HolderKind::compaction());
      held = true;
      while (bench.store().store_lock_state().waiting() < 2) std::this_thread::yield();
    });
    while (!held) std::this_thread::yield();
    writer = std::thread([&] {
      while (bench.store().store_lock_state().waiting() == 0) std::this_thread::yield();
      engine::HeldStoreGuard guard = bench.store().blocking_write_as(engine::HolderKind::admin());
      change(*guard);
    });
  };
  auto answer = remember(std::move(params), bench.call());
  if (holder.joinable()) holder.join();
  if (writer.joinable()) writer.join();
  return answer;
}

// The save follows the store as it is when it writes: a check made for the
// partition it would have used then is not reported for another one, and a
// partition that became read-only in between refuses the save.
TEST(RememberAnswers, AStoreThatChangesBetweenTheReadAndTheWrite) {
  {
    Bench bench;
    const ObjectKey work = bench.partition("Work");
    boiler_notes(bench);
    RememberParams params;
    params.text = kBoiler;
    params.relations.push_back(catalogue::RelationParam{key_n(20).to_string(), "follows"});
    auto moved = remember_with_change_between(bench, params, [&](engine::Store& store) {
      const std::vector<ObjectKey> keys{key_n(20)};
      auto outcome = store.partitions().plan_move(keys, work, false);
      ASSERT_TRUE(outcome.ok()) << outcome.error().to_string();
    });
    ASSERT_TRUE(moved.ok()) << moved.error().message;
    EXPECT_EQ(moved.value().partition, "Work");
    EXPECT_TRUE(moved.value().similar.empty());
    EXPECT_FALSE(moved.value().suggested_forget);
    EXPECT_EQ(moved.value().status, catalogue::ToolStatus::kDegraded);
    EXPECT_EQ(moved.value().message.value_or("").rfind("saved, but the duplicate check couldn't run", 0), 0u);
  }
  {
    Bench bench;
    const ObjectKey shared = bench.partition("Shared");
    boiler_notes(bench, [&](MemoryDraft& m) { m.partition = shared; });
    RememberParams params;
    params.text = kBoiler;
    params.partition = "Shared";
    auto refused = remember_with_change_between(bench, params, [&](engine::Store&) { bench.read_only(shared); });
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.error().message.find("shared with you read-only"), std::string::npos) << refused.error().message;
    engine::StoreReadGuard guard = bench.store().blocking_lock();
    EXPECT_EQ(guard->properties().live_entries, 1u + 8u) << "the refused save wrote something";
  }
}

// The text is embedded before remember takes the store: a writer keeping it
// does not hold the embedding back.
TEST(RememberAnswers, TheTextIsEmbeddedWhileAWriterKeepsTheStore) {
  Bench bench;
  boiler_notes(bench);
  std::atomic<bool> embedding{false};
  bench.embedder().during_pieces = [&] { embedding = true; };
  std::optional<mcp::RpcResult<catalogue::RememberResult>> answer;
  std::thread caller;
  {
    engine::HeldStoreGuard held = bench.store().blocking_write_as(engine::HolderKind::compaction());
    caller = std::thread([&] {
      RememberParams params;
      params.text = kBoiler;
      answer = remember(std::move(params), bench.call());
    });
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!embedding && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    EXPECT_TRUE(embedding) << "remember waited for the store before embedding its text";
  }
  caller.join();
  ASSERT_TRUE(answer && answer->ok()) << (answer ? answer->error().message : "no answer");
}

// The word leg searched while remember embeds is handed to the check only
// when no write came in between: a memory saved meanwhile that holds the
// text's words must count. A store held by a writer is not waited for.
TEST(RememberAnswers, WordsSearchedAheadServeOnlyTheStoreTheyWereSearchedOn) {
  Bench bench;
  boiler_notes(bench);
  const std::vector<float> query = unit(engine::testing::vector_for(1));
  const auto check = [&](std::optional<WordsAhead>& ahead, bool* reused) {
    engine::StoreReadGuard guard = bench.store().blocking_lock();
    std::optional<engine::TextHits> words = words_still_current(ahead, bench.store());
    *reused = words.has_value();
    auto found = find_similar_memories(*guard, kBoiler, query, {}, ObjectKey{}, false, std::nullopt, {},
                                       std::move(words));
    std::string text;
    if (!found.ok()) return "error: " + found.error().to_string();
    for (const SimilarOut& s : found.value().found.similar) text += bench.name_of(s.key) + " " + s.text + "\n";
    return text + "forget " + found.value().found.suggested_forget.value_or("-");
  };
  const auto fresh = [&] {
    std::optional<WordsAhead> none;
    bool reused = true;
    return check(none, &reused);
  };

  std::optional<WordsAhead> ahead = search_words_ahead(bench.store(), kBoiler, 0);
  ASSERT_TRUE(ahead);
  bool reused = false;
  EXPECT_EQ(check(ahead, &reused), fresh());
  EXPECT_TRUE(reused);

  ahead = search_words_ahead(bench.store(), kBoiler, 0);
  ASSERT_TRUE(ahead);
  // The same words far from the text's vector: the word search's best.
  bench.write(50, kBoiler, engine::testing::vector_for(90));
  const std::string after_the_write = check(ahead, &reused);
  EXPECT_FALSE(reused) << "words searched before a write served the store after it";
  EXPECT_EQ(after_the_write, fresh());
  EXPECT_NE(after_the_write.find("m50 "), std::string::npos) << after_the_write;

  engine::HeldStoreGuard writer = bench.store().blocking_write_as(engine::HolderKind::compaction());
  EXPECT_FALSE(search_words_ahead(bench.store(), kBoiler, 0)) << "searched on a store a writer holds";
}

TEST(RememberAnswers, AnswersMatchTheRecordedOnes) {
  std::string answers;
  for (const RememberCase& c : remember_cases()) answers += run_case(c);
  answers += run_busy_case();
  tq::testing::expect_recorded_answers(kRememberGolden, answers, "TQ_RECORD_REMEMBER_ANSWERS");
}

// The table means something only if its cases reach what they are named
// for.
TEST(RememberAnswers, TheTableReachesEveryOutcome) {
  std::string answers;
  for (const RememberCase& c : remember_cases()) answers += run_case(c);
  EXPECT_NE(answers.find("suggested_forget=m30"), std::string::npos) << answers;
  EXPECT_NE(answers.find("suggested_forget=m20"), std::string::npos) << answers;
  EXPECT_NE(answers.find("pieces=3"), std::string::npos) << answers;
  EXPECT_NE(answers.find("partition=Work partition_id=P(Work)"), std::string::npos) << answers;
  EXPECT_NE(answers.find("shared with you read-only"), std::string::npos) << answers;
  EXPECT_NE(answers.find("message=saved, but the duplicate check couldn't run"), std::string::npos) << answers;
  EXPECT_EQ(answers.find("similar new "), std::string::npos) << "a memory was listed as similar to itself:\n" << answers;
  EXPECT_EQ(answers.find("is not new"), std::string::npos) << answers;
  EXPECT_NE(run_busy_case().find("status=degraded suggested_forget=- message=saved, but the duplicate check"),
            std::string::npos);
}

}  // namespace
}  // namespace tq::handlers::testing
