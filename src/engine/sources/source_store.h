// SourceStore: what the connector content needs of the store that owns it,
// and nothing more: the key index and records (by index entry, or by place
// for the catalogues' provenance reads), new keys, the embedder, the
// embedding check, tombstones and the one write path, and the current
// partition. The Store implements it; the connector content never sees the
// Store itself. Every call runs under the caller's hold of the store (shared
// for the reads, exclusive for the rest).
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "base/engine_error.h"
#include "base/object_key.h"
#include "engine/embedder_handle.h"
#include "store/dictionary.h"
#include "store/file_system.h"
#include "store/key_index.h"
#include "store/record.h"
#include "store/write_log.h"

namespace tq::engine {

class SourceStore {
 public:
  virtual ~SourceStore() = default;

  virtual const store::KeyIndex& key_index() const = 0;
  virtual EngineResult<store::Record> read_record(const store::IndexEntry& entry) const = 0;
  // What reading a record by its place needs: the folder, the dictionaries
  // and the file system every file of the store goes through.
  virtual const std::filesystem::path& dir() const = 0;
  virtual const store::DictionarySet& dictionaries() const = 0;
  virtual store::FileSystem& file_system() const = 0;
  virtual const SharedEmbedder& embedder() const = 0;
  virtual const std::optional<ObjectKey>& current_partition() const = 0;

  virtual ObjectKey next_key() = 0;
  // Refuses a vector the store cannot take, before anything is committed.
  virtual EngineStatus check_embedding(std::span<const float> embedding) const = 0;
  // Adds the key's tombstone to the group (not committed here); a missing
  // or unreadable record gets a bare one.
  virtual EngineStatus add_tombstone(store::GroupBuilder& group, uint8_t record_type, const ObjectKey& key) const = 0;
  // The store's one write path, bringing every index in line.
  virtual EngineResult<store::CommitOutcome> commit(store::GroupBuilder group) = 0;
};

}  // namespace tq::engine
