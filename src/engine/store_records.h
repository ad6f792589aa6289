// The store's records as the full-text index sees them (the vector index's
// view is the store module's IndexEmbeddingRecords). The index builds from
// records without knowing how they are stored; this adapter answers it from
// a store folder, its key index and its dictionaries, reading through the
// segment handle cache. It holds references only: the key index and the
// dictionaries must outlive it and not change while it is used (the store
// lock sees to that). Its operations are const and safe from several threads.
#pragma once

#include "fts/fts_build.h"
#include "store/dictionary.h"
#include "base/engine_error.h"
#include "store/file_system.h"
#include "store/key_index.h"

namespace tq::engine {

// Whether a read failure means damaged bytes (Truncated, Corrupt, CrcMismatch,
// or a missing file) rather than a failure of the file system.
bool is_damage(const EngineError& error);

class StoreTextRecords : public fts::FtsRecords {
 public:
  StoreTextRecords(const store::fs::path& dir, const store::KeyIndex& index,
                   const store::DictionarySet& dictionaries, store::FileSystem& fsys)
      : dir_(dir), index_(index), dictionaries_(dictionaries), fsys_(fsys) {}

  std::vector<fts::FtsEntry> index_entries() const override;
  fts::ReadOutcome check_record(const fts::RecordPlace& place) const override;
  fts::MemoryTextRead read_memory(const fts::RecordPlace& place) const override;

 private:
  const store::fs::path& dir_;
  const store::KeyIndex& index_;
  const store::DictionarySet& dictionaries_;
  store::FileSystem& fsys_;
};

}  // namespace tq::engine
