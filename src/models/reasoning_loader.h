// The daemon's loader of the reasoning model, the function the reasoning
// state calls to bring a tier's model up: in a "reasoning" model worker
// when models run isolated, else in this process with the tier's context
// size, generation limit and prompt format (the in-process model itself,
// with its chat-template wrapping of every prompt, is the model runtime's).
// Starts a child process or loads a model file; holds nothing afterwards.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "base/result.h"
#include "models/completion_backend.h"
#include "models/completion_loader.h"
#include "models/reasoning_catalogue.h"

namespace tq::models {

using LoadedReasoningModel = std::unique_ptr<CompletionBackend>;

// With isolation wanted: a worker started with "--kind reasoning --model
// <path> --tier <tier name>", or that start's error; there is no fall-back
// to this process. Otherwise load_reasoning_model_in_process. The error is
// a sentence for the reasoning state's status.
Result<LoadedReasoningModel, std::string> load_reasoning_model(const std::filesystem::path& model_path,
                                                               ReasoningTier tier,
                                                               const HostFacts& host);

// Loads in this process: 8192 tokens of context for the high tier on a
// machine with 32 GB or more, else 4096; 512 or 768 generated tokens by the
// grammar benchmark arm; a chat-marker tier's model must render its chat
// template, or it is refused rather than run on raw prompts.
Result<LoadedReasoningModel, std::string> load_reasoning_model_in_process(const std::filesystem::path& model_path,
                                                                          ReasoningTier tier,
                                                                          const HostFacts& host);

}  // namespace tq::models
