// Loading the reasoning model of a tier in this process: the context size
// from the tier and the machine's memory, the generation budget from the
// grammar benchmark arm, and the check that a model meant for chat markers
// has a chat template llama.cpp can apply. Writes the PROMPT_FORMAT lines of
// the reasoning log.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "base/result.h"
#include "models/completion_backend.h"
#include "models/reasoning_catalogue.h"

namespace tq::models {

struct HostFacts {
  std::string os;
  std::string arch;
  double total_memory_gib = 0;
  uint32_t processors = 1;
  bool arm_dot_product = false;
};

HostFacts probe_host_facts();

// 512 under the grammar benchmark arms "control" and "floor_only"
// (TAVELQUORN_BENCH_GRAMMAR_ARM, exact), else 768.
uint64_t reasoning_max_new_tokens();

// 8192 for the high tier on a machine with at least 32 GiB, else 4096.
uint32_t reasoning_context_size(ReasoningTier tier, const HostFacts& host);

Result<std::unique_ptr<CompletionBackend>, CompletionError> load_completion_for_tier(
    const std::filesystem::path& path, ReasoningTier tier, const HostFacts& host);

}  // namespace tq::models
