/*
 * Loads a GGUF model through llama.cpp and answers two kinds of request with it: free or
 * grammar-bound text generation, and a one-step entailment check. Both build a fresh inference
 * context per call, so no token history passes from one request to the next; only the model, its
 * settings, the cancel flag and the last token-limit result are kept. Generation feeds the prompt
 * in chunks, then samples and decodes one token at a time, and writes a statistics line on
 * whichever path it ends. The entailment check decodes its prompt once and compares the scores of
 * three answer labels.
 */
#include "models/completion_model.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "base/time.h"
#include "models/model_settings.h"
#include "models/reasoning_device.h"
#include "models/reasoning_log.h"

namespace tq::models {

namespace {

// Tokens per prompt decode; the cancel flag is polled between chunks, so this also bounds how much
// prompt work runs before a cancel is noticed.
constexpr uint32_t kPromptChunk = 512;
// The largest value a 32-bit llama_pos can hold; positions are checked against it before the
// narrowing cast.
constexpr int64_t kMaxPosition = 2147483647;

// Cuts the bytes that form whole UTF-8 characters off the front of
// `pending`, so that a character split across token pieces comes out whole.
std::string take_complete_utf8(std::string& pending) {
  size_t cut = pending.size();
  // Look back at most three bytes for the start of an unfinished character.
  for (size_t back = 1; back <= 3 && back <= pending.size(); ++back) {
    const unsigned char c = static_cast<unsigned char>(pending[pending.size() - back]);
    if ((c & 0xC0) == 0x80) continue;  // continuation byte
    size_t needed = 1;
    if ((c & 0xE0) == 0xC0) needed = 2;
    else if ((c & 0xF0) == 0xE0) needed = 3;
    else if ((c & 0xF8) == 0xF0) needed = 4;
    // If pending ends in E2 82, the lead byte is found at back = 2 but needs 3 bytes, so both stay
    // behind until the next piece brings AC and completes the euro sign. With all three present,
    // needed equals back and nothing is held.
    if (needed > back) cut = pending.size() - back;
    break;
  }
  std::string out = pending.substr(0, cut);
  pending.erase(0, cut);
  return out;
}

std::string seconds_text(std::chrono::steady_clock::duration d) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.3f", std::chrono::duration<double>(d).count());
  return buffer;
}

// llama_decode accepts at most n_batch tokens per call, so batch must cover the largest batch the
// caller will submit: one chunk for generate, the whole context for groundedness_fast.
LlamaContextPtr make_completion_context(llama_model* model, uint32_t n_ctx, uint32_t batch, bool offload) {
  llama_context_params params = llama_context_default_params();
  params.n_ctx = n_ctx;
  params.n_batch = batch;
  params.n_ubatch = batch;
  params.n_seq_max = 1;
  params.n_threads = static_cast<int32_t>(reasoning_threads());
  params.n_threads_batch = static_cast<int32_t>(reasoning_threads());
  params.op_offload = offload;
  return LlamaContextPtr(llama_init_from_model(model, params));
}

// Writes the statistics however the generation ends.
class StatsGuard {
 public:
  // Holds only a reference, so the statistics must be declared before the guard in order to
  // outlive it.
  explicit StatsGuard(GenerationStats& stats) : stats_(stats) {}
  ~StatsGuard() { log_generation_stats(stats_); }

 private:
  GenerationStats& stats_;
};

}  // namespace

std::string ChatTemplateError::display() const {
  switch (kind) {
    case Kind::NoTemplate: return "the model has no embedded chat template (no tokenizer.chat_template in the GGUF)";
    case Kind::TemplateUnreadable: return "couldn't read the model's embedded chat template: " + text;
    case Kind::MessageNotBuildable: return "couldn't build the user-turn chat message: " + text;
    case Kind::TemplateNotApplicable: return "couldn't apply the model's chat template: " + text;
  }
  return text;
}

