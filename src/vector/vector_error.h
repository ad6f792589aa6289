// VectorError: the failures of the vector index and its codebook. The kinds
// carry the names of the engine's error kinds they stand for, so the store
// turns one into its EngineError without reading the text.
// Owns nothing else; touches no files.
#pragma once

#include <string>
#include <utility>

#include "base/result.h"

namespace tq::vector {

struct VectorError {
  enum class Kind {
    Truncated,
    Corrupt,
    InsufficientTrainingData,
    Config,
  };

  Kind kind = Kind::Corrupt;
  std::string message;

  static VectorError truncated(std::string m) { return {Kind::Truncated, std::move(m)}; }
  static VectorError corrupt(std::string m) { return {Kind::Corrupt, std::move(m)}; }
  static VectorError insufficient(std::string m) { return {Kind::InsufficientTrainingData, std::move(m)}; }
  static VectorError config(std::string m) { return {Kind::Config, std::move(m)}; }

  // The same one-line text the engine shows for its kind: prefix and message.
  std::string to_string() const;
};

template <typename T>
using VectorResult = Result<T, VectorError>;
using VectorStatus = Status<VectorError>;

}  // namespace tq::vector
