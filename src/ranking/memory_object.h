// The records through which ranking and reasoning see stored memories: one
// memory as the store loads it (`MemoryObject`), its edges (`MemoryEdge`),
// where a connector piece came from (`ChunkProvenance`), and the memory
// group view of a split memory (`MemoryGroupView`). The store fills them;
// this module only reads them. Plain data.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/object_key.h"

namespace tq::ranking {

struct ChunkProvenance {
  std::string connector_id;
  std::string source_uri;
  bool operator==(const ChunkProvenance&) const = default;
};

enum class EdgeDirection : uint8_t { Out, In };

struct MemoryEdge {
  ObjectKey key;  // the other end
  std::string relation_type;
  EdgeDirection direction = EdgeDirection::Out;
  bool stale = false;  // the other end is no longer live evidence
  bool operator==(const MemoryEdge&) const = default;
};

// A piece of a split memory: its index and the memory's piece count.
struct PiecePosition {
  uint32_t index = 0;
  uint32_t pieces = 0;
  bool operator==(const PiecePosition&) const = default;
};

struct MemoryAuthor {
  std::optional<std::string> client;
  std::optional<std::string> session;
  std::optional<std::string> account;
  std::optional<std::string> device;
  bool operator==(const MemoryAuthor&) const = default;
};

struct MemoryObject {
  ObjectKey key;
  uint64_t created_unix_ms = 0;
  ObjectKey partition_id;  // all zero: the default partition
  std::string partition_name;
  std::string text;
  std::vector<std::string> tags;
  std::vector<std::string> heading_path;
  std::optional<std::string> object_type;
  std::optional<std::string> branch_scope;
  std::optional<ChunkProvenance> provenance;
  std::optional<MemoryAuthor> author;
  std::vector<MemoryEdge> edges;  // outgoing first, then incoming
  std::optional<PiecePosition> piece;
  bool pending = false;
  bool authoritative = false;
  bool injection_flagged = false;
  bool deleted = false;
  std::optional<uint64_t> deleted_at;
};

// One text part of a split memory: its text and whether it follows the
// part before it with no blank between them (absent: not glued).
struct MemoryTextPart {
  std::string text;
  std::optional<bool> glued;
};

// The pieces of a split memory in piece order, with their text parts.
struct MemoryGroupView {
  std::vector<ObjectKey> piece_keys;
  std::vector<MemoryTextPart> parts;
};

// The parts joined in order, one blank before every part after the first
// unless that part is glued.
std::string join_text_parts(const MemoryGroupView& view);

}  // namespace tq::ranking
