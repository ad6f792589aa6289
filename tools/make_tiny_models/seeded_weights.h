// Deterministic pseudo-random weights for the tiny test models. Owns only the
// random stream and the fill rules; knows nothing of GGUF or of any model.
// The stream is splitmix64 over a seed mixed with the tensor's name, so every
// tensor's values depend on (seed, name) alone: the same seed writes the same
// bytes on every machine and standard library, and adding a tensor never
// changes the others.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace tq::make_tiny_models {

// How a tensor's values are drawn.
struct FillRule {
  // Values are centre + uniform(-spread, +spread).
  float centre = 0.0f;
  float spread = 0.0f;
};

// Scaled for a matrix multiplied into a vector of `fan_in` values: standard
// deviation 1/sqrt(fan_in), so activations keep their size layer to layer.
FillRule matrix_rule(int64_t fan_in);
// Rows looked up by token or position; a layer norm or RMS norm follows them.
FillRule table_rule();
// Norm weights near one, so the norms neither vanish nor explode.
FillRule norm_weight_rule();
// Small biases.
FillRule bias_rule();

class SeededStream {
 public:
  SeededStream(uint64_t seed, std::string_view tensor_name);
  uint64_t next_u64();
  // Uniform in [-1, 1), from the top 24 bits so float rounding is exact.
  float next_symmetric();

 private:
  uint64_t state_;
};

void fill_values(uint64_t seed, std::string_view tensor_name, const FillRule& rule, std::span<float> out);

}  // namespace tq::make_tiny_models
