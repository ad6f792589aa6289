/*
 * Writes a small Qwen3 chat model whose weights are drawn from a seed. The vocabulary comes first
 * because its size fixes the embedding table; then the metadata and the tensor shapes are derived
 * from the same few widths, which have to agree for llama.cpp to load the file. Adding a tensor
 * reports nothing by itself: a failure is held in the builder and returned by the final write.
 */
#include "byte_bpe_vocab.h"
#include "gguf_builder.h"
#include "model_shape.h"
#include "tiny_models.h"

namespace tq::make_tiny_models {

namespace {

// Query heads share key/value heads in equal groups, so kHeadCount has to be a multiple of this.
constexpr uint32_t kKeyValueHeadCount = 2;

}  // namespace

Status<Error> write_chat_model(const TinyModelOptions& options, const std::filesystem::path& file) {
  GgufBuilder builder(options.seed);
  gguf_context* meta = builder.meta();
  const ByteBpeVocab vocab = make_byte_bpe_vocab();
  set_byte_bpe_tokenizer(meta, vocab);
  const int64_t vocab_size = static_cast<int64_t>(vocab.tokens.size());

  const uint32_t hidden = options.hidden;
  // Integer division: a hidden width that is not a multiple of kHeadCount rounds down and makes
  // query_width smaller than hidden. attn_output still fits, as it maps query_width back to
  // hidden. With 4 heads and hidden 64, for example, head is 16, query_width 64 and
  // key_value_width 32.
  const uint32_t head = hidden / kHeadCount;
  const uint32_t query_width = head * kHeadCount;
  const uint32_t key_value_width = head * kKeyValueHeadCount;
  const uint32_t ffn = feed_forward_width(hidden);
  gguf_set_val_str(meta, "general.architecture", "qwen3");
  gguf_set_val_str(meta, "general.name", "TavelQuorn tiny chat");
  gguf_set_val_u32(meta, "general.file_type", kFileTypeMostlyF16);
  // GGUF names these keys after the architecture, so this string has to equal general.architecture
  // above.
  ArchKeys arch(meta, "qwen3");
  arch.u32("context_length", 32768);
  arch.u32("embedding_length", hidden);
  arch.u32("feed_forward_length", ffn);
  arch.u32("block_count", kBlockCount);
  arch.u32("attention.head_count", kHeadCount);
  arch.u32("attention.head_count_kv", kKeyValueHeadCount);
  // Stated outright so that the loader uses this head width instead of deriving one from the
  // embedding length.
  arch.u32("attention.key_length", head);
  arch.u32("attention.value_length", head);
  arch.f32("attention.layer_norm_rms_epsilon", 1e-6f);
  arch.f32("rope.freq_base", 1000000.0f);

  // No output.weight: llama.cpp then ties the output projection to token_embd.
  builder.add_tensor("token_embd.weight", GGML_TYPE_F16, {hidden, vocab_size}, table_rule());
  builder.add_tensor("output_norm.weight", GGML_TYPE_F32, {hidden}, norm_weight_rule());
  // Block numbers have to run from 0 to block_count - 1, so the loop uses the same constant as the
  // metadata.
  for (uint32_t b = 0; b < kBlockCount; ++b) {
    builder.add_tensor(block_tensor(b, "attn_norm.weight"), GGML_TYPE_F32, {hidden}, norm_weight_rule());
    // ggml puts the row length first, so {hidden, query_width} takes hidden inputs to query_width
    // outputs. matrix_rule is given that input count for every matrix here, including the two that
    // map back to hidden.
    builder.add_tensor(block_tensor(b, "attn_q.weight"), GGML_TYPE_F16, {hidden, query_width}, matrix_rule(hidden));
    builder.add_tensor(block_tensor(b, "attn_k.weight"), GGML_TYPE_F16, {hidden, key_value_width}, matrix_rule(hidden));
    builder.add_tensor(block_tensor(b, "attn_v.weight"), GGML_TYPE_F16, {hidden, key_value_width}, matrix_rule(hidden));
    builder.add_tensor(block_tensor(b, "attn_output.weight"), GGML_TYPE_F16, {query_width, hidden},
                       matrix_rule(query_width));
    // Qwen3 normalises queries and keys after splitting them into heads, so these two are one head
    // wide rather than hidden wide.
    builder.add_tensor(block_tensor(b, "attn_q_norm.weight"), GGML_TYPE_F32, {head}, norm_weight_rule());
    builder.add_tensor(block_tensor(b, "attn_k_norm.weight"), GGML_TYPE_F32, {head}, norm_weight_rule());
    builder.add_tensor(block_tensor(b, "ffn_norm.weight"), GGML_TYPE_F32, {hidden}, norm_weight_rule());
    // Gate and up both widen to ffn and are multiplied element by element, which is why their
    // shapes match; down brings the product back to hidden.
    builder.add_tensor(block_tensor(b, "ffn_gate.weight"), GGML_TYPE_F16, {hidden, ffn}, matrix_rule(hidden));
    builder.add_tensor(block_tensor(b, "ffn_up.weight"), GGML_TYPE_F16, {hidden, ffn}, matrix_rule(hidden));
    builder.add_tensor(block_tensor(b, "ffn_down.weight"), GGML_TYPE_F16, {ffn, hidden}, matrix_rule(ffn));
  }
  return builder.write(file);
}

}  // namespace tq::make_tiny_models
