// The completion model on the tiny qwen3 chat model: prompt limits, grammar
// failures, the token budget, cancellation, the chat template, the fast
// groundedness check, and what reaches reasoning.log.
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "common/file_contents.h"
#include "models/completion_loader.h"
#include "models/completion_model.h"
#include "models/reasoning_device.h"
#include "models/reasoning_log.h"
#include "models/worker_faults.h"
#include "models_test_support.h"

namespace tq::models {
namespace {

// Returns null after recording the failure. It uses EXPECT because gtest's ASSERT macros return
// without a value and so compile only in functions returning void.
std::shared_ptr<CompletionModel> load(uint32_t context, uint64_t max_tokens) {
  auto model = CompletionModel::load(test::tiny_model("tiny-chat.gguf"), context, max_tokens);
  EXPECT_TRUE(model.ok()) << (model.ok() ? "" : model.error());
  return model.ok() ? *model : nullptr;
}

std::string read_log() { return tq::testing::file_text(*logs_dir() / "reasoning.log"); }

TEST(CompletionModel, PromptMustLeaveRoomToGenerate) {
  // The context is 64 tokens and the generation budget 4, so a short prompt is soon long enough to
  // be refused.
  auto model = load(64, 4);
  // Grow a prompt until it is refused, then check the refusal's numbers.
  std::string prompt;
  // Starts as a success so that the loop is entered. After the first pass it holds the latest
  // call's outcome.
  Result<std::string, CompletionError> result = std::string();
  // Each pass adds two bytes, so the size bound ends the loop after 500 passes if no refusal
  // comes. The steps must be small: a step that jumped over the limit would make the first refused
  // count larger than 64.
  while (result.ok() && prompt.size() < 1000) {
    prompt += " x";
    result = model->generate(prompt, std::nullopt);
  }
  ASSERT_FALSE(result.ok());
  ASSERT_EQ(result.error().kind, CompletionError::Kind::PromptTooLong);
  EXPECT_EQ(result.error().prompt_tokens, 64u) << "the first refused prompt has exactly n_ctx tokens";
  EXPECT_EQ(result.error().context_tokens, 64u);
  EXPECT_EQ(completion_error_text(result.error()),
            "prompt is 64 tokens, which leaves no room to generate within the 64-token context window");
  // The fault's message holds only the two counts, prompt first and context second, in the form
  // that parse_prompt_too_long reads back.
  EXPECT_EQ(fault_from_completion_error(result.error()).message, "64 64");
}

TEST(CompletionModel, TokenLimitAndEndTokens) {
  auto model = load(256, 5);
  // The grammar allows no end before eight letters, and the budget of 5 tokens is expected to run
  // out first. Running out is still a success, reported through hit_max_tokens.
  auto capped = model->generate("Write:", std::string(R"(root ::= [a-z]{8,12})"));
  ASSERT_TRUE(capped.ok());
  EXPECT_TRUE(model->hit_max_tokens());
  // The same model runs again, so this also shows that hit_max_tokens is set anew by each of the
  // two calls. The grammar leaves nothing to generate after "no".
  auto ended = model->generate("Answer:", std::string(R"(root ::= "no")"));
  ASSERT_TRUE(ended.ok());
  EXPECT_EQ(*ended, "no");
  EXPECT_FALSE(model->hit_max_tokens());
}

TEST(CompletionModel, GrammarWithoutRootIsInvalid) {
  auto model = load(128, 4);
  // The grammar has a rule, but it is named "start". Only the end of the error text is compared,
  // so the wording before it may change.
  auto result = model->generate("x", std::string(R"(start ::= "a")"));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().kind, CompletionError::Kind::InvalidGrammar);
  EXPECT_TRUE(result.error().detail.ends_with("(root rule must be \"root\")"));
}

TEST(CompletionModel, ARaisedCancelFlagStopsBeforeAnyDecode) {
  auto model = load(128, 4);
  CancelFlag flag = make_cancel_flag();
  flag->store(true);
  // The flag is shared with the model and is already raised when the call begins, so the result
  // doesn't depend on timing.
  model->set_cancel_flag(flag);
  auto result = model->complete("hello", std::nullopt);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), CompletionError::cancelled());
  EXPECT_EQ(fault_from_completion_error(result.error()), (WorkerFault{WorkerFaultKind::kCancelled, ""}));
}

TEST(CompletionModel, ChatTemplateAndLabels) {
  auto model = load(256, 4);
  // The prompt ends with an opened assistant turn, so that what the model generates next is its
  // answer.
  EXPECT_EQ(*model->render_chat_prompt("Is the sky blue?"),
            "<|im_start|>user\nIs the sky blue?<|im_end|>\n<|im_start|>assistant\n");
  // The leading blank belongs to the label, and a label is accepted only if the whole of it is
  // exactly one token.
  for (const char* label : {" A", " B", " C"}) EXPECT_TRUE(model->label_token(label).ok()) << label;
  auto two = model->label_token(" Abracadabra");
  // The text is compared only up to the count, since the number of tokens depends on the
  // vocabulary.
  ASSERT_FALSE(two.ok());
  EXPECT_TRUE(two.error().detail.starts_with("label \" Abracadabra\" did not tokenize to exactly one token (got "));
  // No passages: true without running the model.
  EXPECT_TRUE(*model->groundedness_fast("q", "a", {}));
  auto verdict = model->groundedness_fast("q", "a", {{ObjectKey::generate(), "passage"}});
  // With a passage the model does run. Only success is checked, because which verdict comes out
  // depends on the tiny model's weights.
  EXPECT_TRUE(verdict.ok());
}

