// How readers name members inside their containers: a natural id made safe
// as one name component, and a short hash of a list of byte strings for
// members without a natural id or with a repeated one. Pure functions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tq::sources {

// The first 96 characters of the text, each ASCII letter, digit and one of
// "-", ".", "=", "@", "_" kept and every other character (non-ASCII ones
// included) made "_"; "_" for an empty text. ASCII, at most 96 bytes.
std::string safe_name_component(std::string_view text);

// 16 lower-case hex digits: the first 8 bytes of SHA-256 over, for each part
// in order, its byte length (u64 little-endian) followed by its bytes.
std::string hash_parts_hex(const std::vector<std::string_view>& parts);

}  // namespace tq::sources
