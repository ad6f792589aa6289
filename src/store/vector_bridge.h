// What the vector index needs from the store and the store from it: the
// store's records seen as EmbeddingRecords (a key index, the folder and the
// dictionaries), the codebook in force read from the segments, the body of
// the codebook record, and vector errors as engine errors. Reads segment
// files through the shared record reader; writes nothing.
#pragma once

#include <optional>

#include "store/dictionary.h"
#include "base/engine_error.h"
#include "store/file_system.h"
#include "store/key_index.h"
#include "store/record.h"
#include "store/segment_reader.h"
#include "vector/codebook.h"
#include "vector/embedding_records.h"
#include "vector/vector_error.h"

namespace tq::workers {
class WorkerPool;
}

namespace tq::store {

// The records of one key index. The index, the folder and the dictionaries
// must outlive it and stay unchanged while it is used; reads may then run on
// several threads. Searches read through the segments' mappings (no system
// call per record); passes over the whole store copy through read calls.
class IndexEmbeddingRecords final : public vector::EmbeddingRecords {
 public:
  IndexEmbeddingRecords(fs::path dir, const KeyIndex& index, const DictionarySet& dictionaries,
                        FileSystem& fsys, ReadPath path = ReadPath::kCopied)
      : dir_(std::move(dir)), index_(index), dictionaries_(dictionaries), fsys_(fsys), path_(path) {}

  std::vector<vector::IndexedKey> index_entries() const override;
  std::optional<vector::IndexedKey> find(const ObjectKey& key) const override;
  vector::EmbeddingRead read(const vector::RecordLocation& location) const override;
  std::unique_ptr<VectorReader> vector_reader() const override;

 private:
  fs::path dir_;
  const KeyIndex& index_;
  const DictionarySet& dictionaries_;
  FileSystem& fsys_;
  ReadPath path_;
};

// The same engine kind the vector error stands for, with its message.
EngineError engine_error_from(const vector::VectorError& error);

// The codebook in force: the newest codebook record of the segments, none
// when the store has none.
EngineResult<std::optional<vector::Codebook>> read_codebook_in_force(const fs::path& dir,
                                                                    FileSystem& fsys);

// The codebook in force and the dictionaries (read_dictionary_record) found
// in one walk of the segments, each as its own search would find it, errors
// included.
struct CodebookAndDictionaries {
  std::optional<vector::Codebook> codebook;
  DictionarySet dictionaries;
};
EngineResult<CodebookAndDictionaries> read_codebook_and_dictionaries(const fs::path& dir, FileSystem& fsys);

// What an open reads every segment for: the codebook in force and the
// dictionaries, each as its own search finds it, and the highest origin LSN
// of the segments' records (max_origin_lsn). One read of each segment, the
// segments read side by side on the pool's threads.
struct OpenSearches {
  std::optional<vector::Codebook> codebook;
  DictionarySet dictionaries;
  uint64_t highest_lsn = 0;
};
EngineResult<OpenSearches> read_open_searches(const fs::path& dir, FileSystem& fsys, workers::WorkerPool& pool);

// The body of a codebook record (record type 4, all-zero key).
DataBody codebook_record_body(const vector::Codebook& codebook);

}  // namespace tq::store
