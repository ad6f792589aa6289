/*
 * Turns texts into pooled vectors: each text is prefixed, tokenised and checked against the
 * window, then packed with its neighbours into decodes. The public embed calls differ in their
 * prefix and worker and meet in embed_sequences, which queues the packs on the worker and decodes
 * whatever it left unanswered on the caller's thread. Copies of an embedder share one State, so a
 * worker found dead through one copy is skipped by the others as well.
 */
#include "models/llama_embedder.h"

#include <atomic>

#include "base/log.h"
#include "models/model_settings.h"

namespace tq::models {

namespace {

std::atomic<bool> g_worker_gone_reported{false};

// A model without this key gives an empty string, for which task_prefixes_for chooses no prefixes.
std::string model_architecture(const llama_model* model) {
  char value[128];
  const int32_t n = llama_model_meta_val_str(model, "general.architecture", value, sizeof value);
  return n < 0 ? std::string() : std::string(value);
}

}  // namespace

TaskPrefixes task_prefixes_for(std::string_view architecture) {
  if (architecture == "nomic-bert" || architecture == "nomic-bert-moe") return {kQueryPrefix, kDocumentPrefix};
  return {"", ""};
}

Result<LlamaEmbedder, EngineError> LlamaEmbedder::load(const std::filesystem::path& path) {
  auto digest = model_file_sha256(path);
  if (!digest.ok()) return make_err(EngineError::embedding(digest.error().message()));
  TQ_ASSIGN_OR_RETURN(const LlamaBackend* backend, init_llama_backend());

  llama_model_params params = llama_model_default_params();
  params.n_gpu_layers = 0;
  // llama.cpp reads this list up to its null entry, so the list names no device. Leaving
  // params.devices null would instead offer it the devices it finds.
  static ggml_backend_dev_t no_devices[] = {nullptr};
  params.devices = no_devices;
  llama_model* raw = llama_model_load_from_file(path.c_str(), params);
  if (raw == nullptr) {
    return make_err(EngineError::embedding("failed to load model " + path.string() + ": llama.cpp could not load the file"));
  }
  // From here on raw is only borrowed: model, and later state, holds the handle, which keeps raw
  // usable for the calls below.
  SharedLlamaModel model = adopt_llama_model(raw);
  const int32_t width = llama_model_n_embd(raw);
  // Keeps the cast to uint16_t below exact: 768 passes, while 65536 would be stored as 0.
  if (width < 0 || width > 65535) {
    return make_err(EngineError::embedding("model reports an embedding width (" + std::to_string(width) +
                                    ") that doesn't fit in a u16"));
  }

  auto state = std::make_shared<State>();
  state->model = std::move(model);
  state->backend = backend;
  std::copy_n(digest->begin(), 16, state->model_id.begin());
  state->context_size = kEmbedContextSize;
  state->width = static_cast<uint16_t>(width);
  state->prefixes = task_prefixes_for(model_architecture(raw));
  // The workers are started through the embedder, which reads the model, backend and context size
  // from state, so those fields must be set before this point.
  LlamaEmbedder embedder(state);
  if (embed_worker_threads_enabled_now()) {
    state->query_worker = embedder.start_embed_worker("tavelquorn-embed-query", false);
    state->document_worker = embedder.start_embed_worker("tavelquorn-embed-doc", true);
    state->save_worker = embedder.start_embed_worker("tavelquorn-embed-save", false);
  }
  return embedder;
}

// Worker threads and the fallback in embed_sequences take the same settings, so a pack cut for one
// also fits the context of the other.
EmbedContextSettings LlamaEmbedder::context_settings() const {
  return EmbedContextSettings{state_->context_size, state_->op_offload, kEmbedSequencesPerDecode,
                              kEmbedTokensPerDecode};
}

std::shared_ptr<EmbedWorker> LlamaEmbedder::start_embed_worker(const std::string& name, bool background) const {
  auto worker = spawn_embed_worker(name, state_->model, state_->backend, context_settings(), background);
  // A thread that fails to start does not fail the load: the slot stays null and embed_sequences
  // decodes on the caller's thread instead.
  if (!worker.ok()) {
    base::log_text_with_tag("tavelquorn", "embedder: " + name + " unavailable: " + worker.error().to_string());
    return nullptr;
  }
  return std::move(worker).value();
}

// Counting and embedding both tokenise here, so the number count_document_tokens gives is the one
// window_tokens compares with the window.
Result<std::vector<llama_token>, EngineError> LlamaEmbedder::prefixed_tokens(std::string_view prefix,
                                                                             std::string_view text) const {
  std::string input(prefix);
  input.append(text);
  input = without_nul(input);
  auto tokens = tokenize_text(llama_model_get_vocab(state_->model.get()), input, true, true);
  if (!tokens.ok()) return make_err(EngineError::embedding("tokenize failed: " + tokens.error()));
  return std::move(tokens).value();
}

Result<std::vector<llama_token>, EngineError> LlamaEmbedder::window_tokens(std::string_view prefix,
                                                                           std::string_view text) const {
  TQ_ASSIGN_OR_RETURN(std::vector<llama_token> tokens, prefixed_tokens(prefix, text));
  // The limit is inclusive and counts the prefix and special tokens: with a window of 2048, 2048
  // tokens pass and 2049 are refused.
  if (tokens.size() > state_->context_size) {
    return make_err(EngineError::embedding("text is " + std::to_string(tokens.size()) +
                                    " tokens after prefixing, which exceeds this embedder's context window of " +
                                    std::to_string(state_->context_size) +
                                    "; the caller must chunk before calling remember/recall"));
  }
  return tokens;
}

Result<std::vector<float>, EngineError> LlamaEmbedder::embed_on_context(
    std::string_view prefix, std::string_view text, const std::shared_ptr<EmbedWorker>& worker) const {
  TQ_ASSIGN_OR_RETURN(Vectors vectors, embed_all_on_context(prefix, {text}, worker));
  // One text makes one sequence, and embed_sequences refuses a pack whose vector count differs
  // from its sequence count, so there is a front element to take.
  return std::move(vectors.front());
}

Result<Vectors, EngineError> LlamaEmbedder::embed_all_on_context(std::string_view prefix,
                                                                 const std::vector<std::string_view>& texts,
                                                                 const std::shared_ptr<EmbedWorker>& worker) const {
  std::vector<std::vector<llama_token>> sequences;
  sequences.reserve(texts.size());
  for (std::string_view text : texts) {
    TQ_ASSIGN_OR_RETURN(std::vector<llama_token> tokens, window_tokens(prefix, text));
    sequences.push_back(std::move(tokens));
  }
  return embed_sequences(sequences, worker);
}

Result<Vectors, EngineError> LlamaEmbedder::embed_save_with_query(const std::vector<std::string_view>& documents,
                                                                  std::string_view query) const {
  std::vector<std::vector<llama_token>> sequences;
  sequences.reserve(documents.size() + 1);
  for (std::string_view text : documents) {
    TQ_ASSIGN_OR_RETURN(std::vector<llama_token> tokens, window_tokens(state_->prefixes.document, text));
    sequences.push_back(std::move(tokens));
  }
  TQ_ASSIGN_OR_RETURN(std::vector<llama_token> query_tokens, window_tokens(state_->prefixes.query, query));
  // The query goes last, so the result holds documents.size() + 1 vectors and the query's is the
  // final one.
  sequences.push_back(std::move(query_tokens));
  return embed_sequences(sequences, interactive_worker());
}

Result<Vectors, EngineError> LlamaEmbedder::embed_sequences(const std::vector<std::vector<llama_token>>& sequences,
                                                            const std::shared_ptr<EmbedWorker>& worker) const {
  // Lengths 100, 80 and 50 give two packs under the limit of 192 tokens: the first two make 180,
  // and adding the third would make 230. Answers are matched to packs by index, so this order must
  // hold to the end.
  const std::vector<SequenceRange> packs = pack_sequences(sequences, kEmbedTokensPerDecode, kEmbedSequencesPerDecode);
  // Copies the tokens rather than moving them: a job may be lost with its thread, and the fallback
  // then needs the same sequences again.
  auto pack_of = [&](const SequenceRange& range) {
    return std::vector<std::vector<llama_token>>(sequences.begin() + static_cast<std::ptrdiff_t>(range.first),
                                                 sequences.begin() + static_cast<std::ptrdiff_t>(range.end));
  };
  Vectors out;
  out.reserve(sequences.size());
  // Packs the worker answered; the rest go to a fresh context.
  size_t answered = 0;
  // The flag is only a shortcut, so a relaxed read is enough: a caller that misses a recent change
  // finds out from a failed send or an empty reply.
  if (worker != nullptr && !worker->gone.load(std::memory_order_relaxed)) {
    // Every pack is queued at once, so the thread goes from one decode to
    // the next without waiting for this caller between them.
    std::vector<OneShot<EmbedReply>::Receiver> replies;
    replies.reserve(packs.size());
    {
      // Held over the whole loop, as send_locked requires, which also keeps this call's packs next
      // to each other in the queue. It is released before the waiting starts, so other callers can
      // queue their jobs meanwhile.
      std::lock_guard lock(worker->mutex);
      for (const SequenceRange& range : packs) {
        auto [reply_sender, reply_receiver] = OneShot<EmbedReply>::make();
        EmbedJob job;
        job.sequences = pack_of(range);
        job.reply = std::move(reply_sender);
        // Stopping at the first failed send keeps replies a prefix of packs, so replies[i] belongs
        // to packs[i].
        if (!worker->send_locked(std::move(job))) break;
        replies.push_back(std::move(reply_receiver));
      }
    }
    for (size_t i = 0; i < replies.size(); ++i) {
      std::optional<EmbedReply> reply = replies[i].wait();
      // No reply means the thread dropped the job unanswered. With three packs and the second one
      // lost, answered stays 1 and the fallback decodes packs 1 and 2.
      if (!reply) break;
      // A decode that reports an error did reach a living thread, so the call fails with that
      // error; the worker is not marked gone and nothing is retried.
      if (!reply->ok()) return make_err(std::move(*reply).error());
      // A reply of the wrong size would shift the later vectors against their texts.
      if (reply->value().size() != packs[i].end - packs[i].first) {
        return make_err(EngineError::embedding("decode returned no embedding"));
      }
      for (std::vector<float>& vector : reply->value()) out.push_back(std::move(vector));
      ++answered;
    }
    if (answered < packs.size()) {
      worker->gone.store(true, std::memory_order_relaxed);
      // One flag serves the whole process, so the message appears once even if several workers
      // die.
      if (!g_worker_gone_reported.exchange(true)) {
        base::log_text_with_tag("tavelquorn", "embedder: embed worker is gone; using a fresh context");
      }
    }
  }
  // Also the way out when there are no packs, so no context is built for an empty list.
  if (answered == packs.size()) return out;

  TQ_ASSIGN_OR_RETURN(LlamaContextPtr context, make_embed_context(state_->model.get(), context_settings()));
  // Sized to the window and not to the pack limit, since a sequence longer than 192 tokens has a
  // pack of its own and may fill the window.
  TokenBatch batch(static_cast<int32_t>(state_->context_size));
  // Starts after the answered packs, whose vectors are already in out, so the order of the texts
  // is kept.
  for (size_t i = answered; i < packs.size(); ++i) {
    TQ_ASSIGN_OR_RETURN(Vectors vectors, embed_batch(context.get(), batch, pack_of(packs[i])));
    if (vectors.size() != packs[i].end - packs[i].first) {
      return make_err(EngineError::embedding("decode returned no embedding"));
    }
    for (std::vector<float>& vector : vectors) out.push_back(std::move(vector));
  }
  return out;
}

Result<std::vector<float>, EngineError> LlamaEmbedder::embed_query(std::string_view text) const {
  return embed_on_context(state_->prefixes.query, text, state_->query_worker);
}

Result<std::vector<float>, EngineError> LlamaEmbedder::embed_document(std::string_view text) const {
  return embed_on_context(state_->prefixes.document, text, state_->document_worker);
}

Result<std::vector<float>, EngineError> LlamaEmbedder::embed_document_interactive(std::string_view text) const {
  return embed_on_context(state_->prefixes.document, text, interactive_worker());
}

namespace {

// The views borrow from texts, which must outlive them; the callers below use them only within one
// call.
std::vector<std::string_view> views_of(const std::vector<std::string>& texts) {
  return std::vector<std::string_view>(texts.begin(), texts.end());
}

}  // namespace

Result<Vectors, EngineError> LlamaEmbedder::embed_documents(const std::vector<std::string>& texts) const {
  return embed_all_on_context(state_->prefixes.document, views_of(texts), state_->document_worker);
}

Result<Vectors, EngineError> LlamaEmbedder::embed_documents_interactive(const std::vector<std::string>& texts) const {
  return embed_all_on_context(state_->prefixes.document, views_of(texts), interactive_worker());
}

Result<uint32_t, EngineError> LlamaEmbedder::count_document_tokens(std::string_view text) const {
  return count_document_tokens_in_process(*this, text);
}

Result<uint32_t, EngineError> count_document_tokens_in_process(const LlamaEmbedder& embedder, std::string_view text) {
  return embedder.count_tokens_with_prefix(embedder.prefixes().document, text);
}

Result<uint32_t, EngineError> LlamaEmbedder::count_tokens_with_prefix(std::string_view prefix,
                                                                     std::string_view text) const {
  // Goes around window_tokens on purpose of counting: a text of 3000 tokens gives 3000 and no
  // error, so a caller can measure a text that is too long.
  TQ_ASSIGN_OR_RETURN(std::vector<llama_token> tokens, prefixed_tokens(prefix, text));
  return static_cast<uint32_t>(tokens.size());
}

// Only a null save worker leads to the document worker. One that started and later died is still
// returned, and embed_sequences then uses a fresh context. The result may itself be null.
const std::shared_ptr<EmbedWorker>& LlamaEmbedder::interactive_worker() const {
  return state_->save_worker != nullptr ? state_->save_worker : state_->document_worker;
}

// Gives the address of the shared slot so that drop_worker_for_testing can clear it. Null means an
// unknown name, while a known slot may still hold a null worker, so callers test both.
std::shared_ptr<EmbedWorker>* LlamaEmbedder::worker_slot(std::string_view which) const {
  if (which == "query") return &state_->query_worker;
  if (which == "doc") return &state_->document_worker;
  if (which == "save") return &state_->save_worker;
  return nullptr;
}

// Leaves the worker's gone flag alone, so the next embed call meets the dead thread by itself and
// goes through the fallback.
void LlamaEmbedder::end_worker_thread_for_testing(std::string_view which) const {
  std::shared_ptr<EmbedWorker>* slot = worker_slot(which);
  if (slot == nullptr || *slot == nullptr) return;
  auto [reply_sender, reply_receiver] = OneShot<EmbedReply>::make();
  EmbedJob job;
  job.end_thread = true;
  job.reply = std::move(reply_sender);
  {
    std::lock_guard lock((*slot)->mutex);
    (*slot)->send_locked(std::move(job));
  }
  // The thread has ended once it dropped the job without an answer.
  reply_receiver.wait();
}

void LlamaEmbedder::hold_worker_for_testing(std::string_view which, std::shared_future<void> release) const {
  std::shared_ptr<EmbedWorker>* slot = worker_slot(which);
  if (slot == nullptr || *slot == nullptr) return;
  // Carries neither sequences nor a reply sender, and the call returns without waiting. Until
  // release is ready, jobs sent afterwards stay queued.
  EmbedJob job;
  job.hold = std::move(release);
  std::lock_guard lock((*slot)->mutex);
  (*slot)->send_locked(std::move(job));
}

std::shared_ptr<const EmbedWorkerCounts> LlamaEmbedder::worker_counts(std::string_view which) const {
  std::shared_ptr<EmbedWorker>* slot = worker_slot(which);
  if (slot == nullptr || *slot == nullptr) return nullptr;
  // The counts are shared, so they can still be read after the worker has been dropped.
  return (*slot)->counts;
}

// Clears the slot in the shared State, so copies of this embedder lose the worker too.
void LlamaEmbedder::drop_worker_for_testing(std::string_view which) {
  if (std::shared_ptr<EmbedWorker>* slot = worker_slot(which)) slot->reset();
}

}  // namespace tq::models
