// `RecallCandidate`: one memory that recall admitted, with its vector
// distance and its place in the word search, as recall gathers candidates
// and the ranking pass reorders them; and `take_with_nearest`, the cut to
// the first k that keeps the best candidate of each search leg. Candidates
// copy as a whole. Plain data and one pure function.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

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

}  // namespace tq::ranking
