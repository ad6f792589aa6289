/*
 * Scores passages against a query by running a llama.cpp model with rank pooling over token
 * sequences that hold both texts. Loading fixes the delimiter tokens, window and thread count, and
 * the const scoring methods only read them. A call goes from tokenizing through pair building to a
 * length check, and is then decoded either as one batch or in chunks on several threads, each with
 * its own llama context. The in-process model puts this behind the reranking interface and turns
 * errors into text, while the last function runs one such call on a thread whose waiter may give
 * up.
 */
#include "models/reranker.h"

#include <cmath>

#include "models/model_settings.h"
#include "platform/thread_name.h"
#include "records/json/json_error.h"

namespace tq::models {

namespace {

RerankError rerank_error(RerankError::Kind kind, std::string text) {
  RerankError error;
  error.kind = kind;
  error.text = std::move(text);
  return error;
}

uint32_t default_rerank_threads() {
  const uint32_t n = logical_processors();
  // A processor count of 0 passes through here; load() raises it to 1.
  return n < 2 ? n : 2;
}

}  // namespace

RerankerOptions daemon_reranker_options(std::optional<uint32_t> threads) {
  RerankerOptions options;
  options.window = 512;
  options.threads = threads;
  options.segment_offset = 30522;
  options.distinct_eos = true;
  options.gpu = false;
  return options;
}

// Path, count and window are read only for the kinds that carry them, so code building such an
// error must fill them in after rerank_error(), which sets just the kind and the text.
std::string RerankError::message() const {
  switch (kind) {
    case Kind::Backend: return "llama backend init failed: " + text;
    case Kind::ModelLoad: return "failed to load reranker model " + path + ": " + text;
    case Kind::Unsupported: return "unsupported reranker model: " + text;
    case Kind::Tokenize: return "tokenize failed: " + text;
    case Kind::PairTooLong:
      return "query+passage pair is " + std::to_string(count) + " tokens, which exceeds the reranker's " +
             std::to_string(window) + "-token window; the caller must window the passage";
    case Kind::Inference: return "reranker inference failed: " + text;
    case Kind::Output: return "unexpected rank-pooling output: " + text;
  }
  return text;
}

Result<Reranker, RerankError> Reranker::load(const std::filesystem::path& path, const RerankerOptions& options) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) {
    RerankError error = rerank_error(RerankError::Kind::ModelLoad, "no such file");
    error.path = path.string();
    return make_err(std::move(error));
  }
  auto backend = init_llama_backend();
  if (!backend.ok()) return make_err(rerank_error(RerankError::Kind::Backend, backend.error().message()));

  llama_model_params params = llama_model_default_params();
  // llama.cpp reads this list up to its null entry, so a list with only that entry offers no
  // device at all. Leaving the field null would instead mean every available device, even with
  // zero layers offloaded.
  static ggml_backend_dev_t no_devices[] = {nullptr};
  if (options.gpu) {
    params.n_gpu_layers = 2147483647;
  } else {
    params.n_gpu_layers = 0;
    params.devices = no_devices;
  }
  llama_model* raw = llama_model_load_from_file(path.c_str(), params);
  if (raw == nullptr) {
    RerankError error = rerank_error(RerankError::Kind::ModelLoad, "llama.cpp could not load the file");
    error.path = path.string();
    return make_err(std::move(error));
  }
  Reranker reranker;
  // The raw handle gets its owner before the vocabulary and window checks, so their early returns
  // need no free call of their own.
  reranker.model_ = adopt_llama_model(raw);
  reranker.backend_ = *backend;
  const llama_vocab* vocab = llama_model_get_vocab(raw);
  const llama_token bos = llama_vocab_bos(vocab);
  const llama_token eos = llama_vocab_eos(vocab);
  const llama_token sep = llama_vocab_sep(vocab);
  reranker.has_bos_ = bos != LLAMA_TOKEN_NULL;
  reranker.bos_ = bos;
  reranker.has_sep_ = sep != LLAMA_TOKEN_NULL;
  reranker.sep_ = sep;
  // With distinct_eos on, a vocabulary whose EOS and SEP are the same token counts as having no
  // EOS. The pair then holds one SEP between query and passage instead of the same token twice.
  reranker.use_eos_ = eos != LLAMA_TOKEN_NULL && (!options.distinct_eos || eos != sep);
  reranker.eos_ = eos;
  // Passing this check is what lets pair_sequence() fall back to SEP for the closing marker
  // without testing that it exists.
  if (!reranker.use_eos_ && !reranker.has_sep_) {
    return make_err(rerank_error(RerankError::Kind::Unsupported,
                                 "vocab defines neither an EOS nor a SEP token, so a (query, passage) pair can't be "
                                 "delimited"));
  }
  const int32_t trained = llama_model_n_ctx_train(raw);
  // A negative trained context becomes window 0 and is refused below, unless the options name a
  // window; in that case the upper bound check is skipped too.
  const uint32_t window = options.window.value_or(trained < 0 ? 0u : static_cast<uint32_t>(trained));
  if (trained >= 0 && window > static_cast<uint32_t>(trained)) {
    return make_err(rerank_error(RerankError::Kind::Unsupported,
                                 "requested n_ctx " + std::to_string(window) + " exceeds the model's trained context of " +
                                     std::to_string(trained) + " (absolute position embeddings have no row past it)"));
  }
  if (window == 0) return make_err(rerank_error(RerankError::Kind::Unsupported, "n_ctx must be nonzero"));
  reranker.window_ = window;
  // The lower bound also catches an explicit thread count of 0 from the options.
  reranker.threads_ = std::max<uint32_t>(1, options.threads.value_or(default_rerank_threads()));
  reranker.segment_offset_ = options.segment_offset.value_or(0);
  reranker.gpu_ = options.gpu;
  return reranker;
}

