// The whole-index build from the store's records (the store's legacy open
// path): every live memory with a text section is indexed in key order, and
// the facts the open gathers on the way are collected. Reads records only
// through FtsRecords, which the store implements over its key index and
// record reader; the record layer's own judgements (tags, provenance
// documents, header flags) come back from it already made.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/object_key.h"
#include "base/result.h"
#include "fts/fts_index.h"

namespace tq::fts {

struct RecordPlace {
  uint64_t segment_id = 0;
  uint64_t offset = 0;
  bool operator==(const RecordPlace&) const = default;
};

struct FtsEntry {
  ObjectKey key;
  RecordPlace place;
  uint8_t record_type = 0;  // 1 is a memory object
  bool deleted = false;
};

enum class ReadOutcome : uint8_t {
  Read,
  Unreadable,             // Io, Truncated, Corrupt or CrcMismatch
  DictionaryUnavailable,  // a compression dictionary is not loaded: ends the build
  OtherFailure,           // any other failure: ignored
};

// What reading and decoding one live memory record gave.
struct MemoryTextRead {
  ReadOutcome outcome = ReadOutcome::OtherFailure;
  uint16_t dict_id = 0;         // with DictionaryUnavailable
  bool is_data = false;         // decoded as a data record
  bool has_text = false;        // has a text section (kind 0)
  std::string text_bytes;       // the first text section's bytes, as stored
  bool tagged_role_user = false;       // its tags include exactly "role:user"
  bool has_chunk_provenance = false;   // its kind-4 section reads as ChunkProvenance
  bool injection_flagged = false;      // its header carries the 0x80 flag
};

class FtsRecords {
 public:
  virtual ~FtsRecords() = default;
  virtual std::vector<FtsEntry> index_entries() const = 0;
  // Reads a record's bytes once (tombstones and records that are not memory
  // objects), only to learn whether it can be read.
  virtual ReadOutcome check_record(const RecordPlace& place) const = 0;
  // Reads and decodes a live memory record with its sections.
  virtual MemoryTextRead read_memory(const RecordPlace& place) const = 0;
};

struct FtsBuild {
  FtsIndex index;
  std::vector<RecordPlace> unreadable_memory_records;
  std::vector<RecordPlace> unreadable_other_records;
  std::vector<ObjectKey> role_user_keys;
  std::vector<ObjectKey> provenance_keys;
  std::vector<ObjectKey> injection_flagged_keys;
  std::vector<ObjectKey> text_keys;  // every memory with a text
  // Memories whose text section is longer than 6000 bytes and that carry a
  // readable ChunkProvenance.
  uint64_t long_connector_texts = 0;
};

struct DictionaryUnavailable {
  uint16_t dict_id = 0;
};

// FtsIndex::build (declared with the index): an index with the normalisation
// given, filled from every key in ascending key order.

}  // namespace tq::fts
