// The isolation decision, the worker program's path, the reasoning model
// files, and the small record helpers.
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/version.h"
#include "models/model_isolation.h"
#include "models/reasoning_catalogue.h"
#include "models/worker_models.h"
#include "models_test_support.h"

namespace tq::models {
namespace {

using namespace std::chrono_literals;

// The table calls isolation_from_setting directly, while the rest goes through the real
// environment variable and the published run state. Both belong to the whole process, so they are
// cleared before the first check and again at the end.
TEST(ModelIsolation, SettingWordsDecideBeforeTheLedger) {
  struct Case {
    // An empty value stands for an unset variable. An empty decision means the setting says
    // nothing and the ledger decides.
    std::optional<std::string> value;
    std::optional<bool> decision;
  };
  // Letter case does not matter, but spaces do: "1" turns isolation on, while " 1" gives no
  // decision, just like an unknown word such as "yes".
  const Case cases[] = {{"TRUE", true}, {"On", true}, {"1", true},           {"off", false}, {"FALSE", false},
                        {"0", false},   {" 1", {}},   {"yes", {}},           {"", {}},       {std::nullopt, {}}};
  for (const Case& c : cases) EXPECT_EQ(isolation_from_setting(c.value), c.decision) << c.value.value_or("<unset>");

  ::unsetenv("TAVELQUORN_MODEL_ISOLATION");
  clear_run_state_for_testing();
  EXPECT_FALSE(model_isolation_wanted());
  records::RunState state;
  // A single panic recorded under the running version is enough to turn isolation on.
  state.panics_by_version[kProductVersion] = 1;
  publish_run_state(state);
  EXPECT_TRUE(model_isolation_wanted());
  EXPECT_EQ(isolation_rule(), "panic_this_version");
  ::setenv("TAVELQUORN_MODEL_ISOLATION", "off", 1);
  // The panic is still published here, so a false answer shows that the setting outranks the
  // ledger.
  EXPECT_FALSE(model_isolation_wanted());
  ::unsetenv("TAVELQUORN_MODEL_ISOLATION");
  clear_run_state_for_testing();
}

TEST(ModelIsolation, LedgerRules) {
  const uint64_t now = 1'700'000'000'000;
  // Times are in milliseconds: 24 * 60 * 60 * 1000 = 86,400,000.
  const uint64_t day = 86'400'000;
  records::RunState other;
  // Panics count only for the version they were recorded under, so three under 2.0.0 say nothing
  // about 2.1.2.
  other.panics_by_version["2.0.0"] = 3;
  EXPECT_FALSE(isolation_rule_for(other, "2.1.2", now).has_value());
  records::RunState spread;
  // These exits are just two days apart, yet no rule applies. The seven days are counted back from
  // now, which leaves out the exit eight days old and leaves one.
  spread.abnormal_times_by_version["2.1.2"] = {now - 8 * day, now - 6 * day};
  EXPECT_FALSE(isolation_rule_for(spread, "2.1.2", now).has_value());
  records::RunState recent;
  recent.abnormal_times_by_version["2.1.2"] = {now - 6 * day, now - 1 * day};
  EXPECT_EQ(isolation_rule_for(recent, "2.1.2", now), "two_abnormal_exits_within_7_days");
}

TEST(ModelIsolation, WorkerProgramPath) {
  ::setenv("TAVELQUORN_MODEL_WORKER_BIN", "   ", 1);
  // An override of nothing but spaces is treated as unset, so the default absolute path comes
  // back.
  const auto beside = model_worker_exe_path();
  EXPECT_EQ(beside.filename(), "tavelquorn_model_worker");
  EXPECT_TRUE(beside.is_absolute());
  ::setenv("TAVELQUORN_MODEL_WORKER_BIN", " /opt/w ", 1);
  // An override with other characters in it is used exactly as written, surrounding spaces
  // included.
  EXPECT_EQ(model_worker_exe_path(), " /opt/w ");
  ::unsetenv("TAVELQUORN_MODEL_WORKER_BIN");
}

TEST(ReasoningFiles, CleanupKeepsOnlyTheSelectedTiersFile) {
  const auto dir = test::make_temp_dir("models");
  const std::vector<std::string> catalogue = catalogue_file_names({ReasoningTier::Minimal, ReasoningTier::High});
  ASSERT_EQ(catalogue.size(), 2u);
  for (const std::string& name : catalogue) {
    // Each name gets a finished file and a partial download from both sources, because cleanup has
    // to clear up after interrupted downloads as well.
    std::ofstream(dir / name) << "x";
    std::ofstream(partial_download_path(dir / name, "primary")) << "x";
    std::ofstream(partial_download_path(dir / name, "fallback")) << "x";
  }
  // The Default tier's file is the second name in this list, so that one stays and the first goes
  // together with its partials.
  remove_unpinned_reasoning_models(dir, ReasoningTier::Default);
  EXPECT_FALSE(std::filesystem::exists(dir / catalogue[0]));
  EXPECT_FALSE(std::filesystem::exists(partial_download_path(dir / catalogue[0], "fallback")));
  EXPECT_TRUE(std::filesystem::exists(dir / catalogue[1]));
  // Off selects no file, so the one kept so far is removed too.
  remove_unpinned_reasoning_models(dir, ReasoningTier::Off);
  EXPECT_FALSE(std::filesystem::exists(dir / catalogue[1]));
  // A path ending in a slash has no file name, so a stock name is filled in before the source
  // label and suffix are added.
  EXPECT_EQ(partial_download_path("/m/", "primary"), std::filesystem::path("/m/reasoning-model.gguf.primary.download"));

  std::ofstream(dir / std::string(kRetiredReasoningModels[0])) << "old";
  remove_retired_reasoning_models(dir);
  EXPECT_FALSE(std::filesystem::exists(dir / std::string(kRetiredReasoningModels[0])));

  ProvisionStatus status;
  // Off ends in a failed status before the download function is needed, which is why a null one
  // can be passed.
  ensure_reasoning_model(ReasoningTier::Off, dir / "m.gguf", status, nullptr);
  EXPECT_EQ(provision_status_text(status.get()), "failed: no reasoning model is pinned for tier \"off\"; nothing to download");
  EXPECT_EQ(provision_status_text(ProvisionInProgress{"starting download"}), "in_progress: starting download");
  std::vector<ReasoningModelSource> handed;
  // The lambda stands in for the download and keeps the sources it is given. Their order matters:
  // primary comes before fallback.
  ensure_reasoning_model(ReasoningTier::High, dir / "m.gguf", status,
                         [&](const auto&, ProvisionStatus&, const auto& sources) { handed = sources; });
  ASSERT_EQ(handed.size(), 2u);
  EXPECT_EQ(handed[0].short_label, "primary");
  EXPECT_EQ(handed[1].short_label, "fallback");
  EXPECT_TRUE(tier_uses_chat_markers(ReasoningTier::Default));
  EXPECT_FALSE(tier_uses_chat_markers(ReasoningTier::Minimal));
}

TEST(DownloadAddress, OnlyHttpsAddressesReachCurl) {
  // In turn: a wrong scheme, a local file, text curl would read as an option, no host, a space
  // inside, and a single slash after the scheme.
  for (const char* url : {"http://h/m", "file:///etc/passwd", "-o/tmp/x", "https://", "https://h/a b", "HTTPS:/h"})
    EXPECT_FALSE(acceptable_download_address(url)) << url;
  EXPECT_TRUE(acceptable_download_address("HTTPS://host/path?q=1"));
}

TEST(WorkerCompletion, CompletesThroughTheWorkerAndCancelsARunningGeneration) {
  auto worker = ModelWorker::start(
      "reasoning", WorkerCommand{test::worker_program(),
                                 {"--kind", "reasoning", "--model", test::tiny_model("tiny-chat.gguf"), "--tier", "minimal"}});
  ASSERT_TRUE(worker.ok()) << worker.error().message;
  std::unique_ptr<WorkerCompletionModel> model = completion_via_worker(*worker);
  EXPECT_FALSE(model->prompt_budget_tokens().has_value());
  EXPECT_FALSE(model->count_prompt_tokens("x").has_value());
  // The grammar permits just two outputs, so the answer can be checked whatever the tiny model
  // prefers.
  auto text = model->complete("Pick.", std::string(R"(root ::= "left" | "right")"));
  ASSERT_TRUE(text.ok()) << completion_error_text(text.error());
  EXPECT_TRUE(*text == "left" || *text == "right");
  EXPECT_FALSE(model->hit_max_tokens());

  // A long forced output, cancelled while it runs: the worker answers with a
  // Cancelled fault and stays up.
  CancelFlag flag = make_cancel_flag();
  model->set_cancel_flag(flag);
  // Waiting for the busy flag makes the cancel land during the request, not before it. The extra
  // 20 ms lets generation get going.
  std::thread canceller([&] {
    while (!(*worker)->busy_flag()) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(20ms);
    flag->store(true);
  });
  // The grammar demands at least 700 characters, so the output cannot finish early by itself and
  // hide the cancel.
  auto cancelled = model->complete("Write.", std::string(R"(root ::= [a-z ]{700,760})"));
  // Joined before the assertions, since a failed ASSERT returns at once and destroying a joinable
  // thread ends the program.
  canceller.join();
  ASSERT_FALSE(cancelled.ok());
  EXPECT_EQ(cancelled.error(), CompletionError::cancelled());
  EXPECT_EQ((*worker)->crash_count(), 0u);
  // The old flag stays true, so the model needs a fresh one before its next request.
  model->set_cancel_flag(make_cancel_flag());
  EXPECT_TRUE(*model->groundedness_fast("q", "a", {}));
  auto bad_grammar = model->complete("x", std::string("nonsense"));
  ASSERT_FALSE(bad_grammar.ok());
  EXPECT_EQ(bad_grammar.error().kind, CompletionError::Kind::InvalidGrammar);
}

}  // namespace
}  // namespace tq::models
