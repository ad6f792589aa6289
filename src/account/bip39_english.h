// The BIP-39 English word list (2048 words), the one list the recovery
// phrase, the team verification words and the pairing words draw from.
// Generated into bip39_english.cc by scripts/generate-bip39-wordlist. Pure.
#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace tq::account {

inline constexpr size_t kBip39WordCount = 2048;

// The list as published: the words in index order, each followed by a line
// feed.
extern const std::string_view kBip39EnglishText;

// The word with the given index (0 to 2047).
std::string_view bip39_word(size_t index);

// The index of a word given exactly as in the list (lower case), or none.
std::optional<size_t> bip39_index(std::string_view word);

}  // namespace tq::account
