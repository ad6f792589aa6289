// The reasoning pass with a scripted model (answer, abstain, conflict,
// expand, the step budget, re-asks, time-outs, two runs, widening) and on
// the tiny chat model under the real grammars.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "models/completion_model.h"
#include "reasoning/reasoning_pass.h"
#include "reasoning/verification.h"
#include "ranking_support.h"

namespace tq::reasoning {
namespace {

using test::key_n;

// The state's loader hands out this forwarder, so the test keeps the script.
class Forwarding : public models::CompletionBackend {
 public:
  // The loader must return a unique_ptr, so the state owns this wrapper while the wrapped model is
  // held through a shared_ptr. Dropping the wrapper therefore leaves the test's script and its
  // recorded prompts intact.
  explicit Forwarding(std::shared_ptr<models::CompletionBackend> inner) : inner_(std::move(inner)) {}
  Result<std::string, models::CompletionError> complete(const std::string& prompt,
                                                        const std::optional<std::string>& grammar) override {
    return inner_->complete(prompt, grammar);
  }
  void set_cancel_flag(models::CancelFlag flag) override { inner_->set_cancel_flag(std::move(flag)); }
  bool hit_max_tokens() const override { return inner_->hit_max_tokens(); }
  std::optional<uint64_t> prompt_budget_tokens() const override { return inner_->prompt_budget_tokens(); }
  std::optional<uint64_t> count_prompt_tokens(const std::string& text) override {
    return inner_->count_prompt_tokens(text);
  }
  Result<bool, models::CompletionError> groundedness_fast(
      const std::string& q, const std::string& a, const std::vector<std::pair<ObjectKey, std::string>>& c) override {
    return inner_->groundedness_fast(q, a, c);
  }

 private:
  std::shared_ptr<models::CompletionBackend> inner_;
};

// Each test queues replies on the scripted model, calls run to drive a whole pass on its own
// thread, and compares the outcome with the expected kind, detail and step count. The prompts,
// grammars and store reads recorded on the way show how the pass got there. The rules and the
// relevance limit are fixture fields, so a test sets them before it calls run.
class PassTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("TAVELQUORN_GROUNDEDNESS_USE_QWEN");
    ::unsetenv("TAVELQUORN_REASONING_MODEL_PATH");
    // Called without an object, so what it clears lives outside the fixture and would carry over
    // from one test to the next.
    clear_groundedness_durations();
    const auto dir = test::make_temp_dir("pass");
    model_file = dir / "model.gguf";
    // The file has to exist, but its content does not matter: the loader below ignores the path
    // and hands out the scripted model.
    test::write_text(model_file, "gguf");
    ::setenv("TAVELQUORN_REASONING_MODEL_PATH", model_file.c_str(), 1);
    ReasoningStateOptions options;
    options.data_dir = dir;
    // Fixed facts keep the tier independent of the machine the test runs on; 64 GB and 16 cores
    // lie in the high tier.
    HardwareFacts hardware;
    hardware.ram_gb = 64;
    hardware.usable_cores = 16;
    options.hardware = hardware;
    // The lambda reads the model field when the state loads, not when the options are built, and
    // wraps it anew on each load.
    options.loader = [this](const std::filesystem::path&, models::ReasoningTier) {
      return Result<std::unique_ptr<models::CompletionBackend>, models::CompletionError>(
          std::make_unique<Forwarding>(model));
    };
    // The probe takes the model path from the environment, so the variable is set before this call
    // and can be removed right after it.
    state = ReasoningState::probe(options);
    ::unsetenv("TAVELQUORN_REASONING_MODEL_PATH");
    store = std::make_shared<test::FixtureStore>();
    store->add(key_n(1), "The office moved to Lyon in 2021.");
    store->add(key_n(2), "The Lyon office lease was signed by Dana.");
  }

  // Builds a recall hit from a stored memory, so the store must already hold key n; at() throws
  // otherwise. Text, tags and edges are taken at this moment, so a test that needs an edge in the
  // hit has to set it before calling this.
  ReasoningHit hit(uint32_t n, float distance) {
    const ranking::MemoryObject& m = store->memories.at(key_n(n)).object;
    return ReasoningHit{m.key, m.text, m.tags, m.edges, ObjectDate{"2024-01-01T00:00:00Z", "indexed"},
                        m.injection_flagged, distance};
  }

