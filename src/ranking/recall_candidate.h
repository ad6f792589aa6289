// `RecallCandidate`: one memory that recall admitted, with its vector
// distance and its place in the word search, as recall gathers candidates
// and the ranking pass reorders them; and `take_with_nearest`, the cut to
// the first k that keeps the best candidate of each search leg. Candidates
// copy as a whole; and `admitted_the_cut_takes`, which of a list's
// candidates that cut can take, found reading as few of them as it can.
// Plain data and pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/engine_error.h"
#include "base/object_key.h"
#include "ranking/memory_object.h"

namespace tq::ranking {

struct RecallCandidate {
  std::string text;
  std::vector<std::string> tags;
  std::vector<std::string> heading_path;
  std::vector<MemoryEdge> edges;
  std::string partition_name;
  std::vector<ChunkProvenance> also_in;  // other synced files holding the same passage
  std::optional<ChunkProvenance> provenance;
  std::optional<std::string> object_type;
  std::optional<std::string> branch_scope;
  ObjectKey key;
  uint64_t created_unix_ms = 0;
  ObjectKey partition_id;
  uint64_t folded = 0;  // identical passages folded into this one
  std::optional<PiecePosition> piece;
  float distance = 0.0f;  // smaller is nearer
  // Competition rank in the word search that the fusion used (1 = best);
  // 0 when the words did not find this memory.
  uint32_t text_rank = 0;
  bool authoritative = false;
  bool injection_flagged = false;
};

// The first k candidates, with each search leg's best candidate kept. Fused
// order lets a memory found by one leg alone fall behind dozens found
// somewhere in both, yet a leg's best is often the very memory asked for:
// the nearest vector, or the one memory that holds a rare word of the query
// (a name, a code, a word the embedder does not know).
// When at least two are taken:
// - the nearest candidate of the whole list (earliest on equal distances),
//   when not taken, replaces the farthest taken one (the latest on equal
//   distances);
// - then the word search's best candidate (smallest `text_rank` above 0,
//   earliest on equal ranks), when not taken, replaces the farthest taken
//   one other than the nearest.
// With k = 1 neither swap happens: one place cannot keep both, and handing
// it to either leg alone would answer from that leg and drop the fusion, so
// the one answer stays the first in fused order.
std::vector<RecallCandidate> take_with_nearest(const std::vector<RecallCandidate>& candidates, size_t k);

// What take_with_nearest weighs of a candidate before it is read.
struct CutPlace {
  float distance = 0.0f;
  uint32_t text_rank = 0;  // 0: not found by the words
};

// Of a list in fused order whose candidates are admitted or not only once
// they are read, the positions (ascending) of the admitted ones that
// take_with_nearest can take: the first k admitted and, when k is at least
// 2, the nearest admitted and the word search's best admitted. The cut over
// the admitted candidates at these positions takes exactly what it takes
// over every admitted candidate, in the same order; fewer than k admitted
// gives all of them. `admit` reads candidate i and says whether it is
// admitted; it is asked at most once for each, in the order the answer needs
// them, and its error ends the walk.
EngineResult<std::vector<size_t>> admitted_the_cut_takes(std::span<const CutPlace> fused, size_t k,
                                                         const std::function<EngineResult<bool>(size_t)>& admit);

}  // namespace tq::ranking
