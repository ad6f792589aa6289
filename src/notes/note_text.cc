/*
 * Cleans Markdown note text line by line and reads tags out of it. Two things carry over from line
 * to line: the open fence, and the comment or template state, which is settled first because fence
 * marks inside a comment mean nothing. clean_note_line copies code spans untouched and passes the
 * text between them to rewrite_wiki_links. extract_inline_tags tracks fences itself but knows no
 * comments, so its input has to be cleaned beforehand. Bytes that do not decode as UTF-8 are
 * carried along and stop nothing.
 */
#include "notes/note_text.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <unordered_set>

#include "base/text.h"
#include "base/unicode_case.h"
#include "notes/text_scan.h"

namespace tq::notes {

namespace {

// The leading white space of a line, when it is at most 3 bytes long.
std::optional<std::string_view> after_fence_indent(std::string_view line) {
  const std::string_view rest = base::trim_leading_unicode_space(line);
  // Deeper indentation makes an indented code block in Markdown, so such a line neither opens nor
  // closes a fence.
  if (line.size() - rest.size() > 3) return std::nullopt;
  return rest;
}

size_t run_length(std::string_view text, size_t pos, char c) {
  size_t end = pos;
  while (end < text.size() && text[end] == c) ++end;
  return end - pos;
}

// A byte that does not decode counts as part of the word and is stepped over singly, which keeps
// the loop moving. The result is a view into the text.
std::string_view first_word(std::string_view text) {
  size_t end = 0;
  while (end < text.size()) {
    char32_t c;
    const size_t len = base::decode_utf8_at(text, end, c);
    if (len == 0) {
      ++end;
      continue;
    }
    if (base::is_unicode_white_space(c)) break;
    end += len;
  }
  return text.substr(0, end);
}

// The line content (without trailing CR and LF characters) and its ending.
std::pair<std::string_view, std::string_view> split_ending(std::string_view line) {
  size_t end = line.size();
  while (end > 0 && (line[end - 1] == '\n' || line[end - 1] == '\r')) --end;
  return {line.substr(0, end), line.substr(end)};
}

// The slash belongs to nested tags such as "area/work". Letters and numbers of any script count,
// so tags are not limited to ASCII.
bool is_tag_char(char32_t c) {
  if (c == '-' || c == '_' || c == '/') return true;
  if (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC)) return true;
  const int8_t type = u_charType(static_cast<UChar32>(c));
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

struct Fold {
  char32_t from;
  char32_t to;
  char result;
};

// Both ends of a range are included, and each range maps to one ASCII letter, so letters that
// would need two, such as U+00C6, are not listed. fold_accents looks here only for 0xC0 to 0x17E,
// the lowest and highest values present; an entry outside needs those bounds widened too.
constexpr Fold kFolds[] = {
    {0xC0, 0xC5, 'A'}, {0x100, 0x100, 'A'}, {0xC7, 0xC7, 'C'}, {0x106, 0x106, 'C'}, {0x10C, 0x10C, 'C'},
    {0xC8, 0xCB, 'E'}, {0x112, 0x112, 'E'}, {0x118, 0x118, 'E'}, {0x11A, 0x11A, 'E'}, {0xCC, 0xCF, 'I'},
    {0x12A, 0x12A, 'I'}, {0xD1, 0xD1, 'N'}, {0x143, 0x143, 'N'}, {0x147, 0x147, 'N'}, {0xD2, 0xD6, 'O'},
    {0xD8, 0xD8, 'O'}, {0x14C, 0x14C, 'O'}, {0xD9, 0xDC, 'U'}, {0x16A, 0x16A, 'U'}, {0x16E, 0x16E, 'U'},
    {0xDD, 0xDD, 'Y'}, {0x15A, 0x15A, 'S'}, {0x160, 0x160, 'S'}, {0x179, 0x179, 'Z'}, {0x17B, 0x17B, 'Z'},
    {0x17D, 0x17D, 'Z'}, {0xE0, 0xE5, 'a'}, {0x101, 0x101, 'a'}, {0xE7, 0xE7, 'c'}, {0x107, 0x107, 'c'},
    {0x10D, 0x10D, 'c'}, {0xE8, 0xEB, 'e'}, {0x113, 0x113, 'e'}, {0x119, 0x119, 'e'}, {0x11B, 0x11B, 'e'},
    {0xEC, 0xEF, 'i'}, {0x12B, 0x12B, 'i'}, {0xF1, 0xF1, 'n'}, {0x144, 0x144, 'n'}, {0x148, 0x148, 'n'},
    {0xF2, 0xF6, 'o'}, {0xF8, 0xF8, 'o'}, {0x14D, 0x14D, 'o'}, {0xF9, 0xFC, 'u'}, {0x16B, 0x16B, 'u'},
    {0x16F, 0x16F, 'u'}, {0xFD, 0xFD, 'y'}, {0xFF, 0xFF, 'y'}, {0x15B, 0x15B, 's'}, {0x161, 0x161, 's'},
    {0x17A, 0x17A, 'z'}, {0x17C, 0x17C, 'z'}, {0x17E, 0x17E, 'z'},
};

}  // namespace

std::optional<FenceInfo> parse_fence_open(std::string_view line) {
  const std::optional<std::string_view> rest = after_fence_indent(line);
  if (!rest || rest->empty()) return std::nullopt;
  const char c = rest->front();
  if (c != '`' && c != '~') return std::nullopt;
  const size_t run = run_length(*rest, 0, c);
  if (run < 3) return std::nullopt;
  const std::string_view info = base::trim_unicode_space(rest->substr(run));
  // A line such as "```a```" is an inline code span, not a fence. Tilde fences have no such
  // restriction.
  if (c == '`' && info.find('`') != std::string_view::npos) return std::nullopt;
  FenceInfo fence{c, run, false};
  // Only the first word names the language, so "```dataview table" is recognized, in any letter
  // case.
  const std::string word = base::ascii_lower(first_word(info));
  fence.dataview = word == "dataview" || word == "dataviewjs";
  return fence;
}

// The closing run must be at least as long as the opening one and have nothing but white space
// behind it. Inside a fence of four backticks a line of three is content, and "```js" closes
// nothing.
bool closes_fence(std::string_view line, size_t run, char fence_char) {
  const std::optional<std::string_view> rest = after_fence_indent(line);
  if (!rest || rest->empty()) return false;
  const size_t count = run_length(*rest, 0, fence_char);
  if (count == 0 || count < run) return false;
  return base::trim_unicode_space(rest->substr(count)).empty();
}

// Replaces links by readable text: "[[projects/Alpha#Risks|risks]]" becomes "risks (projects/Alpha
// > Risks)", and without the alias just "projects/Alpha > Risks".
std::string rewrite_wiki_links(std::string_view segment, bool rewrite_links) {
  if (!rewrite_links || segment.find("[[") == std::string_view::npos) return std::string(segment);
  std::string out;
  out.reserve(segment.size());
  size_t pos = 0;
  for (;;) {
    const size_t open = segment.find("[[", pos);
    if (open == std::string_view::npos) {
      out.append(segment.substr(pos));
      return out;
    }
    out.append(segment.substr(pos, open - pos));
    const bool embed = open > 0 && segment[open - 1] == '!';
    const size_t close = segment.find("]]", open + 2);
    if (close == std::string_view::npos) {
      out.append(segment.substr(open));
      return out;
    }
    const std::string_view inner = segment.substr(open + 2, close - open - 2);
    // Only the two brackets are copied here and the search goes on behind them. An embed thus
    // stays as written, and in "[[a [[b]]" the inner link is still rewritten, giving "[[a b".
    if (embed || inner.find_first_of("[]") != std::string_view::npos) {
      out.append("[[");
      pos = open + 2;
      continue;
    }
    std::string_view target = inner;
    std::optional<std::string_view> alias;
    if (const size_t bar = inner.find('|'); bar != std::string_view::npos) {
      target = inner.substr(0, bar);
      while (!target.empty() && target.back() == '\\') target.remove_suffix(1);
      alias = base::trim_unicode_space(inner.substr(bar + 1));
    }
    std::string display;
    bool first = true;
    // The first part is the note and the others are headings. Block references are left out, so
    // "Plan#^ab" shows as "Plan", and "#Risks" with its empty first part shows as "Risks" without
    // a separator.
    for (std::string_view part : base::split_on(base::trim_unicode_space(target), '#')) {
      part = base::trim_unicode_space(part);
      if (first) {
        display.append(part);
        first = false;
        continue;
      }
      if (part.empty() || part.front() == '^') continue;
      if (!display.empty()) display.append(" > ");
      display.append(part);
    }
    // An alias that repeats the display text is printed once, so "[[Plan|Plan]]" gives "Plan".
    if (!alias || alias->empty() || *alias == display) {
      out.append(display);
    } else if (display.empty()) {
      out.append(*alias);
    } else {
      out.append(*alias).append(" (").append(display).append(")");
    }
    pos = close + 2;
  }
}

// Takes one line without its ending; the caller must pass the same state on to the next line. A
// line that lies wholly inside an open comment or template returns empty and leaves the state
// unchanged.
std::string clean_note_line(std::string_view line, NoteLineState& state, bool rewrite_links) {
  std::string out;
  size_t pos = 0;
  if (state != NoteLineState::Normal) {
    const std::string_view closer = state == NoteLineState::InComment ? "%%" : "%>";
    const size_t found = line.find(closer);
    if (found == std::string_view::npos) return out;
    state = NoteLineState::Normal;
    pos = found + 2;
  }
  while (pos <= line.size()) {
    const size_t tick = line.find('`', pos);
    const size_t comment = line.find("%%", pos);
    const size_t tag = line.find("<%", pos);
    // npos is the largest size_t, so a mark that is absent never wins, and the result is npos only
    // when all three are absent.
    const size_t nearest = std::min({tick, comment, tag});
    if (nearest == std::string_view::npos) {
      out.append(rewrite_wiki_links(line.substr(pos), rewrite_links));
      break;
    }
    out.append(rewrite_wiki_links(line.substr(pos, nearest - pos), rewrite_links));
    if (nearest == tick) {
      const size_t run = run_length(line, tick, '`');
      // The span ends at the next run of as many backticks. Without one the rest of the line is
      // copied as it is, including any comment marks in it.
      const size_t closing = line.find(line.substr(tick, run), tick + run);
      if (closing == std::string_view::npos) {
        out.append(line.substr(tick));
        break;
      }
      out.append(line.substr(tick, closing + run - tick));
      pos = closing + run;
    } else if (nearest == tag) {
      const size_t closing = line.find("%>", tag + 2);
      if (closing != std::string_view::npos) {
        pos = closing + 2;
      } else if (tag + 2 < line.size() && line[tag + 2] == '*') {
        state = NoteLineState::InTemplate;
        break;
      } else {
        out.append("<%");
        pos = tag + 2;
      }
    } else {
      // "a %%x%% b" loses the comment with both marks. An unclosed one hides the rest of this line
      // and the following lines up to the next "%%".
      const size_t closing = line.find("%%", comment + 2);
      if (closing == std::string_view::npos) {
        state = NoteLineState::InComment;
        break;
      }
      pos = closing + 2;
    }
  }
  return out;
}

std::string strip_dataview_blocks(std::string_view body) {
  // A body with none of these marks would come out unchanged, so it is returned at once. The word
  // is searched in lowercase because the fence check ignores letter case too.
  if (body.find("%%") == std::string_view::npos && body.find("[[") == std::string_view::npos &&
      body.find("<%") == std::string_view::npos && base::ascii_lower(body).find("dataview") == std::string::npos) {
    return std::string(body);
  }
  std::string out;
  out.reserve(body.size());
  std::optional<FenceInfo> fence;
  NoteLineState state = NoteLineState::Normal;
  for (std::string_view line : lines_with_endings(body)) {
    // The ending is set aside and put back as found, so CRLF text stays CRLF and a line emptied by
    // cleaning remains as a blank line. Lines of a dataview block vanish with their endings.
    const auto [content, ending] = split_ending(line);
    if (state == NoteLineState::Normal) {
      if (fence) {
        // Read before the fence can be reset, since the closing line must share the fate of its
        // block.
        const bool keep = !fence->dataview;
        if (closes_fence(content, fence->run, fence->fence_char)) fence.reset();
        if (keep) out.append(line);
        continue;
      }
      if (std::optional<FenceInfo> opened = parse_fence_open(content)) {
        fence = opened;
        if (!opened->dataview) out.append(line);
        continue;
      }
    }
    out.append(clean_note_line(content, state, true));
    out.append(ending);
  }
  return out;
}

// Each span becomes one blank, so the words beside it do not run together: "a`x`b" gives "a b".
// From an unclosed run on, the line is copied as written.
std::string blank_code_spans(std::string_view line) {
  if (line.find('`') == std::string_view::npos) return std::string(line);
  std::string out;
  size_t pos = 0;
  while (pos < line.size()) {
    const size_t tick = line.find('`', pos);
    if (tick == std::string_view::npos) break;
    const size_t run = run_length(line, tick, '`');
    const size_t closing = line.find(line.substr(tick, run), tick + run);
    if (closing == std::string_view::npos) break;
    out.append(line.substr(pos, tick - pos));
    out.push_back(' ');
    pos = closing + run;
  }
  out.append(line.substr(pos));
  return out;
}

std::vector<std::string> extract_inline_tags(std::string_view body) {
  std::vector<std::string> tags;
  std::unordered_set<std::string> seen;
  std::optional<FenceInfo> fence;
  for (std::string_view line : split_lines_lf(body)) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (fence) {
      if (closes_fence(line, fence->run, fence->fence_char)) fence.reset();
      continue;
    }
    if ((fence = parse_fence_open(line))) continue;
    const std::string blanked = blank_code_spans(line);
    const std::string_view text = blanked;
    // The start of a line counts as white space, so a tag may stand there.
    bool after_space = true;
    size_t pos = 0;
    while (pos < text.size()) {
      char32_t c;
      size_t len = base::decode_utf8_at(text, pos, c);
      if (len == 0) {
        len = 1;
        // Stands for an undecodable byte and is no white space, so a "#" right after one starts no
        // tag.
        c = 0xFFFD;
      }
      if (c == '#' && after_space) {
        // In "# Heading" the run is empty and yields no tag. "##x" yields none either, because the
        // second "#" does not follow white space.
        size_t end = pos + 1;
        while (end < text.size()) {
          char32_t t;
          const size_t tl = base::decode_utf8_at(text, end, t);
          if (tl == 0 || !is_tag_char(t)) break;
          end += tl;
        }
        std::string_view tag = text.substr(pos + 1, end - pos - 1);
        while (!tag.empty() && tag.back() == '/') tag.remove_suffix(1);
        // Numbers alone are no tags: "#2024" is skipped, "#2024/plan" is kept.
        const bool digits = std::all_of(tag.begin(), tag.end(), [](char d) { return d >= '0' && d <= '9'; });
        // The set holds lowercased forms while the list keeps the first spelling, so "#Work #work"
        // gives "Work".
        if (!tag.empty() && !digits && seen.insert(base::full_lowercase(tag)).second) tags.emplace_back(tag);
        // Scanning goes on right after the run; what follows a run is not
        // white space, so it starts no tag.
        after_space = false;
        pos = end;
        continue;
      }
      after_space = base::is_unicode_white_space(c);
      pos += len;
    }
  }
  return tags;
}