  // Plays the caller of the pass: it takes the run slot, moves the job with its guard and reply
  // sender to a worker thread, and waits for the one reply. Since the slot must be free at the
  // start, runs in one test follow each other and cannot overlap.
  ReasoningOutcome run(std::vector<ReasoningHit> hits, bool verify = false, bool widen = false,
                       std::chrono::seconds budget = std::chrono::seconds(600)) {
    ReasoningPassJob job;
    job.query = "where is the office?";
    job.hits = std::move(hits);
    job.budget = budget;
    job.verify = verify;
    job.widen = widen;
    job.visibility = rules;
    job.min_relevance = min_relevance;
    job.store = store;
    job.state = state;
    // The guard travels inside the job, so the slot stays taken until the worker lets go of it.
    job.run_guard = state->try_acquire();
    EXPECT_TRUE(job.run_guard.has_value());
    // A new number for each run lets a test find its own run's lines in the log afterwards through
    // the trace field.
    job.trace = ++trace;
    auto [sender, receiver] = models::OneShot<ReasoningOutcome>::make();
    job.reply = std::move(sender);
    std::thread worker(run_reasoning_pass, std::move(job));
    // The wait gives an optional, so a pass that ends without replying shows up as a failed check
    // below instead of a crash; value_or then returns a default outcome.
    std::optional<ReasoningOutcome> outcome = receiver.wait();
    // Joining comes before the slot check because the reply may arrive while the worker still
    // holds the guard. The guard taken by that check is a temporary and is released at once, so
    // the next run can start.
    worker.join();
    EXPECT_TRUE(outcome.has_value());
    EXPECT_TRUE(state->try_acquire().has_value()) << "the run slot is free again";
    return outcome.value_or(ReasoningOutcome{});
  }

  // The meaning of detail depends on the kind: with Answered, 1 marks a partial answer, while with
  // Unavailable it is the reason code. It is cast to int so that a failure prints a number and not
  // a character.
  static void expect_outcome(const ReasoningOutcome& o, OutcomeKind kind, uint8_t detail, uint64_t expand_steps) {
    EXPECT_EQ(o.kind, kind);
    EXPECT_EQ(static_cast<int>(o.detail), static_cast<int>(detail));
    EXPECT_EQ(o.expand_steps, expand_steps);
  }

  // Kept as a field so that a test can delete the file after the state has been probed.
  std::filesystem::path model_file;
  std::shared_ptr<test::ScriptedBackend> model = std::make_shared<test::ScriptedBackend>();
  std::shared_ptr<ReasoningState> state;
  std::shared_ptr<test::FixtureStore> store;
  VisibilityRules rules;
  std::optional<float> min_relevance;
  uint64_t trace = 0;
};

// The plain path: one model call, one groundedness check, one answer. The check runs even though
// verify is false; that flag asks for a second run, not for this check.
TEST_F(PassTest, AnswersFromTheHits) {
  model->then(test::answer_json("Lyon", {key_n(1)}));
  const ReasoningOutcome o = run({hit(1, 0.1f), hit(2, 0.2f)});
  expect_outcome(o, OutcomeKind::Answered, 0, 0);
  EXPECT_EQ(o.text, "Lyon");
  EXPECT_EQ(o.cited, (std::vector<ObjectKey>{key_n(1)}));
  EXPECT_EQ(model->groundedness_calls, 1u);
  EXPECT_NE(model->cancel, nullptr) << "the job's cancel flag is installed";
  // The text after the number matters: without " elapsed=" a search for trace=1 would also match
  // trace=10.
  EXPECT_NE(test::file_text(test::reasoning_log_path()).find("PASS_WORKER_DONE trace=" + std::to_string(trace) +
                                                              " elapsed="),
            std::string::npos);
}

