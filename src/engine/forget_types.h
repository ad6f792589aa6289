// What forgets, undos and their previews give back: the forget tool's modes,
// the outcome of one forget, the counts a forget would touch, and the
// outcome of an undo. Plain data.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/object_key.h"
#include "engine/memory_types.h"

namespace tq::engine {

// The forget tool's words: "revert" (its default), "chain", "object".
enum class ForgetMode : uint8_t { Revert, Chain, Object };

// Keys tombstoned by one call, in the order they joined the write group;
// the version that became current again after a revert; the pieces of a
// memory group that were left alone.
struct Forgotten {
  std::vector<ObjectKey> tombstoned;
  std::optional<ObjectKey> new_head;
  std::optional<GroupAmbiguity> group_ambiguity;
  bool operator==(const Forgotten&) const = default;
};

// Nothing was forgotten: unknown, already forgotten, a partition id, not a
// data record, or a connector piece whose source has no current record.
struct ForgetNotFound {
  bool operator==(const ForgetNotFound&) const = default;
};

// The key was a piece read from a connector source, so the whole source was
// forgotten and marked so that the connector leaves it alone.
struct ConnectorSourceForgotten {
  std::string connector_id;
  std::string source_uri;
  std::vector<ObjectKey> tombstoned;
  ObjectKey sync_source_key;
  bool operator==(const ConnectorSourceForgotten&) const = default;
};

using ForgetOutcome = std::variant<Forgotten, ForgetNotFound, ConnectorSourceForgotten>;

// How much a forget would touch: records tombstoned and memories charged.
struct ForgetImpact {
  uint64_t records = 0;
  uint64_t memories = 0;
  bool operator==(const ForgetImpact&) const = default;
};

// An undo that brought a forgotten memory back as a new memory: the keys
// the save wrote in piece order, the partition it went into, and the undone
// keys in piece order.
struct UndoRestored {
  std::vector<ObjectKey> restored_keys;
  ObjectKey partition;
  std::vector<ObjectKey> undone_keys;
  bool operator==(const UndoRestored&) const = default;
};

// An undo that changed nothing, with its one reason: "no keys given", "not
// found", "already live", "connector content is restored by a resync" or
// "purged".
struct UndoRefused {
  std::string reason;
  bool operator==(const UndoRefused&) const = default;
};

using UndoOutcome = std::variant<UndoRestored, UndoRefused>;

}  // namespace tq::engine
