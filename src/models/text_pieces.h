// Cutting text to the two limits of what gets embedded: pieces of at most
// 6000 bytes, cut at white space where possible, and pieces whose token
// count fits the embedder's budget, found by a halving search with the
// embedder's own token counter. Also the two generic chunkers (lines and
// words) and the small text helpers around extraction: decoding a file's
// bytes, lone carriage returns, and escaping heading marks. Pure functions;
// own nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/engine_error.h"

namespace tq::models {

inline constexpr size_t kPieceLimitBytes = 6000;
inline constexpr size_t kPieceGroupSize = 200;

enum class PieceKind : uint8_t { Heading = 0, Text = 1, Table = 2 };

// One piece of a source text, in source order.
struct ChunkPiece {
  std::string text;
  std::vector<std::string> heading_path;  // empty for plain text
  PieceKind kind = PieceKind::Text;
  bool operator==(const ChunkPiece&) const = default;
};

// Lines (LF-ended, a CR before the LF dropped) in runs of 200 joined with
// "\n", each cut with split_text_pieces; blank pieces dropped. No pieces
// when every line is blank.
std::vector<ChunkPiece> code_line_groups(std::string_view text);
// Words (runs without Unicode white space) in runs of 200 joined with single
// blanks, each cut with split_text_pieces. No pieces without words.
std::vector<ChunkPiece> word_groups(std::string_view text);

// Every CR not followed by LF made LF; CR LF pairs stay.
std::string normalize_lone_cr(std::string_view text);
// A file's bytes as text: UTF-16 (either byte order) after its mark, UTF-8
// after or without its mark, every ill-formed part as U+FFFD, NUL removed.
std::string decode_text_file(std::string_view bytes);
// A backslash before the "#" of every line whose first non-white-space
// character is "#".
std::string escape_heading_marks(std::string_view text);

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
