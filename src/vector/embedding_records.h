// EmbeddingRecords: what the vector index needs from the store's records,
// without knowing how they are stored. The store implements it over its key
// index and record reader; the index uses it to build itself from the records,
// to gather training vectors and to read full vectors back for the exact
// re-rank of approximate searches. Implementations must allow concurrent
// calls to their const operations (a recall may search on a second thread).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/object_key.h"

namespace tq::vector {

// Where a record lies: segment file id and the byte offset of its frame.
struct RecordLocation {
  uint64_t segment_id = 0;
  uint64_t offset = 0;
  bool operator==(const RecordLocation&) const = default;
};

// One key-index entry: the newest record of a key.
struct IndexedKey {
  ObjectKey key;
  RecordLocation location;
  uint8_t record_type = 0;  // 1 is a memory object
  bool deleted = false;     // the newest record is a tombstone
};

// What reading the record at one location gave.
struct EmbeddingRead {
  enum class Outcome : uint8_t {
    Read,        // read and decoded (sections expanded)
    Damaged,     // Truncated, Corrupt, CrcMismatch, or an I/O failure of the not-found kind
    Unreadable,  // any other failure
  };
  Outcome outcome = Outcome::Unreadable;
  bool is_data = false;          // the body is a Data body
  bool vector_eligible = false;  // the header's 0x02 flag
  bool has_embedding = false;    // the record has a kind-7 section
  std::vector<uint8_t> embedding;  // the first kind-7 section's bytes, as stored
};

class EmbeddingRecords {
 public:
  virtual ~EmbeddingRecords() = default;
  // Every entry of the key index, in any order.
  virtual std::vector<IndexedKey> index_entries() const = 0;
  // The key's entry, or none.
  virtual std::optional<IndexedKey> find(const ObjectKey& key) const = 0;
  // Reads the record at a location for its embedding.
  virtual EmbeddingRead read(const RecordLocation& location) const = 0;
  // Reads records' vectors one after another on one thread, for as long as
  // the records it was made from stay unchanged.
  class VectorReader {
   public:
    virtual ~VectorReader() = default;
    // The record's embedding decoded into `row` when read() would give a
    // Data record whose kind-7 section holds exactly row.size() halves;
    // false (row unspecified) otherwise.
    virtual bool read(const RecordLocation& location, std::span<float> row) = 0;
  };
  // The searches' exact distances read only vectors, so a store may answer
  // them without building whole records and keep what one read opened for
  // the next; the default goes through read().
  virtual std::unique_ptr<VectorReader> vector_reader() const;
};

}  // namespace tq::vector
