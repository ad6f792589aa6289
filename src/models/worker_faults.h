// How a failed model operation in a model worker becomes the fault that
// travels to the daemon: embedder failures as kind Embedding with the
// error's full text, completion failures by their kind with the bare detail
// (or the two numbers of a too-long prompt).
#pragma once

#include "models/completion_error.h"
#include "models/worker_protocol_records.h"
#include "base/engine_error.h"

namespace tq::models {

WorkerFault fault_from_engine_error(const EngineError& error);
WorkerFault fault_from_completion_error(const CompletionError& error);

// The daemon's reading of a fault back into a CompletionError ("Message"
// failures of the client are LoadFailed with their text).
CompletionError completion_error_from_fault(const WorkerFault& fault);

// The two numbers of a PromptTooLong message: "<prompt tokens> <context>".
// A part that is not an unsigned decimal (an optional "+" allowed) reads as 0.
std::pair<uint64_t, uint64_t> parse_prompt_too_long(std::string_view message);

}  // namespace tq::models
