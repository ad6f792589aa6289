// The recall tool's answers over one varied store, held equal to answers
// recorded from the tool as it was before recall's reranking moved out of
// the store lock: with and without the tiny reranker model, plain and
// filtered, on the selective and the widening paths, across active,
// archived and named partitions, local, relayed and hook calls, folding, collapsing, the relevance floor,
// dates in the query and the later pieces of a split memory.
//
// The recorded answers live in recall_answers.golden beside this file. Run
// with TQ_RECORD_RECALL_ANSWERS=1 to write them again (only ever from a
// tree whose answers are known good).
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <functional>
#include <sstream>

#include "common/recorded_answers.h"
#include "common/scoped_env.h"
#include "engine/store_test_peer.h"
#include "handlers/recall/recall_tool.h"
#include "models/reranker.h"
#include "recall_fixture.h"

namespace tq::handlers::testing {
namespace {

using catalogue::RecallParams;

// Runs one table of recall requests against a fixed store under several setups, and compares the
// text of all answers with a recorded file. SetUp fills the store, run_cases sends each request
// through recall and turns the answer into text, and the first test joins the blocks of all setups
// into one string. The second test checks that the table exercises what it is meant to. Setups
// build on each other: the ranking model, the call info and the settings read from the environment
// stay in force until a later step replaces them, so the order of blocks matters.
const std::filesystem::path kGolden = std::filesystem::path(TQ_SOURCE_DIR) / "tests/handlers/recall_answers.golden";

struct AnswerCase {
  std::string name;
  // Runs after the default query and scope are set, so it can override both; null keeps the
  // defaults.
  std::function<void(RecallParams&)> shape;
  // Applied to the store's recall settings before the call, undone after.
  std::function<void(engine::RecallSettings&)> settings;
};

// Five fixed decimals hide smaller float differences: 0.97f reads "0.97000".
std::string relevance_text(float r) {
  char text[32];
  std::snprintf(text, sizeof text, "%.5f", static_cast<double>(r));
  return text;
}

// Everything of an answer that the search decides.
std::string answer_text(const mcp::RpcResult<catalogue::RecallResult>& answer) {
  // An error becomes text too, so a failing request is compared like any other instead of ending
  // the run.
  if (!answer.ok()) return "error " + answer.error().message + "\n";
  const catalogue::RecallResult& r = answer.value();
  std::ostringstream out;
  // A "-" marks an absent value, which keeps it apart from a count of zero.
  out << "scope=" << r.partition_scope_resolved
      << " collapsed=" << (r.collapsed_chunks ? std::to_string(*r.collapsed_chunks) : "-")
      << " folded=" << (r.folded_identical ? std::to_string(*r.folded_identical) : "-")
      << " note=" << (r.note ? *r.note : "-") << "\n";
  // Hits are written in answer order, so a mere reordering changes the text.
  for (const catalogue::RecallHitOut& h : r.hits) {
    out << "  " << h.key << " " << relevance_text(h.relevance) << " [" << h.partition << "] " << h.text
        << " date=" << h.source_date << "/" << h.source_date_kind;
    // The index counts from zero: the second of two pieces reads "piece=1/2".
    if (h.piece) out << " piece=" << h.piece->index << "/" << h.piece->of;
    if (!h.also_in.empty()) out << " also_in=" << h.also_in.size();
    out << "\n";
  }
  return out.str();
}

// Refuses every request, so the ranking pass declines after asking.
class RefusingReranker : public models::RerankModel {
 public:
  Result<std::vector<float>, std::string> score(const std::string&, const std::vector<std::string>&) override {
    return make_err(std::string("refused"));
  }
  // Says yes to every pair, so length is no ground for dropping one before score is asked.
  bool fits(const std::string&, const std::string&) override { return true; }
  std::optional<std::pair<uint64_t, uint32_t>> pair_tokens(const std::string&, const std::string&) override {
    return std::nullopt;
  }
};

class RecallAnswersTest : public RecallFixture {
 protected:
  void SetUp() override {
    // Each query text used by the table has its vector fixed here; a case with a new query needs
    // its own entry.
    embedder_->set("xyzzy", vector_for(5));
    embedder_->set("office meeting notes", vector_for(9));
    embedder_->set("what happened on 2024-03-14", vector_for(3));
    embedder_->set("garden invoice", vector_for(12));
    embedder_->set("the trip yesterday", vector_for(12));
    embedder_->set("garden notes 3 days ago", vector_for(13));

    // The partitions come first because the drafts below hold their keys.
    const ObjectKey work = create_partition("Work");
    const ObjectKey old = create_partition("Old");
    static const char* const kWords[] = {"office", "garden", "invoice", "meeting", "travel", "notes"};
    std::vector<std::pair<uint64_t, MemoryDraft>> memories;
    // The remainders make the memories varied but repeatable. For n = 7 the text is "[2024-03-17]
    // note 7 about garden and garden": both word indexes are 1, and the day is 10 + 7 % 9. Days
    // stay within 10 to 18. Filters overlap on purpose of the arithmetic: n = 12 has both tags,
    // and n = 33 is a "work" decision in the Work partition.
    for (uint64_t n = 1; n <= 48; ++n) {
      std::string text = "note " + std::to_string(n) + " about " + kWords[n % 6] + " and " + kWords[(n / 6) % 6];
      if (n % 7 == 0) text = "[2024-03-" + std::to_string(10 + n % 9) + "] " + text;
      MemoryDraft m = memory(n % 17, text);
      if (n % 3 == 0) m.tags.push_back("work");
      if (n % 4 == 0) m.tags.push_back("home");
      if (n % 11 == 0) m.object_type = "decision";
      if (n >= 30 && n < 36) m.partition = work;
      if (n >= 36 && n < 42) m.partition = old;
      memories.emplace_back(n, m);
    }
    // Rare-tagged memories far from most queries, behind a crowd of pending
    // ones nearest them.
    for (uint64_t n = 100; n < 160; ++n) {
      MemoryDraft m = memory(5, "pending crowd " + std::to_string(n));
      m.pending = true;
      memories.emplace_back(n, m);
    }
    for (uint64_t n = 200; n < 203; ++n) {
      MemoryDraft m = memory(7, "rare office note " + std::to_string(n));
      // Assigned, not appended, so "rare" is the only tag and just these three memories match it.
      m.tags = {"rare"};
      memories.emplace_back(n, m);
    }
    // Identical passages, and four chunks of one synced file.
    for (uint64_t n = 300; n < 303; ++n) {
      MemoryDraft m = memory(5, "the same office passage");
      // Same text but different file names: these are copies to fold, not chunks of one source to
      // collapse. Keeping one of the three gives the "folded=2" looked for below.
      m.provenance = state::ChunkProvenance{"notes", "copy-" + std::to_string(n) + ".md"};
      memories.emplace_back(n, m);
    }
    for (uint64_t n = 400; n < 404; ++n) {
      MemoryDraft m = memory(4 + n % 2, "chunk " + std::to_string(n) + " of the office handbook");
      // All four chunks name the same file, which is what makes them one source.
      m.provenance = state::ChunkProvenance{"notes", "handbook.md"};
      memories.emplace_back(n, m);
    }
    // A split memory whose first piece carries the date.
    MemoryDraft first = memory(3, "[2024-03-14] the first piece of the trip notes");
    // Both pieces refer to the same group key and differ in their index; only this one has the
    // date in its text.
    first.group = engine::MemoryGroupRef{key_n(900), 0};
    MemoryDraft second = memory(3, "the second piece of the trip notes");
    second.group = engine::MemoryGroupRef{key_n(900), 1};
    memories.emplace_back(500, first);
    memories.emplace_back(501, second);
    write(memories);
    // Archived only after the write, so its memories go in while the partition is still active.
    archive_partition(old);
  }

