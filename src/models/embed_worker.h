// The in-process embedder's worker threads: each owns one llama.cpp
// embedding context for its whole life and runs the jobs that callers put on
// its queue, one at a time, answering each on the job's own reply slot. A
// thread ends when the last handle to its queue is dropped. Owns the thread,
// its context and batch.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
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
  // Makes the thread end as if it had died while holding this job (tests).
  bool end_thread = false;
};

// The callers' side of one worker thread.
struct EmbedWorker {
  std::mutex mutex;  // guards the sending end of the queue
  Sender<EmbedJob> jobs;
  // Set by a caller that could not reach the thread; never cleared.
  std::atomic<bool> gone{false};
};

struct EmbedContextSettings {
  uint32_t context_size = 2048;
  bool op_offload = false;
  uint32_t sequences = 1;
};

// A context with the embedding settings: n_ctx, n_batch and n_ubatch the
// context size, room for `sequences` sequences in one decode (sharing the
// context's cells, so each may still be as long as the context), the
// embedding thread count, embeddings on, mean pooling.
Result<LlamaContextPtr, EngineError> make_embed_context(llama_model* model, const EmbedContextSettings& settings);

// Where consecutive sequences are cut into decodes: each range [first, end)
// holds at most `max_sequences` sequences and `max_tokens` tokens (a longer
// sequence alone gets a range of its own, for the decode to refuse).
struct SequenceRange {
  size_t first = 0;
  size_t end = 0;
};
std::vector<SequenceRange> pack_sequences(const std::vector<std::vector<llama_token>>& sequences, size_t max_tokens,
                                          size_t max_sequences);

// Decodes the sequences in one batch (sequence i gets id i) and gives one
// pooled vector per sequence, unnormalised; clears the context's memory.
Result<Vectors, EngineError> embed_batch(llama_context* context, TokenBatch& batch,
                                         const std::vector<std::vector<llama_token>>& sequences);

// Starts a detached thread of that name and waits until its context exists.
Result<std::shared_ptr<EmbedWorker>, EngineError> spawn_embed_worker(const std::string& name, SharedLlamaModel model,
                                                                     const LlamaBackend* backend,
                                                                     const EmbedContextSettings& settings,
                                                                     bool background);

}  // namespace tq::models
