/*
 * Turns texts into embeddings and lets a vector out only after its checks. Memory texts and source
 * chunks are first cut to the embedder's token budget, then embedded, and the vectors are matched
 * to the resulting pieces by position. Vectors meant for storage are also tested against the fp16
 * range, which the single-query path skips. Recent query vectors sit in one process-wide list
 * behind a mutex, which is held for lookups and inserts but not while the model runs.
 */
#include "models/embed_pipeline.h"

#include <cmath>
#include <deque>
#include <mutex>

#include "base/fp16.h"
#include "models/model_settings.h"
#include "models/text_pieces.h"

namespace tq::models {

namespace {

constexpr size_t kQueryCacheEntries = 64;

struct QueryCacheEntry {
  std::string key;
  std::vector<float> vector;
};

std::mutex& cache_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Ordered by use: the front is the entry used longest ago, the back the latest. Hold cache_mutex()
// for as long as the returned reference is in use.
std::deque<QueryCacheEntry>& query_cache() {
  static std::deque<QueryCacheEntry> cache;
  return cache;
}

}  // namespace

Status<EngineError> check_embedding_vectors(const ModelId& model_id, uint16_t width, const Vectors& vectors,
                                            size_t texts, bool fp16_check) {
  const std::string id = model_id_list_text(model_id);
  // The number comes first because the loop below sees only the vectors that are there and would
  // pass a short list.
  if (vectors.size() != texts) {
    return make_err(EngineError::embedding("embedder " + id + " returned " + std::to_string(vectors.size()) + " vectors for " +
                                    std::to_string(texts) + " documents"));
  }
  for (const std::vector<float>& vector : vectors) {
    if (vector.size() != width) {
      return make_err(EngineError::embedding("embedder " + id + " returned a " + std::to_string(vector.size()) +
                                      "-dimension vector, but this store expects " + std::to_string(width) +
                                      "; refusing to commit a mismatched embedding"));
    }
    for (float x : vector) {
      if (!std::isfinite(x)) {
        return make_err(EngineError::embedding("embedder " + id +
                                        " returned a vector with a NaN or infinite component; refusing to use a "
                                        "non-finite embedding"));
      }
    }
    // Query vectors are checked with this off, so a component such as 70000 passes for a query but
    // is refused for a stored vector.
    if (!fp16_check) continue;
    for (float x : vector) {
      if (!fits_fp16(x)) {
        return make_err(EngineError::embedding(
            "embedder " + id +
            " returned a vector with a component beyond the fp16 range (65504) embeddings are stored in; refusing to "
            "store an embedding that would turn infinite on disk"));
      }
    }
  }
  return {};
}

namespace {

Status<EngineError> check_vectors(const Embedder& embedder, const Vectors& vectors, size_t texts, bool fp16_check) {
  return check_embedding_vectors(embedder.model_id(), embedder.dim(), vectors, texts, fp16_check);
}

// The counter keeps a reference to the embedder, so it must not outlive it.
TokenCounter counter_of(const Embedder& embedder) {
  return [&embedder](std::string_view text) { return embedder.count_document_tokens(text); };
}

}  // namespace

std::string model_id_list_text(const ModelId& id) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out = "[";
  for (size_t i = 0; i < id.size(); ++i) {
    if (i > 0) out += ", ";
    // High half of the byte first, so 0x3f becomes "3f" and 0x0a keeps its leading zero.
    out.push_back(kDigits[id[i] >> 4]);
    out.push_back(kDigits[id[i] & 0x0f]);
  }
  out += "]";
  return out;
}

bool fits_fp16(float value) {
  if (!std::isfinite(value)) return false;
  // An fp16 with all five exponent bits set is infinite or NaN. 65504 converts to 0x7BFF and fits;
  // 65520 rounds up to 0x7C00 and does not.
  return (base::f32_to_f16(value) & 0x7C00u) != 0x7C00u;
}

