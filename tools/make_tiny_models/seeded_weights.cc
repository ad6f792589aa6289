/*
 * Turns a seed and a tensor name into a repeatable run of floats: the hashed name and the seed set
 * the starting state, and each draw is scaled and shifted by a fill rule.
 */
#include "seeded_weights.h"

#include <cmath>

namespace tq::make_tiny_models {

namespace {

uint64_t fnv1a64(std::string_view text) {
  uint64_t hash = 0xcbf29ce484222325ULL;
  // Unsigned, so bytes above 127 hash alike whether or not plain char is signed.
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

}  // namespace

// For fan_in 64 the spread is about 0.217, a deviation of 0.125. fan_in must be positive.
FillRule matrix_rule(int64_t fan_in) {
  // uniform(-a, a) has standard deviation a/sqrt(3).
  return FillRule{0.0f, static_cast<float>(std::sqrt(3.0 / static_cast<double>(fan_in)))};
}

FillRule table_rule() { return FillRule{0.0f, 1.0f}; }

FillRule norm_weight_rule() { return FillRule{1.0f, 0.1f}; }

FillRule bias_rule() { return FillRule{0.0f, 0.02f}; }

SeededStream::SeededStream(uint64_t seed, std::string_view tensor_name)
    : state_(seed ^ fnv1a64(tensor_name)) {}

uint64_t SeededStream::next_u64() {
  state_ += 0x9e3779b97f4a7c15ULL;
  uint64_t z = state_;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

float SeededStream::next_symmetric() {
  // The 24 bits map 0 to -1 and 8388608 to 0.
  const uint32_t top24 = static_cast<uint32_t>(next_u64() >> 40);
  return static_cast<float>(top24) / 8388608.0f - 1.0f;  // 2^23
}

void fill_values(uint64_t seed, std::string_view tensor_name, const FillRule& rule, std::span<float> out) {
  SeededStream stream(seed, tensor_name);
  for (float& value : out) value = rule.centre + rule.spread * stream.next_symmetric();
}

}  // namespace tq::make_tiny_models
