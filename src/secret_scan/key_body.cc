#include "secret_scan/key_body.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/text.h"
#include "secret_scan/der_header.h"
#include "secret_scan/key_structure.h"

namespace tq::secret_scan {
namespace {

constexpr size_t kTextLimit = 64 * 1024;
// More characters than an RSA key of 8192 bits has; a longer key is
// judged by what they show.
constexpr size_t kGatherLimit = 8 * 1024;
// A key's lines are 64 to 76 characters, its last one whatever is left; a
// shorter run with more after it is a word of prose.
constexpr size_t kShortestLine = 16;
// This much of a key's secret is a key, whatever marks stand in it.
constexpr size_t kShortenedKeyMaterial = 16;
// A run of one character this long is no key's text.
constexpr size_t kFillerRun = 4;
// More than the framing of any key before its public part (DER's outer
// and inner headers and algorithm, OpenSSH's header and ciphers' names).
constexpr size_t kFramingBytes = 48;

// The tags that a page or an exported document puts around a key's lines.
// Any other ("<snip>", "<your key here>") is a cut mark.
constexpr std::array<std::string_view, 38> kMarkupTags = {
    "a",    "b",      "i",     "u",     "s",     "br",    "p",     "div",     "span",       "li",
    "ul",   "ol",     "pre",   "code",  "tt",    "kbd",   "samp",  "font",    "td",         "tr",
    "th",   "table",  "tbody", "thead", "dd",    "dt",    "dl",    "section", "blockquote", "strong",
    "em",   "small",  "wbr",   "body",  "html",  "head",  "mark",  "article"};

enum class Escapes { kString, kRtf };

// A stretch of base64 characters with no mark inside it: where it stands
// in the key's text is known only as well as the marks before it allow.
struct Piece {
  size_t begin = 0;  // in Gathered::chars
  size_t size = 0;
  size_t segment = 0;
  size_t marks_before = 0;    // marks read before it, in the whole body
  bool mark_before = false;   // a mark stands before it in its segment
  bool mark_after = false;    // and after it
};

// What lies between two separators (line ends, blanks, tags): one of the
// key's lines as the text shows it, its pieces and the marks among them;
// or a mark alone ("...", "<snip>"), which may stand for lines left out.
struct Segment {
  size_t chars = 0;
  bool marked = false;
};

struct Gathered {
  std::string chars;  // base64 characters in order, up to the first '='
  std::vector<Piece> pieces;
  std::vector<Segment> segments;
  size_t marks = 0;
  bool cut = false;   // a mark stands in it, or it ended at one
  bool encrypted_pem = false;
  bool saw_backslash = false;
};

bool is_base64_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

bool is_control_letter(char c) { return c >= 'a' && c <= 'z'; }
bool is_decimal(char c) { return c >= '0' && c <= '9'; }

// The end of an HTML tag at `at` ('<') when it is markup, else npos.
size_t markup_tag_end(std::string_view text, size_t at) {
  const size_t close = text.substr(at, 512).find('>');
  if (close == std::string_view::npos) return std::string_view::npos;
  size_t p = at + 1;
  if (p < text.size() && text[p] == '/') ++p;
  size_t q = p;
  while (q < at + close && (std::isalnum(static_cast<unsigned char>(text[q])) || text[q] == ':')) ++q;
  const std::string name = base::ascii_lower(text.substr(p, q - p));
  const bool office = name.find(':') != std::string::npos;  // "<o:p>", "<w:br/>"
  const bool known = std::find(kMarkupTags.begin(), kMarkupTags.end(), name) != kMarkupTags.end();
  return known || office ? at + close + 1 : std::string_view::npos;
}

// A character reference at `at` ('&'): its length and, for a numeric one
// that stands for a base64 character ("&#43;" is '+'), that character.
size_t character_reference(std::string_view text, size_t at, char& stands_for) {
  stands_for = '\0';
  const size_t semicolon = text.substr(at, 12).find(';');
  if (semicolon == std::string_view::npos || semicolon < 2) return 0;
  const std::string_view name = text.substr(at + 1, semicolon - 1);
  if (name.front() == '#') {
    unsigned long code = 0;
    const bool hex = name.size() > 1 && (name[1] == 'x' || name[1] == 'X');
    const std::string_view digits = name.substr(hex ? 2 : 1);
    if (digits.empty()) return 0;
    for (char c : digits) {
      const int v = is_decimal(c) ? c - '0' : hex && std::isxdigit(static_cast<unsigned char>(c)) ? (std::tolower(c) - 'a' + 10) : -1;
      if (v < 0) return 0;
      code = code * (hex ? 16 : 10) + static_cast<unsigned long>(v);
      if (code > 0x10FFFF) return 0;
    }
    if (code < 0x80 && (is_base64_letter(static_cast<char>(code)) || code == '=')) stands_for = static_cast<char>(code);
    return semicolon + 1;
  }
  return std::all_of(name.begin(), name.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)); })
             ? semicolon + 1
             : 0;
}

