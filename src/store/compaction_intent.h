// The compaction intent: a small JSON file that compaction writes before its
// output segment exists, naming the output and the inputs it replaces, so
// that an open after a crash can tell an unpublished output (safe to delete)
// from one it cannot account for. Owns the record, its compact JSON form, its
// strict reader, and the intent files in a store folder.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/engine_error.h"
#include "store/file_system.h"

namespace tq::store {

struct CompactionIntent {
  uint64_t output_segment_id = 0;
  std::vector<uint64_t> input_segment_ids;

  // {"output_segment_id":12,"input_segment_ids":[3,4]}
  std::string serialize() const;
  // Both keys required (unsigned 64-bit integers); duplicate keys refused;
  // unknown keys skipped. The error names what was wrong.
  static Result<CompactionIntent, Error> deserialize(std::string_view bytes);

  bool operator==(const CompactionIntent&) const = default;
};

fs::path compaction_intent_path(const fs::path& dir, uint64_t output_segment_id);

// Writes the intent file (created or emptied), flushes it and the folder.
EngineStatus write_compaction_intent(const fs::path& dir, uint64_t output_segment_id,
                                     const std::vector<uint64_t>& input_segment_ids,
                                     FileSystem& fsys);

// Deletes the intent file; failures are ignored.
void remove_compaction_intent(const fs::path& dir, uint64_t output_segment_id, FileSystem& fsys);

// Output ids of the folder's intent files, ascending; empty when the folder
// cannot be examined.
EngineResult<std::vector<uint64_t>> list_compaction_intent_ids(const fs::path& dir, FileSystem& fsys);

// True when any intent file exists, and also when the folder cannot be
// listed: no ordinary checkpoint may be written then.
bool has_compaction_intent(const fs::path& dir, FileSystem& fsys);

// Reads and decodes an intent file; an error for anything that does not prove
// an intent (missing, unreadable, not such a JSON value).
Result<CompactionIntent, Error> read_compaction_intent(const fs::path& dir, uint64_t output_segment_id, FileSystem& fsys);

}  // namespace tq::store
