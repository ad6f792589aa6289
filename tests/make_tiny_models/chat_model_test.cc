// The tiny chat model as llama.cpp runs it: its ChatML template, its control
// and label tokens, lossless detokenisation, and greedy generation under a
// GBNF grammar through llama.cpp's sampler chain.
#include <gtest/gtest.h>

#include "common/text_patterns.h"
#include "llama_test_support.h"

namespace tq::test {
namespace {

// Loads one GGUF model for the whole suite and checks it through llama.cpp's C API. The tests
// share the static model_, which suite set-up fills and tear-down frees. generate() builds a fresh
// context and sampler chain per call, decodes the prompt, then feeds back one sampled token at a
// time. The grammar test joins the parts: the model's template shapes the prompt, generate()
// answers it and a pattern checks the answer.
class TinyChatModel : public ::testing::Test {
 protected:
  // release() gives up the smart pointer's ownership, so the model outlives this function;
  // tear-down wraps it again to free it.
  static void SetUpTestSuite() { model_ = load_model(tiny_model_path("tiny-chat.gguf")).release(); }
  static void TearDownTestSuite() { llama_model_ptr owner(model_); model_ = nullptr; }

  // A fatal failure here makes GoogleTest skip the test body, so the bodies use model_ without a
  // null check.
  void SetUp() override { ASSERT_NE(model_, nullptr) << "llama.cpp refused tiny-chat.gguf"; }

  static const llama_vocab* vocab() { return llama_model_get_vocab(model_); }

  struct Generation {
    std::string text;
    // Stays false when max_tokens runs out or when the context or grammar could not be made.
    bool ended_on_end_token = false;
  };

  // Greedy generation after `prompt`, under `grammar` when it is not empty.
  static Generation generate(const std::string& prompt, const std::string& grammar, int max_tokens) {
    llama_context_params params = llama_context_default_params();
    // The prompt goes through a single llama_decode call, so it must fit in n_batch; prompt and
    // generated tokens together must fit in n_ctx.
    params.n_ctx = 512;
    params.n_batch = 512;
    params.n_ubatch = 512;
    params.n_threads = 2;
    params.n_threads_batch = 2;
    llama_context_ptr context(llama_init_from_model(model_, params));
    EXPECT_NE(context, nullptr);
    if (context == nullptr) return {};

    llama_sampler_ptr chain(llama_sampler_chain_init(llama_sampler_chain_default_params()));
    if (!grammar.empty()) {
      llama_sampler* constrained = llama_sampler_init_grammar(vocab(), grammar.c_str(), "root");
      EXPECT_NE(constrained, nullptr) << "grammar refused: " << grammar;
      if (constrained == nullptr) return {};
      llama_sampler_chain_add(chain.get(), constrained);
    }
    // Samplers run in the order added: the grammar rules tokens out first, then greedy picks the
    // likeliest one left. The chain owns and frees both.
    llama_sampler_chain_add(chain.get(), llama_sampler_init_greedy());

    const std::vector<llama_token> prompt_tokens = tokenize(vocab(), prompt, true, true);
    Batch batch(static_cast<int32_t>(prompt_tokens.size()), 1);
    for (size_t i = 0; i < prompt_tokens.size(); ++i) {
      // Logits are requested for the last prompt token alone, as the first new token is sampled
      // from them: of 20 tokens, index 19 gets true.
      batch.add(prompt_tokens[i], static_cast<llama_pos>(i), 0, i + 1 == prompt_tokens.size());
    }
    EXPECT_EQ(llama_decode(context.get(), batch.get()), 0);

    Generation out;
    llama_pos position = static_cast<llama_pos>(prompt_tokens.size());
    for (int i = 0; i < max_tokens; ++i) {
      // Index -1 reads the latest logits. The call also accepts the token into the chain, which
      // advances the grammar, so a separate accept would advance it twice.
      const llama_token token = llama_sampler_sample(chain.get(), context.get(), -1);
      if (llama_vocab_is_eog(vocab(), token)) {
        out.ended_on_end_token = true;
        break;
      }
      out.text += token_text(vocab(), token, false);
      batch.clear();
      // Positions continue from the prompt: after 20 prompt tokens at 0 to 19, the first generated
      // one sits at 20.
      batch.add(token, position++, 0, true);
      EXPECT_EQ(llama_decode(context.get(), batch.get()), 0);
    }
    return out;
  }

