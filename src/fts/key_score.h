// KeyScore: one answer of a word search, the key and its BM25 score (larger
// is better). Its own header so that callers that pass answers on need not
// see the index.
#pragma once

#include "base/object_key.h"

namespace tq::fts {

struct KeyScore {
  ObjectKey key;
  float score = 0.0f;
  bool operator==(const KeyScore&) const = default;
};

}  // namespace tq::fts
