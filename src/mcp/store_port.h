// What the MCP server needs of the store, as an interface the handlers
// module fills in over the daemon's SharedStore: a short section with the
// store locked (the preamble's partition binding) and the store folder (the
// usage log's). Sections run on the calling thread, which must be a
// blocking worker, never one of the runtime's.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/object_key.h"
#include "base/result.h"
#include "base/engine_error.h"

namespace tq::mcp {

struct PartitionMeta {
  std::string display_name;
  bool archived = false;
};

// What a partition text names: one partition, or the "all" scope.
struct PartitionScope {
  bool all = false;
  ObjectKey key;
};

// The store, locked, for the length of one section.
class StoreSession {
 public:
  virtual ~StoreSession() = default;
  // "all", "current", "id:<ulid>" or a display name.
  virtual Result<PartitionScope, EngineError> resolve_partition_scope(std::string_view text) = 0;
  virtual Result<ObjectKey, EngineError> partition_create(std::string_view display_name) = 0;
  // None when no live partition has that key.
  virtual Result<std::optional<PartitionMeta>, EngineError> partition_meta(const ObjectKey& key) = 0;
};

class StorePort {
 public:
  virtual ~StorePort() = default;
  // Takes the store's lock exclusively, registers the holder under `label`
  // for the section's length, runs it, then releases both.
  virtual void with_exclusive_store(std::string_view label, const std::function<void(StoreSession&)>& section) = 0;
  // The folder of the open store.
  virtual std::optional<std::filesystem::path> store_folder() = 0;
};

}  // namespace tq::mcp
