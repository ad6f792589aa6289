#include "models/embed_worker.h"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "base/log.h"
#include "models/model_settings.h"
#include "platform/thread_name.h"
#include "platform/thread_priority.h"

namespace tq::models {

namespace {

using ReadyStatus = Status<EngineError>;

size_t token_count(const EmbedJob& job) {
  size_t tokens = 0;
  for (const std::vector<llama_token>& sequence : job.sequences) tokens += sequence.size();
  return tokens;
}

// The jobs of the thread's next decode: the one it kept from the last time
// or else the next one queued (waiting for it), then every job queued behind
// it while their sequences fit the pack beside those taken, in arrival
// order. The first job that does not fit is kept in `kept`. A job larger
// than a pack is taken alone (for the decode to refuse when it is larger
// than the window, as it would any time). None once the queue has closed.
std::vector<EmbedJob> take_jobs(Receiver<EmbedJob>& jobs, std::optional<EmbedJob>& kept,
                                const EmbedContextSettings& settings) {
  std::vector<EmbedJob> taken;
  std::optional<EmbedJob> first = kept ? std::exchange(kept, std::nullopt) : jobs.recv();
  if (!first) return taken;
  size_t sequences = first->sequences.size();
  size_t tokens = token_count(*first);
  const bool alone = first->end_thread || first->hold.valid();
  taken.push_back(std::move(*first));
  if (alone) return taken;
  const size_t pack_tokens = std::min(settings.context_size, settings.pack_tokens);
  while (std::optional<EmbedJob> job = jobs.try_recv()) {
    // A thread that dies holds every job it took.
    if (job->end_thread) {
      taken.push_back(std::move(*job));
      break;
    }
    const size_t more_sequences = job->sequences.size();
    const size_t more_tokens = token_count(*job);
    if (job->hold.valid() || sequences + more_sequences > settings.sequences ||
        tokens + more_tokens > pack_tokens) {
      kept = std::move(job);
      break;
    }
    sequences += more_sequences;
    tokens += more_tokens;
    taken.push_back(std::move(*job));
  }
  return taken;
}

// Decodes the jobs' sequences together and answers each job with its own
// vectors, in its own order. When the shared decode fails, each job is
// decoded alone, so that a job that fails alone fails with its own error
// and the others still get their vectors.
void answer_jobs(llama_context* context, TokenBatch& batch, std::vector<EmbedJob>& jobs,
                 EmbedWorkerCounts& counts) {
  counts.jobs_decoded.fetch_add(jobs.size(), std::memory_order_relaxed);
  if (jobs.size() == 1) {
    counts.decodes.fetch_add(1, std::memory_order_relaxed);
    jobs.front().reply.send(embed_batch(context, batch, jobs.front().sequences));
    return;
  }
  std::vector<std::vector<llama_token>> sequences;
  std::vector<size_t> starts;
  for (EmbedJob& job : jobs) {
    starts.push_back(sequences.size());
    for (std::vector<llama_token>& sequence : job.sequences) sequences.push_back(std::move(sequence));
  }
  starts.push_back(sequences.size());
  const std::span<const std::vector<llama_token>> all(sequences);
  auto own_sequences = [&](size_t j) { return all.subspan(starts[j], starts[j + 1] - starts[j]); };
  counts.decodes.fetch_add(1, std::memory_order_relaxed);
  EmbedReply shared = embed_batch(context, batch, all);
  for (size_t j = 0; j < jobs.size(); ++j) {
    if (!shared.ok()) {
      counts.decodes.fetch_add(1, std::memory_order_relaxed);
      jobs[j].reply.send(embed_batch(context, batch, own_sequences(j)));
      continue;
    }
    Vectors own(std::make_move_iterator(shared->begin() + static_cast<std::ptrdiff_t>(starts[j])),
                std::make_move_iterator(shared->begin() + static_cast<std::ptrdiff_t>(starts[j + 1])));
    jobs[j].reply.send(std::move(own));
  }
}

void embed_worker_main(std::string name, SharedLlamaModel model, EmbedContextSettings settings, bool background,
                       Receiver<EmbedJob> jobs, OneShot<ReadyStatus>::Sender ready,
                       std::shared_ptr<EmbedWorkerCounts> counts) {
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
  std::optional<EmbedJob> kept;
  while (true) {
    std::vector<EmbedJob> taken = take_jobs(jobs, kept, settings);
    if (taken.empty()) break;
    if (taken.back().end_thread) break;
    if (taken.front().hold.valid()) {
      taken.front().hold.wait();
      continue;
    }
    const auto started = std::chrono::steady_clock::now();
    answer_jobs(context->get(), batch, taken, *counts);
    counts->busy_ns.fetch_add(static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                        std::chrono::steady_clock::now() - started)
                                                        .count()),
                              std::memory_order_relaxed);
  }
  // Returning drops the jobs taken and kept without an answer, and dropping
  // `jobs` closes the queue, so callers notice this thread is gone.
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
                                         std::span<const std::vector<llama_token>> sequences) {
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
  auto worker = std::make_shared<EmbedWorker>();
  try {
    std::thread thread(embed_worker_main, name, std::move(model), settings, background, std::move(job_receiver),
                       std::move(ready_sender), worker->counts);
    thread.detach();
  } catch (const std::system_error& error) {
    return make_err(EngineError::embedding(std::string("couldn't start embed worker: ") + error.what()));
  }
  std::optional<ReadyStatus> ready = ready_receiver.wait();
  if (!ready) return make_err(EngineError::embedding("embed worker exited before it was ready"));
  if (!ready->ok()) return make_err(std::move(*ready).error());
  worker->jobs = std::move(job_sender);
  return worker;
}

bool EmbedWorker::send_locked(EmbedJob job) {
  if (!jobs.send(std::move(job))) return false;
  counts->jobs_sent.fetch_add(1, std::memory_order_relaxed);
  return true;
}

}  // namespace tq::models