Result<std::vector<llama_token>, RerankError> Reranker::tokenize(std::string_view text) const {
  auto tokens = tokenize_text(llama_model_get_vocab(model_.get()), text, false, false);
  if (!tokens.ok()) return make_err(rerank_error(RerankError::Kind::Tokenize, tokens.error()));
  return std::move(tokens).value();
}

// Lays a pair out as BOS, query, EOS, SEP, passage, closing marker, leaving out markers the model
// lacks; the closing marker is EOS if in use, else SEP. The four extra reserved places are for
// these markers. Any change to the layout must be repeated in pair_token_count().
std::vector<llama_token> Reranker::pair_sequence(const std::vector<llama_token>& query,
                                                 const std::vector<llama_token>& passage) const {
  std::vector<llama_token> out;
  out.reserve(query.size() + passage.size() + 4);
  if (has_bos_) out.push_back(bos_);
  out.insert(out.end(), query.begin(), query.end());
  if (use_eos_) out.push_back(eos_);
  if (has_sep_) out.push_back(sep_);
  const size_t second_segment = out.size();
  out.insert(out.end(), passage.begin(), passage.end());
  out.push_back(use_eos_ ? eos_ : sep_);
  if (segment_offset_ != 0) {
    // The shift covers the passage and its closing marker but not the markers before it. With
    // offset 30522, passage token 2000 becomes 32522, while the same token in the query stays
    // 2000.
    for (size_t i = second_segment; i < out.size(); ++i) out[i] += static_cast<llama_token>(segment_offset_);
  }
  return out;
}

Result<uint64_t, RerankError> Reranker::pair_token_count(std::string_view query, std::string_view passage) const {
  TQ_ASSIGN_OR_RETURN(std::vector<llama_token> q, tokenize(query));
  TQ_ASSIGN_OR_RETURN(std::vector<llama_token> p, tokenize(passage));
  // The constant 1 is the closing marker. A query of 10 tokens and a passage of 100 with BOS, EOS
  // and SEP all in use give 10 + 100 + 1 + 3 = 114, the length pair_sequence() would build.
  return static_cast<uint64_t>(q.size() + p.size() + 1 + (has_bos_ ? 1 : 0) + (use_eos_ ? 1 : 0) +
                               (has_sep_ ? 1 : 0));
}

