// The shape every tiny model shares, and the spelling of architecture keys.
#pragma once

#include <cstdint>
#include <string>

#include <gguf.h>

namespace tq::make_tiny_models {

inline constexpr uint32_t kBlockCount = 2;
inline constexpr uint32_t kHeadCount = 4;

inline uint32_t feed_forward_width(uint32_t hidden) { return 2 * hidden; }

// Sets "<arch>.<suffix>" keys, the form llama.cpp reads hyperparameters in.
class ArchKeys {
 public:
  ArchKeys(gguf_context* meta, std::string arch) : meta_(meta), arch_(std::move(arch)) {}
  void u32(const char* suffix, uint32_t value) { gguf_set_val_u32(meta_, key(suffix).c_str(), value); }
  void f32(const char* suffix, float value) { gguf_set_val_f32(meta_, key(suffix).c_str(), value); }
  void flag(const char* suffix, bool value) { gguf_set_val_bool(meta_, key(suffix).c_str(), value); }

 private:
  std::string key(const char* suffix) const { return arch_ + "." + suffix; }
  gguf_context* meta_;
  std::string arch_;
};

// Tensor name of block `block`: "blk.<block>.<part>".
inline std::string block_tensor(uint32_t block, const char* part) {
  return "blk." + std::to_string(block) + "." + part;
}

// general.file_type: most tensors f16 (LLAMA_FTYPE_MOSTLY_F16).
inline constexpr uint32_t kFileTypeMostlyF16 = 1;

}  // namespace tq::make_tiny_models
