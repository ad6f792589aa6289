// Reading bytes as BIP-39 English words, the one mapping of the recovery
// phrase, the pairing words and the team verification words: 11 bits a word,
// most significant bit first (bit 0 is the top bit of byte 0). Pure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "crypto/bytes.h"

namespace tq::account {

// For each word position k in [first, last) the 11-bit number at bits 11k to
// 11k+10 of bytes. The caller passes enough bytes for the range.
std::vector<uint16_t> word_indices(crypto::ByteView bytes, size_t first, size_t last);

// The words at those indices (each below 2048), in order.
std::vector<std::string> indices_to_words(std::span<const uint16_t> indices);

}  // namespace tq::account
