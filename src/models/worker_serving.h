// The model worker's serving loops: once the program has loaded its one
// model (or failed to), the loop of its kind sends the hello (or the load
// fault in its place), then answers the daemon's requests one after another
// until the daemon closes the worker's input. One reader thread reads the
// input ahead into an unbounded queue and applies cancels to the request in
// progress. The loop is the only writer of the output descriptor.
#pragma once

#include <memory>
#include <string>

#include "base/result.h"
#include "models/completion_backend.h"
#include "models/llama_embedder.h"
#include "models/reranker.h"
#include "models/worker_protocol_frame.h"
#include "models/worker_protocol_records.h"

namespace tq::models {

struct LoadedEmbedder {
  LlamaEmbedder embedder;
  std::string model_id;  // 32 lower-case hexadecimal digits
};

// Each returns success when the request queue has ended (or after the load
// fault was written), and the failure when a frame could not be written.
Status<FrameError> serve_embedder_requests(Result<LoadedEmbedder, WorkerFault> loaded, int in_fd, int out_fd);
Status<FrameError> serve_reranker_requests(Result<std::shared_ptr<Reranker>, WorkerFault> loaded, int in_fd,
                                           int out_fd);
Status<FrameError> serve_reasoning_requests(Result<std::unique_ptr<CompletionBackend>, WorkerFault> loaded, int in_fd,
                                            int out_fd);

}  // namespace tq::models
