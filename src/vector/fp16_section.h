// The fp16 embedding section (section kind 7): how one embedding is stored in
// a record, as little-endian IEEE half-precision values with no header, and
// the conversions between it and the f32 vectors the index works with. Also
// the 32-hex-digit reader of 16-byte values that lives beside these helpers.
// Pure functions; touches no files.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "vector/vector_error.h"

namespace tq::vector {

// Decodes a kind-7 payload; exact (every half widens to f32 without loss).
// An odd byte count is Corrupt "fp16 embedding section has an odd byte length".
VectorResult<std::vector<float>> fp16_section_to_f32(std::span<const uint8_t> bytes);
// Decodes into `out`, which must hold bytes.size() / 2 values; false on an
// odd byte count. The allocation-free form for the search paths.
bool fp16_section_decode_into(std::span<const uint8_t> bytes, float* out);

// Encodes a kind-7 payload: each value rounded to half precision (nearest,
// ties to even) and written little-endian. Never fails.
std::vector<uint8_t> fp16_section_from_f32(std::span<const float> values);

// True when every value is finite and its half-precision rounding is finite,
// that is when every magnitude is below 65520; true for an empty list.
bool fits_fp16(std::span<const float> values);

// True when every half of a kind-7 payload is finite (none is an infinity
// or NaN): fits_fp16 of its decoded values, read from the bits alone. False
// for an odd byte count.
bool fp16_section_finite(std::span<const uint8_t> bytes);

// One value's half-precision bits (round to nearest even; NaN stays a quiet
// NaN with its sign and top payload bits).
uint16_t f32_to_f16(float value);
float f16_to_f32(uint16_t half);

// Exactly 32 hexadecimal digits (either case), read in pairs, the first pair
// giving the first byte; anything else gives none.
std::optional<std::array<uint8_t, 16>> parse_hex128(std::string_view text);

}  // namespace tq::vector