// With hits, an abstain is asked about a second time. Here there is nothing to probe, so a single
// reply is enough and the prompt count stays at 1.
TEST_F(PassTest, NoHitsStillAsksAndAbstainsWithoutProbe) {
  model->then(test::abstain_json());
  expect_outcome(run({}), OutcomeKind::Abstained, 0, 0);
  EXPECT_EQ(model->prompts.size(), 1u);
  EXPECT_NE(test::file_text(test::reasoning_log_path())
                .find("DEGENERATE_GRAMMAR first-call step grammar has zero surfaced ids (no initial candidates) for "
                      "query \"where is the office?\""),
            std::string::npos);
}

// After an abstain on existing hits the model is asked once more, so each run below queues two
// replies: the abstain and the reply to the probe. The second reply decides whether the abstain
// stands.
TEST_F(PassTest, AbstainIsProbedOnce) {
  model->then(test::abstain_json()).then(test::answer_json("Lyon", {key_n(1)}));
  expect_outcome(run({hit(1, 0.1f)}), OutcomeKind::Answered, 0, 0);
  model->then(test::abstain_json()).then(test::abstain_json());
  expect_outcome(run({hit(1, 0.1f)}), OutcomeKind::Abstained, 0, 0);
  model->then(test::abstain_json()).then(test::answer_json("Marseille", {key_n(1)}));
  // A rejected probe answer keeps the abstain.
  expect_outcome(run({hit(1, 0.1f)}), OutcomeKind::Abstained, 0, 0);
  // An expand step does not count as a reply to the probe: the pass ends with detail 3 and the
  // step count stays 0, although key 2 is a real memory.
  model->then(test::abstain_json()).then(test::expand_json(key_n(2).to_string()));
  expect_outcome(run({hit(1, 0.1f)}), OutcomeKind::Unavailable, 3, 0);
}

// A conflict needs both sides, so two hits are given and both keys are cited. They come back in
// the order in which the model named them.
TEST_F(PassTest, ConflictIsVerified) {
  model->then(test::conflict_json({key_n(1), key_n(2)}, "Lyon in one, Dana's lease in the other"));
  const ReasoningOutcome o = run({hit(1, 0.1f), hit(2, 0.2f)});
  expect_outcome(o, OutcomeKind::Conflict, 0, 0);
  EXPECT_EQ(o.cited, (std::vector<ObjectKey>{key_n(1), key_n(2)}));
}

// A rejected step is asked again once, so each run queues two replies, and the second one settles
// the outcome. Which check rejected the answers matters: two hedges end as an abstain, two
// ungrounded answers as Unavailable with detail 3.
TEST_F(PassTest, RejectionsAndReasks) {
  // Hedged twice: abstained.
  model->then(test::answer_json("The objects do not say.", {key_n(1)}))
      .then(test::answer_json("The objects do not say.", {key_n(1)}));
  expect_outcome(run({hit(1, 0.1f)}), OutcomeKind::Abstained, 0, 0);
  // Index 1 is the grammar of the re-ask. The scripted model does not obey grammars, which is why
  // it can still return a second hedged answer here and show that the pass copes with one.
  EXPECT_NE(model->grammars[1].find("root ::= abstain-step\n"), std::string::npos)
      << "a hedge takes the answer option away";
  const std::string log = test::file_text(test::reasoning_log_path());
  EXPECT_NE(log.find("STEP5_REJECTED stage=hedge reason=hedged_non_answer attempt=0 cited=[\"" + key_n(1).to_string() +
                     "\"] text=\"The objects do not say.\""),
            std::string::npos);
  EXPECT_NE(log.find("STEP_SCRATCHPAD attempt=0 text=\"The objects state it directly.\""), std::string::npos);

  // Not grounded twice: verification failed.
  model->grounded = false;
  model->then(test::answer_json("Lyon", {key_n(1)})).then(test::answer_json("Lyon", {key_n(1)}));
  expect_outcome(run({hit(1, 0.1f)}), OutcomeKind::Unavailable, 3, 0);
  // Without this the corrected answer in the next run would fail the groundedness check as well.
  model->grounded = true;

  // A dangling citation corrected on the re-ask.
  model->then(test::answer_json("Lyon", {key_n(9)})).then(test::answer_json("Lyon", {key_n(1)}));
  // Key 9 is neither a hit nor in the store, so the first citation points at nothing. The second
  // reply cites key 1, and the earlier mistake leaves no mark on the outcome: detail stays 0.
  expect_outcome(run({hit(1, 0.1f)}), OutcomeKind::Answered, 0, 0);

  // A re-ask that fails.
  model->then(test::answer_json("Lyon", {key_n(9)})).then_error(models::CompletionError::generation("boom"));
  expect_outcome(run({hit(1, 0.1f)}), OutcomeKind::Unavailable, 3, 0);
}

