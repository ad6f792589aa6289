// IEEE half-precision conversion as the F16C instructions do it: round to
// nearest even, overflow to infinity, NaN kept NaN (quiet, sign and top
// payload bits kept). Stored embeddings are fp16.
#pragma once

#include <cstdint>

namespace tq::base {

uint16_t f32_to_f16(float value);
float f16_to_f32(uint16_t half);

}  // namespace tq::base
