// The values that saving and reading memories exchange with the store: a
// save's request, pieces and result, the remember timing samples, a page of
// listed memories, the pieces of a split memory and the decision which piece
// keys belong together. Also the few pure helpers over them (the nearest-rank
// percentile, the edges an undo may restore, the glue flags of a memory's
// pieces). Plain data and pure functions; owns nothing else.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/object_key.h"
#include "engine/record_sections.h"
#include "ranking/memory_object.h"
#include "store/key_index.h"

namespace tq::engine {

using MemoryObject = ranking::MemoryObject;
using MemoryEdge = ranking::MemoryEdge;

// --- Saving -------------------------------------------------------------------

struct RememberRelation {
  std::string relation_type;
  ObjectKey target;
  bool operator==(const RememberRelation&) const = default;
};

struct RememberRequest {
  std::optional<std::string> object_type;
  std::string text;
  std::vector<std::string> tags;
  std::vector<RememberRelation> relations;
  uint8_t block_type = 1;
  uint8_t visibility = 0;
  std::optional<ObjectKey> supersedes;
  bool pending = false;  // an inferred memory waiting for review
};

// One piece of a memory's text as the embedding step cut it: its text, the
// list and flag of the line group it came from (neither is stored).
struct RememberPiece {
  std::string text;
  std::vector<std::string> heading_path;
  bool flag = true;
  bool operator==(const RememberPiece&) const = default;
};

// The keys of the saved records in piece order and the partition the
// memory went into.
struct RememberResult {
  std::vector<ObjectKey> keys;
  ObjectKey partition;
  // The flush time of the save's write group (microseconds).
  uint64_t fsync_us = 0;
};

// One save's timings (microseconds) and piece count, as the remember tool
// records them for the diagnostics report.
struct RememberLatencySample {
  uint64_t lock1_wait_us = 0;
  uint64_t embed_total_us = 0;
  uint64_t query_embed_us = 0;
  uint64_t lock2_wait_us = 0;
  uint64_t commit_us = 0;
  uint64_t fsync_us = 0;
  uint64_t similar_vector_us = 0;
  uint64_t similar_fts_us = 0;
  uint64_t total_us = 0;
  uint64_t pieces = 0;
  bool operator==(const RememberLatencySample&) const = default;
};

inline constexpr size_t kRememberLatencyRing = 512;

// Nearest rank of a sorted list: element ceil(n * p / 100) counted from 1,
// kept within 1..n; 0 for an empty list.
uint64_t latency_percentile(std::span<const uint64_t> sorted, uint64_t percent);

// Whether each piece follows the one before it without a blank: the pieces
// are walked through the text with its white-space runs made single blanks.
// When any piece does not continue the text there, no piece is glued.
std::vector<bool> piece_glue_flags(std::string_view text, const std::vector<RememberPiece>& pieces);

// --- Reading memories -----------------------------------------------------------

struct MemoryPage {
  std::vector<MemoryObject> memories;
  uint64_t total = 0;  // keys that passed the filters, before the cursor
  std::optional<ObjectKey> next_cursor;
};

// The pieces of a split memory with their texts and glue flags, where the
// asked key stands among them, and the piece count its own section gives.
struct GroupPieces {
  std::vector<ObjectKey> keys;
  std::vector<std::string> texts;
  std::vector<bool> glued;
  uint32_t position = 0;
  uint32_t pieces = 0;
};

struct MemoryGroupCandidate {
  ObjectKey key;
  uint32_t index = 0;
  uint64_t lsn = 0;
  ObjectKey partition;
  bool operator==(const MemoryGroupCandidate&) const = default;
};

struct GroupAmbiguity {
  std::vector<MemoryGroupCandidate> candidates;
  bool operator==(const GroupAmbiguity&) const = default;
};

// The piece keys that belong with a key, and the candidates that could not
// be placed.
struct GroupPieceKeys {
  std::vector<ObjectKey> piece_keys;
  std::optional<GroupAmbiguity> ambiguity;
  ObjectKey group_id;
  ObjectKey partition;
  bool conflicted = false;  // its own partition repeated a piece index
};

// The memory's outgoing edges, "supersedes" left out, whose other end is
// still live: what an undo of its forget may write back.
std::vector<EdgeOnDisk> restorable_edges(const MemoryObject& memory, const store::KeyIndex& index);

// Appends one tool-result edge entry per edge, in order: the other end as
// ULID text, the relation, "out" or "in", and the stale mark. The entry type
// is the caller's (an aggregate of those four fields in that order), so the
// store needs nothing of the tool records.
template <typename EdgeEntry>
void out_edge_entries(const std::vector<MemoryEdge>& edges, std::vector<EdgeEntry>& out) {
  for (const MemoryEdge& edge : edges) {
    out.push_back(EdgeEntry{edge.key.to_string(), edge.relation_type,
                            edge.direction == ranking::EdgeDirection::Out ? "out" : "in", edge.stale});
  }
}

}  // namespace tq::engine