// Memory 7 can be reached only through an edge of memory 1, the single hit. Each row hides it in
// one way, and the first row hides nothing, which proves that the edge itself works and that the
// other rows fail for their own reason.
TEST_F(PassTest, ExpandFollowsOnlyVisibleMemories) {
  const ObjectKey hidden_partition = test::partition_n(3);
  const ObjectKey bound = test::partition_n(4);
  struct Case {
    const char* name;
    // A memory can be hidden by its own state, by the rules or by both together, so the row may
    // change either.
    std::function<void(ranking::MemoryObject&, VisibilityRules&)> make;
    bool shown;
  };
  const std::vector<Case> cases = {
      {"live", [](ranking::MemoryObject&, VisibilityRules&) {}, true},
      {"forgotten", [](ranking::MemoryObject& m, VisibilityRules&) { m.deleted = true; }, false},
      {"pending", [](ranking::MemoryObject& m, VisibilityRules&) { m.pending = true; }, false},
      {"hidden partition",
       [&](ranking::MemoryObject& m, VisibilityRules& r) {
         m.partition_id = hidden_partition;
         r.hidden_partitions.insert(hidden_partition);
       },
       false},
      {"outside the bound partition", [&](ranking::MemoryObject&, VisibilityRules& r) { r.bound_partition = bound; },
       false},
      {"excluded key", [](ranking::MemoryObject& m, VisibilityRules& r) { r.excluded_keys.insert(m.key); }, false},
      {"excluded tag",
       [](ranking::MemoryObject& m, VisibilityRules& r) {
         m.tags = {"secret"};
         r.excluded_tags = {"secret"};
       },
       false},
  };
  for (const Case& c : cases) {
    // Erased first so that a deleted or pending mark, a partition or a tag from the row before
    // does not carry over to this one.
    store->memories.erase(key_n(7));
    ranking::MemoryObject& target = store->add(key_n(7), "Dana keeps the spare key.");
    rules = VisibilityRules{};
    c.make(target, rules);
    // Set before hit(1) is built below, because the hit takes its edges from the store at that
    // point.
    store->memories.at(key_n(1)).object.edges = {{key_n(7), "supports", ranking::EdgeDirection::Out, false}};
    store->accessed.clear();
    model->prompts.clear();
    // Three replies: the expand step, an abstain after it, and a second abstain for the probe.
    model->then(test::expand_json(key_n(7).to_string())).then(test::abstain_json()).then(test::abstain_json());
    const ReasoningOutcome o = run({hit(1, 0.1f)});
    // The step is counted whether or not the memory may be shown, so asking for hidden objects
    // uses up the budget too.
    EXPECT_EQ(o.expand_steps, 1u) << c.name;
    ASSERT_GE(model->prompts.size(), 2u) << c.name;
    // The first prompt was written before the expand, so the second is the earliest that can carry
    // the memory's text.
    const bool shown = model->prompts[1].find("Dana keeps the spare key.") != std::string::npos;
    EXPECT_EQ(shown, c.shown) << c.name;
    // A hidden memory must not be recorded as read either. Counting key 7 alone keeps the check
    // apart from reads of other memories.
    EXPECT_EQ(std::count(store->accessed.begin(), store->accessed.end(), key_n(7)), c.shown ? 1 : 0) << c.name;
  }
  rules = VisibilityRules{};
}

