/*
 * Builds a complete byte-level BPE vocabulary in code and writes it into a GGUF's metadata. Token
 * ids are simply positions in the token list, so the order of appending decides them: 256 byte
 * symbols, then the merged tokens, then the control tokens. The type list is extended along with
 * the tokens so that both stay the same length. make_byte_bpe_vocab produces the lists and ids,
 * and set_byte_bpe_tokenizer turns them into metadata keys.
 */
#include "byte_bpe_vocab.h"

#include <array>

namespace tq::make_tiny_models {

namespace {

// llama.cpp's token types (llama_token_type).
constexpr int32_t kNormalToken = 1;
constexpr int32_t kControlToken = 3;

// Encodes code points below 0x10000; there is no four-byte form. U+0120, for example, takes the
// middle branch: 0xC0 | 4 = 0xC4, then 0x80 | 0x20 = 0xA0. The symbols built here reach at most
// U+0143.
std::string utf8_of(uint32_t code_point) {
  std::string out;
  if (code_point < 0x80) {
    out += static_cast<char>(code_point);
  } else if (code_point < 0x800) {
    out += static_cast<char>(0xC0 | (code_point >> 6));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (code_point >> 12));
    out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  }
  return out;
}

// GPT-2's reversible byte-to-character map: printable Latin-1 bytes stand for
// themselves, the rest are moved to U+0100 onwards (space becomes "Ġ", line
// feed "Ċ"). Listed in GPT-2's order, printable bytes first.
std::vector<std::string> byte_level_symbols() {
  std::array<bool, 256> printable{};
  std::vector<uint32_t> order;
  // The three ranges hold 94, 12 and 82 bytes, 188 in all. They leave out the space, the control
  // bytes, 0xA0 and the soft hyphen 0xAD.
  for (uint32_t b = '!'; b <= '~'; ++b) order.push_back(b);
  for (uint32_t b = 0xA1; b <= 0xAC; ++b) order.push_back(b);
  for (uint32_t b = 0xAE; b <= 0xFF; ++b) order.push_back(b);
  for (uint32_t b : order) printable[b] = true;
  std::vector<std::string> symbols;
  for (uint32_t b : order) symbols.push_back(utf8_of(b));
  uint32_t moved = 0;
  for (uint32_t b = 0; b < 256; ++b) {
    // moved advances only for bytes outside the printable ranges, which gives the other 68 bytes
    // the characters U+0100 to U+0143 without gaps. Bytes 0 to 32 are all moved, so the space
    // lands on 256 + 32 = U+0120; byte 127 is the next one and gets U+0121.
    if (!printable[b]) symbols.push_back(utf8_of(256 + moved++));
  }
  return symbols;
}

}  // namespace

// The doubled backslash leaves \n for the template engine to read as a line feed inside its quoted
// strings. A user message "hi" renders as <|im_start|>user, a line feed, hi<|im_end|> and another
// line feed. With add_generation_prompt set, an opened assistant turn follows for the model to
// complete.
const char* const kChatMlTemplate =
    "{% for message in messages %}"
    "{{ '<|im_start|>' + message['role'] + '\\n' + message['content'] + '<|im_end|>' + '\\n' }}"
    "{% endfor %}"
    "{% if add_generation_prompt %}{{ '<|im_start|>assistant\\n' }}{% endif %}";

ByteBpeVocab make_byte_bpe_vocab() {
  ByteBpeVocab vocab;
  vocab.tokens = byte_level_symbols();
  vocab.token_types.assign(vocab.tokens.size(), kNormalToken);

  // " A", " B" and " C" are single tokens, as in real vocabularies, so that
  // answer labels with a leading blank cost one token each.
  const std::string space = utf8_of(256 + ' ');  // "Ġ"
  for (const char* letter : {"A", "B", "C"}) {
    // A merge names its two parts with a blank between them, while the token is the parts joined.
    // Both entries are needed: the token gives the merge's result an id. The three tokens get ids
    // 256 to 258.
    vocab.merges.push_back(space + " " + letter);
    vocab.tokens.push_back(space + letter);
    vocab.token_types.push_back(kNormalToken);
  }

  auto add_control = [&vocab](const char* text) {
    vocab.tokens.emplace_back(text);
    vocab.token_types.push_back(kControlToken);
    // The id is the position just filled, so the control tokens become 259, 260 and 261. Inserting
    // a token ahead of them later would make the returned ids wrong.
    return static_cast<int32_t>(vocab.tokens.size() - 1);
  };
  vocab.end_of_text = add_control("<|endoftext|>");
  vocab.im_start = add_control("<|im_start|>");
  vocab.im_end = add_control("<|im_end|>");
  return vocab;
}

void set_byte_bpe_tokenizer(gguf_context* meta, const ByteBpeVocab& vocab) {
  auto set_strings = [meta](const char* key, const std::vector<std::string>& values) {
    // The pointers borrow from values, which therefore has to stay unchanged until the call below
    // returns.
    std::vector<const char*> pointers;
    for (const std::string& value : values) pointers.push_back(value.c_str());
    gguf_set_arr_str(meta, key, pointers.data(), pointers.size());
  };
  gguf_set_val_str(meta, "tokenizer.ggml.model", "gpt2");
  gguf_set_val_str(meta, "tokenizer.ggml.pre", "qwen2");
  set_strings("tokenizer.ggml.tokens", vocab.tokens);
  gguf_set_arr_data(meta, "tokenizer.ggml.token_type", GGUF_TYPE_INT32, vocab.token_types.data(),
                    vocab.token_types.size());
  set_strings("tokenizer.ggml.merges", vocab.merges);
  gguf_set_val_u32(meta, "tokenizer.ggml.bos_token_id", static_cast<uint32_t>(vocab.end_of_text));
  gguf_set_val_u32(meta, "tokenizer.ggml.padding_token_id", static_cast<uint32_t>(vocab.end_of_text));
  // The end of a turn, not <|endoftext|>, is the end token, so generation stops when the
  // assistant's message closes. Since add_bos_token is false, the beginning token is named but not
  // put before the text.
  gguf_set_val_u32(meta, "tokenizer.ggml.eos_token_id", static_cast<uint32_t>(vocab.im_end));
  gguf_set_val_bool(meta, "tokenizer.ggml.add_bos_token", false);
  gguf_set_val_str(meta, "tokenizer.chat_template", kChatMlTemplate);
}

}  // namespace tq::make_tiny_models
