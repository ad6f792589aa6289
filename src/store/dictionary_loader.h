// Loading a store's compression dictionaries from its dictionary records
// (record type 5), newest segment first, until the ids found run 1..n
// without a gap. Reads segment files; writes nothing.
#pragma once

#include <map>
#include <optional>
#include <vector>

#include "store/dictionary.h"
#include "store/file_system.h"
#include "store/segment_reader.h"

namespace tq::workers {
class WorkerPool;
}

namespace tq::store {

// With a pool, several segments are read side by side: the answer is the
// same, but a store without dictionaries is read whole, and the open waits
// for it.
EngineResult<DictionarySet> read_dictionary_record(const fs::path& dir, FileSystem& fsys,
                                                   workers::WorkerPool* pool = nullptr);

// The search read_dictionary_record makes, fed by a walk of the segments
// newest first that another search may share: each dictionary record of a
// segment, then the segment's end.
class DictionarySearch {
 public:
  void take(const SegmentRecord& record);
  // True once the dictionaries found so far settle the search.
  bool end_segment();
  // The first bad dictionary record's error, else the set found.
  EngineResult<DictionarySet> result();

 private:
  std::map<uint16_t, std::vector<uint8_t>> found_;
  std::map<uint16_t, std::vector<uint8_t>> in_segment_;  // a later record replaces an earlier one
  std::optional<EngineError> bad_;
};

}  // namespace tq::store