  void use_tiny_reranker() {
    models::RerankerOptions options;
    options.threads = 1;
    auto loaded = models::Reranker::load(std::string(TQ_TEST_MODELS_DIR) + "/tiny-rerank.gguf", options);
    // A failed ASSERT returns from this helper only, so callers must check HasFatalFailure before
    // going on.
    ASSERT_TRUE(loaded.ok()) << loaded.error().message();
    engine::HeldStoreGuard guard = services_.store->blocking_write_as(engine::HolderKind::admin());
    auto& ranking = engine::StoreTestPeer(*guard).recall_settings().ranking;
    ranking = ranking::RankingSettings::with_reranker(
        ranking, std::make_shared<models::InProcessRerankModel>(std::move(loaded).value()));
  }

  // The change runs while the write guard is held, and the guard is released on return. That is
  // why settings are changed in a call of their own before and after recall, not around it.
  void change_settings(const std::function<void(engine::RecallSettings&)>& change) {
    engine::HeldStoreGuard guard = services_.store->blocking_write_as(engine::HolderKind::admin());
    change(engine::StoreTestPeer(*guard).recall_settings());
  }

  std::string run_cases(const std::string& label, const std::vector<AnswerCase>& cases) {
    std::string out;
    for (const AnswerCase& c : cases) {
      RecallParams params;
      params.query = "xyzzy";
      params.partition_scope = "all_active";
      if (c.shape) c.shape(params);
      engine::RecallSettings saved;
      change_settings([&](engine::RecallSettings& s) {
        saved = s;
        if (c.settings) c.settings(s);
      });
      // The heading is part of the compared text, so renaming a label or a case changes the
      // recorded answers.
      out += "== " + label + " " + c.name + "\n" + answer_text(recall(params, call()));
      change_settings([&](engine::RecallSettings& s) {
        // Everything but the ranking goes back to the saved copy; the ranking is kept as it stands
        // now. A case's settings function must therefore leave the ranking alone, or its change
        // would carry over into later cases.
        ranking::RankingSettings ranking = s.ranking;
        s = saved;
        s.ranking = ranking;
      });
    }
    return out;
  }
};

// Some requests appear twice with one setting changed: the rare tag runs once as is and once with
// selective_recall_max_keys at 0, and the "yesterday" query once with date_slot off. Relative
// dates come with a fixed as_of, so the answers don't depend on the day of the run: "yesterday"
// from 2024-03-15 is the split memory's 2024-03-14, and 3 days before 2024-03-20 is the 2024-03-17
// of note 7. The order of entries is the order in the recorded text.
std::vector<AnswerCase> answer_cases() {
  // Captures the text by value, since the returned function outlives this call.
  const auto query = [](std::string q) { return [q](RecallParams& p) { p.query = q; }; };
  return {
      {"plain", nullptr, nullptr},
      {"k1", [](RecallParams& p) { p.k = 1; }, nullptr},
      {"k12_office", [](RecallParams& p) { p.k = 12; p.query = "office meeting notes"; }, nullptr},
      {"all_partitions", [](RecallParams& p) { p.partition_scope = "all"; p.k = 10; }, nullptr},
      {"all_partitions_garden", [](RecallParams& p) { p.partition_scope = "all"; p.query = "garden invoice"; p.k = 10; },
       nullptr},
      {"active_partitions", [](RecallParams& p) { p.query = "garden invoice"; p.k = 10; }, nullptr},
      {"named_partition", [](RecallParams& p) { p.partition_scope = "Work"; p.k = 8; }, nullptr},
      {"archived_by_name", [](RecallParams& p) { p.partition_scope = "Old"; p.k = 8; }, nullptr},
      {"tag_work", [](RecallParams& p) { p.tags = {"work"}; p.k = 6; }, nullptr},
      {"tag_work_unranked_filter", [](RecallParams& p) { p.tags = {"work"}; p.k = 6; },
       [](engine::RecallSettings& s) { s.rerank_filtered = false; }},
      {"tag_rare_selective", [](RecallParams& p) { p.tags = {"rare"}; p.k = 3; }, nullptr},
      {"tag_rare_widening", [](RecallParams& p) { p.tags = {"rare"}; p.k = 3; },
       [](engine::RecallSettings& s) { s.selective_recall_max_keys = 0; }},
      {"tag_home_widening", [](RecallParams& p) { p.tags = {"home"}; p.k = 7; p.query = "office meeting notes"; },
       [](engine::RecallSettings& s) { s.selective_recall_max_keys = 0; }},
      {"object_type", [](RecallParams& p) { p.object_type = {"decision"}; p.k = 4; }, nullptr},
      {"created_after_past", [](RecallParams& p) { p.created_after = "2020-01-01"; p.k = 3; }, nullptr},
      {"created_after_future", [](RecallParams& p) { p.created_after = "2030-01-01"; }, nullptr},
      {"no_collapse_no_fold", [](RecallParams& p) { p.collapse_sources = false; p.dedupe_identical = false; p.k = 10; },
       nullptr},
      {"floor", [](RecallParams& p) { p.min_relevance = 0.97f; p.k = 10; }, nullptr},
      {"floor_empty", [](RecallParams& p) { p.min_relevance = 1.5f; }, nullptr},
      {"dated_query", query("what happened on 2024-03-14"), nullptr},
      {"dated_query_as_of", [](RecallParams& p) { p.query = "what happened on 2024-03-14"; p.as_of = "2024-03-20"; },
       nullptr},
      {"slot_yesterday",
       [](RecallParams& p) { p.query = "the trip yesterday"; p.as_of = "2024-03-15"; p.k = 6; }, nullptr},
      {"slot_days_ago",
       [](RecallParams& p) { p.query = "garden notes 3 days ago"; p.as_of = "2024-03-20"; p.k = 5; }, nullptr},
      {"slot_off", [](RecallParams& p) { p.query = "the trip yesterday"; p.as_of = "2024-03-15"; p.k = 6; },
       [](engine::RecallSettings& s) { s.date_slot = false; }},
      {"no_tag_match", [](RecallParams& p) { p.tags = {"absent"}; }, nullptr},
  };
}

TEST_F(RecallAnswersTest, AnswersMatchTheRecordedOnesWithAndWithoutTheReranker) {
  // Must run before the model is put in, as no step takes it out again.
  std::string answers = run_cases("plain", answer_cases());
  use_tiny_reranker();
  if (HasFatalFailure()) return;
  answers += run_cases("reranked", answer_cases());
  {
    // Set before the settings are read from the environment, or the read would miss it. The second
    // read, after this scope, picks up the settings without it.
    tq::testing::ScopedEnv in_place("TAVELQUORN_RERANK_OUTSIDE_LOCK", "0");
    take_store_settings_from_environment();
    answers += run_cases("reranked_in_place", answer_cases());
  }
  take_store_settings_from_environment();
  info_.client_name = "tavelquorn_claude_code_hook";
  answers += run_cases("reranked_hook", answer_cases());
  // Cleared so that the relayed block isn't run under the hook's client name.
  info_.client_name.reset();
  make_remote();
  answers += run_cases("reranked_remote", answer_cases());
  info_ = mcp::CallInfo{};
  {
    // A declined pass with the first stage's bonuses on: the order without
    // the pass is the bonus-weighted one.
    engine::HeldStoreGuard guard = services_.store->blocking_write_as(engine::HolderKind::admin());
    auto& ranking = engine::StoreTestPeer(*guard).recall_settings().ranking;
    ranking = ranking::RankingSettings::with_reranker(ranking, std::make_shared<RefusingReranker>());
    ranking.direct_bonus = 0.02f;
    ranking.user_bonus = 0.01f;
  }
  answers += run_cases("refused", answer_cases());

  tq::testing::expect_recorded_answers(kGolden, answers, "TQ_RECORD_RECALL_ANSWERS");
}

// The table means something only if the reranker changes some answers and
// the cases reach the paths they are named for.
TEST_F(RecallAnswersTest, TheTableReachesTheRerankerAndEveryPath) {
  // Both runs use the same empty label, so the headings are equal and any difference between the
  // texts comes from the answers.
  const std::string plain = run_cases("", answer_cases());
  use_tiny_reranker();
  if (HasFatalFailure()) return;
  const std::string reranked = run_cases("", answer_cases());
  EXPECT_NE(plain, reranked) << "the reranker reordered nothing";
  EXPECT_NE(plain.find("rare office note 200"), std::string::npos);
  EXPECT_NE(plain.find("also_in="), std::string::npos) << "no source was collapsed";
  EXPECT_NE(plain.find("folded=2"), std::string::npos) << "no identical passages were folded";
  EXPECT_NE(plain.find("piece=1/2"), std::string::npos) << "no later piece was found";
  EXPECT_NE(plain.find("[Old]"), std::string::npos) << "the archived partition was never searched";
}

}  // namespace
}  // namespace tq::handlers::testing