Result<std::vector<float>, RerankError> Reranker::score(std::string_view query,
                                                        const std::vector<std::string>& passages) const {
  // The query is tokenized once and reused for each passage. One passage that fails to tokenize
  // fails the whole call.
  TQ_ASSIGN_OR_RETURN(std::vector<llama_token> q, tokenize(query));
  std::vector<std::vector<llama_token>> sequences;
  sequences.reserve(passages.size());
  for (const std::string& passage : passages) {
    TQ_ASSIGN_OR_RETURN(std::vector<llama_token> p, tokenize(passage));
    sequences.push_back(pair_sequence(q, p));
  }
  return score_many(sequences);
}

Reranker::ChunkPlan Reranker::plan_chunks(size_t sequences, uint32_t threads, bool parallel_allowed) {
  ChunkPlan plan;
  plan.per_chunk = sequences;
  plan.threads_per_chunk = threads;
  // Below 8 sequences or 4 threads the work stays in one chunk; past this line there are at least
  // two threads for each chunk.
  if (!parallel_allowed || sequences < 8 || threads < 4) return plan;
  const size_t d = std::min<size_t>(threads / 2, 4);
  plan.per_chunk = (sequences + d - 1) / d;
  // The chunk count is worked out again because rounding up the chunk size can use up the
  // sequences early. Nine sequences on 8 threads give d = 4 and 3 per chunk, so 3 chunks with 2
  // threads each; a fourth would start at 9 and be empty.
  plan.chunks = (sequences + plan.per_chunk - 1) / plan.per_chunk;
  plan.threads_per_chunk = static_cast<uint32_t>(threads / d);
  return plan;
}

Result<std::vector<float>, RerankError> Reranker::score_many(
    const std::vector<std::vector<llama_token>>& sequences) const {
  if (sequences.empty()) return std::vector<float>{};
  // Lengths are checked for the whole call before any context is created. An overlong pair is
  // refused, not truncated, and takes the scores of the other pairs with it.
  for (const auto& sequence : sequences) {
    if (sequence.size() > window_) {
      RerankError error = rerank_error(RerankError::Kind::PairTooLong, "");
      error.count = sequence.size();
      error.window = window_;
      return make_err(std::move(error));
    }
  }
  // A model loaded for the GPU is always scored as a single batch.
  const bool parallel = !gpu_ && rerank_parallel_enabled();
  const ChunkPlan plan = plan_chunks(sequences.size(), threads_, parallel);
  if (plan.chunks <= 1) return score_batch(sequences, 0, sequences.size(), threads_);

  std::vector<std::optional<Result<std::vector<float>, RerankError>>> results(plan.chunks);
  {
    // Leaving this block joins the jthreads, so the results are complete before they are read
    // below. Each thread writes only its own slot, and the vector is not resized meanwhile, so no
    // lock is needed.
    std::vector<std::jthread> workers;
    workers.reserve(plan.chunks);
    for (size_t c = 0; c < plan.chunks; ++c) {
      const size_t begin = c * plan.per_chunk;
      const size_t end = std::min(sequences.size(), begin + plan.per_chunk);
      workers.emplace_back([&, c, begin, end] { results[c].emplace(score_batch(sequences, begin, end, plan.threads_per_chunk)); });
    }
  }
  std::vector<float> scores;
  scores.reserve(sequences.size());
  for (auto& result : results) {
    if (!result) return make_err(rerank_error(RerankError::Kind::Inference, "a scoring thread ended without a result"));
    // Chunks are visited in sequence order, which keeps scores lined up with passages. When
    // several chunks fail, the error of the earliest one is returned.
    if (!result->ok()) return make_err(std::move(*result).error());
    scores.insert(scores.end(), result->value().begin(), result->value().end());
  }
  return scores;
}