// The length of the escape at `at` ('\\'): a string's ("\n", "\u000A") or
// an RTF control word with its number and delimiting blank ("\par ",
// "\fs20 ", "\'e9").
size_t escape_length(std::string_view text, size_t at, Escapes escapes) {
  if (at + 1 >= text.size()) return 1;
  const char next = text[at + 1];
  if (escapes == Escapes::kString) return next == 'u' ? std::min<size_t>(6, text.size() - at) : 2;
  if (next == '\'') return std::min<size_t>(4, text.size() - at);
  if (!is_control_letter(next)) return 2;
  size_t p = at + 1;
  while (p < text.size() && is_control_letter(text[p])) ++p;
  if (p < text.size() && text[p] == '-') ++p;
  while (p < text.size() && is_decimal(text[p])) ++p;
  if (p < text.size() && text[p] == ' ') ++p;
  return p - at;
}

bool is_line_end(std::string_view text, size_t at) {
  return text[at] == '\n' || text[at] == '\r' ||
         (text[at] == '\\' && at + 1 < text.size() && (text[at + 1] == 'n' || text[at + 1] == 'r'));
}

// The length of a comment's, a quotation's or a list's mark at `at`, the
// start of a line ("#", ">", "*", "- ", ";", "!", "%", and slashes that no
// base64 letter follows, "// " or "/*"), or 0: a line of a key's own may
// begin with "/".
size_t line_mark_length(std::string_view text, size_t at) {
  const char c = text[at];
  if (c == '/') {
    size_t after = at;
    while (after < text.size() && text[after] == '/') ++after;
    return after < text.size() && is_base64_letter(text[after]) ? 0 : after - at;
  }
  return std::string_view("#>*;!%").find(c) != std::string_view::npos || text.substr(at, 2) == "- " ? 1 : 0;
}

// Armor headers before the body: OpenPGP's "Version: ...", encrypted PEM's
// "Proc-Type: 4,ENCRYPTED" and "DEK-Info: ...". The end of the header line
// at `at`, or npos when none starts there.
size_t armor_header_end(std::string_view text, size_t at) {
  size_t end = at;
  while (end < text.size() && end - at < 256 && !is_line_end(text, end) && text[end] != '<') ++end;
  return text.substr(at, end - at).find(": ") != std::string_view::npos ? end : std::string_view::npos;
}

