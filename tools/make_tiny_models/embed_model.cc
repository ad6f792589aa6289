/*
 * Writes a small nomic-bert embedder with seeded weights around a tokenizer copied from an
 * existing vocabulary file. Steps run in a fixed order: copy the tokenizer, count its tokens, set
 * the metadata, add the tensors, write. Widths in the metadata and in the tensor shapes come from
 * the same variables, so a change to one carries over to the other.
 */
#include "gguf_builder.h"
#include "model_shape.h"
#include "tiny_models.h"

namespace tq::make_tiny_models {

Status<Error> write_embed_model(const TinyModelOptions& options, const std::filesystem::path& file) {
  GgufBuilder builder(options.seed);
  // Has to run before any other metadata is set: the copy ends by removing every key that does not
  // begin with "tokenizer.", which would include the general and architecture keys written below.
  TQ_TRY(builder.copy_tokenizer_from(options.vocab_dir / "ggml-vocab-bert-bge.gguf"));
  gguf_context* meta = builder.meta();
  // The embedding table needs one row per token, so its height is read from the copied list rather
  // than assumed.
  const int64_t vocab_size = static_cast<int64_t>(read_string_array(meta, "tokenizer.ggml.tokens").size());

  const uint32_t hidden = options.hidden;
  const uint32_t ffn = feed_forward_width(hidden);
  gguf_set_val_str(meta, "general.architecture", "nomic-bert");
  gguf_set_val_str(meta, "general.name", "TavelQuorn tiny embedder");
  gguf_set_val_u32(meta, "general.file_type", kFileTypeMostlyF16);
  // Has to match the two rows of token_types.weight below.
  gguf_set_val_u32(meta, "tokenizer.ggml.token_type_count", 2);
  ArchKeys arch(meta, "nomic-bert");
  arch.u32("context_length", 2048);
  arch.u32("embedding_length", hidden);
  arch.u32("feed_forward_length", ffn);
  arch.u32("block_count", kBlockCount);
  arch.u32("attention.head_count", kHeadCount);
  arch.f32("attention.layer_norm_epsilon", 1e-12f);
  // Each position may attend to the words after it as well as before it, as an encoder needs; the
  // mean of all positions then stands for the text.
  arch.flag("attention.causal", false);
  arch.u32("pooling_type", 1);  // mean
  arch.f32("rope.freq_base", 1000.0f);

  builder.add_tensor("token_embd.weight", GGML_TYPE_F16, {hidden, vocab_size}, table_rule());
  builder.add_tensor("token_types.weight", GGML_TYPE_F32, {hidden, 2}, table_rule());
  builder.add_tensor("token_embd_norm.weight", GGML_TYPE_F32, {hidden}, norm_weight_rule());
  builder.add_tensor("token_embd_norm.bias", GGML_TYPE_F32, {hidden}, bias_rule());
  for (uint32_t b = 0; b < kBlockCount; ++b) {
    // A single matrix yields query, key and value side by side, hence three times the width:
    // hidden 64 gives 192 outputs per position. The chat model has three separate matrices
    // instead, with narrower keys and values.
    builder.add_tensor(block_tensor(b, "attn_qkv.weight"), GGML_TYPE_F16, {hidden, 3 * hidden}, matrix_rule(hidden));
    builder.add_tensor(block_tensor(b, "attn_output.weight"), GGML_TYPE_F16, {hidden, hidden}, matrix_rule(hidden));
    builder.add_tensor(block_tensor(b, "attn_output_norm.weight"), GGML_TYPE_F32, {hidden}, norm_weight_rule());
    // These layer norms carry a bias beside the gain, unlike the chat model's RMS norms, so each
    // norm here adds two tensors.
    builder.add_tensor(block_tensor(b, "attn_output_norm.bias"), GGML_TYPE_F32, {hidden}, bias_rule());
    builder.add_tensor(block_tensor(b, "ffn_up.weight"), GGML_TYPE_F16, {hidden, ffn}, matrix_rule(hidden));
    builder.add_tensor(block_tensor(b, "ffn_gate.weight"), GGML_TYPE_F16, {hidden, ffn}, matrix_rule(hidden));
    builder.add_tensor(block_tensor(b, "ffn_down.weight"), GGML_TYPE_F16, {ffn, hidden}, matrix_rule(ffn));
    builder.add_tensor(block_tensor(b, "layer_output_norm.weight"), GGML_TYPE_F32, {hidden}, norm_weight_rule());
    builder.add_tensor(block_tensor(b, "layer_output_norm.bias"), GGML_TYPE_F32, {hidden}, bias_rule());
  }
  // Also returns the first error that any add_tensor call above has recorded.
  return builder.write(file);
}

}  // namespace tq::make_tiny_models
