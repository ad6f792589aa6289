// The worker-backed forms of the daemon's three kinds of model: the
// embedder (`DaemonEmbedder`, on a document worker and optionally a query
// worker, with the in-process fallback of `EmbedFallback`), the reranker
// (`WorkerReranker`) and the completion model (`WorkerCompletionModel`).
// Each operation is one request through a `ModelWorker`, with its time limit
// and the reply it expects; every other outcome becomes the operation's
// failure. Also `Embedder`, the daemon's embedder of either form. Owns the
// worker handles it holds.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"
#include "models/completion_backend.h"
#include "models/llama_embedder.h"
#include "models/model_worker.h"
#include "models/reasoning_catalogue.h"
#include "models/reranker.h"
#include "base/engine_error.h"

namespace tq::models {

inline constexpr std::string_view kUnexpectedWorkerReply = "unexpected worker reply";

// The in-process embedder that takes over for good once the embedder's
// worker cannot be started twice in a row.
class EmbedFallback {
 public:
  using Loader = std::function<Result<LlamaEmbedder, EngineError>()>;
  explicit EmbedFallback(Loader loader) : loader_(std::move(loader)) {}

  bool in_process() const { return in_process_.load(); }
  // Loads on first use (writing the one line that says so) and gives the
  // in-process embedder; a failed load is retried by the next request.
  Result<LlamaEmbedder, EngineError> take_over(std::string_view worker_name, std::string_view reason);

 private:
  Loader loader_;
  std::mutex mutex_;
  std::optional<LlamaEmbedder> loaded_;
  std::atomic<bool> in_process_{false};
};

enum class EmbedRequestKind { Query, Document, DocumentInteractive, CountDocumentTokens };

// The worker-backed embedder. Copies share the workers and the fallback.
class DaemonEmbedder {
 public:
  uint16_t dim() const { return shared_->width; }
  const ModelId& model_id() const { return shared_->model_id; }
  uint64_t max_document_tokens() const { return shared_->max_document_tokens; }

  void set_fallback(std::shared_ptr<EmbedFallback> fallback);
  std::shared_ptr<ModelWorker> document_worker() const { return shared_->document; }
  std::shared_ptr<ModelWorker> query_worker() const;

  Result<std::vector<float>, EngineError> embed_query(std::string_view text) const;
  Result<std::vector<float>, EngineError> embed_document(std::string_view text) const;
  Result<std::vector<float>, EngineError> embed_document_interactive(std::string_view text) const;
  Result<Vectors, EngineError> embed_documents(const std::vector<std::string>& texts) const;
  Result<uint64_t, EngineError> count_document_tokens(std::string_view text) const;

  // Lists are sent in runs that keep each request and answer under this
  // many bytes (the frame limit unless a test lowers it).
  void set_frame_budget_for_testing(size_t bytes) { shared_->frame_budget = bytes; }

 private:
  friend Result<DaemonEmbedder, std::string> embedder_via_worker(std::shared_ptr<ModelWorker> worker);
  friend Result<std::monostate, std::string> attach_query_worker(DaemonEmbedder& embedder,
                                                                std::shared_ptr<ModelWorker> worker);
  struct Shared {
    std::shared_ptr<ModelWorker> document;
    mutable std::mutex slot_mutex;
    std::shared_ptr<ModelWorker> query;  // filled at most once
    ModelId model_id{};
    uint64_t max_document_tokens = 0;
    uint16_t width = 0;
    std::shared_ptr<EmbedFallback> fallback;
    size_t frame_budget = kMaxFrameBody;
  };
  using Answer = std::variant<std::vector<float>, uint64_t>;
  Result<Answer, EngineError> worker_down_fallback(EmbedRequestKind kind, std::string_view text) const;
  Result<Vectors, EngineError> documents_through_worker(ModelWorker& worker,
                                                        const std::vector<std::string>& texts) const;

  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

// Builds the embedder from the started "embedder" worker's hello: its model
// id must be 32 hexadecimal digits ("the embedder worker reported no model
// id" otherwise, and the worker is released).
Result<DaemonEmbedder, std::string> embedder_via_worker(std::shared_ptr<ModelWorker> worker);
// Attaches the "embedder_query" worker when its hello names the same model
// and width; otherwise the worker is released and queries stay on the
// document worker.
Result<std::monostate, std::string> attach_query_worker(DaemonEmbedder& embedder, std::shared_ptr<ModelWorker> worker);

// The daemon's embedder of either form. Copies share the model or workers.
class Embedder {
 public:
  Embedder(LlamaEmbedder in_process) : form_(std::move(in_process)) {}
  Embedder(DaemonEmbedder via_worker) : form_(std::move(via_worker)) {}