Result<std::shared_ptr<CompletionModel>, std::string> CompletionModel::load(const std::filesystem::path& path,
                                                                           uint32_t context_size,
                                                                           uint64_t max_new_tokens) {
  auto backend = init_llama_backend();
  if (!backend.ok()) return make_err("llama backend: " + backend.error().message());

  const ReasoningDevice device = select_reasoning_device();
  llama_model* raw = nullptr;
  std::string accelerator;
  bool on_gpu = false;
  if (device.device != nullptr) {
    llama_model_params params = llama_model_default_params();
    params.n_gpu_layers = 2147483647;
    // llama.cpp reads this list up to the null entry, so the terminator is required.
    ggml_backend_dev_t devices[] = {device.device, nullptr};
    params.devices = devices;
    raw = llama_model_load_from_file(path.c_str(), params);
    if (raw != nullptr) {
      accelerator = "gpu: " + device.label + " (all layers)";
      on_gpu = true;
    } else {
      // A failed GPU load is not fatal: raw stays null, which sends control into the CPU load
      // below, and the accelerator text records why.
      const std::string error = "llama.cpp could not load the file on that device";
      reasoning_log("ACCELERATOR gpu load failed on " + device.label + " for " + path.string() + ": " + error +
                    "; falling back to CPU");
      accelerator = "cpu (gpu load failed on " + device.label + ": " + error + ")";
    }
  } else {
    accelerator = "cpu (" + device.cpu_reason + ")";
  }
  if (raw == nullptr) {
    llama_model_params params = llama_model_default_params();
    params.n_gpu_layers = 0;
    // A list holding only the terminator means no offload device at all. A null devices pointer
    // would instead let llama.cpp use every available one.
    static ggml_backend_dev_t no_devices[] = {nullptr};
    params.devices = no_devices;
    raw = llama_model_load_from_file(path.c_str(), params);
    if (raw == nullptr) return make_err("failed to load model " + path.string() + ": llama.cpp could not load the file");
  }
  reasoning_log("ACCELERATOR loaded model=" + path.string() + " accelerator=" + accelerator);
  record_reasoning_accelerator(accelerator);

  std::shared_ptr<CompletionModel> model(new CompletionModel());
  model->model_ = adopt_llama_model(raw);
  model->backend_ = *backend;
  model->max_new_tokens_ = max_new_tokens;
  model->context_size_ = context_size;
  model->on_gpu_ = on_gpu;
  model->accelerator_ = accelerator;
  return model;
}

std::string CompletionModel::prompt_format_label() const {
  std::lock_guard lock(label_mutex_);
  return format_label_;
}

// generate copies the pointer once at its start, so a flag set during a generation takes effect
// from the next one. A null flag turns cancelling off.
void CompletionModel::set_cancel_flag(CancelFlag flag) {
  std::lock_guard lock(cancel_mutex_);
  cancel_ = std::move(flag);
}

Result<std::string, CompletionError> CompletionModel::complete(const std::string& prompt,
                                                               const std::optional<std::string>& grammar) {
  // Read once, so that the label recorded for the statistics and the path taken agree even if the
  // format changes meanwhile.
  const bool chat = prompt_format_.load() == PromptFormat::ChatMarkers;
  {
    std::lock_guard lock(label_mutex_);
    format_label_ = chat ? "chat_markers" : "raw";
  }
  if (!chat) return generate(prompt, grammar);
  auto rendered = render_chat_prompt(prompt);
  // A rendering failure ends the request and never falls back to the raw prompt. No statistics
  // line is written, because generate has not started.
  if (!rendered.ok()) {
    return make_err(CompletionError::generation(
        "prompt_format=chat_markers: couldn't apply the model's chat template: " + rendered.error()));
  }
  return generate(*rendered, grammar);
}