// The lookup of one memory takes the store once, for that lookup alone,
// and records a read only of a memory it shows.
TEST_F(PassTest, TheLookupTakesTheStoreOnceAndCountsOnlyWhatItShows) {
  const ObjectKey work = test::partition_n(5);
  const ObjectKey home = test::partition_n(6);
  store->add(key_n(10), "Kept in the work partition.", work);
  store->add(key_n(11), "Kept at home.", home);
  store->add(key_n(12), "Marked secret.", work).tags = {"secret"};
  store->add(key_n(13), "Its record is damaged.", work);
  // Memory 13 is in the store but reading it fails, unlike key 99 below, which was never added.
  store->failing_key = key_n(13);
  // Each row sets one limit and leaves the others empty, so a refusal can be traced to that limit.
  const auto bound_to = [](std::optional<ObjectKey> partition, std::set<ObjectKey> hidden = {},
                           std::vector<std::string> tags = {}) {
    VisibilityRules r;
    r.bound_partition = partition;
    r.hidden_partitions = std::move(hidden);
    r.excluded_tags = std::move(tags);
    return r;
  };
  const struct {
    const char* name;
    uint32_t key;
    VisibilityRules rules;
    bool shown;
  } cases[] = {
      {"in the bound partition", 10, bound_to(work), true},
      {"outside the bound partition", 11, bound_to(work), false},
      {"in a hidden partition", 11, bound_to(std::nullopt, {home}), false},
      {"with a skipped tag", 12, bound_to(std::nullopt, {}, {"secret"}), false},
      {"never saved", 99, bound_to(std::nullopt), false},
      {"unreadable", 13, bound_to(std::nullopt), false},
  };
  for (const auto& c : cases) {
    store->accessed.clear();
    // The counter runs on over the rows, so each row compares with the value just before its own
    // lookup.
    const uint64_t holds = store->holds;
    const std::optional<ranking::MemoryObject> found = with_store_blocking(*store, key_n(c.key), c.rules);
    // A missing memory, a hidden one and a failed read look alike to the caller: an empty result
    // and no error.
    EXPECT_EQ(found.has_value(), c.shown) << c.name;
    if (found) EXPECT_EQ(found->key, key_n(c.key)) << c.name;
    // The count goes up by exactly one even when nothing is found, so a refused lookup neither
    // skips the store nor goes back to it.
    EXPECT_EQ(store->holds, holds + 1) << c.name;
    EXPECT_EQ(store->accessed, c.shown ? std::vector<ObjectKey>{key_n(c.key)} : std::vector<ObjectKey>{}) << c.name;
  }
}

// A run may take five expand steps; after them one last call must bring an answer or an abstain.
// That makes 5 + 1 = 6 prompts, and an answer given this way has detail 1, which partial()
// reports.
TEST_F(PassTest, StepBudgetAndForcedFinalAnswer) {
  // Key 1 is already among the hits, yet asking for it again costs a step each time.
  for (int i = 0; i < 5; ++i) model->then(test::expand_json(key_n(1).to_string()));
  model->then(test::answer_json("Lyon", {key_n(1)}));
  const ReasoningOutcome forced = run({hit(1, 0.1f)});
  expect_outcome(forced, OutcomeKind::Answered, 1, 5);
  EXPECT_TRUE(forced.partial());
  EXPECT_EQ(model->prompts.size(), 6u);
  // Index 5 is the sixth prompt, the forced one, which tells the model that expanding is over.
  EXPECT_NE(model->prompts[5].find("No more objects are available."), std::string::npos);

  // A string that is no key does not end the pass; it spends a step just as a real key does.
  for (int i = 0; i < 5; ++i) model->then(test::expand_json("not a key"));
  // The last reply names no step at all, so nothing can be made of it and the pass ends with
  // detail 2.
  model->then("{\"reasoning\": \"nothing\"}");
  expect_outcome(run({hit(1, 0.1f)}), OutcomeKind::Unavailable, 2, 5);
  for (int i = 0; i < 5; ++i) model->then(test::expand_json("not a key"));
  model->then(test::conflict_json({key_n(1), key_n(2)}, "Lyon or Dana"));
  // Only an answer or an abstain may end the budget.
  expect_outcome(run({hit(1, 0.1f), hit(2, 0.2f)}), OutcomeKind::Unavailable, 2, 5);
}

