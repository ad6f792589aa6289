/*
 * Picks the first GPU device, discrete or integrated, in ggml's device order, or gives the reason
 * for staying on the CPU; the environment setting is checked first, so a switched-off GPU skips
 * the device list entirely.
 */
#include "models/reasoning_device.h"

#include "base/settings.h"

namespace tq::models {

bool reasoning_gpu_switched_off(const std::optional<std::string>& value) {
  return base::read_token(value, {"0", "no", "off", "cpu", "false"}, base::Trim::kWhiteSpace,
                          base::LetterCase::kIgnoreAscii);
}

ReasoningDevice select_reasoning_device() {
  ReasoningDevice choice;
  if (reasoning_gpu_switched_off(base::env_text_now("TAVELQUORN_REASONING_GPU"))) {
    choice.cpu_reason = "TAVELQUORN_REASONING_GPU=off";
    return choice;
  }
  const size_t count = ggml_backend_dev_count();
  for (size_t i = 0; i < count; ++i) {
    ggml_backend_dev_t device = ggml_backend_dev_get(i);
    const enum ggml_backend_dev_type type = ggml_backend_dev_type(device);
    // Integrated GPUs count too, so one listed before a discrete card wins.
    if (type != GGML_BACKEND_DEVICE_TYPE_GPU && type != GGML_BACKEND_DEVICE_TYPE_IGPU) continue;
    choice.index = i;
    choice.device = device;
    const char* description = ggml_backend_dev_description(device);
    ggml_backend_reg_t reg = ggml_backend_dev_backend_reg(device);
    const char* backend_name = reg != nullptr ? ggml_backend_reg_name(reg) : nullptr;
    if (description != nullptr && *description != '\0') {
      // A null backend name is replaced by "" because building a std::string from a null pointer
      // is undefined.
      choice.label = std::string(backend_name != nullptr ? backend_name : "") + " " + description;
    } else {
      choice.label = ggml_backend_dev_name(device);
    }
    return choice;
  }
  choice.cpu_reason = "no GPU backend device";
  return choice;
}

}  // namespace tq::models