  bool in_process() const { return form_.index() == 0; }
  // A fixed text naming the form, for keys of cached vectors.
  std::string_view kind_name() const { return in_process() ? "in_process" : "worker"; }
  uint16_t dim() const;
  ModelId model_id() const;
  uint64_t max_document_tokens() const;

  Result<std::vector<float>, EngineError> embed_query(std::string_view text) const;
  Result<std::vector<float>, EngineError> embed_document(std::string_view text) const;
  Result<std::vector<float>, EngineError> embed_document_interactive(std::string_view text) const;
  Result<Vectors, EngineError> embed_documents(const std::vector<std::string>& texts) const;
  Result<uint64_t, EngineError> count_document_tokens(std::string_view text) const;
  // A save's document vectors of `documents`, then the query vector of
  // `query`: in one decode in process, through the worker one request after
  // the other.
  Result<Vectors, EngineError> embed_save_with_query(const std::vector<std::string_view>& documents,
                                                     std::string_view query) const;

  const LlamaEmbedder* llama() const { return std::get_if<LlamaEmbedder>(&form_); }
  const DaemonEmbedder* daemon() const { return std::get_if<DaemonEmbedder>(&form_); }

 private:
  std::variant<LlamaEmbedder, DaemonEmbedder> form_;
};

// The reranker in a "reranker" worker.
class WorkerReranker : public RerankModel {
 public:
  explicit WorkerReranker(std::shared_ptr<ModelWorker> worker) : worker_(std::move(worker)) {}
  Result<std::vector<float>, std::string> score(const std::string& query,
                                                 const std::vector<std::string>& passages) override;
  bool fits(const std::string& query, const std::string& passage) override;
  std::optional<std::pair<uint64_t, uint32_t>> pair_tokens(const std::string&, const std::string&) override {
    return std::nullopt;
  }
  const std::shared_ptr<ModelWorker>& worker() const { return worker_; }

 private:
  std::shared_ptr<ModelWorker> worker_;
};

// The reasoning model in a "reasoning" worker.
class WorkerCompletionModel : public CompletionBackend {
 public:
  Result<std::string, CompletionError> complete(const std::string& prompt,
                                                const std::optional<std::string>& grammar) override;
  void set_cancel_flag(CancelFlag flag) override;
  bool hit_max_tokens() const override { return hit_max_tokens_.load(); }
  std::optional<uint64_t> prompt_budget_tokens() const override { return prompt_budget_tokens_; }
  std::optional<uint64_t> count_prompt_tokens(const std::string& text) override;
  Result<bool, CompletionError> groundedness_fast(const std::string& query, const std::string& answer,
                                                  const std::vector<std::pair<ObjectKey, std::string>>& cited) override;

 private:
  friend std::unique_ptr<WorkerCompletionModel> completion_via_worker(std::shared_ptr<ModelWorker> worker);
  explicit WorkerCompletionModel(std::shared_ptr<ModelWorker> worker) : worker_(std::move(worker)) {}

  std::optional<uint64_t> prompt_budget_tokens_;
  std::shared_ptr<ModelWorker> worker_;
  std::mutex cancel_mutex_;
  CancelFlag cancel_ = make_cancel_flag();
  std::atomic<bool> hit_max_tokens_{false};
};

std::unique_ptr<WorkerCompletionModel> completion_via_worker(std::shared_ptr<ModelWorker> worker);

// How the daemon starts each worker: the program of model_worker_exe_path
// with the kind's arguments.
WorkerCommand embedder_worker_command(const std::filesystem::path& model_path);
WorkerCommand reranker_worker_command(const std::filesystem::path& model_path, int32_t threads);
WorkerCommand reasoning_worker_command(const std::filesystem::path& model_path, ReasoningTier tier);

// The time limits of the requests.
inline constexpr std::chrono::milliseconds kEmbedLimit{60000};
inline constexpr std::chrono::milliseconds kScoreLimit{60000};
inline constexpr std::chrono::milliseconds kFitsLimit{3000};
inline constexpr std::chrono::milliseconds kCompleteLimit{90000};

// A CompletionError from a failed call (a daemon-side text is LoadFailed).
CompletionError completion_error_from_call(const WorkerCallError& error);

// The vector of a Vector answer, or the failure.
Result<std::vector<float>, EngineError> vector_from_answer(Result<WorkerAnswer, WorkerCallError> answer);
// The `count` vectors, each `dim` wide, of an EmbedDocuments answer, or the
// failure (also when the worker answered another number of vectors).
Result<Vectors, EngineError> vectors_from_answer(Result<WorkerAnswer, WorkerCallError> answer, size_t count,
                                                 uint16_t dim);
// How long one EmbedDocuments request of `count` texts may take: the single
// text's limit for every eight texts begun.
std::chrono::milliseconds embed_documents_limit(size_t count);
// The most texts one EmbedDocuments request carries.
inline constexpr size_t kEmbedDocumentsMaxTexts = 32;

}  // namespace tq::models