TEST_F(PassTest, TimeAndCancellation) {
  // Too little time left to verify.
  model->then(test::answer_json("Lyon", {key_n(1)}));
  // The scripted reply comes at once, so it is the budget of one second, and not a slow model,
  // that leads to detail 7.
  expect_outcome(run({hit(1, 0.1f)}, false, false, std::chrono::seconds(1)), OutcomeKind::Unavailable, 7, 0);
  // The recall tool cancels at its deadline: the call in progress ends.
  test::ScriptedBackend::Reply cancelled{test::answer_json("Lyon", {key_n(1)}), {}, [this] { state->cancel_job(); }};
  // The reply carries a callback that cancels the job while the call is being served, so the test
  // depends on no timing. Its text is a valid answer, but the outcome is still Unavailable.
  model->script.push_back(cancelled);
  expect_outcome(run({hit(1, 0.1f)}), OutcomeKind::Unavailable, 3, 0);
  // Prompt too long for the model.
  model->then_error(models::CompletionError::prompt_too_long(9000, 4096));
  expect_outcome(run({hit(1, 0.1f)}), OutcomeKind::Unavailable, 8, 0);
  // Not even one object fits the prompt budget.
  model->budget = 10;
  // Every text counts as 5000 tokens against a budget of 10. The outcome is the same detail 8 as
  // when the model itself refuses the prompt.
  model->counter = [](const std::string&) { return 5000; };
  expect_outcome(run({hit(1, 0.1f)}), OutcomeKind::Unavailable, 8, 0);
  // The three runs above made at most one call each, so a fourth prompt could only come from this
  // last pass.
  EXPECT_TRUE(model->prompts.size() <= 3u) << "no model call for an unfittable pass";
  model->budget.reset();
}

// The state was probed while the file was there, so the pass has to notice at load time that it is
// gone. Detail 0 means that no model is available, and detail 1 that one is being downloaded.
TEST_F(PassTest, ModelUnavailable) {
  std::filesystem::remove(model_file);
  expect_outcome(run({hit(1, 0.1f)}), OutcomeKind::Unavailable, 0, 0);
  state->provision_status().set(models::ProvisionInProgress{"downloading from primary (host)"});
  expect_outcome(run({hit(1, 0.1f)}), OutcomeKind::Unavailable, 1, 0);
  // The closing log line is written even when the pass ends without a model.
  EXPECT_NE(test::file_text(test::reasoning_log_path()).find("PASS_WORKER_DONE trace=" + std::to_string(trace)),
            std::string::npos);
}

// Where each object's text stands in a prompt; npos when it is not there.
std::vector<size_t> places_in(const std::string& prompt, const std::vector<std::string>& texts) {
  std::vector<size_t> out;
  for (const std::string& text : texts) out.push_back(prompt.find(text));
  return out;
}

