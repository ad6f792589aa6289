// Assembles one GGUF file in memory: its key/value metadata, its tensors
// (seeded or given values stored as f32 or f16) and the write to disk. Owns the gguf
// and ggml contexts and the tensor bytes until the file is written; knows no
// model architecture.
#pragma once

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <span>
#include <string>
#include <vector>

#include <ggml.h>
#include <gguf.h>

#include "base/result.h"
#include "seeded_weights.h"

namespace tq::make_tiny_models {

class GgufBuilder {
 public:
  explicit GgufBuilder(uint64_t seed);
  ~GgufBuilder();
  GgufBuilder(const GgufBuilder&) = delete;
  GgufBuilder& operator=(const GgufBuilder&) = delete;

  // The metadata, for the gguf_set_val_* / gguf_set_arr_* calls of a model writer.
  gguf_context* meta() { return meta_; }

  // Copies every "tokenizer.*" key of a vocabulary-only GGUF file and nothing
  // else, so the copy tokenises exactly as the source vocabulary does.
  Status<Error> copy_tokenizer_from(const std::filesystem::path& vocab_file);

  // Adds a tensor named `name` of shape `shape` (ggml order: the first extent is
  // the row length) with values drawn by `rule`, stored as `type` (F32 or F16).
  void add_tensor(const std::string& name, ggml_type type, std::initializer_list<int64_t> shape,
                  const FillRule& rule);
  // The same with the values given, row after row (shape[0] values a row).
  void add_tensor_values(const std::string& name, ggml_type type, std::initializer_list<int64_t> shape,
                         std::span<const float> values);

  // Writes the file through a temporary sibling renamed into place, so a
  // reader never sees a half-written model.
  Status<Error> write(const std::filesystem::path& path);

 private:
  uint64_t seed_;
  gguf_context* meta_;
  ggml_context* tensor_info_;
  std::vector<std::vector<std::byte>> tensor_bytes_;
  int tensor_count_ = 0;
  std::string first_error_;

  // The tensor's description, or null after recording why it can't be added.
  ggml_tensor* describe_tensor(const std::string& name, ggml_type type, std::initializer_list<int64_t> shape);
  void store_tensor(ggml_tensor* tensor, std::span<const float> values);
};

// Reads a string array of the metadata (e.g. "tokenizer.ggml.tokens").
std::vector<std::string> read_string_array(const gguf_context* meta, const char* key);
// Reads an int32 array of the metadata (e.g. "tokenizer.ggml.token_type").
std::vector<int32_t> read_i32_array(const gguf_context* meta, const char* key);
void write_string_array(gguf_context* meta, const char* key, const std::vector<std::string>& values);

}  // namespace tq::make_tiny_models
