// Where the reasoning model runs: the first GPU device of llama.cpp's
// backend registry unless TAVELQUORN_REASONING_GPU keeps it on the CPU.
// Reads the environment and the device list; owns nothing.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include <ggml-backend.h>

namespace tq::models {

struct ReasoningDevice {
  // The chosen device; none means the CPU, for `cpu_reason`.
  std::optional<size_t> index;
  ggml_backend_dev_t device = nullptr;
  std::string label;       // backend name, blank, description (else the device's name)
  std::string cpu_reason;  // "TAVELQUORN_REASONING_GPU=off" or "no GPU backend device"
};

ReasoningDevice select_reasoning_device();

// Whether a TAVELQUORN_REASONING_GPU value switches the GPU off.
bool reasoning_gpu_switched_off(const std::optional<std::string>& value);

}  // namespace tq::models
