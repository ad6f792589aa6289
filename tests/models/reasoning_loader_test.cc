// The loader the reasoning state calls to bring a tier's model up: in this
// process (the tiny chat model) when models are not isolated, and in a
// worker (a stand-in program that records how it was started) when they
// are, with no fall-back to this process.
#include "models/reasoning_loader.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "common/file_contents.h"
#include "common/scoped_env.h"
#include "common/temp_dir.h"

namespace tq::models {
namespace {

using tq::testing::ScopedEnv;

TEST(ReasoningLoader, InProcessWhenModelsAreNotIsolated) {
  tq::testing::TempDir logs;
  ScopedEnv data_home("XDG_DATA_HOME", logs.path().string());
  ScopedEnv isolation("TAVELQUORN_MODEL_ISOLATION", "0");
  ScopedEnv cpu("TAVELQUORN_REASONING_GPU", "off");
  const std::string model = std::string(TQ_TEST_MODELS_DIR) + "/tiny-chat.gguf";

  auto loaded = load_reasoning_model(model, ReasoningTier::Default, probe_host_facts());
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  EXPECT_FALSE((*loaded)->prompt_budget_tokens());
  EXPECT_FALSE((*loaded)->hit_max_tokens());
  auto text = (*loaded)->complete("Say ok.", std::string(R"(root ::= "ok")"));
  ASSERT_TRUE(text.ok()) << completion_error_text(text.error());
  EXPECT_EQ(*text, "ok");

  auto missing = load_reasoning_model("/no/such/model.gguf", ReasoningTier::Minimal, probe_host_facts());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "failed to load model /no/such/model.gguf: llama.cpp could not load the file");
}

TEST(ReasoningLoader, IsolatedModelsStartAReasoningWorkerWithoutFallingBack) {
  tq::testing::TempDir dir;
  const std::filesystem::path args = dir.path() / "args";
  const std::filesystem::path program = dir.path() / "worker";
  {
    std::ofstream script(program);
    script << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << args.string() << "'\nexit 3\n";
  }
  ASSERT_EQ(::chmod(program.c_str(), 0700), 0);
  ScopedEnv isolation("TAVELQUORN_MODEL_ISOLATION", "1");
  ScopedEnv worker("TAVELQUORN_MODEL_WORKER_BIN", program.string());

  // The file exists in the tiny models, so an in-process load would work:
  // the failure shows that nothing fell back to this process.
  const std::string model = std::string(TQ_TEST_MODELS_DIR) + "/tiny-chat.gguf";
  auto loaded = load_reasoning_model(model, ReasoningTier::High, probe_host_facts());
  ASSERT_FALSE(loaded.ok());
  EXPECT_FALSE(loaded.error().empty());

  EXPECT_EQ(tq::testing::file_text(args), "--kind\nreasoning\n--model\n" + model + "\n--tier\nhigh\n");
}

}  // namespace
}  // namespace tq::models
