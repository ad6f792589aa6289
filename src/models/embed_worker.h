// The in-process embedder's worker threads: each owns one llama.cpp
// embedding context for its whole life and runs the jobs that callers put on
// its queue in arrival order, answering each on the job's own reply slot.
// The jobs waiting when the thread starts a decode share it, as far as the
// decode's sequences and tokens reach: callers that come at the same time
// then wait for one pass of the model instead of one each. A thread ends
// when the last handle to its queue is dropped. Owns the thread, its context
// and batch.
#pragma once

#include <atomic>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include <llama.h>

#include "base/result.h"
#include "models/channel.h"
#include "models/llama_backend.h"
#include "models/llama_util.h"
#include "base/engine_error.h"

namespace tq::models {

using Vectors = std::vector<std::vector<float>>;
using EmbedReply = Result<Vectors, EngineError>;

// One job: token sequences to embed together, and where the answer goes.
struct EmbedJob {
  std::vector<std::vector<llama_token>> sequences;
  OneShot<EmbedReply>::Sender reply;
  // Tests: makes the thread end as if it had died while holding this job
  // and every job it took with it.
  bool end_thread = false;
  // Tests: the thread waits until this is ready before it takes the jobs
  // behind this one (which has nothing to decode), so that jobs sent
  // meanwhile are all waiting when it does.
  std::shared_future<void> hold;
};

// What one thread was handed and did, for tests and benchmarks.
struct EmbedWorkerCounts {
  std::atomic<uint64_t> jobs_sent{0};
  std::atomic<uint64_t> jobs_decoded{0};
  // Decodes run: a shared decode that failed and the jobs' own decodes
  // after it count one each.
  std::atomic<uint64_t> decodes{0};
  // Time spent decoding and answering, from taking the jobs to the last
  // reply sent: beside the wall time, how busy the thread was.
  std::atomic<uint64_t> busy_ns{0};
};

// The callers' side of one worker thread.
struct EmbedWorker {
  std::mutex mutex;  // guards the sending end of the queue
  Sender<EmbedJob> jobs;
  // Set by a caller that could not reach the thread; never cleared.
  std::atomic<bool> gone{false};
  // Shared with the thread.
  std::shared_ptr<EmbedWorkerCounts> counts = std::make_shared<EmbedWorkerCounts>();

  // Puts the job on the queue; the caller holds `mutex`. False when the
  // thread is gone.
  bool send_locked(EmbedJob job);
};

struct EmbedContextSettings {
  uint32_t context_size = 2048;
  bool op_offload = false;
  uint32_t sequences = 1;
  // Tokens the thread packs into one decode from the jobs waiting (never
  // more than the window); a job larger than this is decoded alone.
  uint32_t pack_tokens = 2048;
};

// A context with the embedding settings: n_ctx, n_batch and n_ubatch the
// context size, room for `sequences` sequences in one decode (sharing the
// context's cells, so each may still be as long as the context), the
// embedding thread count, embeddings on, mean pooling.
Result<LlamaContextPtr, EngineError> make_embed_context(llama_model* model, const EmbedContextSettings& settings);

// Where consecutive sequences are cut into decodes: each range [first, end)
// holds at most `max_sequences` sequences and `max_tokens` tokens (a longer
// sequence alone gets a range of its own).
struct SequenceRange {
  size_t first = 0;
  size_t end = 0;
};
std::vector<SequenceRange> pack_sequences(const std::vector<std::vector<llama_token>>& sequences, size_t max_tokens,
                                          size_t max_sequences);

// Decodes the sequences in one batch (sequence i gets id i) and gives one
// pooled vector per sequence, unnormalised; clears the context's memory.
Result<Vectors, EngineError> embed_batch(llama_context* context, TokenBatch& batch,
                                         std::span<const std::vector<llama_token>> sequences);

// Starts a detached thread of that name and waits until its context exists.
Result<std::shared_ptr<EmbedWorker>, EngineError> spawn_embed_worker(const std::string& name, SharedLlamaModel model,
                                                                     const LlamaBackend* backend,
                                                                     const EmbedContextSettings& settings,
                                                                     bool background);

}  // namespace tq::models