// The length of a cut mark at `at`, or 0: a run of dots or asterisks, a
// character that stands for characters left out ("…", "⋯") or that shows
// nothing (a zero-width space or joiner, a soft hyphen, a direction mark,
// a byte order mark), a short note in brackets on the line ("(truncated)",
// "[REDACTED]", "<snip>", "<your key here>"), and the same as a character
// reference or a string's escape ("&hellip;", "&#8203;", "\u2026").
size_t mark_length(std::string_view text, size_t at, Escapes escapes) {
  const char c = text[at];
  if (c == '.' || c == '*') {
    size_t end = at;
    while (end < text.size() && text[end] == c) ++end;
    return end - at;
  }
  if (c == '(' || c == '[' || c == '<') {
    const char close = c == '(' ? ')' : c == '[' ? ']' : '>';
    const std::string_view note = text.substr(at + 1, 64);
    const size_t end = note.find_first_of(std::string{close, '\n', '\r', c});
    return end != std::string_view::npos && note[end] == close && end > 0 ? end + 2 : 0;
  }
  const std::string_view three = text.substr(at, 3);
  if (three.size() == 3 && three[0] == '\xE2') {
    const auto second = static_cast<uint8_t>(three[1]);
    const auto third = static_cast<uint8_t>(three[2]);
    if (second == 0x80 && (third == 0xA6 || (third >= 0x8B && third <= 0x8F) || (third >= 0xAA && third <= 0xAE)))
      return 3;  // "…", zero-width space, joiners, direction marks and embeddings
    if (second == 0x81 && third >= 0xA0 && third <= 0xA4) return 3;  // the word joiner and invisible operators
    if (second == 0x8B && third == 0xAF) return 3;                    // "⋯"
  }
  if (three == "\xEF\xBB\xBF") return 3;            // a byte order mark inside the text
  if (text.substr(at, 2) == "\xC2\xAD") return 2;  // a soft hyphen
  if (c == '&') {
    for (std::string_view name : {"&hellip;", "&mldr;", "&#8230;", "&#x2026;", "&ZeroWidthSpace;", "&#8203;",
                                  "&#x200b;", "&shy;", "&#173;", "&#xad;"}) {
      if (base::equals_ignore_ascii_case(text.substr(at, name.size()), name)) return name.size();
    }
  }
  if (c == '\\' && escapes == Escapes::kString) {
    for (std::string_view name : {"\\u2026", "\\u200b", "\\u200c", "\\u200d", "\\u2060", "\\ufeff", "\\u00ad"}) {
      if (base::equals_ignore_ascii_case(text.substr(at, 6), name)) return 6;
    }
  }
  return 0;
}

// Builds the pieces and segments of a body as gather reads it.
class BodyBuilder {
 public:
  explicit BodyBuilder(Gathered& g) : g_(g) {}

  bool in_segment() const { return in_segment_; }
  bool in_piece() const { return in_piece_; }

  // False when the letter starts a line after a run too short to be one
  // of a key's lines, which is prose: that run is dropped and the body
  // ends before it.
  bool add_letter(char letter) {
    if (!in_segment_) {
      if (last_letters_ != kNone && !g_.segments[last_letters_].marked &&
          g_.segments[last_letters_].chars < kShortestLine) {
        drop_from(last_letters_);
        g_.cut = true;
        return false;
      }
      g_.segments.emplace_back();
      in_segment_ = true;
      ++line_words_;
    }
    if (!in_piece_) {
      Piece piece;
      piece.begin = g_.chars.size();
      piece.segment = g_.segments.size() - 1;
      piece.marks_before = g_.marks;
      piece.mark_before = g_.segments.back().marked;
      g_.pieces.push_back(piece);
      in_piece_ = true;
    }
    g_.chars.push_back(letter);
    ++g_.pieces.back().size;
    ++g_.segments.back().chars;
    last_letters_ = g_.segments.size() - 1;
    return true;
  }

  void add_mark() {
    g_.cut = true;
    // Before the first piece a mark places nothing: where the key starts
    // is told by the first piece opening a key's structure, or by nothing.
    if (g_.pieces.empty()) return;
    ++g_.marks;
    if (!in_segment_) {
      g_.segments.emplace_back();
      in_segment_ = true;
    }
    g_.segments.back().marked = true;
    if (in_piece_) g_.pieces.back().mark_after = true;
    in_piece_ = false;
  }

  void end_segment() {
    in_segment_ = false;
    in_piece_ = false;
  }

  // Where the line being read starts among the segments.
  void new_line() {
    line_segments_begin_ = g_.segments.size();
    line_words_ = 0;
  }

  // After a letter or a character that no key's text holds shows the line
  // to be prose: the prose stands for what was cut, as a mark alone does,
  // and none of its words is read as a piece of the key, unless a mark in
  // it shows a key's line cut short there or the line is one word as
  // long as a key's line ("MIIE... # rest omitted").
  void prose_as_mark() {
    last_letters_ = kNone;
    const size_t begin = std::min(line_segments_begin_, g_.segments.size());
    const auto line = g_.segments.begin() + static_cast<std::ptrdiff_t>(begin);
    const bool one_long_word = line_words_ == 1 && line != g_.segments.end() && line->chars >= kShortestLine;
    if (!one_long_word && std::none_of(line, g_.segments.end(), [](const Segment& s) { return s.marked; }))
      drop_from(begin);
    end_segment();
    add_mark();
    end_segment();
  }

