#include "models/text_pieces.h"

namespace tq::models {

namespace {

// Length of the UTF-8 character that starts with `lead` (1 for a stray byte).
size_t char_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 1;
}

bool is_boundary(std::string_view text, size_t offset) {
  return offset >= text.size() || (static_cast<unsigned char>(text[offset]) & 0xC0) != 0x80;
}

size_t boundary_at_or_below(std::string_view text, size_t offset) {
  if (offset >= text.size()) return text.size();
  while (offset > 0 && !is_boundary(text, offset)) --offset;
  return offset;
}

uint32_t code_point_at(std::string_view text, size_t offset, size_t length) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data() + offset);
  switch (length) {
    case 2: return ((p[0] & 0x1Fu) << 6) | (p[1] & 0x3Fu);
    case 3: return ((p[0] & 0x0Fu) << 12) | ((p[1] & 0x3Fu) << 6) | (p[2] & 0x3Fu);
    case 4: return ((p[0] & 0x07u) << 18) | ((p[1] & 0x3Fu) << 12) | ((p[2] & 0x3Fu) << 6) | (p[3] & 0x3Fu);
    default: return p[0];
  }
}

bool is_white_space(uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

bool white_space_at(std::string_view text, size_t offset, size_t* length) {
  size_t n = char_length(static_cast<unsigned char>(text[offset]));
  if (offset + n > text.size()) n = text.size() - offset;
  if (length != nullptr) *length = n;
  return is_white_space(code_point_at(text, offset, n));
}

std::string_view trim_leading_space(std::string_view text) {
  size_t offset = 0;
  size_t length = 0;
  while (offset < text.size() && white_space_at(text, offset, &length)) offset += length;
  return text.substr(offset);
}

std::vector<std::string> split_text_pieces(std::string_view text) {
  if (text.size() <= kPieceLimitBytes) return {std::string(text)};
  std::vector<std::string> pieces;
  std::string_view rest = text;
  while (rest.size() > kPieceLimitBytes) {
    const size_t end = boundary_at_or_below(rest, kPieceLimitBytes);
    const size_t start = boundary_at_or_below(rest, 4800);
    size_t cut = end;
    for (size_t offset = start; offset < end;) {
      size_t length = 0;
      const bool space = white_space_at(rest, offset, &length);
      if (space && offset + length <= end) cut = offset;
      offset += length;
    }
    pieces.emplace_back(rest.substr(0, cut));
    rest = trim_leading_space(rest.substr(cut));
  }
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
    if (!line.empty() && line.back() == '\r' && end < text.size()) line.remove_suffix(1);
    lines.push_back(line);
    begin = next;
  }
  std::vector<std::string> groups;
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
    TQ_ASSIGN_OR_RETURN(uint64_t whole, count(rest));
    if (whole <= budget) {
      pieces.emplace_back(rest);
      break;
    }
    std::vector<size_t> cuts;
    for (size_t offset = 0; offset < rest.size();) {
      cuts.push_back(offset);
      offset += char_length(static_cast<unsigned char>(rest[offset]));
      if (offset > rest.size()) offset = rest.size();
    }
    cuts.push_back(rest.size());
    const size_t k = cuts.size() - 1;  // characters
    if (k < 2) {
      pieces.emplace_back(rest);
      break;
    }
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
    const size_t floor = e - e / 5;
    for (size_t i = best; i-- > 0;) {
      const size_t offset = cuts[i];
      if (offset < floor || offset == 0) break;
      if (white_space_at(rest, offset, nullptr)) {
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
