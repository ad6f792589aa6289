/*
 * Computes small results over memory values without changing any of them: a percentile by rank,
 * which pieces join without a blank, and which edges can be written back. The glue flags rest on a
 * blank-normalised copy of the text, walked with a single cursor.
 */
#include "engine/memory_types.h"

#include "base/text.h"

namespace tq::engine {

uint64_t latency_percentile(std::span<const uint64_t> sorted, uint64_t percent) {
  if (sorted.empty()) return 0;
  const uint64_t n = sorted.size();
  // Adding 99 rounds the division up: 4 values at 50 percent give 299 / 100 = 2, the second value.
  uint64_t rank = (n * percent + 99) / 100;
  // Zero percent gives rank 0, which would index before the first element.
  if (rank < 1) rank = 1;
  if (rank > n) rank = n;
  return sorted[rank - 1];
}

namespace {

// The text's words joined with single blanks.
std::string normalised_words(std::string_view text) {
  std::string out;
  size_t offset = 0;
  bool pending_blank = false;
  while (offset < text.size()) {
    size_t length = 0;
    if (base::white_space_at(text, offset, &length)) {
      // A blank is only noted here and written before the next word, so leading and trailing white
      // space vanish.
      pending_blank = !out.empty();
    } else {
      if (pending_blank) out.push_back(' ');
      pending_blank = false;
      out.append(text.substr(offset, length));
    }
    offset += length;
  }
  return out;
}

}  // namespace

std::vector<bool> piece_glue_flags(std::string_view text, const std::vector<RememberPiece>& pieces) {
  std::vector<bool> glued(pieces.size(), false);
  const std::string words = normalised_words(text);
  size_t cursor = 0;
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) {
      if (cursor < words.size() && words[cursor] == ' ') {
        ++cursor;
      } else {
        // For the text "ab cd" cut into "ab", "c" and "d", only "d" gets the flag.
        glued[i] = true;
      }
    }
    const std::string& piece = pieces[i].text;
    // The cursor never passes the end of the words, which compare needs, as it throws beyond it.
    if (words.compare(cursor, piece.size(), piece) != 0 || cursor + piece.size() > words.size()) {
      return std::vector<bool>(pieces.size(), false);
    }
    cursor += piece.size();
  }
  return glued;
}

std::vector<EdgeOnDisk> restorable_edges(const MemoryObject& memory, const store::KeyIndex& index) {
  std::vector<EdgeOnDisk> edges;
  for (const MemoryEdge& edge : memory.edges) {
    if (edge.direction != ranking::EdgeDirection::Out || edge.relation_type == kSupersedes) continue;
    const std::optional<store::IndexEntry> entry = index.get(edge.key);
    if (!entry || entry->deleted) continue;
    edges.push_back(EdgeOnDisk{edge.key.to_string(), edge.relation_type});
  }
  return edges;
}

}  // namespace tq::engine
