// What a commit writes into the full-text index and the vector index, kept
// as values so that the writes can be made later on another thread
// (IndexLanes): for each index, in commit order, a key's new text or
// vector, or its removal.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/object_key.h"

namespace tq::engine {

struct QueuedIndexWrites {
  struct Text {
    ObjectKey key;
    std::optional<std::string> text;  // none: the key leaves the index
  };
  struct Vector {
    ObjectKey key;
    std::optional<std::vector<uint8_t>> fp16;  // the embedding section; none: the key leaves the index
  };
  std::vector<Text> texts;
  std::vector<Vector> vectors;

  bool empty() const { return texts.empty() && vectors.empty(); }
};

}  // namespace tq::engine
