/*
 * Serves a loaded model over two descriptors: sends a hello, then answers requests one at a time
 * until the input ends or a write fails. A detached reader thread queues requests and turns
 * cancels into a raised flag, while the calling thread takes requests from the queue, runs the
 * handler and writes a reply or a fault. The public functions supply the handler and the hello
 * fields for their kind of model and share the loop. A model that did not load is answered with a
 * single fault in place of the hello.
 */
#include "models/worker_serving.h"

#include <atomic>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <variant>

#include "base/object_key.h"
#include "models/channel.h"
#include "models/worker_faults.h"

namespace tq::models {

namespace {

// What the loop and the reader share about the request in progress. The
// reader's test of a cancel's id and its raising of the flag happen under
// the same lock as the loop's change of the current id, so a cancel only
// ever reaches the request it names.
struct ServingState {
  std::mutex mutex;
  // Zero means that no request is running, so a request sent with id 0 cannot be cancelled.
  uint64_t current_id = 0;
  // One flag serves the whole session; it is lowered before each request, not replaced.
  CancelFlag cancel = make_cancel_flag();
};

// Keeps reading while the loop is busy in a handler, which is what lets a cancel reach a running
// request. Returning gives up the queue's one sender, so the loop can see that no more requests
// will come.
void worker_request_reader(int in_fd, Sender<RequestEnvelope> queue, std::shared_ptr<ServingState> state) {
  for (;;) {
    auto frame = read_worker_frame(in_fd);
    if (!frame.ok()) return;
    switch (static_cast<WorkerFrameKind>(frame->kind)) {
      case WorkerFrameKind::Request: {
        auto envelope = read_request_envelope(frame->body);
        // Without a readable envelope there is no id to address a fault to, so reading ends here.
        // An unreadable cancel, below, is just skipped.
        if (!envelope.ok()) return;
        if (!queue.send(std::move(envelope).value())) return;
        break;
      }
      case WorkerFrameKind::Cancel: {
        auto cancel = read_cancel_envelope(frame->body);
        if (!cancel.ok()) break;
        std::lock_guard lock(state->mutex);
        // A cancel that names a request still in the queue, or one already answered, matches
        // nothing and is dropped.
        if (state->current_id != 0 && cancel->id == state->current_id) state->cancel->store(true);
        break;
      }
      // Any other kind byte is skipped, including the kinds a worker sends itself.
      default: break;
    }
  }
}

using Outcome = std::variant<std::pair<WorkerReply, std::string>, WorkerFault>;
using Handler = std::function<Outcome(const WorkerRequest&, const CancelFlag&)>;

Status<FrameError> write_outcome(int out_fd, uint64_t id, const Outcome& outcome) {
  if (const auto* reply = std::get_if<0>(&outcome)) {
    return write_worker_frame(out_fd, static_cast<uint8_t>(WorkerFrameKind::Reply),
                              records::write_worker_reply(ResponseHeader{id, reply->first}, reply->second));
  }
  return write_worker_frame(out_fd, static_cast<uint8_t>(WorkerFrameKind::Fault),
                            records::write_worker_fault(ErrorEnvelope{id, std::get<1>(outcome)}));
}

Status<FrameError> serve(const HelloInfo& hello, const Handler& handle, int in_fd, int out_fd) {
  // Sent before the reader starts, so the hello is the first frame out, and a failure here leaves
  // no thread behind.
  TQ_TRY(write_worker_frame(out_fd, static_cast<uint8_t>(WorkerFrameKind::Hello), records::write_worker_hello(hello)));
  auto state = std::make_shared<ServingState>();
  auto [sender, receiver] = make_channel<RequestEnvelope>();
  try {
    // Detached because the reader may still be blocked in a read when serve returns after a failed
    // write; a join would wait for more input. The thread holds its own shared_ptr to the state,
    // so the mutex and flag outlive this function if need be.
    std::thread(worker_request_reader, in_fd, std::move(sender), state).detach();
  } catch (const std::system_error& error) {
    return make_err(FrameError{FrameError::Kind::kIo, std::string("could not start the request reader: ") + error.what()});
  }
  while (std::optional<RequestEnvelope> envelope = receiver.recv()) {
    {
      // The flag is lowered and the new id set under one lock, so a late cancel of the previous
      // request cannot carry over into this one.
      std::lock_guard lock(state->mutex);
      state->cancel->store(false);
      state->current_id = envelope->id;
    }
    const Outcome outcome = handle(envelope->req, state->cancel);
    // The result is held until the id has been cleared. A cancel that arrives during the write may
    // still raise the flag, but the next request lowers it again.
    Status<FrameError> written = write_outcome(out_fd, envelope->id, outcome);
    {
      std::lock_guard lock(state->mutex);
      state->current_id = 0;
    }
    TQ_TRY(std::move(written));
  }
  return {};
}

Status<FrameError> send_load_fault(const WorkerFault& fault, int out_fd) {
  // Id 0, as no request has been read that the fault could belong to.
  return write_worker_frame(out_fd, static_cast<uint8_t>(WorkerFrameKind::Fault), records::write_worker_fault(ErrorEnvelope{0, fault}));
}

Outcome vector_outcome(Result<std::vector<float>, EngineError> vector) {
  if (!vector.ok()) return fault_from_engine_error(vector.error());
  return std::make_pair(WorkerReply{WorkerReply::Vector{}}, encode_vector_payload(*vector));
}

}  // namespace

Status<FrameError> serve_embedder_requests(Result<LoadedEmbedder, WorkerFault> loaded, int in_fd, int out_fd) {
  if (!loaded.ok()) return send_load_fault(loaded.error(), out_fd);
  const LlamaEmbedder embedder = loaded->embedder;
  HelloInfo hello = base_hello();
  hello.model_id = loaded->model_id;
  hello.dim = embedder.dim();
  hello.max_document_tokens = embedder.max_document_tokens();
  // Captures the local embedder by reference, which holds because serve calls the handler on this
  // thread and the detached reader has no access to it. The cancel flag is not used, so an
  // embedding runs to its end.
  Handler handle = [&embedder](const WorkerRequest& request, const CancelFlag&) -> Outcome {
    if (const auto* r = std::get_if<EmbedDocumentRequest>(&request)) return vector_outcome(embedder.embed_document(r->text));
    if (const auto* r = std::get_if<EmbedDocumentInteractiveRequest>(&request)) {
      return vector_outcome(embedder.embed_document_interactive(r->text));
    }
    if (const auto* r = std::get_if<EmbedQueryRequest>(&request)) return vector_outcome(embedder.embed_query(r->text));
    if (const auto* r = std::get_if<EmbedDocumentsRequest>(&request)) {
      auto vectors = embedder.embed_documents(r->texts);
      if (!vectors.ok()) return fault_from_engine_error(vectors.error());
      std::string payload;
      payload.reserve(vectors->size() * size_t{4} * embedder.dim());
      // The vectors are joined without separators, so the receiver has to cut the payload by the
      // width told in the hello. Two vectors of 3 floats make 24 bytes.
      for (const std::vector<float>& vector : *vectors) payload += encode_vector_payload(vector);
      return std::make_pair(WorkerReply{WorkerReply::Vector{}}, std::move(payload));
    }
    if (const auto* r = std::get_if<CountDocumentTokensRequest>(&request)) {
      auto count = embedder.count_document_tokens(r->text);
      if (!count.ok()) return fault_from_engine_error(count.error());
      return std::make_pair(WorkerReply{WorkerReply::Count{*count}}, std::string());
    }
    return WorkerFault{WorkerFaultKind::kOther, "request not served by an embedder worker"};
  };
  return serve(hello, handle, in_fd, out_fd);
}

Status<FrameError> serve_reranker_requests(Result<std::shared_ptr<Reranker>, WorkerFault> loaded, int in_fd,
                                           int out_fd) {
  if (!loaded.ok()) return send_load_fault(loaded.error(), out_fd);
  // The first star opens the Result and the second the pointer. The loaded parameter keeps the
  // reranker alive until serve returns.
  InProcessRerankModel model(**loaded);
  Handler handle = [&model](const WorkerRequest& request, const CancelFlag&) -> Outcome {
    if (const auto* r = std::get_if<ScoreManyRequest>(&request)) {
      auto scores = model.score(r->query, r->passages);
      if (!scores.ok()) return WorkerFault{WorkerFaultKind::kOther, scores.error()};
      return std::make_pair(WorkerReply{WorkerReply::Scores{std::move(scores).value()}}, std::string());
    }
    if (const auto* r = std::get_if<FitsRequest>(&request)) {
      return std::make_pair(WorkerReply{WorkerReply::Bool{model.fits(r->query, r->passage)}}, std::string());
    }
    return WorkerFault{WorkerFaultKind::kOther, "request not served by a reranker worker"};
  };
  return serve(base_hello(), handle, in_fd, out_fd);
}

Status<FrameError> serve_reasoning_requests(Result<std::unique_ptr<CompletionBackend>, WorkerFault> loaded, int in_fd,
                                            int out_fd) {
  if (!loaded.ok()) return send_load_fault(loaded.error(), out_fd);
  CompletionBackend& model = **loaded;
  HelloInfo hello = base_hello();
  hello.prompt_budget_tokens = model.prompt_budget_tokens();
  Handler handle = [&model](const WorkerRequest& request, const CancelFlag& cancel) -> Outcome {
    if (const auto* r = std::get_if<CompleteRequest>(&request)) {
      // Given to the model before the completion starts, so that a cancel read meanwhile raises
      // the very flag the model holds.
      model.set_cancel_flag(cancel);
      auto text = model.complete(r->prompt, r->grammar);
      // Belongs to the completion just made, so it is taken before the model is asked for anything
      // else.
      const bool hit_max = model.hit_max_tokens();
      if (!text.ok()) return fault_from_completion_error(text.error());
      return std::make_pair(WorkerReply{WorkerReply::Text{std::move(text).value(), hit_max}}, std::string());
    }
    if (const auto* r = std::get_if<CountPromptTokensRequest>(&request)) {
      return std::make_pair(WorkerReply{WorkerReply::Count{model.count_prompt_tokens(r->text)}}, std::string());
    }
    if (const auto* r = std::get_if<GroundednessFastRequest>(&request)) {
      std::vector<std::pair<ObjectKey, std::string>> cited;
      cited.reserve(r->cited.size());
      for (const auto& [id, text] : r->cited) {
        std::optional<ObjectKey> key = ObjectKey::parse(id);
        // One id that does not parse fails the whole request before the model runs, so no verdict
        // rests on a shortened list.
        if (!key) return WorkerFault{WorkerFaultKind::kOther, "bad object id " + id};
        cited.emplace_back(*key, text);
      }
      auto verdict = model.groundedness_fast(r->query, r->answer, cited);
      if (!verdict.ok()) return fault_from_completion_error(verdict.error());
      return std::make_pair(WorkerReply{WorkerReply::Bool{*verdict}}, std::string());
    }
    return WorkerFault{WorkerFaultKind::kOther, "request not served by a reasoning worker"};
  };
  return serve(hello, handle, in_fd, out_fd);
}

}  // namespace tq::models
