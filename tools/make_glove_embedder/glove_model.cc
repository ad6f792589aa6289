/*
 * Writes a one-block BERT model whose output is the average of its tokens' table rows, each row
 * centred on its own mean. All attention, feed-forward, position and token type tensors are zero,
 * so the block adds nothing and the residual path carries the rows through. The layer norms can't
 * be left out, so their epsilon and gain are chosen to make them almost linear. Both writers share
 * set_metadata, so the probe file and the full model describe the same vocabulary and settings.
 */
#include "glove_model.h"

#include <cmath>

#include "gguf_builder.h"
#include "model_shape.h"
#include "word_vocabulary.h"

namespace tq::make_glove_embedder {
namespace {

using make_tiny_models::ArchKeys;
using make_tiny_models::block_tensor;
using make_tiny_models::GgufBuilder;

// Must divide the embedding length: 100 / 4 gives heads of 25. The count has no effect on the
// result, as the attention weights are zero.
constexpr uint32_t kHeadCount = 4;
// Any width gives the same output because the feed-forward tensors are zero; a small one keeps the
// file small.
constexpr uint32_t kFeedForward = 16;
// (x - mean) / sqrt(var + 1e6) * 1000 is x - mean to within var / 2e6.
constexpr float kNormEpsilon = 1e6f;
// sqrt(1e6) = 1000, which cancels the division by the square root of epsilon. The two constants
// must change together.
const float kNormGain = std::sqrt(kNormEpsilon);
// llama.cpp's token types: 1 normal, 3 control.
constexpr int32_t kNormalToken = 1;
constexpr int32_t kControlToken = 3;

// Expects the special tokens first in the list, in the order of the ids set at the end: padding 0,
// unknown 1, class 2, separator 3, mask 4. A token's index is its id.
void set_metadata(gguf_context* meta, const std::vector<std::string>& tokens, uint32_t dims) {
  gguf_set_val_str(meta, "general.architecture", "bert");
  gguf_set_val_str(meta, "general.name", "GloVe 6B 100d SIF mean (TavelQuorn demo embedder)");
  gguf_set_val_str(meta, "general.license", "MIT; vectors PDDL-1.0");
  gguf_set_val_u32(meta, "general.file_type", make_tiny_models::kFileTypeMostlyF16);
  ArchKeys arch(meta, "bert");
  arch.u32("context_length", kContextLength);
  arch.u32("embedding_length", dims);
  arch.u32("feed_forward_length", kFeedForward);
  arch.u32("block_count", 1);
  arch.u32("attention.head_count", kHeadCount);
  arch.f32("attention.layer_norm_epsilon", kNormEpsilon);
  arch.flag("attention.causal", false);
  arch.u32("pooling_type", 1);  // mean

  gguf_set_val_str(meta, "tokenizer.ggml.model", "bert");
  gguf_set_val_str(meta, "tokenizer.ggml.pre", "bert-bge");
  gguf_set_val_u32(meta, "tokenizer.ggml.token_type_count", 2);
  make_tiny_models::write_string_array(meta, "tokenizer.ggml.tokens", tokens);
  std::vector<int32_t> types(tokens.size(), kNormalToken);
  // The second bound keeps a list shorter than the special tokens from being overrun.
  for (size_t i = 0; i < kSpecialTokens && i < types.size(); ++i) types[i] = kControlToken;
  gguf_set_arr_data(meta, "tokenizer.ggml.token_type", GGUF_TYPE_INT32, types.data(), types.size());
  gguf_set_val_u32(meta, "tokenizer.ggml.padding_token_id", 0);
  gguf_set_val_u32(meta, "tokenizer.ggml.unknown_token_id", 1);
  gguf_set_val_u32(meta, "tokenizer.ggml.cls_token_id", 2);
  gguf_set_val_u32(meta, "tokenizer.ggml.seperator_token_id", 3);  // llama.cpp's spelling
  gguf_set_val_u32(meta, "tokenizer.ggml.mask_token_id", 4);
}

std::vector<float> filled(size_t n, float value) { return std::vector<float>(n, value); }

}  // namespace

// Writes the metadata without any tensors, so the file can serve for its vocabulary but not for
// computing embeddings.
Status<Error> write_vocabulary_probe(const std::filesystem::path& file, const std::vector<std::string>& tokens,
                                     uint32_t dims) {
  GgufBuilder builder(0);
  set_metadata(builder.meta(), tokens, dims);
  return builder.write(file);
}

// token_rows holds dims floats per token, in the order of tokens, so that row i belongs to token
// id i.
Status<Error> write_glove_embedder(const std::filesystem::path& file, const std::vector<std::string>& tokens,
                                   uint32_t dims, const std::vector<float>& token_rows) {
  GgufBuilder builder(0);
  set_metadata(builder.meta(), tokens, dims);
  const int64_t d = dims, v = static_cast<int64_t>(tokens.size()), f = kFeedForward;
  const auto zeros = [](int64_t n) { return filled(static_cast<size_t>(n), 0.0f); };
  const auto gains = [&](int64_t n) { return filled(static_cast<size_t>(n), kNormGain); };

  // ggml lists the fastest-changing dimension first, so {d, v} means v rows of d values. This is
  // the only tensor with word data.
  builder.add_tensor_values("token_embd.weight", GGML_TYPE_F16, {d, v}, token_rows);
  // The 2 matches token_type_count in the metadata, as kContextLength below matches
  // context_length.
  builder.add_tensor_values("token_types.weight", GGML_TYPE_F32, {d, 2}, zeros(2 * d));
  builder.add_tensor_values("position_embd.weight", GGML_TYPE_F32, {d, kContextLength}, zeros(d * kContextLength));
  // Subtracts each row's mean and otherwise leaves it nearly unchanged. A gain of 1 would shrink
  // it about a thousandfold.
  builder.add_tensor_values("token_embd_norm.weight", GGML_TYPE_F32, {d}, gains(d));
  builder.add_tensor_values("token_embd_norm.bias", GGML_TYPE_F32, {d}, zeros(d));
  // With zero weights and biases the attention output is zero, and adding it to its input changes
  // nothing.
  for (const char* part : {"attn_q", "attn_k", "attn_v", "attn_output"}) {
    const std::string name = part;
    builder.add_tensor_values(block_tensor(0, (name + ".weight").c_str()), GGML_TYPE_F16, {d, d}, zeros(d * d));
    builder.add_tensor_values(block_tensor(0, (name + ".bias").c_str()), GGML_TYPE_F32, {d}, zeros(d));
  }
  // The rows already have a mean near zero here, so this norm and the last one pass them on almost
  // as they are.
  builder.add_tensor_values(block_tensor(0, "attn_output_norm.weight"), GGML_TYPE_F32, {d}, gains(d));
  builder.add_tensor_values(block_tensor(0, "attn_output_norm.bias"), GGML_TYPE_F32, {d}, zeros(d));
  // Up maps d values to f and down maps f back to d, hence the swapped shapes.
  builder.add_tensor_values(block_tensor(0, "ffn_up.weight"), GGML_TYPE_F16, {d, f}, zeros(d * f));
  builder.add_tensor_values(block_tensor(0, "ffn_up.bias"), GGML_TYPE_F32, {f}, zeros(f));
  builder.add_tensor_values(block_tensor(0, "ffn_down.weight"), GGML_TYPE_F16, {f, d}, zeros(f * d));
  builder.add_tensor_values(block_tensor(0, "ffn_down.bias"), GGML_TYPE_F32, {d}, zeros(d));
  builder.add_tensor_values(block_tensor(0, "layer_output_norm.weight"), GGML_TYPE_F32, {d}, gains(d));
  builder.add_tensor_values(block_tensor(0, "layer_output_norm.bias"), GGML_TYPE_F32, {d}, zeros(d));
  return builder.write(file);
}

}  // namespace tq::make_glove_embedder