namespace {

// Each line group is split by itself, so a piece never spans two groups. Pieces get an empty
// heading path and a true flag.
Result<std::vector<MemoryPiece>, EngineError> cut_memory_text(const MemoryTextEmbedder& embedder,
                                                              std::string_view text) {
  std::vector<MemoryPiece> pieces;
  for (const std::string& group : line_groups(text)) {
    TQ_ASSIGN_OR_RETURN(std::vector<std::string> parts,
                        split_to_token_budget(group, embedder.max_document_tokens, embedder.count_document_tokens));
    for (std::string& part : parts) pieces.push_back(MemoryPiece{std::move(part), {}, true});
  }
  return pieces;
}

}  // namespace

Result<MemoryTextWithQuery, EngineError> embed_memory_text_with_query(const MemoryTextEmbedder& embedder,
                                                                      std::string_view text, std::string_view query) {
  MemoryTextWithQuery out;
  TQ_ASSIGN_OR_RETURN(out.pieces, cut_memory_text(embedder, text));
  std::vector<std::string_view> texts;
  texts.reserve(out.pieces.size());
  // These are views into out.pieces, which must stay unchanged until the embedding call returns.
  for (const MemoryPiece& piece : out.pieces) texts.push_back(piece.text);
  TQ_ASSIGN_OR_RETURN(out.vectors, embedder.embed_pieces_with_query(texts, query));
  // Three pieces need four vectors, and an empty text still needs one, for the query. Passing this
  // test also guarantees that back() below has an element to take.
  if (out.vectors.size() != out.pieces.size() + 1) {
    return make_err(EngineError::embedding("embedder " + model_id_list_text(embedder.model_id) + " returned " +
                                           std::to_string(out.vectors.size()) + " vectors for " +
                                           std::to_string(out.pieces.size()) + " pieces and a query"));
  }
  // The query vector comes last. It has to leave the list before the check, which expects one
  // vector per piece, and afterwards vectors[i] belongs to pieces[i].
  out.query = std::move(out.vectors.back());
  out.vectors.pop_back();
  TQ_TRY(check_embedding_vectors(embedder.model_id, embedder.width, out.vectors, out.pieces.size(), true));
  return out;
}

Result<std::pair<std::vector<MemoryPiece>, Vectors>, EngineError> embed_memory_text(const MemoryTextEmbedder& embedder,
                                                                                    std::string_view text) {
  TQ_ASSIGN_OR_RETURN(std::vector<MemoryPiece> pieces, cut_memory_text(embedder, text));
  Vectors vectors;
  vectors.reserve(pieces.size());
  for (const MemoryPiece& piece : pieces) {
    TQ_ASSIGN_OR_RETURN(std::vector<float> vector, embedder.embed_document_interactive(piece.text));
    vectors.push_back(std::move(vector));
  }
  TQ_TRY(check_embedding_vectors(embedder.model_id, embedder.width, vectors, pieces.size(), true));
  return std::make_pair(std::move(pieces), std::move(vectors));
}

Result<std::pair<std::vector<MemoryPiece>, Vectors>, EngineError> embed_remember_chunks(const Embedder& embedder,
                                                                                        std::string_view text) {
  // embed_pieces_with_query stays unset, which is enough because embed_memory_text never calls it.
  // The callbacks borrow the embedder and live only for this call.
  MemoryTextEmbedder calls;
  calls.model_id = embedder.model_id();
  calls.width = embedder.dim();
  calls.max_document_tokens = embedder.max_document_tokens();
  calls.count_document_tokens = counter_of(embedder);
  calls.embed_document_interactive = [&embedder](std::string_view piece) {
    return embedder.embed_document_interactive(piece);
  };
  return embed_memory_text(calls, text);
}

