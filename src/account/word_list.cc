/*
 * Cuts a byte string into 11-bit numbers and looks each one up as a word.
 */
#include "account/word_list.h"

#include "account/bip39_english.h"

namespace tq::account {

std::vector<uint16_t> word_indices(crypto::ByteView bytes, size_t first, size_t last) {
  std::vector<uint16_t> indices;
  // A range with last at or below first yields nothing; the test keeps the unsigned subtraction
  // from wrapping to a huge reserve.
  indices.reserve(last > first ? last - first : 0);
  for (size_t k = first; k < last; ++k) {
    uint16_t index = 0;
    for (size_t bit = 0; bit < 11; ++bit) {
      // Word 1 starts at bit 11, which is byte 1, shifted right by 4. Reading up to last = 12
      // needs 132 bits, so 17 bytes.
      const size_t at = k * 11 + bit;
      index = static_cast<uint16_t>((index << 1) | ((bytes[at / 8] >> (7 - at % 8)) & 1));
    }
    indices.push_back(index);
  }
  return indices;
}

std::vector<std::string> indices_to_words(std::span<const uint16_t> indices) {
  std::vector<std::string> words;
  words.reserve(indices.size());
  for (const uint16_t index : indices) words.emplace_back(bip39_word(index));
  return words;
}

}  // namespace tq::account
