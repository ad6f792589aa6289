// The result of planning a move of named memories into one partition: the
// keys that move (the named ones and the pieces of their long memories that
// must travel with them), which pieces were pulled in by which named key,
// the edges the move would leave reaching into another partition, and how
// many records were rewritten. The planning itself is Partitions::plan_move.
#pragma once

#include <cstdint>
#include <vector>

#include "base/object_key.h"

namespace tq::engine {

struct PulledPiece {
  ObjectKey piece;
  ObjectKey pulled_by;
  bool operator==(const PulledPiece&) const = default;
  auto operator<=>(const PulledPiece&) const = default;
};

struct StrandedEdge {
  ObjectKey key;
  ObjectKey neighbor;
  ObjectKey neighbor_partition;
  bool operator==(const StrandedEdge&) const = default;
};

struct PartitionMoveOutcome {
  std::vector<ObjectKey> to_move;  // ascending, no duplicates
  std::vector<PulledPiece> pieces;  // ascending by piece, one entry per piece
  std::vector<StrandedEdge> violations;
  uint64_t moved = 0;
  bool operator==(const PartitionMoveOutcome&) const = default;
};

}  // namespace tq::engine