  static llama_model* model_;
};

llama_model* TinyChatModel::model_ = nullptr;

std::string apply_template(const char* tmpl, const std::vector<llama_chat_message>& messages) {
  std::vector<char> buffer(1024);
  int32_t n = llama_chat_apply_template(tmpl, messages.data(), messages.size(), true, buffer.data(),
                                        static_cast<int32_t>(buffer.size()));
  // The call returns the full length even when the buffer was too short, so a second call with
  // exactly that size gets the whole text. A negative result becomes an error string, which shows
  // up in the caller's comparison.
  if (n > static_cast<int32_t>(buffer.size())) {
    buffer.resize(static_cast<size_t>(n));
    n = llama_chat_apply_template(tmpl, messages.data(), messages.size(), true, buffer.data(),
                                  static_cast<int32_t>(buffer.size()));
  }
  if (n < 0) return "<error " + std::to_string(n) + ">";
  return std::string(buffer.data(), static_cast<size_t>(n));
}

TEST_F(TinyChatModel, ChatTemplateIsRecognisedAsChatMl) {
  const char* tmpl = llama_model_chat_template(model_, nullptr);
  ASSERT_NE(tmpl, nullptr) << "no tokenizer.chat_template";
  // The expected text ends with an open assistant turn because apply_template passes true for the
  // add-assistant argument.
  EXPECT_EQ(apply_template(tmpl, {{"user", "Is the sky blue?"}}),
            "<|im_start|>user\nIs the sky blue?<|im_end|>\n<|im_start|>assistant\n");
  EXPECT_EQ(apply_template(tmpl, {{"system", "Answer briefly."}, {"user", "Hi"}}),
            "<|im_start|>system\nAnswer briefly.<|im_end|>\n<|im_start|>user\nHi<|im_end|>\n"
            "<|im_start|>assistant\n");
}

TEST_F(TinyChatModel, ChatMarkersAreSingleControlTokens) {
  for (const char* marker : {"<|im_start|>", "<|im_end|>", "<|endoftext|>"}) {
    const std::vector<llama_token> parsed = tokenize(vocab(), marker, false, true);
    ASSERT_EQ(parsed.size(), 1u) << marker;
    EXPECT_TRUE(llama_vocab_is_control(vocab(), parsed[0])) << marker;
    EXPECT_EQ(token_text(vocab(), parsed[0], true), marker);
    // As plain text a marker is just characters.
    EXPECT_GT(tokenize(vocab(), marker, false, false).size(), 1u) << marker;
  }
  // This is what lets generate() stop at the close of a ChatML turn.
  EXPECT_TRUE(llama_vocab_is_eog(vocab(), tokenize(vocab(), "<|im_end|>", false, true)[0]));
  EXPECT_FALSE(llama_vocab_is_eog(vocab(), tokenize(vocab(), "<|im_start|>", false, true)[0]));
  // Like Qwen's instruct models, no beginning-of-sequence token is added.
  EXPECT_EQ(tokenize(vocab(), "hi", true, true), tokenize(vocab(), "hi", false, true));
}

TEST_F(TinyChatModel, AnswerLabelsAreSingleTokens) {
  for (const char* label : {" A", " B", " C"}) {
    EXPECT_EQ(tokenize(vocab(), label, false, false).size(), 1u) << "'" << label << "'";
  }
}

TEST_F(TinyChatModel, DetokenisesWhatItTokenises) {
  // Bytes are compared after joining the pieces, since one token may hold just part of a
  // multi-byte character. In these literals a hex escape swallows any hex digits that follow it,
  // so the next character must not be one.
  const std::vector<std::string> texts = {
      "plain ASCII, with punctuation!",
      "  leading and trailing blanks  ",
      "lines\nand\ttabs\r\n",
      "na\xc3\xafve caf\xc3\xa9, \xe2\x98\x95 and \xf0\x9f\x98\x80",  // two-, three- and four-byte characters
      "123 456.789",
  };
  for (const std::string& text : texts) {
    const std::vector<llama_token> tokens = tokenize(vocab(), text, false, false);
    std::string back;
    for (llama_token token : tokens) back += token_text(vocab(), token, false);
    EXPECT_EQ(back, text);
  }
}

TEST_F(TinyChatModel, GeneratesTextThatMatchesTheGrammar) {
  struct Case {
    const char* grammar;
    const char* pattern;
  };
  const Case cases[] = {
      {R"(root ::= ("yes" | "no") ", " [0-9])", "(yes|no), [0-9]"},
      {R"(root ::= "{\"answer\": \"" [a-z]{1,6} "\"}")", R"(\{"answer": "[a-z]{1,6}"\})"},
      {R"(root ::= "[" [1-9] ("," [1-9])? "]")", R"(\[[1-9](,[1-9])?\])"},
  };
  const char* tmpl = llama_model_chat_template(model_, nullptr);
  ASSERT_NE(tmpl, nullptr);
  const std::string prompt = apply_template(tmpl, {{"user", "Answer in the required form."}});
  for (const Case& c : cases) {
    // The longest answer allowed is the JSON one with six letters, 12 + 6 + 2 = 20 characters, so
    // even one character per token stays below 48.
    const Generation out = generate(prompt, c.grammar, 48);
    // Every grammar here is bounded: once it is complete only end tokens are
    // allowed, so generation must stop on one well before the limit.
    EXPECT_TRUE(out.ended_on_end_token) << c.grammar << " ran on: '" << out.text << "'";
    EXPECT_TRUE(tq::testing::pattern_matches(out.text, c.pattern)) << c.grammar << " gave '" << out.text << "'";
  }
}

}  // namespace
}  // namespace tq::test