// With verify set, the pass makes two full runs and then a third kind of call that asks whether
// the two answers agree. Two plain answers therefore take three prompts.
TEST_F(PassTest, TwoRunsMustAgree) {
  const std::string agree = "{\"reasoning\": \"same\", \"agree\": true}";
  model->prompts.clear();
  // The second answer differs in wording and in the cited key. The agreement reply decides, not a
  // comparison of the texts.
  model->then(test::answer_json("Lyon", {key_n(1)})).then(test::answer_json("in Lyon", {key_n(2)})).then(agree);
  const ReasoningOutcome o = run({hit(1, 0.1f), hit(2, 0.2f)}, true);
  expect_outcome(o, OutcomeKind::Answered, 0, 0);
  EXPECT_EQ(o.text, "Lyon") << "the first run's answer";
  ASSERT_EQ(model->prompts.size(), 3u);
  const std::vector<std::string> texts = {store->memories.at(key_n(1)).object.text,
                                          store->memories.at(key_n(2)).object.text};
  const std::vector<size_t> first = places_in(model->prompts[0], texts);
  const std::vector<size_t> second = places_in(model->prompts[1], texts);
  // npos is the largest size_t, so a text that is absent could pass the order checks below;
  // presence is checked first.
  ASSERT_NE(first[0], std::string::npos);
  ASSERT_NE(first[1], std::string::npos);
  ASSERT_NE(second[0], std::string::npos);
  ASSERT_NE(second[1], std::string::npos);
  EXPECT_LT(first[0], first[1]) << "the first run lists the objects in the recall's order";
  EXPECT_GT(second[0], second[1]) << "the second run lists them in the other order";

  model->then(test::answer_json("Lyon", {key_n(1)}))
      .then(test::answer_json("Dana", {key_n(2)}))
      .then("{\"reasoning\": \"no\", \"agree\": false}");
  expect_outcome(run({hit(1, 0.1f), hit(2, 0.2f)}, true), OutcomeKind::Unavailable, 3, 0);

  // The second run abstains and abstains again when probed. An answer against an abstain is no
  // agreement, and no agreement reply is queued for it.
  model->then(test::answer_json("Lyon", {key_n(1)})).then(test::abstain_json()).then(test::abstain_json());
  expect_outcome(run({hit(1, 0.1f), hit(2, 0.2f)}, true), OutcomeKind::Unavailable, 3, 0);

  // The first run spends its five expand steps; the second still has five
  // of its own, and the outcome counts both runs' steps.
  model->prompts.clear();
  for (int i = 0; i < 5; ++i) model->then(test::expand_json("none"));
  model->then(test::answer_json("Lyon", {key_n(1)}));
  for (int i = 0; i < 5; ++i) model->then(test::expand_json("none"));
  model->then(test::answer_json("Lyon", {key_n(1)}));
  model->then(agree);
  const ReasoningOutcome own = run({hit(1, 0.1f)}, true);
  // The outcome adds up 5 + 5 steps and stays partial, because the answers came from forced final
  // calls.
  expect_outcome(own, OutcomeKind::Answered, 1, 10);
  // Prompts 0 to 5 belong to the first run, 6 to 11 to the second, and 12 asks about agreement: 13
  // in all.
  ASSERT_EQ(model->prompts.size(), 13u);
  for (size_t i : {size_t{5}, size_t{11}}) {
    EXPECT_NE(model->prompts[i].find("No more objects are available."), std::string::npos) << i;
  }
  // If the second run inherited the spent budget, prompt 6 would already carry the closing notice.
  for (size_t i : {size_t{6}, size_t{7}, size_t{8}, size_t{9}, size_t{10}}) {
    EXPECT_EQ(model->prompts[i].find("No more objects are available."), std::string::npos)
        << "prompt " << i << " is a step of the second run";
  }
  // An empty script shows that every queued reply was used, so no step was skipped.
  EXPECT_TRUE(model->script.empty());
}