// Folds precomposed letters only: "Köln" becomes "Koln", but a base letter followed by a combining
// accent is copied unchanged.
std::string fold_accents(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t pos = 0; pos < text.size();) {
    char32_t c;
    const size_t len = base::decode_utf8_at(text, pos, c);
    if (len == 0) {
      out.push_back(text[pos++]);
      continue;
    }
    char folded = 0;
    if (c >= 0xC0 && c <= 0x17E) {
      for (const Fold& f : kFolds) {
        if (c >= f.from && c <= f.to) {
          folded = f.result;
          break;
        }
      }
    }
    // Zero means no entry matched, which works because no table result is zero.
    if (folded) {
      out.push_back(folded);
    } else {
      out.append(text.substr(pos, len));
    }
    pos += len;
  }
  return out;
}

std::optional<std::string> tag_line(const std::vector<std::string>& tags) {
  if (tags.empty()) return std::nullopt;
  std::string line = "Tags: ";
  bool first = true;
  for (const std::string& tag : tags) {
    if (!first) line.append(", ");
    first = false;
    line.append(tag);
    // The unaccented form follows its tag only when it differs: "café" and "x" give "Tags: café,
    // cafe, x".
    const std::string folded = fold_accents(tag);
    if (folded != tag) line.append(", ").append(folded);
  }
  return line;
}

}  // namespace tq::notes