Result<std::vector<float>, RerankError> Reranker::score_batch(const std::vector<std::vector<llama_token>>& sequences,
                                                              size_t begin, size_t end, uint32_t threads) const {
  llama_context_params params = llama_context_default_params();
  // Rank pooling needs the whole pair in one physical batch, so context, batch and micro-batch all
  // get the full window. One sequence is decoded at a time, hence a single sequence id.
  params.n_ctx = window_;
  params.n_batch = window_;
  params.n_ubatch = window_;
  params.n_seq_max = 1;
  params.n_threads = static_cast<int32_t>(threads);
  params.n_threads_batch = static_cast<int32_t>(threads);
  params.embeddings = true;
  params.pooling_type = LLAMA_POOLING_TYPE_RANK;
  params.op_offload = gpu_;
  LlamaContextPtr context(llama_init_from_model(model_.get(), params));
  if (context == nullptr) {
    return make_err(rerank_error(RerankError::Kind::Inference, "failed to create context: llama_init_from_model failed"));
  }
  TokenBatch batch(static_cast<int32_t>(window_));
  const uint32_t outputs = llama_model_n_cls_out(model_.get());
  std::vector<float> scores;
  scores.reserve(end - begin);
  for (size_t s = begin; s < end; ++s) {
    batch.clear();
    const std::vector<llama_token>& tokens = sequences[s];
    for (size_t i = 0; i < tokens.size(); ++i) {
      // Positions restart at 0 for each pair. The batch holds window_ tokens and score_many() has
      // already refused longer sequences.
      if (!batch.add(tokens[i], static_cast<llama_pos>(i), 0, true)) {
        return make_err(rerank_error(RerankError::Kind::Inference, "failed to build batch: the batch is full"));
      }
    }
    if (const int32_t code = llama_decode(context.get(), batch.get()); code != 0) {
      return make_err(rerank_error(RerankError::Kind::Inference, "decode failed: llama_decode returned " +
                                                                    std::to_string(code)));
    }
    const float* output = llama_get_embeddings_seq(context.get(), 0);
    if (output == nullptr) {
      return make_err(rerank_error(RerankError::Kind::Inference, "failed to read rank output: no output for the sequence"));
    }
    // Clears what this pair left in the context's memory, so that the next one, which reuses
    // sequence 0 and position 0, is scored independently. The score itself lies in the output
    // buffer, which this call does not touch.
    llama_memory_clear(llama_get_memory(context.get()), true);
    // The number of classifier outputs is tested here and not in load(), so an unsuitable model
    // loads and then fails on its first scored pair.
    if (outputs != 1) {
      return make_err(rerank_error(RerankError::Kind::Output, "expected exactly 1 score per sequence, got " +
                                                                  std::to_string(outputs) + " values"));
    }
    // A NaN or infinity fails the whole batch, so callers can compare and sort the returned
    // scores.
    if (!std::isfinite(output[0])) {
      return make_err(rerank_error(RerankError::Kind::Output,
                                   "non-finite score " + records::json::float_text(output[0])));
    }
    scores.push_back(output[0]);
  }
  return scores;
}

Result<std::vector<float>, std::string> InProcessRerankModel::score(const std::string& query,
                                                                     const std::vector<std::string>& passages) {
  auto scores = reranker_.score(query, passages);
  if (!scores.ok()) return make_err(scores.error().message());
  return std::move(scores).value();
}

bool InProcessRerankModel::fits(const std::string& query, const std::string& passage) {
  auto count = reranker_.pair_token_count(query, passage);
  // The bound is inclusive, as in score_many(): with a window of 512, a pair of 512 tokens fits
  // and one of 513 does not.
  return count.ok() && *count <= reranker_.window();
}

std::optional<std::pair<uint64_t, uint32_t>> InProcessRerankModel::pair_tokens(const std::string& query,
                                                                               const std::string& passage) {
  auto count = reranker_.pair_token_count(query, passage);
  if (!count.ok()) return std::nullopt;
  return std::make_pair(*count, reranker_.window());
}

// Taking the call by value keeps the model and both counters alive until scoring ends, even if the
// waiter has long gone.
void rerank_call_thread(RerankCall call) {
  (void)platform::set_current_thread_name("rerank-deadline");
  RerankReply result = call.model->score(call.query, call.passages);
  // The reply goes out before the state changes, so a waiter that sees Finished knows the result
  // was already sent.
  call.reply.send(std::move(result));
  uint8_t expected = static_cast<uint8_t>(RerankDone::Running);
  // The exchange succeeds only from Running. If it fails, the waiter has marked the call
  // abandoned, and it must have added one to the stalled count by then, or this subtraction would
  // wrap the unsigned counter.
  if (!call.done->compare_exchange_strong(expected, static_cast<uint8_t>(RerankDone::Finished))) {
    call.stalled->fetch_sub(1);
  }
}

}  // namespace tq::models
