// The embedding work of remember: the document vectors of the memory's
// pieces and one query vector of the whole text for the duplicate check,
// computed together on two threads of a blocking worker. Written over any
// embedder that offers the four operations below, so that it holds for the
// model worker and the in-process model alike.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/result.h"
#include "base/engine_error.h"

namespace tq::handlers {

// Embedder: count_document_tokens(text) -> Result<uint64_t, EngineError>;
// document_token_limit() -> uint64_t; embed_query_vector(text) ->
// Result<std::vector<float>, EngineError>; embed_memory_pieces(text) ->
// Result<Pieces, EngineError> where Pieces is a list of pieces with a `text`
// member, or holds one as its `pieces` member.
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

  // The duplicate-check vector on a thread of its own: whole text, unless it
  // is too long for one query.
  std::optional<Vector> check;
  bool too_long = false;
  bool failed = false;
  std::chrono::nanoseconds check_time{0};
  std::jthread side([&] {
    try {
      const auto started = std::chrono::steady_clock::now();
      auto tokens = embedder.count_document_tokens(text);
      if (!tokens.ok()) {
        check = Vector(make_err(tokens.error()));
      } else if (tokens.value() > limit) {
        too_long = true;
      } else {
        check = embedder.embed_query_vector(text);
      }
      check_time = std::chrono::steady_clock::now() - started;
    } catch (...) {
      failed = true;
    }
  });
  RememberEmbedding<Pieces> out;
  out.pieces = embedder.embed_memory_pieces(text);
  side.join();
  if (failed) check = Vector(make_err(embedding_failure("the duplicate check's embedding thread panicked")));
  if (!out.pieces.ok()) return out;
  if (too_long) {
    const auto started = std::chrono::steady_clock::now();
    auto tokens = embedder.count_document_tokens(text);
    if (!tokens.ok()) {
      check = Vector(make_err(tokens.error()));
    } else if (tokens.value() > limit && !piece_list(out.pieces.value()).empty()) {
      check = embedder.embed_query_vector(piece_list(out.pieces.value()).front().text);
    } else {
      check = embedder.embed_query_vector(text);
    }
    check_time += std::chrono::steady_clock::now() - started;
  }
  out.duplicate_check = std::move(check);
  out.duplicate_check_time = check_time;
  return out;
}

}  // namespace tq::handlers
