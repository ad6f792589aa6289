// Cutting text to the two limits of what gets embedded: pieces of at most
// 6000 bytes, cut at white space where possible, and pieces whose token
// count fits the embedder's budget, found by a halving search with the
// embedder's own token counter. Pure functions; own nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "store/engine_error.h"

namespace tq::models {

inline constexpr size_t kPieceLimitBytes = 6000;

// Pieces of at most 6000 bytes: the cut falls at the last white space between
// byte 4800 and byte 6000, else at the last character boundary at or below
// 6000; each rest loses its leading white space. A short text is one piece.
std::vector<std::string> split_text_pieces(std::string_view text);

// A memory's text as groups: its lines, up to 200 to a group, joined with
// single blanks, each cut with split_text_pieces. No groups for an empty text.
std::vector<std::string> line_groups(std::string_view text);

using TokenCounter = std::function<Result<uint64_t, EngineError>(std::string_view)>;

// Consecutive pieces of text that each fit `budget` tokens (a piece of one
// character may not). The counter's first error ends the split.
Result<std::vector<std::string>, EngineError> split_to_token_budget(std::string_view text, uint64_t budget,
                                                                    const TokenCounter& count);

// Whether the character at `offset` (a character boundary) is white space
// (Unicode White_Space), and its length in bytes.
bool white_space_at(std::string_view text, size_t offset, size_t* length);
// The text without white space at its start.
std::string_view trim_leading_space(std::string_view text);

}  // namespace tq::models
