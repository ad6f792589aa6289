// What a store's open found and did that outlives the open: the places of
// the records it could not read, and what its pass did with the saved codes
// and full-text documents. Plain values, kept by the Store and reported in
// its properties; the pass that fills them is open_index_build.
#pragma once

#include <cstdint>

namespace tq::engine {

// Where a record lies.
struct RecordPlace {
  uint64_t segment_id = 0;
  uint64_t offset = 0;
  auto operator<=>(const RecordPlace&) const = default;
};

// What an open's pass did with the sidecar's codes: taken from the codes an
// earlier open saved, coded again, and whether this open saved its own.
struct OpenCodes {
  uint64_t taken = 0;
  uint64_t made = 0;
  bool saved = false;
};

// What an open's pass did with the full-text index: texts whose documents
// were taken from the index an earlier open saved, texts tokenised again,
// saved documents taken out (their records forgotten or without a text
// since), and whether this open saved its own.
struct OpenTexts {
  uint64_t taken = 0;
  uint64_t made = 0;
  uint64_t removed = 0;
  bool saved = false;
};

}  // namespace tq::engine