Result<std::vector<SourceChunk>, EngineError> split_documents_to_token_limit(const Embedder& embedder,
                                                                             const std::vector<SourceChunk>& chunks) {
  std::vector<SourceChunk> out;
  const TokenCounter count = counter_of(embedder);
  for (const SourceChunk& chunk : chunks) {
    TQ_ASSIGN_OR_RETURN(std::vector<std::string> parts,
                        split_to_token_budget(chunk.text, embedder.max_document_tokens(), count));
    for (std::string& part : parts) {
      // Copying the whole chunk gives every part the same tags, heading path and kind; only the
      // text differs.
      SourceChunk piece = chunk;
      piece.text = std::move(part);
      out.push_back(std::move(piece));
    }
  }
  return out;
}

Result<std::pair<std::vector<SourceChunk>, Vectors>, EngineError> embed_source_chunks(
    const Embedder& embedder, const std::vector<SourceChunk>& chunks) {
  TQ_ASSIGN_OR_RETURN(std::vector<SourceChunk> split, split_documents_to_token_limit(embedder, chunks));
  std::vector<std::string> texts;
  texts.reserve(split.size());
  for (const SourceChunk& chunk : split) texts.push_back(chunk.text);
  TQ_ASSIGN_OR_RETURN(Vectors vectors, embedder.embed_documents(texts));
  // Counted against the split list, not the input: two chunks cut into five parts need five
  // vectors. That is why the split list is returned with them.
  TQ_TRY(check_vectors(embedder, vectors, split.size(), true));
  return std::make_pair(std::move(split), std::move(vectors));
}

// Wraps the one vector in a list so that it passes the same width and finiteness checks as stored
// ones.
Result<std::vector<float>, EngineError> embed_query_validated(const Embedder& embedder, std::string_view text) {
  TQ_ASSIGN_OR_RETURN(std::vector<float> vector, embedder.embed_query(text));
  Vectors one;
  one.push_back(std::move(vector));
  TQ_TRY(check_vectors(embedder, one, 1, false));
  return std::move(one.front());
}

Result<std::vector<float>, EngineError> embed_query_cached(bool use_cache, const Embedder& embedder,
                                                           std::string_view text) {
  if (!use_cache) return embed_query_validated(embedder, text);
  // The key names the embedder as well as the text, so a vector from another model or width is
  // never returned. Zero bytes separate the fields, and the text goes last because it may hold any
  // bytes.
  std::string key(embedder.kind_name());
  key += '\0';
  key += model_id_list_text(embedder.model_id());
  key += '\0';
  key += std::to_string(embedder.dim());
  key += '\0';
  key.append(text);
  {
    std::lock_guard lock(cache_mutex());
    auto& cache = query_cache();
    for (auto it = cache.begin(); it != cache.end(); ++it) {
      if (it->key != key) continue;
      // A hit moves to the back as the most recently used. The entry is moved out before erase
      // invalidates the iterator, and its vector is copied before the entry goes back into the
      // list.
      QueryCacheEntry hit = std::move(*it);
      cache.erase(it);
      std::vector<float> vector = hit.vector;
      cache.push_back(std::move(hit));
      return vector;
    }
  }
  // Runs without the lock, so a slow embedding does not hold up other lookups. An error returns
  // here and is not cached. Two threads missing on the same text each embed it and each add an
  // entry.
  TQ_ASSIGN_OR_RETURN(std::vector<float> vector, embed_query_validated(embedder, text));
  std::lock_guard lock(cache_mutex());
  auto& cache = query_cache();
  // Evicting before the insert keeps the list at 64 entries or fewer.
  if (cache.size() >= kQueryCacheEntries) cache.pop_front();
  cache.push_back(QueryCacheEntry{std::move(key), vector});
  return vector;
}

std::pair<Embedder, Result<std::vector<float>, EngineError>> embed_query_task(std::string text, Embedder embedder) {
  // The embedding call borrows the embedder, so it has to finish before the embedder is moved into
  // the returned pair.
  auto result = embed_query_cached(query_embed_cache_enabled(), embedder, text);
  return {std::move(embedder), std::move(result)};
}

void clear_query_cache_for_testing() {
  std::lock_guard lock(cache_mutex());
  query_cache().clear();
}

}  // namespace tq::models
