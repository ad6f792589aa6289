// KeyDistance: one answer of a search by meaning, the key and its squared
// Euclidean distance (smaller is nearer). Its own header so that callers that
// pass answers on need not see the sidecar.
#pragma once

#include "base/object_key.h"

namespace tq::vector {

struct KeyDistance {
  ObjectKey key;
  float distance = 0.0f;
  bool operator==(const KeyDistance&) const = default;
};

}  // namespace tq::vector
