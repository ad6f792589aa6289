/*
 * Turns raw file bytes into UTF-8 and cuts text into pieces bounded by bytes or by tokens. Two
 * cutters do the limiting: one works on byte length and serves the line, code and word groupings,
 * the other asks a caller's counter for token counts. Both prefer to cut at white space and drop
 * the white space that would start the next piece. They move by whole characters, so they expect
 * UTF-8 such as the decoder here produces. The functions keep no state between calls.
 */
#include "models/text_pieces.h"

#include <algorithm>

#include "base/text.h"

namespace tq::models {

namespace {

bool is_boundary(std::string_view text, size_t offset) {
  // Bytes of the form 10xxxxxx continue a character, so any other byte starts one. The end of the
  // text counts as a boundary too.
  return offset >= text.size() || (static_cast<unsigned char>(text[offset]) & 0xC0) != 0x80;
}

size_t boundary_at_or_below(std::string_view text, size_t offset) {
  if (offset >= text.size()) return text.size();
  while (offset > 0 && !is_boundary(text, offset)) --offset;
  return offset;
}

}  // namespace

std::string_view trim_leading_space(std::string_view text) {
  size_t offset = 0;
  size_t length = 0;
  while (offset < text.size() && base::white_space_at(text, offset, &length)) offset += length;
  return text.substr(offset);
}

// Returns at least one piece: a text within the limit comes back unchanged, even when empty or
// blank.
std::vector<std::string> split_text_pieces(std::string_view text) {
  if (text.size() <= kPieceLimitBytes) return {std::string(text)};
  std::vector<std::string> pieces;
  std::string_view rest = text;
  while (rest.size() > kPieceLimitBytes) {
    const size_t end = boundary_at_or_below(rest, kPieceLimitBytes);
    // White space is searched for only from byte 4800 on, which keeps pieces from becoming much
    // shorter than the limit. Without any there, the cut falls at the last character boundary
    // within the limit.
    const size_t start = boundary_at_or_below(rest, 4800);
    size_t cut = end;
    for (size_t offset = start; offset < end;) {
      size_t length = 0;
      const bool space = base::white_space_at(rest, offset, &length);
      // Later matches overwrite earlier ones, so the last white space that lies wholly before the
      // end wins. The step below uses the reported length for other characters as well, so
      // white_space_at() must set it for them too.
      if (space && offset + length <= end) cut = offset;
      offset += length;
    }
    pieces.emplace_back(rest.substr(0, cut));
    rest = trim_leading_space(rest.substr(cut));
  }
  // The rest is empty when only white space followed the last cut; no blank piece is added for it.
  if (!rest.empty()) pieces.emplace_back(rest);
  return pieces;
}

std::vector<std::string> line_groups(std::string_view text) {
  if (text.empty()) return {};
  std::vector<std::string_view> lines;
  size_t begin = 0;
  while (begin < text.size()) {
    size_t end = text.find('\n', begin);
    const size_t next = end == std::string_view::npos ? text.size() : end + 1;
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(begin, end - begin);
    // An end below the text size means a line feed was found, so a carriage return is dropped only
    // as part of a CR LF pair.
    if (!line.empty() && line.back() == '\r' && end < text.size()) line.remove_suffix(1);
    lines.push_back(line);
    begin = next;
  }
  std::vector<std::string> groups;
  // Lines are joined with blanks in groups of 200, so 450 lines make groups of 200, 200 and 50. A
  // group over the byte limit is split further, but pieces never span two groups.
  for (size_t first = 0; first < lines.size(); first += 200) {
    std::string joined;
    for (size_t i = first; i < lines.size() && i < first + 200; ++i) {
      if (i > first) joined.push_back(' ');
      joined.append(lines[i]);
    }
    for (std::string& piece : split_text_pieces(joined)) groups.push_back(std::move(piece));
  }
  return groups;
}

Result<std::vector<std::string>, EngineError> split_to_token_budget(std::string_view text, uint64_t budget,
                                                                    const TokenCounter& count) {
  if (text.empty()) return std::vector<std::string>{std::string()};
  std::vector<std::string> pieces;
  std::string_view rest = text;
  while (!rest.empty()) {
    // Each round counts the whole rest first, then makes about log2 of its character count further
    // calls, so the counter's cost dominates. A counter error discards the pieces found so far.
    TQ_ASSIGN_OR_RETURN(uint64_t whole, count(rest));
    if (whole <= budget) {
      pieces.emplace_back(rest);
      break;
    }
    // Entry i is the byte offset where character i starts, and the last entry is the text size, so
    // cuts[n] is the length of the first n characters.
    std::vector<size_t> cuts;
    for (size_t offset = 0; offset < rest.size();) {
      cuts.push_back(offset);
      offset += base::utf8_lead_length(static_cast<unsigned char>(rest[offset]));
      if (offset > rest.size()) offset = rest.size();
    }
    cuts.push_back(rest.size());
    const size_t k = cuts.size() - 1;  // characters
    // A single character over the budget becomes a piece anyway, since it cannot be divided.
    if (k < 2) {
      pieces.emplace_back(rest);
      break;
    }
    // Binary search for the longest prefix within the budget, which relies on the count not
    // falling as the prefix grows. Starting at one character guarantees progress even if no prefix
    // fits.
    size_t best = 1;
    size_t low = 1;
    size_t high = k;
    while (low <= high) {
      const size_t mid = low + (high - low) / 2;
      TQ_ASSIGN_OR_RETURN(uint64_t n, count(rest.substr(0, cuts[mid])));
      if (n <= budget) {
        best = mid;
        low = mid + 1;
      } else {
        if (mid == 0) break;
        high = mid - 1;
      }
    }
    const size_t e = cuts[best];
    size_t cut = e;
    // Only the last fifth of the prefix is searched for white space: with e = 100 the cut may move
    // back to byte 80 at most. Otherwise a word is cut at e, so that pieces stay well filled.
    const size_t floor = e - e / 5;
    for (size_t i = best; i-- > 0;) {
      const size_t offset = cuts[i];
      if (offset < floor || offset == 0) break;
      if (base::white_space_at(rest, offset, nullptr)) {
        cut = offset;
        break;
      }
    }
    if (cut < cuts[1]) cut = cuts[1];
    pieces.emplace_back(rest.substr(0, cut));
    rest = trim_leading_space(rest.substr(cut));
  }
  return pieces;
}

}  // namespace tq::models

