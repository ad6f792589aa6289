/*
 * Builds a small bert reranker in memory and writes it out as one GGUF file. The tokenizer is
 * copied first, then its token list is doubled, and only then is the vocabulary size read back, so
 * the embedding table gets a row for each token of both segments. Hyperparameters and tensor
 * shapes are derived from the same constants and the chosen hidden width, and have to change
 * together. A failure in the tokenizer steps returns before the file is written.
 */
#include <cstdio>

#include "gguf_builder.h"
#include "model_shape.h"
#include "tiny_models.h"

namespace tq::make_tiny_models {

namespace {

constexpr uint32_t kTrainedContext = 512;
// llama.cpp's LLAMA_TOKEN_TYPE_UNUSED: never produced by tokenising text.
constexpr int32_t kUnusedToken = 5;

// Appends one row per WordPiece token for the second segment. Their texts
// begin with '[', which WordPiece always splits off as punctuation, and they
// are marked unused, so tokenising text never yields them.
Status<Error> add_second_segment_tokens(gguf_context* meta) {
  std::vector<std::string> tokens = read_string_array(meta, "tokenizer.ggml.tokens");
  std::vector<int32_t> types = read_i32_array(meta, "tokenizer.ggml.token_type");
  // The two arrays are parallel, indexed by token id, so a length mismatch would give the appended
  // rows the wrong types.
  if (tokens.empty() || tokens.size() != types.size()) {
    return make_err(Error{"the WordPiece vocabulary has no usable token list"});
  }
  // Taken before the loop, because the loop grows the list it is counting.
  const size_t first_segment = tokens.size();
  char text[48];
  for (size_t i = 0; i < first_segment; ++i) {
    std::snprintf(text, sizeof text, "[segment-b-%zu]", i);
    // Row i of the copy lands at first_segment + i, which keeps the shift between segments
    // constant. With 30522 tokens, token 5 gets its twin at id 30527 with the text
    // "[segment-b-5]"; the index keeps the new texts distinct.
    tokens.emplace_back(text);
    types.push_back(kUnusedToken);
  }
  write_string_array(meta, "tokenizer.ggml.tokens", tokens);
  gguf_set_arr_data(meta, "tokenizer.ggml.token_type", GGUF_TYPE_INT32, types.data(), types.size());
  return Status<Error>::success();
}

}  // namespace

Status<Error> write_rerank_model(const TinyModelOptions& options, const std::filesystem::path& file) {
  GgufBuilder builder(options.seed);
  TQ_TRY(builder.copy_tokenizer_from(options.vocab_dir / "ggml-vocab-bert-bge.gguf"));
  gguf_context* meta = builder.meta();
  TQ_TRY(add_second_segment_tokens(meta));
  // Counts both copies: 30522 original tokens give 61044 rows.
  const int64_t vocab_size = static_cast<int64_t>(read_string_array(meta, "tokenizer.ggml.tokens").size());

  const uint32_t hidden = options.hidden;
  const uint32_t ffn = feed_forward_width(hidden);
  gguf_set_val_str(meta, "general.architecture", "bert");
  gguf_set_val_str(meta, "general.name", "TavelQuorn tiny reranker");
  gguf_set_val_u32(meta, "general.file_type", kFileTypeMostlyF16);
  gguf_set_val_u32(meta, "tokenizer.ggml.token_type_count", 2);
  ArchKeys arch(meta, "bert");
  arch.u32("context_length", kTrainedContext);
  arch.u32("embedding_length", hidden);
  arch.u32("feed_forward_length", ffn);
  arch.u32("block_count", kBlockCount);
  arch.u32("attention.head_count", kHeadCount);
  arch.f32("attention.layer_norm_epsilon", 1e-12f);
  arch.flag("attention.causal", false);
  arch.u32("pooling_type", 4);  // rank

  // ggml puts the row length first, so this is vocab_size rows of hidden values.
  builder.add_tensor("token_embd.weight", GGML_TYPE_F16, {hidden, vocab_size}, table_rule());
  builder.add_tensor("token_types.weight", GGML_TYPE_F32, {hidden, 2}, table_rule());
  // One row per position, so the row count must equal the context_length written above.
  builder.add_tensor("position_embd.weight", GGML_TYPE_F32, {hidden, kTrainedContext}, table_rule());
  builder.add_tensor("token_embd_norm.weight", GGML_TYPE_F32, {hidden}, norm_weight_rule());
  builder.add_tensor("token_embd_norm.bias", GGML_TYPE_F32, {hidden}, bias_rule());
  for (uint32_t b = 0; b < kBlockCount; ++b) {
    for (const char* part : {"attn_q", "attn_k", "attn_v", "attn_output"}) {
      const std::string name = part;
      builder.add_tensor(block_tensor(b, (name + ".weight").c_str()), GGML_TYPE_F16, {hidden, hidden},
                         matrix_rule(hidden));
      builder.add_tensor(block_tensor(b, (name + ".bias").c_str()), GGML_TYPE_F32, {hidden}, bias_rule());
    }
    builder.add_tensor(block_tensor(b, "attn_output_norm.weight"), GGML_TYPE_F32, {hidden}, norm_weight_rule());
    builder.add_tensor(block_tensor(b, "attn_output_norm.bias"), GGML_TYPE_F32, {hidden}, bias_rule());
    builder.add_tensor(block_tensor(b, "ffn_up.weight"), GGML_TYPE_F16, {hidden, ffn}, matrix_rule(hidden));
    builder.add_tensor(block_tensor(b, "ffn_up.bias"), GGML_TYPE_F32, {ffn}, bias_rule());
    // Takes ffn values in, not hidden, hence the different fan-in: at hidden 64 the spread is
    // sqrt(3/128), about 0.153, against 0.217 for ffn_up.
    builder.add_tensor(block_tensor(b, "ffn_down.weight"), GGML_TYPE_F16, {ffn, hidden}, matrix_rule(ffn));
    builder.add_tensor(block_tensor(b, "ffn_down.bias"), GGML_TYPE_F32, {hidden}, bias_rule());
    builder.add_tensor(block_tensor(b, "layer_output_norm.weight"), GGML_TYPE_F32, {hidden}, norm_weight_rule());
    builder.add_tensor(block_tensor(b, "layer_output_norm.bias"), GGML_TYPE_F32, {hidden}, bias_rule());
  }
  // Classifier head: tanh(cls * h_CLS + b), then one score.
  builder.add_tensor("cls.weight", GGML_TYPE_F32, {hidden, hidden}, matrix_rule(hidden));
  builder.add_tensor("cls.bias", GGML_TYPE_F32, {hidden}, bias_rule());
  // A single output row reduces the hidden vector to one score.
  builder.add_tensor("cls.output.weight", GGML_TYPE_F32, {hidden, 1}, matrix_rule(hidden));
  builder.add_tensor("cls.output.bias", GGML_TYPE_F32, {1}, bias_rule());
  return builder.write(file);
}

}  // namespace tq::make_tiny_models
