/*
 * Turns embedding, reranking and completion calls into requests to model workers, and the replies
 * back into vectors, counts, scores, verdicts or text. An embedding call copies the worker and
 * fallback handles under the slot mutex, sends without holding it, and moves to an in-process
 * model once the worker has failed to start twice running. Single texts and token counts share one
 * path keyed by request kind, while lists go to the document worker in runs. The embedder is built
 * from its document worker first; a query worker is checked against it when attached. Reranker and
 * completion calls have no fallback.
 */
#include "models/worker_models.h"

#include <algorithm>

#include "base/log.h"
#include "models/model_isolation.h"
#include "models/worker_faults.h"

namespace tq::models {

namespace {

// Reads 32 hexadecimal digits of either case as 16 bytes, the first digit of a pair being the high
// half: "1f" gives 1 * 16 + 15 = 31. Another length or character gives no id.
std::optional<ModelId> parse_model_id(std::string_view hex) {
  if (hex.size() != 32) return std::nullopt;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  ModelId id{};
  for (size_t i = 0; i < 16; ++i) {
    const int hi = digit(hex[2 * i]);
    const int lo = digit(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    id[i] = static_cast<uint8_t>(hi * 16 + lo);
  }
  return id;
}

// A count reply may arrive without a number. That is reported like a reply of the wrong type, so
// the caller gets either a number or an error.
Result<uint64_t, EngineError> count_from_answer(Result<WorkerAnswer, WorkerCallError> answer) {
  if (!answer.ok()) return make_err(EngineError::embedding(answer.error().text()));
  const auto* count = std::get_if<WorkerReply::Count>(&answer->reply.value);
  if (count == nullptr || !count->value) return make_err(EngineError::embedding(std::string(kUnexpectedWorkerReply)));
  return *count->value;
}

// Sends through the worker; once it could not be started twice in a row
// (or the fallback already took over), `give_up` answers in process.
template <typename Send, typename GiveUp>
auto through_worker_or_fallback(const ModelWorker& worker, const EmbedFallback* fallback, const Send& send,
                                const GiveUp& give_up) -> decltype(send()) {
  // With no fallback set, the worker's own result stands, failure included.
  if (fallback == nullptr) return send();
  // Asked before sending, so a worker already given up on is not tried again. Once in_process() is
  // true it stays true, and the worker is skipped whatever its failure count does later.
  if (worker.consecutive_connect_failures() > 1 || fallback->in_process()) return give_up("worker down");
  auto answer = send();
  if (answer.ok()) return answer;
  // Asked again because this send may have been the second failed start. At a count of 1 the error
  // goes back to the caller; at 2 this same request is answered in process.
  if (worker.consecutive_connect_failures() > 1) return give_up(answer.error().to_string());
  return answer;
}

}  // namespace

// The reply itself only says that a vector came; the floats are in the answer's payload and are
// decoded apart from it, so both have to be right.
Result<std::vector<float>, EngineError> vector_from_answer(Result<WorkerAnswer, WorkerCallError> answer) {
  if (!answer.ok()) return make_err(EngineError::embedding(answer.error().text()));
  if (!std::holds_alternative<WorkerReply::Vector>(answer->reply.value)) {
    return make_err(EngineError::embedding(std::string(kUnexpectedWorkerReply)));
  }
  std::optional<std::vector<float>> vector = decode_vector_payload(answer->payload);
  if (!vector) return make_err(EngineError::embedding("malformed vector from the worker"));
  return std::move(*vector);
}

// The vectors lie back to back in one payload, four bytes to a float. With a width of 384 a vector
// takes 1536 bytes, so a payload of 4608 bytes holds 3 vectors and the last one begins at byte
// 3072.
Result<Vectors, EngineError> vectors_from_answer(Result<WorkerAnswer, WorkerCallError> answer, size_t count,
                                                 uint16_t dim) {
  if (!answer.ok()) return make_err(EngineError::embedding(answer.error().text()));
  if (!std::holds_alternative<WorkerReply::Vector>(answer->reply.value)) {
    return make_err(EngineError::embedding(std::string(kUnexpectedWorkerReply)));
  }
  const size_t vector_bytes = size_t{4} * dim;
  const std::string_view payload = answer->payload;
  // The zero test has to come first: with a width of 0 the remainder would divide by zero.
  if (vector_bytes == 0 || payload.size() % vector_bytes != 0) {
    return make_err(EngineError::embedding("malformed vector from the worker"));
  }
  // Callers match vectors to texts by position, so an answer with too few or too many is refused
  // as a whole.
  if (payload.size() / vector_bytes != count) {
    return make_err(EngineError::embedding("the worker answered " + std::to_string(payload.size() / vector_bytes) +
                                           " vectors for " + std::to_string(count) + " texts"));
  }
  Vectors out;
  out.reserve(count);
  for (size_t i = 0; i < count; ++i) out.push_back(*decode_vector_payload(payload.substr(i * vector_bytes, vector_bytes)));
  return out;
}

// Rounds up to groups of eight: 8 texts get 60 seconds, 9 texts get 120. The lower bound of 1
// keeps an empty list from getting a limit of zero.
std::chrono::milliseconds embed_documents_limit(size_t count) {
  return kEmbedLimit * static_cast<int64_t>(std::max<size_t>(1, (count + 7) / 8));
}

// A fault is what the worker itself answered and keeps its kind. Without one the call failed on
// the daemon's side, and only the text is left to report.
CompletionError completion_error_from_call(const WorkerCallError& error) {
  if (const WorkerFault* fault = error.fault()) return completion_error_from_fault(*fault);
  return CompletionError::load_failed(error.text());
}

WorkerCommand embedder_worker_command(const std::filesystem::path& model_path) {
  return WorkerCommand{model_worker_exe_path(), {"--kind", "embedder", "--model", model_path.string()}};
}

WorkerCommand reranker_worker_command(const std::filesystem::path& model_path, int32_t threads) {
  return WorkerCommand{model_worker_exe_path(),
                       {"--kind", "reranker", "--model", model_path.string(), "--threads", std::to_string(threads)}};
}

WorkerCommand reasoning_worker_command(const std::filesystem::path& model_path, ReasoningTier tier) {
  return WorkerCommand{model_worker_exe_path(),
                       {"--kind", "reasoning", "--model", model_path.string(), "--tier", std::string(tier_name(tier))}};
}

// ---- fallback --------------------------------------------------------------

Result<LlamaEmbedder, EngineError> EmbedFallback::take_over(std::string_view worker_name, std::string_view reason) {
  // Held through the load, so that requests arriving together wait for one load instead of each
  // loading a model. Later calls find it loaded and get a copy of the handle.
  std::lock_guard lock(mutex_);
  if (!loaded_) {
    base::log_text_with_tag("tavelquorn", std::string(worker_name) + " worker could not be started twice in a row (" +
                                              std::string(reason) + "); embedding in process from now on");
    // A failed load returns from here with loaded_ still empty and in_process_ still false, so the
    // next call logs the line and tries again.
    TQ_ASSIGN_OR_RETURN(LlamaEmbedder embedder, loader_());
    loaded_ = std::move(embedder);
    // Set only after the model is stored, as this is what makes through_worker_or_fallback stop
    // using the worker. Nothing sets it back.
    in_process_.store(true);
  }
  return *loaded_;
}

// ---- the worker-backed embedder -------------------------------------------

void DaemonEmbedder::set_fallback(std::shared_ptr<EmbedFallback> fallback) {
  // Requests copy this pointer under the same mutex, so one already under way keeps the fallback
  // it started with.
  std::lock_guard lock(shared_->slot_mutex);
  shared_->fallback = std::move(fallback);
}

// Null until attach_query_worker has filled the slot, which may happen while other threads are
// embedding; hence the lock.
std::shared_ptr<ModelWorker> DaemonEmbedder::query_worker() const {
  std::lock_guard lock(shared_->slot_mutex);
  return shared_->query;
}

// The path of every single-text operation, with the worker up or down. It picks the worker, builds
// one way to send and one to answer in process, and lets through_worker_or_fallback choose. The
// Answer holds a vector for the three embedding kinds and a number for the token count; the public
// wrappers rely on this, as std::get throws on the wrong alternative.
Result<DaemonEmbedder::Answer, EngineError> DaemonEmbedder::worker_down_fallback(EmbedRequestKind kind,
                                                                                std::string_view text) const {
  std::shared_ptr<ModelWorker> worker;
  std::shared_ptr<EmbedFallback> fallback;
  {
    // Both handles are copied in this short block, so the mutex is free during a call that may
    // last 60 seconds, and the copies keep worker and fallback alive until the request ends.
    std::lock_guard lock(shared_->slot_mutex);
    // Plain documents stay on the document worker. Queries, interactive documents and token counts
    // go to the query worker once there is one, and so no longer share a worker with
    // embed_documents.
    worker = kind == EmbedRequestKind::Document || shared_->query == nullptr ? shared_->document : shared_->query;
    fallback = shared_->fallback;
  }
  auto send = [&]() -> Result<Answer, EngineError> {
    const std::string owned(text);
    switch (kind) {
      case EmbedRequestKind::Query: {
        TQ_ASSIGN_OR_RETURN(std::vector<float> v, vector_from_answer(worker->call(EmbedQueryRequest{owned}, kEmbedLimit)));
        return Answer(std::move(v));
      }
      case EmbedRequestKind::Document: {
        TQ_ASSIGN_OR_RETURN(std::vector<float> v,
                            vector_from_answer(worker->call(EmbedDocumentRequest{owned}, kEmbedLimit)));
        return Answer(std::move(v));
      }
      case EmbedRequestKind::DocumentInteractive: {
        TQ_ASSIGN_OR_RETURN(std::vector<float> v,
                            vector_from_answer(worker->call(EmbedDocumentInteractiveRequest{owned}, kEmbedLimit)));
        return Answer(std::move(v));
      }
      case EmbedRequestKind::CountDocumentTokens: {
        TQ_ASSIGN_OR_RETURN(uint64_t n, count_from_answer(worker->call(CountDocumentTokensRequest{owned}, kEmbedLimit)));
        return Answer(n);
      }
    }
    return make_err(EngineError::embedding(std::string(kUnexpectedWorkerReply)));
  };
  auto give_up = [&](std::string_view reason) -> Result<Answer, EngineError> {
    // The fallback is not null here, because through_worker_or_fallback calls give_up only when it
    // was given one. A failed load becomes this request's error.
    TQ_ASSIGN_OR_RETURN(LlamaEmbedder local, fallback->take_over(worker->name(), reason));
    switch (kind) {
      case EmbedRequestKind::Query: {
        TQ_ASSIGN_OR_RETURN(std::vector<float> v, local.embed_query(text));
        return Answer(std::move(v));
      }
      case EmbedRequestKind::Document: {
        TQ_ASSIGN_OR_RETURN(std::vector<float> v, local.embed_document(text));
        return Answer(std::move(v));
      }
      case EmbedRequestKind::DocumentInteractive: {
        TQ_ASSIGN_OR_RETURN(std::vector<float> v, local.embed_document_interactive(text));
        return Answer(std::move(v));
      }
      case EmbedRequestKind::CountDocumentTokens: {
        TQ_ASSIGN_OR_RETURN(uint32_t n, count_document_tokens_in_process(local, text));
        // The in-process counter gives 32 bits. Widening makes the variant hold the same
        // alternative as a count from the worker.
        return Answer(static_cast<uint64_t>(n));
      }
    }
    return make_err(EngineError::embedding(std::string(kUnexpectedWorkerReply)));
  };

  return through_worker_or_fallback(*worker, fallback.get(), send, give_up);
}

Result<std::vector<float>, EngineError> DaemonEmbedder::embed_query(std::string_view text) const {
  TQ_ASSIGN_OR_RETURN(Answer a, worker_down_fallback(EmbedRequestKind::Query, text));
  return std::get<std::vector<float>>(std::move(a));
}

Result<std::vector<float>, EngineError> DaemonEmbedder::embed_document(std::string_view text) const {
  TQ_ASSIGN_OR_RETURN(Answer a, worker_down_fallback(EmbedRequestKind::Document, text));
  return std::get<std::vector<float>>(std::move(a));
}

Result<std::vector<float>, EngineError> DaemonEmbedder::embed_document_interactive(std::string_view text) const {
  TQ_ASSIGN_OR_RETURN(Answer a, worker_down_fallback(EmbedRequestKind::DocumentInteractive, text));
  return std::get<std::vector<float>>(std::move(a));
}

// Sends the list in order, one request for each run of texts, and joins the answers so that vector
// i belongs to text i. The limit follows the run, not the list: a full run of 32 texts gets 4 * 60
// = 240 seconds.
Result<Vectors, EngineError> DaemonEmbedder::documents_through_worker(ModelWorker& worker,
                                                                     const std::vector<std::string>& texts) const {
  Vectors out;
  out.reserve(texts.size());
  for (const auto& [begin, end] : embed_documents_runs(texts, shared_->width, kEmbedDocumentsMaxTexts,
                                                       shared_->frame_budget)) {
    EmbedDocumentsRequest request{std::vector<std::string>(texts.begin() + begin, texts.begin() + end)};
    // The first run that fails ends the whole call, and the vectors of earlier runs are dropped
    // with it.
    TQ_ASSIGN_OR_RETURN(Vectors run, vectors_from_answer(worker.call(request, embed_documents_limit(end - begin)),
                                                         end - begin, shared_->width));
    for (std::vector<float>& vector : run) out.push_back(std::move(vector));
  }
  return out;
}

Result<Vectors, EngineError> DaemonEmbedder::embed_documents(const std::vector<std::string>& texts) const {
  // An empty list succeeds without touching the worker or loading the fallback.
  if (texts.empty()) return Vectors{};
  std::shared_ptr<ModelWorker> worker;
  std::shared_ptr<EmbedFallback> fallback;
  {
    std::lock_guard lock(shared_->slot_mutex);
    worker = shared_->document;
    fallback = shared_->fallback;
  }
  auto send = [&] { return documents_through_worker(*worker, texts); };
  auto give_up = [&](std::string_view reason) -> Result<Vectors, EngineError> {
    TQ_ASSIGN_OR_RETURN(LlamaEmbedder local, fallback->take_over(worker->name(), reason));
    // Embeds the whole list again, including runs the worker had already answered, so one result
    // never mixes vectors of the two sources.
    return local.embed_documents(texts);
  };
  return through_worker_or_fallback(*worker, fallback.get(), send, give_up);
}

Result<uint64_t, EngineError> DaemonEmbedder::count_document_tokens(std::string_view text) const {
  TQ_ASSIGN_OR_RETURN(Answer a, worker_down_fallback(EmbedRequestKind::CountDocumentTokens, text));
  return std::get<uint64_t>(a);
}

// Model id, token limit and width are written here without the lock, while no other thread can
// have the embedder. The accessors later read them without it too, so they must not change
// afterwards.
Result<DaemonEmbedder, std::string> embedder_via_worker(std::shared_ptr<ModelWorker> worker) {
  const HelloInfo hello = worker->info();
  std::optional<ModelId> id = parse_model_id(hello.model_id);
  if (!id) return make_err(std::string("the embedder worker reported no model id"));
  DaemonEmbedder embedder;
  embedder.shared_->document = std::move(worker);
  embedder.shared_->model_id = *id;
  embedder.shared_->max_document_tokens = hello.max_document_tokens;
  embedder.shared_->width = hello.dim;
  return embedder;
}

Result<std::monostate, std::string> attach_query_worker(DaemonEmbedder& embedder, std::shared_ptr<ModelWorker> worker) {
  const HelloInfo hello = worker->info();
  std::optional<ModelId> id = parse_model_id(hello.model_id);
  // Both have to match because the two workers serve one embedder: embed_document uses one and
  // embed_document_interactive the other, and callers get vectors from both as if from a single
  // model.
  if (!id || *id != embedder.model_id() || hello.dim != embedder.dim()) {
    return make_err("the query worker reports model " + hello.model_id + " dim " + std::to_string(hello.dim) +
                    ", the document worker " + model_id_hex(embedder.model_id()) + " dim " +
                    std::to_string(embedder.dim()));
  }
  std::lock_guard lock(embedder.shared_->slot_mutex);
  // The first worker attached stays. A second matching one is not taken up, yet the call still
  // reports success.
  if (embedder.shared_->query == nullptr) embedder.shared_->query = std::move(worker);
  return std::monostate{};
}

// ---- either form -----------------------------------------------------------

uint16_t Embedder::dim() const {
  return std::visit([](const auto& e) { return e.dim(); }, form_);
}

ModelId Embedder::model_id() const {
  // The lambda returns by value, which copies the id even where a form hands out a reference.
  // std::visit needs the same result type from both forms.
  return std::visit([](const auto& e) { return e.model_id(); }, form_);
}

uint64_t Embedder::max_document_tokens() const {
  // The stated return type brings both forms to 64 bits, for the same reason.
  return std::visit([](const auto& e) -> uint64_t { return e.max_document_tokens(); }, form_);
}

Result<std::vector<float>, EngineError> Embedder::embed_query(std::string_view text) const {
  return std::visit([&](const auto& e) { return e.embed_query(text); }, form_);
}

Result<std::vector<float>, EngineError> Embedder::embed_document(std::string_view text) const {
  return std::visit([&](const auto& e) { return e.embed_document(text); }, form_);
}

Result<std::vector<float>, EngineError> Embedder::embed_document_interactive(std::string_view text) const {
  return std::visit([&](const auto& e) { return e.embed_document_interactive(text); }, form_);
}

Result<Vectors, EngineError> Embedder::embed_documents(const std::vector<std::string>& texts) const {
  return std::visit([&](const auto& e) { return e.embed_documents(texts); }, form_);
}

Result<uint64_t, EngineError> Embedder::count_document_tokens(std::string_view text) const {
  // Not a std::visit like its neighbours, because the in-process form counts through a free
  // function with a 32-bit result.
  if (const LlamaEmbedder* local = llama()) {
    TQ_ASSIGN_OR_RETURN(uint32_t n, count_document_tokens_in_process(*local, text));
    return static_cast<uint64_t>(n);
  }
  return daemon()->count_document_tokens(text);
}

// Gives one vector more than there are documents, the query's last: three documents give four
// vectors. Through the worker the documents go as interactive requests, and so to the query worker
// when one is attached. The first failure ends the call without any vectors.
Result<Vectors, EngineError> Embedder::embed_save_with_query(const std::vector<std::string_view>& documents,
                                                             std::string_view query) const {
  if (const LlamaEmbedder* local = llama()) return local->embed_save_with_query(documents, query);
  Vectors out;
  out.reserve(documents.size() + 1);
  for (std::string_view text : documents) {
    TQ_ASSIGN_OR_RETURN(std::vector<float> vector, daemon()->embed_document_interactive(text));
    out.push_back(std::move(vector));
  }
  TQ_ASSIGN_OR_RETURN(std::vector<float> vector, daemon()->embed_query(query));
  out.push_back(std::move(vector));
  return out;
}

// ---- reranker and completion model ----------------------------------------

Result<std::vector<float>, std::string> WorkerReranker::score(const std::string& query,
                                                               const std::vector<std::string>& passages) {
  // All passages travel in one request under a single limit of 60 seconds, however many there are.
  auto answer = worker_->call(ScoreManyRequest{query, passages}, kScoreLimit);
  if (!answer.ok()) return make_err(answer.error().text());
  auto* scores = std::get_if<WorkerReply::Scores>(&answer->reply.value);
  if (scores == nullptr) return make_err(std::string(kUnexpectedWorkerReply));
  return std::move(scores->values);
}

// False also stands for a failed call or an unexpected reply, so a caller cannot tell a pair that
// is too long from a worker that did not answer.
bool WorkerReranker::fits(const std::string& query, const std::string& passage) {
  auto answer = worker_->call(FitsRequest{query, passage}, kFitsLimit);
  if (!answer.ok()) return false;
  const auto* verdict = std::get_if<WorkerReply::Bool>(&answer->reply.value);
  return verdict != nullptr && verdict->value;
}

std::unique_ptr<WorkerCompletionModel> completion_via_worker(std::shared_ptr<ModelWorker> worker) {
  // The constructor is private and open only to this friend function, which std::make_unique could
  // not use.
  std::unique_ptr<WorkerCompletionModel> model(new WorkerCompletionModel(std::move(worker)));
  // Read once from the worker's hello, so prompt_budget_tokens() answers later without a request
  // or a lock.
  model->prompt_budget_tokens_ = model->worker_->info().prompt_budget_tokens;
  return model;
}

// Takes effect with the next complete(); a completion already running keeps the flag it copied at
// its start.
void WorkerCompletionModel::set_cancel_flag(CancelFlag flag) {
  std::lock_guard lock(cancel_mutex_);
  cancel_ = std::move(flag);
}

Result<std::string, CompletionError> WorkerCompletionModel::complete(const std::string& prompt,
                                                                     const std::optional<std::string>& grammar) {
  CancelFlag cancel;
  {
    // Only the copy is made under the lock. Holding it through the call could block
    // set_cancel_flag for up to 90 seconds.
    std::lock_guard lock(cancel_mutex_);
    cancel = cancel_;
  }
  auto answer = worker_->call(CompleteRequest{prompt, grammar}, kCompleteLimit, cancel);
  if (!answer.ok()) return make_err(completion_error_from_call(answer.error()));
  auto* text = std::get_if<WorkerReply::Text>(&answer->reply.value);
  if (text == nullptr) return make_err(CompletionError::generation(std::string(kUnexpectedWorkerReply)));
  // Written only when text came back, so after a failed call hit_max_tokens() still tells of the
  // last completion that was answered.
  hit_max_tokens_.store(text->hit_max_tokens);
  return std::move(text->text);
}

// No number means unknown, not zero: a failed call, a reply of another type and a count the worker
// left out all end that way.
std::optional<uint64_t> WorkerCompletionModel::count_prompt_tokens(const std::string& text) {
  auto answer = worker_->call(CountPromptTokensRequest{text}, kEmbedLimit);
  if (!answer.ok()) return std::nullopt;
  const auto* count = std::get_if<WorkerReply::Count>(&answer->reply.value);
  if (count == nullptr) return std::nullopt;
  return count->value;
}

Result<bool, CompletionError> WorkerCompletionModel::groundedness_fast(
    const std::string& query, const std::string& answer_text, const std::vector<std::pair<ObjectKey, std::string>>& cited) {
  GroundednessFastRequest request;
  request.query = query;
  request.answer = answer_text;
  // The keys go over as text, each beside its passage and in the caller's order.
  for (const auto& [key, text] : cited) request.cited.emplace_back(key.to_string(), text);
  // Shares the completion time limit but passes no cancel flag, so set_cancel_flag does not reach
  // this call.
  auto answer = worker_->call(request, kCompleteLimit);
  if (!answer.ok()) return make_err(completion_error_from_call(answer.error()));
  const auto* verdict = std::get_if<WorkerReply::Bool>(&answer->reply.value);
  if (verdict == nullptr) return make_err(CompletionError::generation(std::string(kUnexpectedWorkerReply)));
  return verdict->value;
}

}  // namespace tq::models