Result<std::string, CompletionError> CompletionModel::generate(const std::string& prompt,
                                                               const std::optional<std::string>& grammar) {
  GenerationStats stats;
  stats.prompt_format = prompt_format_label();
  stats.start = std::chrono::steady_clock::now();
  StatsGuard stats_guard(stats);
  // Cleared before anything can fail, so an early return does not leave the previous request's
  // result showing.
  hit_max_tokens_.store(false);
  CancelFlag cancel;
  {
    std::lock_guard lock(cancel_mutex_);
    // The copy shares ownership, so replacing the flag during this run cannot free the one being
    // polled.
    cancel = cancel_;
  }
  auto cancelled = [&] { return cancel != nullptr && cancel->load(); };

  const llama_vocab* vocab = llama_model_get_vocab(model_.get());
  auto tokens = tokenize_text(vocab, prompt, true, true);
  if (!tokens.ok()) return make_err(CompletionError::generation("tokenize failed: " + tokens.error()));
  stats.prompt_tokens = tokens->size();
  // Equality is refused too: with a context of 4096, a prompt of 4096 tokens leaves no position
  // for output, while 4095 leaves one.
  if (tokens->size() >= context_size_) {
    return make_err(CompletionError::prompt_too_long(tokens->size(), context_size_));
  }

  const uint32_t batch_size = std::min(context_size_, kPromptChunk);
  LlamaContextPtr context = make_completion_context(model_.get(), context_size_, batch_size, on_gpu_);
  if (context == nullptr) {
    return make_err(CompletionError::generation("failed to create inference context: llama_init_from_model failed"));
  }
  TokenBatch batch(static_cast<int32_t>(context_size_));

  // A prompt of 1200 tokens with batches of 512 is decoded as 0-511, 512-1023 and 1024-1199.
  // Positions continue across the chunks because they come from i, not from the place in the
  // batch.
  for (size_t start = 0; start < tokens->size(); start += batch_size) {
    if (cancelled()) {
      stats.cancelled = true;
      return make_err(CompletionError::cancelled());
    }
    batch.clear();
    const size_t end = std::min(tokens->size(), start + batch_size);
    for (size_t i = start; i < end; ++i) {
      if (static_cast<int64_t>(i) > kMaxPosition) return make_err(CompletionError::generation("prompt too long to position"));
      // Logits are requested only for the last prompt token, since the first sampling step reads
      // no others.
      if (!batch.add((*tokens)[i], static_cast<llama_pos>(i), 0, i + 1 == tokens->size())) {
        return make_err(CompletionError::generation("failed to build batch: the batch is full"));
      }
    }
    if (const int32_t code = llama_decode(context.get(), batch.get()); code != 0) {
      return make_err(CompletionError::generation("initial decode failed: llama_decode returned " + std::to_string(code)));
    }
  }
  // Marks the border between the two timed phases; until it is set, the statistics line shows "?"
  // for both.
  stats.prompt_evaluated = std::chrono::steady_clock::now();

  LlamaSamplerPtr chain(llama_sampler_chain_init(llama_sampler_chain_default_params()));
  if (grammar) {
    llama_sampler* constrained = llama_sampler_init_grammar(vocab, grammar->c_str(), "root");
    if (constrained == nullptr) {
      return make_err(CompletionError::invalid_grammar("llama.cpp could not parse the grammar (root rule must be \"root\")"));
    }
    // The chain takes ownership of the samplers added to it. The grammar has to come before the
    // greedy sampler, because it rules out tokens and greedy then picks the best of those left.
    llama_sampler_chain_add(chain.get(), constrained);
  }
  llama_sampler_chain_add(chain.get(), llama_sampler_init_greedy());

  const uint64_t limit = std::min<uint64_t>(max_new_tokens_, 2147483647ull);
  std::string output;
  std::string pending;
  for (uint64_t i = 0; i < limit; ++i) {
    if (cancelled()) {
      stats.cancelled = true;
      return make_err(CompletionError::cancelled());
    }
    // Sampling also makes the chain accept the token, which advances the grammar; accepting it
    // again would put the grammar out of step.
    const llama_token token = llama_sampler_sample(chain.get(), context.get(), -1);
    // An end token is neither output nor counted, and stopping here leaves the token-limit flag
    // false.
    if (llama_vocab_is_eog(vocab, token)) break;
    auto piece = token_piece(vocab, token, false);
    if (!piece.ok()) return make_err(CompletionError::generation("failed to detokenize: " + piece.error()));
    pending += *piece;
    output += take_complete_utf8(pending);
    ++stats.generated_pieces;
    // Generated tokens continue the prompt's numbering: after 1000 prompt tokens, the first one (i
    // = 0) sits at position 1000.
    const int64_t position = static_cast<int64_t>(tokens->size() + i);
    batch.clear();
    if (position > kMaxPosition || !batch.add(token, static_cast<llama_pos>(position), 0, true)) {
      return make_err(CompletionError::generation("failed to extend batch: position " + std::to_string(position)));
    }
    // Decoding the new token produces the logits that the next round samples from.
    if (const int32_t code = llama_decode(context.get(), batch.get()); code != 0) {
      return make_err(CompletionError::generation("decode failed at position " + std::to_string(position) +
                                                  ": llama_decode returned " + std::to_string(code)));
    }
    // Set once the last permitted token has been decoded: with a limit of 768 that is i = 767,
    // even if the model would have ended on the next step.
    if (i + 1 == limit) {
      hit_max_tokens_.store(true);
      stats.hit_max_tokens = true;
    }
  }
  // Up to three bytes of an unfinished character may still be held back; they are appended as they
  // are.
  output += pending;
  return output;
}

