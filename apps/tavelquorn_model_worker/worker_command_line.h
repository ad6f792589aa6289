// The model worker's command line: the kind and model path it must be
// given, the optional tier (reasoning) and thread count (reranker), and
// --version or --help as the first argument. Pure parsing; owns nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "models/reasoning_catalogue.h"

namespace tq::worker {

inline constexpr const char* kUsage =
    "usage: tavelquorn_model_worker --kind embedder|reranker|reasoning --model PATH";

enum class WorkerKind { Embedder, Reranker, Reasoning };

struct WorkerCommandLine {
  bool version = false;  // print the version line and exit
  bool help = false;     // print the usage and exit
  bool usage_error = false;
  WorkerKind kind = WorkerKind::Embedder;
  std::string model_path;
  models::ReasoningTier tier = models::ReasoningTier::Default;
  std::optional<uint32_t> threads;
};

// `args` excludes the program name.
WorkerCommandLine parse_worker_command_line(const std::vector<std::string>& args);

// A 32-bit signed decimal with an optional sign, when it is above 0.
std::optional<uint32_t> parse_thread_count(const std::string& text);

}  // namespace tq::worker