 private:
  static constexpr size_t kNone = static_cast<size_t>(-1);

  void drop_from(size_t segment) {
    while (!g_.pieces.empty() && g_.pieces.back().segment >= segment) {
      g_.chars.resize(g_.pieces.back().begin);
      g_.pieces.pop_back();
    }
    g_.segments.resize(segment);
  }

  Gathered& g_;
  bool in_segment_ = false;
  bool in_piece_ = false;
  size_t last_letters_ = kNone;
  size_t line_segments_begin_ = 0;
  size_t line_words_ = 0;
};

// The base64 of `text`, the body as is_key_body bounds it: every piece up
// to the END boundary, whatever marks stand among them.
Gathered gather(std::string_view text, Escapes escapes) {
  Gathered g;
  BodyBuilder body(g);
  // A note in prose ("# rest omitted") inside a key ends neither the key
  // nor its reading when the END line follows within a key's length.
  const size_t end_line = text.find("-----END ");
  auto end_follows = [&](size_t at) { return end_line != std::string_view::npos && end_line - at <= kGatherLimit; };
  auto skip_to_line_end = [&](size_t from) {
    size_t at = from + 1;
    while (at < text.size() && !is_line_end(text, at) && text[at] != '<') ++at;
    return at;
  };
  bool line_start = true;
  size_t at = 0;
  while (at < text.size() && g.chars.size() < kGatherLimit) {
    const char c = text[at];
    if (line_start) body.new_line();
    if (line_start && g.chars.empty() && !body.in_segment() && is_base64_letter(c) && c != '/') {
      if (const size_t header_end = armor_header_end(text, at); header_end != std::string_view::npos) {
        if (text.substr(at, header_end - at).starts_with("DEK-Info:")) g.encrypted_pem = true;
        at = header_end;
        continue;
      }
    }
    // A comment's, a quotation's or a list's mark before a line.
    if (line_start && !body.in_segment()) {
      if (const size_t mark = line_mark_length(text, at); mark != 0) {
        at += mark;
        continue;
      }
    }
    char letter = is_base64_letter(c) ? c : '\0';
    size_t width = 1;
    if (c == '\\' && escapes == Escapes::kString && text.substr(at, 2) == "\\/") {
      letter = '/';  // JSON may escape the solidus
      width = 2;
    }
    if (c == '&') {
      width = character_reference(text, at, letter);
      if (width == 0) {
        g.cut = true;
        break;
      }
      if (letter == '=') break;
    }
    if (letter != '\0') {
      // A lone '+' joins two strings of code ("...\n" +).
      const bool joins_strings = letter == '+' && !body.in_piece() && c == '+' &&
                                 (at + 1 >= text.size() || !is_base64_letter(text[at + 1]));
      if (!joins_strings) {
        if (!body.add_letter(letter)) {
          if (!end_follows(at)) break;
          body.prose_as_mark();
          if (!line_start) {
            at = skip_to_line_end(at);
            continue;
          }
          body.add_letter(letter);
        }
        line_start = false;
      }
      at += width;
      continue;
    }
    if (c == '=') break;  // padding, or OpenPGP's checksum line: the data ends
    if (c == '-') {
      if (text.substr(at, 5) == "-----") break;  // the END boundary, or another block's
      g.cut = true;
      if (!end_follows(at)) break;
      body.prose_as_mark();
      at = skip_to_line_end(at);
      continue;
    }
    if (c == '<') {
      if (const size_t tag_end = markup_tag_end(text, at); tag_end != std::string_view::npos) {
        body.end_segment();
        line_start = true;
        at = tag_end;
        continue;
      }
    }
    // A mark ends neither the body nor its judgement: the pieces after it
    // are read as well.
    if (const size_t mark = mark_length(text, at, escapes); mark != 0) {
      body.add_mark();
      at += mark;
      continue;
    }
    body.end_segment();
    if (c == '&') {  // a reference to no base64 character: a line end or a blank
      line_start = true;
      at += width;
      continue;
    }
    if (c == '\\') {
      g.saw_backslash = true;
      line_start = line_start || is_line_end(text, at);
      at += escape_length(text, at, escapes);
      continue;
    }
    if (c == '\n' || c == '\r') {
      line_start = true;
      ++at;
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\f' || c == '\v' || c == '|' || c == '"' || c == '\'' || c == '`' || c == ',' ||
        (escapes == Escapes::kRtf && (c == '{' || c == '}'))) {
      ++at;
      continue;
    }
    if (text.substr(at, 2) == "\xC2\xA0") {  // a no-break space
      at += 2;
      continue;
    }
    // Where a value of code or data closes, the body ends with it; any
    // other character is no part of a key's text.
    if (c == ')' || c == ']' || c == '}' || c == ';') break;
    g.cut = true;
    if (!end_follows(at)) break;
    body.prose_as_mark();
    at = skip_to_line_end(at);
  }
  return g;
}

