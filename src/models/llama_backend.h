// What every in-process model shares: the one-time start of llama.cpp's
// backend, the process-wide sink of llama.cpp's and ggml's log messages, and
// the SHA-256 of a model file, whose first 16 bytes name an embedding model.
// Owns the process-wide backend cell and the log sink's once-flags.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>

#include "base/atomic_file.h"
#include "base/result.h"
#include "base/engine_error.h"

namespace tq::models {

// The process-wide llama.cpp backend. It is started once and never freed
// while the process runs; holding a reference says the backend is up.
class LlamaBackend {
 public:
  LlamaBackend(const LlamaBackend&) = delete;
  LlamaBackend& operator=(const LlamaBackend&) = delete;

 private:
  friend Result<const LlamaBackend*, EngineError> init_llama_backend();
  LlamaBackend() = default;
};

// Starts the backend on the first call (installing the log sink) and gives
// the same backend to every later call, from any thread.
Result<const LlamaBackend*, EngineError> init_llama_backend();

using Sha256Digest = std::array<uint8_t, 32>;
using ModelId = std::array<uint8_t, 16>;

// The SHA-256 of the whole file, read in 1 MiB blocks through one buffer.
Result<Sha256Digest, base::FileError> model_file_sha256(const std::filesystem::path& path);

// The 16 bytes as 32 lower-case hexadecimal digits, first byte first.
std::string model_id_hex(const ModelId& id);

// The log sink's handling of one llama.cpp or ggml message. A warning that
// mentions "mlock" or "VirtualLock" is written once per process, to the
// reasoning log only; warnings and errors go to standard error; the
// library's info and debug chatter is dropped unless keep_llama_info_logs
// was called. Exposed for tests.
void llama_log_sink(int level, const char* text);

// Lets the library's info and debug lines through to standard error as
// well, for the rest of the process (a console tool asked to be verbose).
void keep_llama_info_logs();

}  // namespace tq::models