// With widen set, the model first writes other phrasings of the question; their hits are merged
// with the recall's, and then edges are followed for one hop. The merged list shows in the first
// reasoning prompt, so the test reads positions there and ignores the outcome.
TEST_F(PassTest, WideningMergesPhrasingsAndOneHop) {
  store->add(key_n(3), "Variant hit in the open.");
  store->add(key_n(4), "Variant hit in an archived partition.", test::partition_n(5));
  store->add(key_n(5), "Reached along a supports edge.");
  store->add(key_n(6), "Reached from a one-hop object: not followed.");
  // The chain is 3 to 5 to 6. Key 3 comes from a phrasing, so key 5 is one hop away and is listed,
  // while key 6 is two hops away and is not.
  store->memories.at(key_n(3)).object.edges = {{key_n(5), "supports", ranking::EdgeDirection::Out, false}};
  store->memories.at(key_n(5)).object.edges = {{key_n(6), "supports", ranking::EdgeDirection::Out, false}};
  rules.hidden_partitions = {test::partition_n(5)};
  min_relevance = 0.5f;
  // Key 4 has the best distance of all, 0.01, but lies in the hidden partition, so a good distance
  // must not bring it in. Keys 1 and 2 are found a second time at new distances.
  store->recall_answers["first phrasing"] = {store->candidate(key_n(3), 0.05f), store->candidate(key_n(4), 0.01f),
                                             store->candidate(key_n(1), 0.02f), store->candidate(key_n(2), 1.5f)};
  // A phrasing that cannot be embedded is passed over; the hits of the first phrasing must still
  // arrive.
  store->unembeddable = {"second phrasing"};
  model->then("{\"variants\": [\"first phrasing\", \"second phrasing\", \"third phrasing\"]}");
  model->then(test::abstain_json()).then(test::abstain_json());
  run({hit(1, 0.1f), hit(2, 0.2f)}, false, true);
  // Prompt 0 asked for the phrasings, so index 1 is the first reasoning step.
  const std::string& prompt = model->prompts[1];
  // Key 5 also stands in the prompt as the target of key 3's edge, so the search includes the
  // start of its text line to find its own entry.
  const size_t k1 = prompt.find(key_n(1).to_string()), k3 = prompt.find(key_n(3).to_string()),
               k5 = prompt.find(key_n(5).to_string() + "\n  text:"), k2 = prompt.find(key_n(2).to_string());
  ASSERT_NE(k1, std::string::npos);
  ASSERT_NE(k3, std::string::npos);
  ASSERT_NE(k5, std::string::npos);
  ASSERT_NE(k2, std::string::npos);
  EXPECT_LT(k1, k3) << "key 1 at the smaller of 0.1 and 0.02";
  // Key 3 at 0.05 comes before key 2 at 0.2. The distance of 1.5 from the phrasing does not push
  // key 2 out.
  EXPECT_LT(k3, k2);
  EXPECT_EQ(prompt.find("archived partition"), std::string::npos);
  // Checked by the text and not by the key, since key 6 may be named as an edge target of key 5.
  EXPECT_EQ(prompt.find("not followed"), std::string::npos);
  min_relevance.reset();
  rules = VisibilityRules{};
}

// The tiny chat model from random weights still follows the real grammars:
// every step reads, and the pass ends with one outcome.
TEST_F(PassTest, TinyChatModelUnderTheRealGrammars) {
  ::setenv("TAVELQUORN_BENCH_GRAMMAR_ARM", "control", 1);
  auto loaded = models::CompletionModel::load(test::tiny_model("tiny-chat.gguf"), 8192, 2600);
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  std::shared_ptr<models::CompletionBackend> tiny = *loaded;
  auto recording = std::make_shared<test::ScriptedBackend>();
  model = recording;  // unused: the loader below hands out the tiny model
  ReasoningStateOptions options;
  options.data_dir = test::make_temp_dir("tiny");
  HardwareFacts hardware;
  hardware.ram_gb = 64;
  hardware.usable_cores = 16;
  options.hardware = hardware;
  // Captures the loaded model by value, so it stays alive as long as the state may call the
  // loader.
  options.loader = [tiny](const std::filesystem::path&, models::ReasoningTier) {
    return Result<std::unique_ptr<models::CompletionBackend>, models::CompletionError>(
        std::make_unique<Forwarding>(tiny));
  };
  ::setenv("TAVELQUORN_REASONING_MODEL_PATH", model_file.c_str(), 1);
  // Replaces the state from SetUp; run reads this field, so the pass below uses the tiny model.
  state = ReasoningState::probe(options);
  ::unsetenv("TAVELQUORN_REASONING_MODEL_PATH");
  const ReasoningOutcome o = run({hit(1, 0.1f), hit(2, 0.2f)});
  ::unsetenv("TAVELQUORN_BENCH_GRAMMAR_ARM");

  // Random weights make the reply unpredictable, so the checks set bounds instead of naming one
  // outcome.
  EXPECT_LE(o.expand_steps, 5u);
  if (o.kind == OutcomeKind::Unavailable) {
    // Two short memories must fit the prompt, so running out of room is the one reason that is not
    // accepted here.
    EXPECT_NE(o.detail, static_cast<uint8_t>(UnavailableReason::ContextTooLong));
  } else {
    EXPECT_LE(o.detail, 1);
  }
  const std::string log = test::file_text(test::reasoning_log_path());
  EXPECT_EQ(log.find("did not parse"), std::string::npos) << "every output read under its grammar";
}

}  // namespace
}  // namespace tq::reasoning