TEST(CompletionModel, EntailmentVerdictTies) {
  // In these four cases the first score wins only when it is above the second and not below the
  // third: a tie with the second loses, a tie with the third wins.
  EXPECT_FALSE(entailment_from_scores(1, 1, 0));  // a = b: contradiction wins
  EXPECT_TRUE(entailment_from_scores(2, 1, 2));   // a = c > b: entailment
  EXPECT_FALSE(entailment_from_scores(1, 0, 2));  // neutral
  EXPECT_TRUE(entailment_from_scores(3, 0, 1));
  // The lookup depends on case: the lower-case word is not in the set and the capitalised one is.
  EXPECT_FALSE(is_non_comparative_term("greater"));
  EXPECT_TRUE(is_non_comparative_term("Greater"));
}

TEST(CompletionModel, LoadsOnTheCpuAndLogsWhereAndWhatWasGenerated) {
  ::setenv("TAVELQUORN_REASONING_GPU", "CPU ", 1);
  // Capitals and a trailing blank still switch the GPU off, and the reason gives the setting as
  // "off", not as it was spelled.
  EXPECT_EQ(select_reasoning_device().cpu_reason, "TAVELQUORN_REASONING_GPU=off");
  EXPECT_FALSE(reasoning_gpu_switched_off(std::string("yes")));
  auto backend = load_completion_for_tier(test::tiny_model("tiny-chat.gguf"), ReasoningTier::Default, probe_host_facts());
  ASSERT_TRUE(backend.ok()) << completion_error_text(backend.error());
  // A generation has to run before the log is read, since the statistics line is looked for below.
  ASSERT_TRUE((*backend)->complete("Hi", std::string(R"(root ::= "ok")")).ok());
  EXPECT_EQ(last_reasoning_accelerator(), "cpu (TAVELQUORN_REASONING_GPU=off)");
  const std::string log = read_log();
  EXPECT_NE(log.find("ACCELERATOR loaded model=" + test::tiny_model("tiny-chat.gguf") +
                     " accelerator=cpu (TAVELQUORN_REASONING_GPU=off)"),
            std::string::npos);
  EXPECT_NE(log.find("PROMPT_FORMAT loaded tier=default prompt_format=chat_markers model="), std::string::npos);
  // The newline tells this line from the PROMPT_FORMAT line, where the same words are followed by
  // " model=".
  EXPECT_NE(log.find("prompt_format=chat_markers\n"), std::string::npos) << "the generation statistics line";
  struct stat info {};
  ASSERT_EQ(::stat((*logs_dir() / "reasoning.log").c_str(), &info), 0);
  // The mask drops the file type bits. What remains must be read and write for the owner and
  // nothing for others.
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  auto missing = load_completion_for_tier("/no/model.gguf", ReasoningTier::Minimal, probe_host_facts());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(completion_error_text(missing.error()),
            "reasoning model failed to load: failed to load model /no/model.gguf: llama.cpp could not load the file");
}

TEST(CompletionModel, StatisticsLineWithoutPromptEvaluation) {
  GenerationStats stats;
  stats.prompt_format = "raw";
  stats.start = std::chrono::steady_clock::now();
  // Both times are passed in, so the line is fixed: the last argument, 0, gives the 1970
  // timestamp, and the 1500 ms between the two steady-clock points give total_s=1.500. Durations
  // that were not measured print as "?".
  const std::string line = generation_stats_line(stats, stats.start + std::chrono::milliseconds(1500), 0);
  EXPECT_EQ(line,
            "1970-01-01T00:00:00Z prompt_tokens=0 prompt_eval_s=? generated_tokens=0 generation_s=? cancelled=false "
            "hit_max_tokens=false total_s=1.500 prompt_format=raw");
}

TEST(CompletionFaults, PromptTooLongMessagesReadBack) {
  EXPECT_EQ(parse_prompt_too_long("1200 1024"), std::make_pair(uint64_t{1200}, uint64_t{1024}));
  // The halves are read separately: one that can't be read becomes 0 and leaves the other as it
  // is.
  EXPECT_EQ(parse_prompt_too_long("x 1024"), std::make_pair(uint64_t{0}, uint64_t{1024}));
  EXPECT_EQ(parse_prompt_too_long("1200"), std::make_pair(uint64_t{1200}, uint64_t{0}));
  // A plus sign is accepted. The second number has 20 digits and exceeds the largest uint64_t,
  // 18446744073709551615, so it becomes 0 and is not clamped.
  EXPECT_EQ(parse_prompt_too_long("+5 99999999999999999999"), std::make_pair(uint64_t{5}, uint64_t{0}));
  EXPECT_EQ(completion_error_from_fault({WorkerFaultKind::kPromptTooLong, "5000 4096"}),
            CompletionError::prompt_too_long(5000, 4096));
  // A cancelled fault loses its message on the way back, while kOther keeps it as the error's
  // text.
  EXPECT_EQ(completion_error_from_fault({WorkerFaultKind::kCancelled, "x"}), CompletionError::cancelled());
  EXPECT_EQ(completion_error_from_fault({WorkerFaultKind::kOther, "m"}), CompletionError::generation("m"));
}

}  // namespace
}  // namespace tq::models
