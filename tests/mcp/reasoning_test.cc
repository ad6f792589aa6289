// The reasoning pieces of the server: the status record a recall answer
// carries, the note when reasoning gave no verified answer, and the loader
// the reasoning state calls, in this process (the tiny chat model) and in a
// worker (a stand-in program that records how it was started).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "mcp/reasoning_loader.h"
#include "mcp/reasoning_status.h"
#include "mcp_test_support.h"

namespace tq::mcp {
namespace {

using models::ProvisionState;
using models::ReasoningTier;

// Gives fixed answers to the three questions a status record is built from, so that each
// combination can be tested without a model.
class FakeReasoningState : public ReasoningStateView {
 public:
  FakeReasoningState(ReasoningTier tier, ProvisionState status, bool loaded)
      : tier_(tier), status_(std::move(status)), loaded_(loaded) {}
  ReasoningTier tier() override { return tier_; }
  ProvisionState status() override { return status_; }
  // Reports the loaded flag given to the constructor; the loaded column of the table below is what
  // this call returns.
  bool try_in_progress() override { return loaded_; }

 private:
  ReasoningTier tier_;
  ProvisionState status_;
  bool loaded_;
};

// Sets an environment variable for one scope.
class EnvSetting {
 public:
  EnvSetting(const char* name, const std::string& value) : name_(name) {
    // The old value is copied before setenv runs, because the pointer from getenv may not stay
    // valid after the change.
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  // A variable that was not set before is removed again rather than left empty, since a program
  // can tell the two apart. Several settings in one scope are undone in reverse order.
  ~EnvSetting() {
    if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
    else ::unsetenv(name_.c_str());
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

TEST(ReasoningStatus, FromTierLoadedModelAndProvisioning) {
  struct Case {
    ReasoningTier tier;
    ProvisionState status;
    bool loaded;
    bool available;
    std::string tier_name;
    std::string provisioning;
    std::optional<std::string> reason;
  };
  // Off wins over everything, even a loaded model with ready files. Otherwise a loaded model or
  // ready files are enough on their own: Minimal is available while idle, Default while not
  // loaded. When neither holds, a failure gives model_load_failed, and idle or in progress gives
  // model_provisioning. A reason is present exactly when available is false.
  for (const Case& c : {
           Case{ReasoningTier::Off, models::ProvisionReady{}, true, false, "off", "ready", "hardware_too_slow"},
           Case{ReasoningTier::Minimal, models::ProvisionIdle{}, true, true, "minimal", "idle", std::nullopt},
           Case{ReasoningTier::Default, models::ProvisionReady{}, false, true, "default", "ready", std::nullopt},
           Case{ReasoningTier::High, models::ProvisionFailed{"disk full"}, false, false, "high", "failed: disk full",
                "model_load_failed"},
           Case{ReasoningTier::High, models::ProvisionIdle{}, false, false, "high", "idle", "model_provisioning"},
           Case{ReasoningTier::Default, models::ProvisionInProgress{"12%"}, false, false, "default",
                "in_progress: 12%", "model_provisioning"},
       }) {
    FakeReasoningState state(c.tier, c.status, c.loaded);
    const tools::ReasoningStatusOut out = reasoning_status_out(state);
    EXPECT_EQ(out.available, c.available) << c.tier_name << " " << c.provisioning;
    EXPECT_EQ(out.tier, c.tier_name);
    EXPECT_EQ(out.provisioning, c.provisioning);
    EXPECT_EQ(out.reason, c.reason) << c.tier_name << " " << c.provisioning;
  }
}

TEST(ReasoningStatus, FallbackNoteCompletesMessageAndStatus) {
  tools::RecallResult plain;
  // Without a reasoning_unavailable record the result must come back untouched, with no message at
  // all rather than an empty one.
  reasoning_fallback_note(plain, {});
  EXPECT_EQ(plain.status, tools::ToolStatus::kOk);
  EXPECT_FALSE(plain.message);

  tools::RecallResult unreasoned;
  unreasoned.reasoning_unavailable = tools::reasoning_unavailable(4);
  // Notes passed in come first and are joined to the reasoning note with "; ". The status changes
  // from ok to degraded although the hits are still usable.
  reasoning_fallback_note(unreasoned, {"scope note"});
  EXPECT_EQ(unreasoned.status, tools::ToolStatus::kDegraded);
  EXPECT_EQ(unreasoned.message,
            "scope note; reasoning: true was requested but no verified answer was produced (reason: timeout); "
            "`hits` are the plain, unreasoned results");
}

TEST(ReasoningLoader, InProcessWhenModelsAreNotIsolated) {
  testing::TempDir logs;
  // Declared after logs and therefore destroyed before it, so the variable no longer names the
  // directory by the time the directory object ends.
  EnvSetting data_home("XDG_DATA_HOME", logs.path().string());
  EnvSetting isolation("TAVELQUORN_MODEL_ISOLATION", "0");
  EnvSetting cpu("TAVELQUORN_REASONING_GPU", "off");
  const std::string model = std::string(TQ_TEST_MODELS_DIR) + "/tiny-chat.gguf";

  auto loaded = load_reasoning_model(model, ReasoningTier::Default, models::probe_host_facts());
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  EXPECT_FALSE((*loaded)->prompt_budget_tokens());
  EXPECT_FALSE((*loaded)->hit_max_tokens());
  // The grammar allows only the text "ok", so the answer is certain however weak the tiny model
  // is.
  auto text = (*loaded)->complete("Say ok.", std::string(R"(root ::= "ok")"));
  ASSERT_TRUE(text.ok()) << models::completion_error_text(text.error());
  EXPECT_EQ(*text, "ok");

  // A missing file comes back as an error result that names the path, not as an exception.
  auto missing = load_reasoning_model("/no/such/model.gguf", ReasoningTier::Minimal, models::probe_host_facts());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "failed to load model /no/such/model.gguf: llama.cpp could not load the file");
}

TEST(ReasoningLoader, IsolatedModelsStartAReasoningWorkerWithoutFallingBack) {
  testing::TempDir dir;
  const std::filesystem::path args = dir.path() / "args";
  const std::filesystem::path program = dir.path() / "worker";
  {
    // The inner scope closes the file before it is started: the text is then flushed, and Linux
    // refuses to execute a file that is still open for writing.
    std::ofstream script(program);
    // The script writes each argument on its own line and exits with 3 without answering, so the
    // load has to fail. The path stands in single quotes and must not contain one itself.
    script << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << args.string() << "'\nexit 3\n";
  }
  // A file made by ofstream has no execute permission, so it has to be added before the worker can
  // start.
  ASSERT_EQ(::chmod(program.c_str(), 0700), 0);
  EnvSetting isolation("TAVELQUORN_MODEL_ISOLATION", "1");
  EnvSetting worker("TAVELQUORN_MODEL_WORKER_BIN", program.string());

  // The file exists in the tiny models, so an in-process load would work:
  // the failure shows that nothing fell back to this process.
  const std::string model = std::string(TQ_TEST_MODELS_DIR) + "/tiny-chat.gguf";
  auto loaded = load_reasoning_model(model, ReasoningTier::High, models::probe_host_facts());
  ASSERT_FALSE(loaded.ok());
  EXPECT_FALSE(loaded.error().empty());

  // Read only after the load has returned, when the worker has had its chance to write the file.
  std::ifstream written(args);
  std::stringstream all;
  all << written.rdbuf();
  // The whole text is compared, so an extra, missing or reordered argument fails: three options,
  // each followed by its value, with the High tier passed as "high".
  EXPECT_EQ(all.str(), "--kind\nreasoning\n--model\n" + model + "\n--tier\nhigh\n");
}

}  // namespace
}  // namespace tq::mcp