// Where a piece's first character stands among the key's characters:
// somewhere in [lowest, highest].
struct Place {
  size_t lowest = 0;
  size_t highest = 0;
};

// A place past any key's end, small enough to compute with.
constexpr size_t kUnbounded = std::numeric_limits<size_t>::max() / 16;

// The characters of `bytes` bytes, without padding.
size_t chars_of(size_t bytes) { return (bytes * 8 + 5) / 6; }

bool is_mark_only(const Segment& s) { return s.chars == 0; }

// The width of the key's lines, for placing each line at its own start:
// the width of the lines the text shows untouched (every one the same;
// the last line and one before a mark alone may be short), or the width
// the key's tools write (OpenSSH 70, PEM 64) when every line is touched;
// 0 when the lines are not so (wrapped unevenly, one longer than the
// rest).
size_t line_width(const Gathered& g, bool openssh) {
  size_t last_letters = 0;
  for (size_t s = 0; s < g.segments.size(); ++s) {
    if (!is_mark_only(g.segments[s])) last_letters = s;
  }
  size_t width = 0;
  for (size_t s = 0; s < last_letters; ++s) {
    const Segment& segment = g.segments[s];
    const bool before_mark = s + 1 < g.segments.size() && is_mark_only(g.segments[s + 1]);
    if (is_mark_only(segment) || segment.marked || before_mark) continue;
    if (width != 0 && segment.chars != width) return 0;
    width = segment.chars;
  }
  if (width == 0) width = openssh ? 70 : 64;
  if (width < kShortestLine) return 0;
  for (const Segment& segment : g.segments) {
    if (segment.chars > width) return 0;
  }
  return width;
}

// Every piece's place, as the marks allow: characters are only ever left
// out at a mark, never added, so a piece stands at least where the text
// puts it, and exactly there when no mark stands before it; each line up
// to the first mark alone starts at its number times `width` (none: 0);
// `total_chars` (none: 0), the key's length as its outer DER header gives
// it, bounds the pieces from the end. Empty when the bounds contradict
// each other, the line width or the length being wrong for this text.
std::vector<Place> place_pieces(const Gathered& g, size_t width, size_t total_chars) {
  const size_t n = g.pieces.size();
  size_t lines = g.segments.size();
  for (size_t s = 0; s < g.segments.size(); ++s) {
    if (is_mark_only(g.segments[s])) {
      lines = s;
      break;
    }
  }
  std::vector<Place> places(n, Place{0, kUnbounded});
  std::vector<size_t> segment_begin(g.segments.size(), 0);
  for (size_t i = n; i-- > 0;) segment_begin[g.pieces[i].segment] = g.pieces[i].begin;
  for (size_t i = 0; i < n; ++i) {
    const Piece& piece = g.pieces[i];
    if (width == 0 || piece.segment >= lines) continue;
    const size_t line_begin = piece.segment * width;
    const size_t before = piece.begin - segment_begin[piece.segment];
    const size_t after = g.segments[piece.segment].chars - before;
    Place& place = places[i];
    place.lowest = line_begin + before;
    place.highest = line_begin + width - after;
    if (!piece.mark_before) place.highest = std::min(place.highest, line_begin);
    // A line with more after it is whole to its end where no mark ends it.
    if (!piece.mark_after && piece.segment + 1 < lines) {
      place.lowest = std::max(place.lowest, line_begin + width - piece.size);
      place.highest = std::min(place.highest, line_begin + width - piece.size);
    }
  }
  places.front().highest = 0;
  if (total_chars != 0) {
    const Piece& last = g.pieces.back();
    if (total_chars < last.size) return {};
    places.back().highest = std::min(places.back().highest, total_chars - last.size);
  }
  auto joined = [&](size_t i) { return g.pieces[i].marks_before == g.pieces[i - 1].marks_before; };
  auto forward = [&] {
    for (size_t i = 1; i < n; ++i) {
      const size_t size = g.pieces[i - 1].size;
      places[i].lowest = std::max(places[i].lowest, places[i - 1].lowest + size);
      if (joined(i)) places[i].highest = std::min(places[i].highest, places[i - 1].highest + size);
    }
  };
  auto backward = [&] {
    for (size_t i = n - 1; i > 0; --i) {
      const size_t size = g.pieces[i - 1].size;
      if (places[i].highest >= size) places[i - 1].highest = std::min(places[i - 1].highest, places[i].highest - size);
      if (joined(i) && places[i].lowest >= size)
        places[i - 1].lowest = std::max(places[i - 1].lowest, places[i].lowest - size);
    }
  };
  forward();
  backward();
  forward();
  for (const Place& place : places) {
    if (place.lowest > place.highest) return {};
  }
  return places;
}

