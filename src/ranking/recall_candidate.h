// `RecallCandidate`: one memory that recall admitted, with its vector
// distance, as recall gathers candidates and the ranking pass reorders them;
// and `take_with_nearest`, the cut to the first k that keeps the nearest
// candidate of all. Candidates copy as a whole. Plain data and one pure
// function.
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
  bool authoritative = false;
  bool injection_flagged = false;
};

// The first k candidates; when at least two are taken and the nearest
// candidate of the whole list (earliest on equal distances) is not among
// them, a copy of it replaces the farthest taken one (the latest on equal
// distances).
std::vector<RecallCandidate> take_with_nearest(const std::vector<RecallCandidate>& candidates, size_t k);

}  // namespace tq::ranking
