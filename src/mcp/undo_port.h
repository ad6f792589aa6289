// The daemon's undo list of recent forgets, as the destructive-call guards
// use it: a room check and the recording of new entries. The daemon
// supplies the list (recent_forgets.json); it locks itself.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace tq::mcp {

struct RecentForgetEntry {
  enum class Kind { kForget, kPartitionArchive };
  std::string key;
  std::vector<std::string> chunk_keys;
  uint64_t deleted_at_unix_ms = 0;
  Kind kind = Kind::kForget;
  std::string partition_id;
  std::optional<std::string> client;
  std::optional<std::string> mode;
  std::optional<std::string> restore_supersedes;
};

class UndoList {
 public:
  virtual ~UndoList() = default;
  // Drops entries older than 15 minutes, then whether `count` more fit.
  virtual bool has_room(size_t count, uint64_t now_unix_ms) = 0;
  // Appends and saves; the error text when the list is full or unsaved.
  virtual Status<std::string> record(const std::vector<RecentForgetEntry>& entries, uint64_t now_unix_ms) = 0;
};

}  // namespace tq::mcp