// Which characters someone typed in place of a key's text: those in a
// run of one character four or more long ("MIIEowIBAAKCAQEAxxxx"); a
// key's own text holds such a run about once in 250,000 characters.
std::vector<bool> filler_characters(const std::string& chars) {
  std::vector<bool> filler(chars.size(), false);
  for (size_t start = 0; start < chars.size();) {
    size_t end = start + 1;
    while (end < chars.size() && chars[end] == chars[start]) ++end;
    if (end - start >= kFillerRun) std::fill(filler.begin() + start, filler.begin() + end, true);
    start = end;
  }
  return filler;
}

// The bytes of the secret that the pieces show where they stand: the bits
// of each character typed as a key's text whose every possible place lies
// in [begin, end) of the key's bytes.
size_t material_shown(const Gathered& g, const std::vector<Place>& places, size_t begin, size_t end) {
  const std::vector<bool> filler = filler_characters(g.chars);
  end = std::min(end, kUnbounded);
  size_t shown_chars = 0;
  for (size_t i = 0; i < g.pieces.size(); ++i) {
    const Piece& piece = g.pieces[i];
    for (size_t r = 0; r < piece.size; ++r) {
      if (filler[piece.begin + r]) continue;
      // Character p carries bits 6p to 6p+5.
      if (6 * (places[i].lowest + r) >= 8 * begin && 6 * (places[i].highest + r) + 6 <= 8 * end) ++shown_chars;
    }
  }
  return shown_chars * 6 / 8;
}

// An OpenSSH key with a line that stands for lines left out, shown without
// the lengths that tell where its public part ends: where its pieces after
// that line stand is unknown, and so is its length, which would bound its
// public part. Only its secret follows the public part at any length, and
// a how-to that cuts a key to its public part shows none of the key after
// the cut; so long untouched runs there (not a run of one character typed
// in place of text) that fill a line of the key are its secret.
bool shows_lines_after_a_cut(const Gathered& g, size_t width) {
  const auto cut = std::find_if(g.segments.begin(), g.segments.end(), is_mark_only);
  if (cut == g.segments.end()) return false;
  const size_t first_after = static_cast<size_t>(cut - g.segments.begin());
  const std::vector<bool> filler = filler_characters(g.chars);
  size_t shown_chars = 0;
  for (const Piece& piece : g.pieces) {
    if (piece.segment < first_after || piece.size < kShortestLine) continue;
    for (size_t r = 0; r < piece.size; ++r) shown_chars += filler[piece.begin + r] ? 0 : 1;
  }
  return shown_chars >= width;
}

std::optional<std::string> decode_chars(std::string_view chars) {
  // A lone character past the last whole byte carries none.
  return base::decode_lenient_base64(chars.substr(0, chars.size() % 4 == 1 ? chars.size() - 1 : chars.size()));
}

