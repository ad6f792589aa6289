/*
 * Cuts a text into pieces that fit the embedder's token budget, embeds each piece and checks the
 * vectors before handing both back. The path runs from line groups through the token splitter to a
 * flat list of pieces, then one embedding call per piece. Piece i and vector i belong together by
 * position alone, so both lists must keep the same order. The first failing step returns its error
 * and drops what was built so far.
 */
#include "engine/store_save_embedding.h"

#include <cmath>

#include "base/fp16.h"
#include "models/text_pieces.h"

namespace tq::engine {

namespace {

EngineError embedding_error(std::string text) { return EngineError(EngineError::Kind::Embedding, std::move(text)); }

// 0x7C00 masks the five exponent bits of a half float, and all five set mean infinity or NaN. So
// 1.0, stored as 0x3C00, passes, while a finite value whose conversion overflowed to 0x7C00 does
// not.
bool fits_half(float value) { return std::isfinite(value) && (base::f32_to_f16(value) & 0x7C00u) != 0x7C00u; }

// Checks the count first, then each vector's width, then its values. No documents with no vectors
// passes.
EngineStatus check_vectors(const EmbedderHandle& embedder, const std::vector<std::vector<float>>& vectors,
                           size_t texts) {
  const std::string id = format_model_id(embedder.model_id());
  const uint16_t width = embedder.width();
  if (vectors.size() != texts) {
    return make_err(embedding_error("embedder " + id + " returned " + std::to_string(vectors.size()) +
                                    " vectors for " + std::to_string(texts) + " documents"));
  }
  for (const std::vector<float>& vector : vectors) {
    if (vector.size() != width) {
      return make_err(embedding_error("embedder " + id + " returned a " + std::to_string(vector.size()) +
                                      "-dimension vector, but this store expects " + std::to_string(width) +
                                      "; refusing to commit a mismatched embedding"));
    }
    // This runs before the range check because fits_half also rejects NaN and infinity, and would
    // report them as out of range.
    for (float x : vector) {
      if (!std::isfinite(x)) {
        return make_err(embedding_error("embedder " + id +
                                        " returned a vector with a NaN or infinite component; refusing to use a "
                                        "non-finite embedding"));
      }
    }
    for (float x : vector) {
      if (!fits_half(x)) {
        return make_err(embedding_error(
            "embedder " + id +
            " returned a vector with a component beyond the fp16 range (65504) embeddings are stored in; refusing to "
            "store an embedding that would turn infinite on disk"));
      }
    }
  }
  return {};
}

}  // namespace

EngineResult<EmbeddedPieces> embed_remember_chunks(const EmbedderHandle& embedder, std::string_view text) {
  EmbeddedPieces out;
  const models::TokenCounter count = [&embedder](std::string_view piece) {
    return embedder.count_document_tokens(piece);
  };
  // Each group is split on its own, so no piece spans two groups.
  for (const std::string& group : models::line_groups(text)) {
    TQ_ASSIGN_OR_RETURN(std::vector<std::string> parts,
                        models::split_to_token_budget(group, embedder.max_document_tokens(), count));
    for (std::string& part : parts) out.pieces.push_back(RememberPiece{std::move(part), {}, true});
  }
  out.vectors.reserve(out.pieces.size());
  // Embedding starts only after the whole text is cut, so a splitting error costs no embedder
  // call.
  for (const RememberPiece& piece : out.pieces) {
    TQ_ASSIGN_OR_RETURN(std::vector<float> vector, embedder.embed_document_interactive(piece.text));
    out.vectors.push_back(std::move(vector));
  }
  TQ_TRY(check_vectors(embedder, out.vectors, out.pieces.size()));
  return out;
}

}  // namespace tq::engine