namespace tq::models {

namespace {

// Splits at LF; a CR right before the LF is not part of the line; a final
// LF does not start an empty line.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t begin = 0;
  while (begin < text.size()) {
    size_t end = text.find('\n', begin);
    const bool has_lf = end != std::string_view::npos;
    if (!has_lf) end = text.size();
    std::string_view line = text.substr(begin, end - begin);
    if (has_lf && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    begin = has_lf ? end + 1 : text.size();
  }
  return lines;
}

bool is_blank(std::string_view text) { return trim_leading_space(text).empty(); }

constexpr uint32_t kReplacement = 0xFFFD;

// The bytes as UTF-8 with every maximal ill-formed subpart replaced by one
// U+FFFD (the Unicode standard's recommended practice).
std::string utf8_replacing(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t n = bytes.size();
  size_t i = 0;
  while (i < n) {
    const unsigned char b = p[i];
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    size_t need = 0;
    // These bounds apply to the second byte only. They exclude overlong forms after E0 and F0,
    // surrogates after ED, and values above U+10FFFF after F4.
    unsigned char low = 0x80, high = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      need = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      need = 2;
      if (b == 0xE0) low = 0xA0;
      if (b == 0xED) high = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      need = 3;
      if (b == 0xF0) low = 0x90;
      if (b == 0xF4) high = 0x8F;
    } else {
      // Stray continuation bytes and bytes that can never lead a character get one replacement
      // each.
      base::append_utf8(out, kReplacement);
      ++i;
      continue;
    }
    size_t j = i + 1;
    bool ok = true;
    for (size_t k = 0; k < need; ++k, ++j) {
      const unsigned char lo = k == 0 ? low : 0x80;
      const unsigned char hi = k == 0 ? high : 0xBF;
      // The offending byte is not consumed; the outer loop looks at it again. E2 82 41 therefore
      // gives one U+FFFD followed by "A".
      if (j >= n || p[j] < lo || p[j] > hi) {
        ok = false;
        break;
      }
    }
    if (ok) {
      out.append(bytes.substr(i, j - i));
    } else {
      base::append_utf8(out, kReplacement);
    }
    i = j;
  }
  return out;
}

std::string utf16_replacing(std::string_view bytes, bool little_endian) {
  std::string out;
  const size_t units = bytes.size() / 2;
  const auto unit_at = [&](size_t u) {
    const auto lo = static_cast<unsigned char>(bytes[2 * u + (little_endian ? 0 : 1)]);
    const auto hi = static_cast<unsigned char>(bytes[2 * u + (little_endian ? 1 : 0)]);
    return static_cast<uint32_t>(lo | (hi << 8));
  };
  for (size_t u = 0; u < units; ++u) {
    const uint32_t unit = unit_at(u);
    if (unit >= 0xD800 && unit <= 0xDBFF && u + 1 < units) {
      const uint32_t next = unit_at(u + 1);
      if (next >= 0xDC00 && next <= 0xDFFF) {
        // Each surrogate carries 10 bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600. The
        // extra increment skips the low half.
        base::append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (next - 0xDC00));
        ++u;
        continue;
      }
    }
    // A surrogate without its partner is replaced alone, and the unit after it is still decoded on
    // its own.
    base::append_utf8(out, (unit >= 0xD800 && unit <= 0xDFFF) ? kReplacement : unit);
  }
  if (bytes.size() % 2 != 0) base::append_utf8(out, kReplacement);
  return out;
}

}  // namespace