// A key shown with marks in it: where its secret lies is read from the
// characters whose place is known from the start (the pieces placed
// exactly, back to back), or, where those end before telling, bounded by
// what an RSA, OpenSSH or encrypted key holds, a secret longer than its
// framing and public part: the second half of the key, less its framing,
// is secret. (In a DSA key or an EC key in PKCS#8, public bytes stand in
// that half as well; the judgement errs towards the key there.)
bool judge_marked(const Gathered& g) {
  const Piece& first = g.pieces.front();
  const std::optional<std::string> opening_bytes = decode_chars(std::string_view(g.chars).substr(0, first.size));
  if (!opening_bytes || opening_bytes->empty()) return false;
  const bool openssh = opening_bytes->starts_with("openssh-key-v1");
  size_t total_bytes = 0;
  if (const auto outer = der::read_header(*opening_bytes, 0); !g.encrypted_pem && outer && outer->tag == der::kSequence)
    total_bytes = outer->body_at + outer->length;
  const size_t width = line_width(g, openssh);
  std::vector<Place> places;
  for (const auto& [w, total] : {std::pair{width, total_bytes}, std::pair{size_t{0}, total_bytes},
                                 std::pair{width, size_t{0}}, std::pair{size_t{0}, size_t{0}}}) {
    places = place_pieces(g, w, chars_of(total));
    if (!places.empty()) break;
  }
  // Where the text does not tell where an OpenSSH key's public part ends,
  // its untouched lines after a cut are its secret.
  const size_t key_line = width != 0 ? width : 70;
  if (places.empty())
    return openssh && !read_key_opening(*opening_bytes).located() && shows_lines_after_a_cut(g, key_line);
  std::string known;
  for (size_t i = 0; i < g.pieces.size() && places[i].lowest == places[i].highest && places[i].lowest == known.size();
       ++i)
    known.append(g.chars, g.pieces[i].begin, g.pieces[i].size);
  const std::optional<std::string> decoded = decode_chars(known);
  if (!decoded) return false;
  KeyOpening opening;
  if (g.encrypted_pem) {
    opening = {true, 0, kUnbounded};
  } else {
    opening = read_key_opening(*decoded);
  }
  if (!opening.opens_key) return false;
  if (!opening.located() && openssh && shows_lines_after_a_cut(g, key_line)) return true;
  if (!opening.located()) {
    // A DER key's length is in its first bytes; an OpenSSH key's is at most
    // its lines' when no mark stands alone for lines left out.
    const bool lines_whole = width != 0 && std::none_of(g.segments.begin(), g.segments.end(), is_mark_only);
    if (total_bytes == 0 && openssh && lines_whole) total_bytes = g.segments.size() * width * 6 / 8;
    if (total_bytes == 0) return false;
    opening.material_begin = (total_bytes + kFramingBytes) / 2;
    opening.material_end = total_bytes;
    if (opening.material_begin >= opening.material_end) return false;
  }
  // A secret shorter than 43 bytes (an EC or Ed25519 key's 32) is shown by
  // three eighths of it: a line of such a key with its middle cut out
  // still shows 15 of its 32 bytes.
  const size_t secret = std::min(opening.material_end, kUnbounded) - opening.material_begin;
  const size_t needed = std::min(kShortenedKeyMaterial, std::max<size_t>(1, secret * 3 / 8));
  return material_shown(g, places, opening.material_begin, opening.material_end) >= needed;
}

bool judge(const Gathered& g) {
  if (g.pieces.empty()) return false;
  if (g.cut) return judge_marked(g);
  const std::optional<std::string> decoded = decode_chars(g.chars);
  if (!decoded || decoded->empty()) return false;
  return g.encrypted_pem || read_key_opening(*decoded).opens_key;
}

}  // namespace

bool is_key_body(std::string_view rest) {
  rest = rest.substr(0, kTextLimit);
  rest = rest.substr(0, rest.find("-----BEGIN "));
  const Gathered as_string = gather(rest, Escapes::kString);
  if (judge(as_string)) return true;
  return as_string.saw_backslash && judge(gather(rest, Escapes::kRtf));
}

}  // namespace tq::secret_scan
