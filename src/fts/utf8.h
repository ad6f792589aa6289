// UTF-8 reading for the full-text index: decoding scalar values one by one
// with every ill-formed sequence read as U+FFFD, and the lossy conversion of
// stored text bytes (each maximal ill-formed subpart becomes one U+FFFD).
// Pure functions.
#pragma once

#include "base/text.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace tq::fts {

inline constexpr char32_t kReplacementCharacter = 0xFFFD;

// Reads the scalar value at text[pos] and returns how many bytes it used;
// an ill-formed sequence gives U+FFFD and the length of its maximal subpart.
size_t decode_utf8_at(std::string_view text, size_t pos, char32_t* out);

// The bytes as text, with every maximal ill-formed subpart replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

using base::append_utf8;

}  // namespace tq::fts