std::vector<ChunkPiece> code_line_groups(std::string_view text) {
  const std::vector<std::string_view> lines = split_lines(text);
  // Also true for an empty list of lines, so empty text gives no pieces.
  if (std::all_of(lines.begin(), lines.end(), is_blank)) return {};
  std::vector<ChunkPiece> pieces;
  for (size_t first = 0; first < lines.size(); first += kPieceGroupSize) {
    std::string joined;
    for (size_t i = first; i < lines.size() && i < first + kPieceGroupSize; ++i) {
      // Line feeds are kept between lines, unlike in line_groups(), so the line structure and
      // indentation survive. Only a piece that starts after a byte-limit cut loses its leading
      // white space.
      if (i > first) joined.push_back('\n');
      joined.append(lines[i]);
    }
    for (std::string& piece : split_text_pieces(joined))
      if (!is_blank(piece)) pieces.push_back(ChunkPiece{std::move(piece), {}, PieceKind::Text});
  }
  return pieces;
}

std::vector<ChunkPiece> word_groups(std::string_view text) {
  std::vector<std::string_view> words;
  size_t offset = 0;
  // Runs of white space only separate words, so they shrink to one blank when words are joined.
  // Words are never empty, which is why no blank check is needed on the pieces below.
  while (offset < text.size()) {
    size_t length = 0;
    if (base::white_space_at(text, offset, &length)) {
      offset += length;
      continue;
    }
    const size_t start = offset;
    while (offset < text.size() && !base::white_space_at(text, offset, &length)) offset += length;
    words.push_back(text.substr(start, offset - start));
  }
  std::vector<ChunkPiece> pieces;
  for (size_t first = 0; first < words.size(); first += kPieceGroupSize) {
    std::string joined;
    for (size_t i = first; i < words.size() && i < first + kPieceGroupSize; ++i) {
      if (i > first) joined.push_back(' ');
      joined.append(words[i]);
    }
    for (std::string& piece : split_text_pieces(joined))
      pieces.push_back(ChunkPiece{std::move(piece), {}, PieceKind::Text});
  }
  return pieces;
}

// A carriage return before a line feed stays: "a\rb\r\n" becomes "a\nb\r\n". The length does not
// change.
std::string normalize_lone_cr(std::string_view text) {
  std::string out(text);
  for (size_t i = 0; i < out.size(); ++i)
    if (out[i] == '\r' && (i + 1 == out.size() || out[i + 1] != '\n')) out[i] = '\n';
  return out;
}

std::string decode_text_file(std::string_view bytes) {
  std::string text;
  const auto starts = [&](std::string_view mark) { return bytes.substr(0, mark.size()) == mark; };
  if (bytes.size() >= 2 && starts("\xFF\xFE")) {
    text = utf16_replacing(bytes.substr(2), true);
  } else if (bytes.size() >= 2 && starts("\xFE\xFF")) {
    text = utf16_replacing(bytes.substr(2), false);
  } else if (bytes.size() >= 3 && starts("\xEF\xBB\xBF")) {
    text = utf8_replacing(bytes.substr(3));
  } else {
    text = utf8_replacing(bytes);
  }
  // Zero bytes are removed only after decoding, because in UTF-16 they are halves of ordinary
  // characters.
  if (text.find('\0') != std::string::npos) std::erase(text, '\0');
  return text;
}

std::string escape_heading_marks(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t begin = 0;
  while (begin < text.size()) {
    size_t end = text.find('\n', begin);
    end = end == std::string_view::npos ? text.size() : end + 1;
    const std::string_view line = text.substr(begin, end - begin);
    const std::string_view rest = trim_leading_space(line);
    // Leading white space stays in front of the backslash, so "  # a" becomes "  \# a". Only the
    // first mark of a line is escaped.
    if (!rest.empty() && rest.front() == '#') {
      out.append(line.substr(0, line.size() - rest.size()));
      out.push_back('\\');
      out.append(rest);
    } else {
      out.append(line);
    }
    begin = end;
  }
  return out;
}

}  // namespace tq::models
