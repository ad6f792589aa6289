// The demo embedder's WordPiece vocabulary: [PAD], [UNK], [CLS], [SEP],
// [MASK], then "▁" + word for the most frequent GloVe words that llama.cpp's
// WordPiece tokenizer reads back as exactly that one token. A word the
// tokenizer would split (at punctuation) or fold onto a more frequent one is
// dropped, so every kept vector is reachable from text. Owns only the lists
// it returns; writes one probe file beside the output and removes it.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "glove_file.h"

namespace tq::make_glove_embedder {

inline constexpr std::string_view kWordMark = "\xE2\x96\x81";  // U+2581, before every whole word
inline constexpr size_t kSpecialTokens = 5;                   // [PAD] [UNK] [CLS] [SEP] [MASK]

struct WordVocabulary {
  // The special tokens, then the words' tokens.
  std::vector<std::string> tokens;
  // The GloVe frequency rank of tokens[kSpecialTokens + i].
  std::vector<size_t> ranks;
};

// How the tokenizer spells a word: lower-cased, accents stripped.
std::string wordpiece_form(std::string_view word);

// The first `wanted` words (by frequency) that survive the tokenizer check,
// made through a vocabulary-only model at `probe_file`.
Result<WordVocabulary, Error> choose_vocabulary(const GloveVectors& glove, size_t wanted,
                                                const std::filesystem::path& probe_file);

}  // namespace tq::make_glove_embedder