Result<std::string, ChatTemplateError> CompletionModel::apply_chat_template(std::string_view user_text) const {
  const char* tmpl = llama_model_chat_template(model_.get(), nullptr);
  if (tmpl == nullptr) return make_err(ChatTemplateError{ChatTemplateError::Kind::NoTemplate, {}});
  // The message stores a bare C pointer, so this terminated copy must live until the last template
  // call.
  const std::string content(user_text);
  const llama_chat_message message{"user", content.c_str()};
  std::vector<char> buffer(content.size() * 2 + 256);
  int32_t n = llama_chat_apply_template(tmpl, &message, 1, true, buffer.data(), static_cast<int32_t>(buffer.size()));
  // The return value is the full length needed, so one resize is enough. A negative result skips
  // the retry and is handled below.
  if (n > static_cast<int32_t>(buffer.size())) {
    buffer.resize(static_cast<size_t>(n));
    n = llama_chat_apply_template(tmpl, &message, 1, true, buffer.data(), static_cast<int32_t>(buffer.size()));
  }
  if (n < 0) {
    return make_err(ChatTemplateError{
        ChatTemplateError::Kind::TemplateNotApplicable,
        "llama_chat_apply_template returned " + std::to_string(n) +
            " (-1 means llama.cpp's built-in template engine doesn't recognize this model's embedded template)"});
  }
  // The length is passed because the buffer is not relied on to be null-terminated.
  return std::string(buffer.data(), static_cast<size_t>(n));
}

Result<std::string, std::string> CompletionModel::render_chat_prompt(std::string_view user_text) const {
  auto rendered = apply_chat_template(user_text);
  if (!rendered.ok()) return make_err(rendered.error().display());
  return std::move(rendered).value();
}

// The entailment check reads a single logit per label, so a label that splits into several tokens
// is an error and not an approximation.
Result<llama_token, CompletionError> CompletionModel::label_token(std::string_view label) const {
  auto tokens = tokenize_text(llama_model_get_vocab(model_.get()), label, false, false);
  const std::string quoted = "\"" + std::string(label) + "\"";
  if (!tokens.ok()) return make_err(CompletionError::generation("tokenizing label " + quoted + " failed: " + tokens.error()));
  if (tokens->size() != 1) {
    return make_err(CompletionError::generation("label " + quoted + " did not tokenize to exactly one token (got " +
                                                std::to_string(tokens->size()) + ")"));
  }
  return tokens->front();
}

// Turns the scores for entailment (a), contradiction (b) and neutral (c) into probabilities and
// accepts only entailment. Scores 2, 1, 0 give about 0.67, 0.24 and 0.09, hence true. A NaN score
// makes every comparison false, and the first test then returns false.
bool entailment_from_scores(float a, float b, float c) {
  const float m = std::max({a, b, c});
  // Subtracting the maximum keeps each exponent at or below zero, so large logits cannot overflow
  // exp; the ratios are unchanged.
  const double ea = std::exp(static_cast<double>(a) - m);
  const double eb = std::exp(static_cast<double>(b) - m);
  const double ec = std::exp(static_cast<double>(c) - m);
  const double sum = ea + eb + ec;
  const double pa = ea / sum, pb = eb / sum, pc = ec / sum;
  // A tie between a and b counts as contradiction unless c beats b, whereas a tie between a and c
  // that beats b passes both tests as entailment.
  if (!(pa > pb) && !(pc > pb)) return false;  // contradiction
  if (pa < pc) return false;                    // neutral
  return true;
}

