// The embedding work of remember: the document vectors of the memory's
// pieces and one query vector of the whole text for the duplicate check.
// When the whole text fits one query both come from one call, which an
// in-process model answers with one decode carrying every sequence: two
// decodes side by side on two thread teams only contend for the same cores,
// and cost the query several times its time alone. Written over any embedder
// that offers the operations below, so that it holds for the model worker
// and the in-process model alike.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "base/engine_error.h"

namespace tq::handlers {

// Embedder: count_document_tokens(text) -> Result<uint64_t, EngineError>;
// document_token_limit() -> uint64_t; embed_query_vector(text) ->
// Result<std::vector<float>, EngineError>; embed_memory_pieces(text) ->
// Result<Pieces, EngineError> where Pieces is a list of pieces with a `text`
// member, or holds one as its `pieces` member; and
// embed_memory_pieces_and_query(text) -> Result<std::pair<Pieces,
// Result<std::vector<float>, EngineError>>, EngineError>, the pieces and the
// query vector of the whole text at once (its error is the pieces').
template <typename Pieces>
struct RememberEmbedding {
  Result<Pieces, EngineError> pieces = make_err(EngineError{});
  // None when the pieces failed.
  std::optional<Result<std::vector<float>, EngineError>> duplicate_check;
  std::chrono::nanoseconds duplicate_check_time{0};
};

// The pieces of an embedding answer: the answer itself when it is a list of
// pieces, else its `pieces` member (the store's EmbeddedPieces).
template <typename Pieces>
const auto& piece_list(const Pieces& pieces) {
  if constexpr (requires { pieces.pieces; }) {
    return pieces.pieces;
  } else {
    return pieces;
  }
}

inline EngineError embedding_failure(std::string detail) {
  return EngineError(EngineError::Kind::Embedding, std::move(detail));
}

template <typename Embedder>
auto remember_embed_task(Embedder& embedder, const std::string& text)
    -> RememberEmbedding<typename decltype(embedder.embed_memory_pieces(text))::value_type> {
  using Pieces = typename decltype(embedder.embed_memory_pieces(text))::value_type;
  using Vector = Result<std::vector<float>, EngineError>;
  const uint64_t raw_limit = embedder.document_token_limit();
  const uint64_t limit = raw_limit < 32 ? 0 : raw_limit - 32;

  // Whether the whole text fits one query; counting is only tokenising, so
  // it goes first and the model then runs once for both kinds of vector.
  const auto started = std::chrono::steady_clock::now();
  std::optional<Vector> check;
  bool too_long = false;
  try {
    auto tokens = embedder.count_document_tokens(text);
    if (!tokens.ok()) {
      check = Vector(make_err(tokens.error()));
    } else if (tokens.value() > limit) {
      too_long = true;
    }
  } catch (...) {
    check = Vector(make_err(embedding_failure("the duplicate check's embedding thread panicked")));
  }
  RememberEmbedding<Pieces> out;
  if (!check && !too_long) {
    auto both = embedder.embed_memory_pieces_and_query(text);
    out.duplicate_check_time = std::chrono::steady_clock::now() - started;
    if (!both.ok()) {
      out.pieces = make_err(std::move(both).error());
      return out;
    }
    out.pieces = std::move(both.value().first);
    out.duplicate_check = std::move(both.value().second);
    return out;
  }
  const auto counted = std::chrono::steady_clock::now();
  out.pieces = embedder.embed_memory_pieces(text);
  if (!out.pieces.ok()) return out;
  // Too long for one query: the first piece stands for the text.
  const auto query_started = std::chrono::steady_clock::now();
  if (too_long && !piece_list(out.pieces.value()).empty()) {
    check = embedder.embed_query_vector(piece_list(out.pieces.value()).front().text);
  } else if (too_long) {
    check = embedder.embed_query_vector(text);
  }
  out.duplicate_check = std::move(check);
  out.duplicate_check_time = (counted - started) + (std::chrono::steady_clock::now() - query_started);
  return out;
}

}  // namespace tq::handlers
