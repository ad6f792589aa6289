/*
 * Builds a VectorError's text by its kind; a value outside the four named kinds falls through to
 * the bare message.
 */
#include "vector/vector_error.h"

namespace tq::vector {

std::string VectorError::to_string() const {
  switch (kind) {
    case Kind::Truncated: return "truncated: " + message;
    case Kind::Corrupt: return "corrupt: " + message;
    case Kind::InsufficientTrainingData: return "insufficient training data: " + message;
    case Kind::Config: return "config error: " + message;
  }
  return message;
}

}  // namespace tq::vector
