#include "models/embed_worker.h"

#include <system_error>
#include <thread>

#include "base/log.h"
#include "models/model_settings.h"
#include "platform/thread_name.h"
#include "platform/thread_priority.h"

namespace tq::models {

namespace {

using ReadyStatus = Status<EngineError>;

void embed_worker_main(std::string name, SharedLlamaModel model, EmbedContextSettings settings, bool background,
                       Receiver<EmbedJob> jobs, OneShot<ReadyStatus>::Sender ready) {
  (void)platform::set_current_thread_name(name);
  if (background && platform::background_priority_enabled()) {
    auto lowered = platform::lower_thread_priority(platform::BackgroundScope::kUntilThreadEnds);
    if (!lowered.ok()) {
      base::log_text_with_tag("tavelquorn", "embedder: could not lower the document worker priority: " +
                                                lowered.error().message);
    }
  }
  auto context = make_embed_context(model.get(), settings);
  if (!context.ok()) {
    ready.send(make_err(std::move(context).error()));
    return;
  }
  TokenBatch batch(static_cast<int32_t>(settings.context_size));
  ready.send(ReadyStatus());
  while (std::optional<EmbedJob> job = jobs.recv()) {
    if (job->end_thread) break;
    job->reply.send(embed_batch(context->get(), batch, job->sequences));
  }
  // Dropping `jobs` closes the queue, so callers notice this thread is gone.
}

}  // namespace

Result<LlamaContextPtr, EngineError> make_embed_context(llama_model* model, const EmbedContextSettings& settings) {
  llama_context_params params = llama_context_default_params();
  params.n_ctx = settings.context_size;
  params.n_batch = settings.context_size;
  params.n_ubatch = settings.context_size;
  params.n_seq_max = settings.sequences;
  // Split cells would give each of many sequences a sliver of the context;
  // shared ones let a lone piece use the whole window as before.
  params.kv_unified = true;
  params.n_threads = static_cast<int32_t>(embed_thread_count());
  params.n_threads_batch = static_cast<int32_t>(embed_thread_count());
  params.embeddings = true;
  params.pooling_type = LLAMA_POOLING_TYPE_MEAN;
  params.op_offload = settings.op_offload;
  llama_context* context = llama_init_from_model(model, params);
  if (context == nullptr) return make_err(EngineError::embedding("failed to create inference context: llama_init_from_model failed"));
  return LlamaContextPtr(context);
}

std::vector<SequenceRange> pack_sequences(const std::vector<std::vector<llama_token>>& sequences, size_t max_tokens,
                                          size_t max_sequences) {
  std::vector<SequenceRange> ranges;
  size_t tokens = 0;
  for (size_t i = 0; i < sequences.size(); ++i) {
    const size_t length = sequences[i].size();
    const bool fits = !ranges.empty() && ranges.back().end - ranges.back().first < max_sequences &&
                      tokens + length <= max_tokens;
    if (fits) {
      ranges.back().end = i + 1;
      tokens += length;
    } else {
      ranges.push_back(SequenceRange{i, i + 1});
      tokens = length;
    }
  }
  return ranges;
}

Result<Vectors, EngineError> embed_batch(llama_context* context, TokenBatch& batch,
                                         const std::vector<std::vector<llama_token>>& sequences) {
  batch.clear();
  for (size_t s = 0; s < sequences.size(); ++s) {
    const std::vector<llama_token>& tokens = sequences[s];
    for (size_t i = 0; i < tokens.size(); ++i) {
      if (!batch.add(tokens[i], static_cast<llama_pos>(i), static_cast<llama_seq_id>(s), true)) {
        return make_err(EngineError::embedding("failed to build batch: the batch holds at most " +
                                        std::to_string(batch.capacity()) + " tokens"));
      }
    }
  }
  if (const int32_t code = llama_decode(context, batch.get()); code != 0) {
    llama_memory_clear(llama_get_memory(context), true);
    return make_err(EngineError::embedding("decode failed: llama_decode returned " + std::to_string(code)));
  }
  const int32_t width = llama_model_n_embd(llama_get_model(context));
  Vectors vectors;
  vectors.reserve(sequences.size());
  for (size_t s = 0; s < sequences.size(); ++s) {
    const float* pooled = llama_get_embeddings_seq(context, static_cast<llama_seq_id>(s));
    if (pooled == nullptr) {
      llama_memory_clear(llama_get_memory(context), true);
      return make_err(EngineError::embedding("failed to read embeddings: no pooled embedding for sequence " +
                                      std::to_string(s)));
    }
    vectors.emplace_back(pooled, pooled + width);
  }
  llama_memory_clear(llama_get_memory(context), true);
  return vectors;
}

Result<std::shared_ptr<EmbedWorker>, EngineError> spawn_embed_worker(const std::string& name, SharedLlamaModel model,
                                                                     const LlamaBackend* /*backend*/,
                                                                     const EmbedContextSettings& settings,
                                                                     bool background) {
  auto [job_sender, job_receiver] = make_channel<EmbedJob>();
  auto [ready_sender, ready_receiver] = OneShot<ReadyStatus>::make();
  try {
    std::thread thread(embed_worker_main, name, std::move(model), settings, background, std::move(job_receiver),
                       std::move(ready_sender));
    thread.detach();
  } catch (const std::system_error& error) {
    return make_err(EngineError::embedding(std::string("couldn't start embed worker: ") + error.what()));
  }
  std::optional<ReadyStatus> ready = ready_receiver.wait();
  if (!ready) return make_err(EngineError::embedding("embed worker exited before it was ready"));
  if (!ready->ok()) return make_err(std::move(*ready).error());
  auto worker = std::make_shared<EmbedWorker>();
  worker->jobs = std::move(job_sender);
  return worker;
}

}  // namespace tq::models