Result<bool, CompletionError> CompletionModel::groundedness_fast(
    const std::string& query, const std::string& answer, const std::vector<std::pair<ObjectKey, std::string>>& cited) {
  // With nothing cited the answer counts as grounded, and the model is not consulted.
  if (cited.empty()) return true;
  // The leading space matches how a label would follow "Answer:" in the prompt. Resolving the
  // labels first lets an unsuitable vocabulary fail before a context is created.
  TQ_ASSIGN_OR_RETURN(llama_token token_a, label_token(" A"));
  TQ_ASSIGN_OR_RETURN(llama_token token_b, label_token(" B"));
  TQ_ASSIGN_OR_RETURN(llama_token token_c, label_token(" C"));
  std::string premise;
  for (size_t i = 0; i < cited.size(); ++i) {
    if (i > 0) premise.push_back('\n');
    premise += cited[i].second;
  }
  const std::string hypothesis = "The answer to \"" + query + "\" is: " + answer;
  const std::string prompt = "Premise:\n" + premise + "\n\nHypothesis: " + hypothesis +
                             "\n\nDoes the premise entail the hypothesis, contradict it, or neither?\nA) entailment\nB) "
                             "contradiction\nC) neutral\nAnswer:";
  const llama_vocab* vocab = llama_model_get_vocab(model_.get());
  auto tokens = tokenize_text(vocab, prompt, true, true);
  if (!tokens.ok()) return make_err(CompletionError::generation("tokenize failed: " + tokens.error()));
  if (tokens->size() >= context_size_) {
    return make_err(CompletionError::generation("prompt (" + std::to_string(tokens->size()) +
                                                " tokens) does not fit in context window (" +
                                                std::to_string(context_size_) + ")"));
  }
  // The batch size equals the context size because the whole prompt goes through one decode. There
  // is no cancel poll and no statistics line on this path.
  LlamaContextPtr context = make_completion_context(model_.get(), context_size_, context_size_, on_gpu_);
  if (context == nullptr) {
    return make_err(CompletionError::generation("failed to create inference context: llama_init_from_model failed"));
  }
  TokenBatch batch(static_cast<int32_t>(context_size_));
  for (size_t i = 0; i < tokens->size(); ++i) {
    if (static_cast<int64_t>(i) > kMaxPosition) return make_err(CompletionError::generation("prompt too long to position"));
    if (!batch.add((*tokens)[i], static_cast<llama_pos>(i), 0, i + 1 == tokens->size())) {
      return make_err(CompletionError::generation("failed to build batch: the batch is full"));
    }
  }
  if (const int32_t code = llama_decode(context.get(), batch.get()); code != 0) {
    return make_err(CompletionError::generation("decode failed: llama_decode returned " + std::to_string(code)));
  }
  // These logits belong to the context, so they must be read before it is released on return.
  const float* logits = llama_get_logits_ith(context.get(), -1);
  if (logits == nullptr) return make_err(CompletionError::generation("decode failed: no logits for the last token"));
  return entailment_from_scores(logits[token_a], logits[token_b], logits[token_c]);
}

// Matches whole words exactly and case-sensitively: "more" gives false, while "More" and words not
// listed give true.
bool is_non_comparative_term(std::string_view word) {
  static constexpr std::string_view kComparisons[] = {"more",   "less",   "same",   "after",   "later",
                                                      "fewer",  "lower",  "before", "higher",  "longer",
                                                      "earlier", "greater", "shorter", "different"};
  for (std::string_view comparison : kComparisons) {
    if (word == comparison) return false;
  }
  return true;
}

// Both clock readings come in as arguments, so the line depends only on its inputs. With the
// prompt done 1.25 s after the start and now at 4 s, it shows 1.250, 2.750 and 4.000.
std::string generation_stats_line(const GenerationStats& stats, std::chrono::steady_clock::time_point now,
                                  uint64_t now_unix_ms) {
  std::string line = base::format_rfc3339_ms(now_unix_ms);
  line += " prompt_tokens=" + std::to_string(stats.prompt_tokens);
  line += " prompt_eval_s=" + (stats.prompt_evaluated ? seconds_text(*stats.prompt_evaluated - stats.start) : "?");
  line += " generated_tokens=" + std::to_string(stats.generated_pieces);
  line += " generation_s=" + (stats.prompt_evaluated ? seconds_text(now - *stats.prompt_evaluated) : "?");
  line += std::string(" cancelled=") + (stats.cancelled ? "true" : "false");
  line += std::string(" hit_max_tokens=") + (stats.hit_max_tokens ? "true" : "false");
  line += " total_s=" + seconds_text(now - stats.start);
  line += " prompt_format=" + stats.prompt_format;
  return line;
}

void log_generation_stats(const GenerationStats& stats) {
  // Durations use the steady clock, which wall-clock adjustments do not disturb; the wall clock
  // supplies only the timestamp.
  append_reasoning_log(generation_stats_line(stats, std::chrono::steady_clock::now(), base::now_unix_ms()));
}

}  // namespace tq::models
