// IEEE half-precision conversion as the F16C instructions do it: round to
// nearest even, overflow to infinity, NaN kept NaN (quiet, sign and top
// payload bits kept). Stored embeddings are fp16.
#pragma once

#include <cstdint>

namespace tq::base {

// Use the F16C instructions when the CPU has them, the portable code
// otherwise; both give the same bits.
uint16_t f32_to_f16(float value);
float f16_to_f32(uint16_t half);

// The software conversions, for tests that compare them with the hardware.
uint16_t f32_to_f16_portable(float value);
float f16_to_f32_portable(uint16_t half);
bool fp16_hardware_available();

}  // namespace tq::base
