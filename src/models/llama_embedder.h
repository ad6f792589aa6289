// LlamaEmbedder: the in-process embedder. A GGUF embedding model run by
// llama.cpp in this process turns texts into vectors, on three long-lived
// worker threads (queries; documents, at background priority; interactive
// saves) or, when a thread is missing or has died, on a fresh context on the
// caller's thread. A list of texts is packed into as few decodes as its
// tokens fit, each text one sequence of the batch, and a thread decodes the
// jobs of many callers waiting on it together. Copies share the model
// and the threads; the threads end with the last copy. Owns the model handle
// and its worker threads.
#pragma once

#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "models/embed_worker.h"
#include "models/llama_backend.h"
#include "base/engine_error.h"

namespace tq::models {

inline constexpr std::string_view kQueryPrefix = "search_query: ";
inline constexpr std::string_view kDocumentPrefix = "search_document: ";
inline constexpr uint32_t kEmbedContextSize = 2048;
// Texts one decode may carry. Running the model once per piece cost a
// whole pass of its graph, and of its threads' hand-offs, for a few dozen
// tokens; a pack of pieces shares one. Each piece is a sequence of its own
// in the batch, so its pooled vector is the one it gets alone, within the
// half-precision rounding of the model's sums (where a piece stands in a
// batch changes their order): below the step of the fp16 the store keeps.
inline constexpr uint32_t kEmbedSequencesPerDecode = 64;
// Tokens one decode packs from several sequences. For a model without a
// cache (the BERT family) llama.cpp attends over every pair of a batch's
// tokens and masks the pairs of different sequences, so a pack costs more
// per token the larger it grows, while a decode's own cost beside its
// tokens is small: on the tiny model a pack of 8 short saves cost about 10%
// more per save than two packs of 4, and a pack of 16 about 30% more than
// four. A sequence longer than this still goes alone, up to the window.
inline constexpr uint32_t kEmbedTokensPerDecode = 192;

// The task prefixes put before queries and documents. They follow the
// model: the nomic-bert family (the default embedder) was trained with
// "search_query: " and "search_document: " and needs them; other embedders
// (plain BERT-style models such as the word-vector demo embedder, for which
// the prefix words would only be noise shared by every text) get the text
// as it is.
struct TaskPrefixes {
  std::string_view query;
  std::string_view document;
};
TaskPrefixes task_prefixes_for(std::string_view architecture);

class LlamaEmbedder {
 public:
  // Hashes the file (its first 16 digest bytes are the model id), starts the
  // backend, loads the model on the CPU, checks its width, and starts the
  // worker threads unless TAVELQUORN_EMBED_WORKER is "0".
  static Result<LlamaEmbedder, EngineError> load(const std::filesystem::path& path);

  uint16_t dim() const { return state_->width; }
  const ModelId& model_id() const { return state_->model_id; }
  uint32_t max_document_tokens() const { return state_->context_size; }
  uint32_t context_size() const { return state_->context_size; }
  const TaskPrefixes& prefixes() const { return state_->prefixes; }

  Result<std::vector<float>, EngineError> embed_query(std::string_view text) const;
  Result<std::vector<float>, EngineError> embed_document(std::string_view text) const;
  Result<std::vector<float>, EngineError> embed_document_interactive(std::string_view text) const;
  Result<Vectors, EngineError> embed_documents(const std::vector<std::string>& texts) const;
  Result<Vectors, EngineError> embed_documents_interactive(const std::vector<std::string>& texts) const;
  // Tokens of the document prefix + text with the vocabulary's special tokens.
  Result<uint32_t, EngineError> count_document_tokens(std::string_view text) const;
  // Tokens of prefix + text (NULs removed) with the vocabulary's special tokens.
  Result<uint32_t, EngineError> count_tokens_with_prefix(std::string_view prefix, std::string_view text) const;

  // One embedding of prefix + text, through `worker` when it is usable.
  Result<std::vector<float>, EngineError> embed_on_context(std::string_view prefix, std::string_view text,
                                                           const std::shared_ptr<EmbedWorker>& worker) const;
  // One embedding of prefix + text for every text, in order, packed into as
  // few decodes as fit, through `worker` when it is usable. A text too long
  // for the window fails the call before anything is decoded.
  Result<Vectors, EngineError> embed_all_on_context(std::string_view prefix, const std::vector<std::string_view>& texts,
                                                    const std::shared_ptr<EmbedWorker>& worker) const;
  // A save's document vectors of `documents` and then the query vector of
  // `query`, packed like a list of documents (so in one decode when they
  // fit), on the interactive save's thread. Each sequence is pooled alone, so
  // every vector is the one its own call gives, within the rounding noted
  // above.
  Result<Vectors, EngineError> embed_save_with_query(const std::vector<std::string_view>& documents,
                                                     std::string_view query) const;

  // Which worker threads run (tests and diagnostics).
  bool has_query_worker() const { return state_->query_worker != nullptr; }
  bool has_document_worker() const { return state_->document_worker != nullptr; }
  bool has_save_worker() const { return state_->save_worker != nullptr; }

  // What a worker thread was handed and did (tests and benchmarks); none
  // when that thread never started. `which` is "query", "doc" or "save".
  std::shared_ptr<const EmbedWorkerCounts> worker_counts(std::string_view which) const;

  // Tests: makes a worker thread end as if it had died, or forgets a worker
  // as if it had never started, or makes it wait for `release` before it
  // takes the jobs sent after this call.
  void end_worker_thread_for_testing(std::string_view which) const;
  void drop_worker_for_testing(std::string_view which);
  void hold_worker_for_testing(std::string_view which, std::shared_future<void> release) const;

 private:
  struct State {
    SharedLlamaModel model;
    const LlamaBackend* backend = nullptr;
    ModelId model_id{};
    std::shared_ptr<EmbedWorker> query_worker;
    std::shared_ptr<EmbedWorker> document_worker;
    std::shared_ptr<EmbedWorker> save_worker;
    uint32_t context_size = kEmbedContextSize;
    TaskPrefixes prefixes{kQueryPrefix, kDocumentPrefix};
    uint16_t width = 0;
    bool op_offload = false;
  };

  explicit LlamaEmbedder(std::shared_ptr<State> state) : state_(std::move(state)) {}
  EmbedContextSettings context_settings() const;
  Result<std::vector<llama_token>, EngineError> prefixed_tokens(std::string_view prefix, std::string_view text) const;
  // The tokens, refused when they do not fit the window.
  Result<std::vector<llama_token>, EngineError> window_tokens(std::string_view prefix, std::string_view text) const;
  // One pooled vector per token sequence, in order, packed into as few
  // decodes as fit, through `worker` when it is usable.
  Result<Vectors, EngineError> embed_sequences(const std::vector<std::vector<llama_token>>& sequences,
                                               const std::shared_ptr<EmbedWorker>& worker) const;
  // Interactive saves use the save thread, else the document thread.
  const std::shared_ptr<EmbedWorker>& interactive_worker() const;
  std::shared_ptr<EmbedWorker> start_embed_worker(const std::string& name, bool background) const;
  std::shared_ptr<EmbedWorker>* worker_slot(std::string_view which) const;

  std::shared_ptr<State> state_;
};

// Tokens of the document prefix + text (NULs removed) on the in-process model.
Result<uint32_t, EngineError> count_document_tokens_in_process(const LlamaEmbedder& embedder, std::string_view text);

}  // namespace tq::models
