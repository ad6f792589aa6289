#include "secret_scan/secret_scan.h"

#include <re2/re2.h>
#include <re2/set.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "base/settings.h"
#include "base/text.h"
#include "secret_scan/key_body.h"
#include "secret_scan/secret_documents.h"
#include "secret_scan/secret_links.h"
#include "secret_scan/structured_keys.h"

namespace tq::secret_scan {

namespace {

// Unicode White_Space, for the separator of the "aws secret" form.
#define TQ_WS "\\t\\n\\x{0B}\\f\\r \\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000}"

struct VendorForm {
  std::string_view kind;
  std::string_view pattern;
  bool leading_boundary;
  // A secret wherever it stands; Google API keys and JSON Web Tokens are
  // also handed to browsers by design (a page's map key, a public client's
  // token), so page code may carry them.
  bool secret_in_pages;
};

// Applied in this order; an Anthropic key also fits the OpenAI form and is
// therefore replaced by the earlier row.
constexpr std::array<VendorForm, 12> kVendorForms = {{
    {"aws access key", R"(\bAKIA[A-Z0-9]{16}\b)", true, true},
    {"aws secret", "(?i)aws.{0,20}(?:secret|access).{0,20}['\"=:" TQ_WS "][A-Za-z0-9/+=]{40}\\b", false, true},
    {"github token", R"(\bgh[pousr]_[A-Za-z0-9]{36,}\b)", true, true},
    {"github token", R"(\bgithub_pat_[A-Za-z0-9_]{80,}\b)", true, true},
    {"anthropic key", R"(\bsk-ant-[A-Za-z0-9_\-]{80,}\b)", true, true},
    {"openai key", R"(\bsk-(?:proj-)?[A-Za-z0-9_\-]{32,}\b)", true, true},
    {"slack token", R"(\bxox[baprs]-[A-Za-z0-9\-]{10,}\b)", true, true},
    {"stripe key", R"(\b[sr]k_(?:live|test)_[A-Za-z0-9]{20,}\b)", true, true},
    // Supabase's personal access tokens, as its CLI keeps one in its
    // "access-token" file.
    {"supabase token", R"(\bsbp_(?:oauth_)?[a-f0-9]{40}\b)", true, true},
    {"google api key", R"(\bAIza[A-Za-z0-9_\-]{35}\b)", true, false},
    {"jwt", R"(\beyJ[A-Za-z0-9_\-]{10,}\.eyJ[A-Za-z0-9_\-]{10,}\.[A-Za-z0-9_\-]{10,}\b)", true, false},
    // age's identities, the post-quantum one ("AGE-SECRET-KEY-PQ-1...")
    // among them, in Bech32's upper-case alphabet.
    {"age identity", R"(\bAGE-SECRET-KEY-(?:PQ-)?1[0-9A-Z]{52,}\b)", true, true},
}};

// Where an Authorization header's value starts: the header name, an
// optional closing quote, ':' or '=', an optional opening quote.
// A string prefix of the languages (f"...", b'...') counts with its quote.
constexpr std::string_view kAuthorizationPattern =
    R"((?i)\b(?:proxy-)?authorization["'`]?[ \t]*[:=][ \t]*(?:[fbr]?["'`])?[ \t]*)";
constexpr std::array<std::string_view, 6> kSchemeNames = {"bearer", "basic", "token", "digest", "negotiate", "ntlm"};

struct VendorTable {
  RE2::Set set{RE2::Options(), RE2::UNANCHORED};
  std::vector<std::unique_ptr<RE2>> rows;
  std::unique_ptr<RE2> authorization;
};

const VendorTable& vendor_table() {
  static const VendorTable* table = [] {
    auto* t = new VendorTable;
    RE2::Options options;
    options.set_log_errors(false);
    for (const VendorForm& form : kVendorForms) {
      const re2::StringPiece pattern(form.pattern.data(), form.pattern.size());
      t->set.Add(pattern, nullptr);
      t->rows.push_back(std::make_unique<RE2>(pattern, options));
    }
    t->set.Compile();
    t->authorization = std::make_unique<RE2>(re2::StringPiece(kAuthorizationPattern.data(), kAuthorizationPattern.size()),
                                             options);
    return t;
  }();
  return *table;
}

bool scan_switch() {
  static const bool on = base::read_switch(base::env_text_once("TAVELQUORN_SECRET_SCAN"));
  return on;
}

bool is_ascii_word(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// A word character in the Unicode sense: letters, marks, decimal digits,
// connector punctuation and the two join controls.
bool is_unicode_word(char32_t c) {
  if (c == 0x200C || c == 0x200D) return true;
  if (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC)) return true;
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_NON_SPACING_MARK:
    case U_ENCLOSING_MARK:
    case U_COMBINING_SPACING_MARK:
    case U_DECIMAL_DIGIT_NUMBER:
    case U_CONNECTOR_PUNCTUATION:
      return true;
    default:
      return false;
  }
}

// The regular-expression engine knows only ASCII word characters; a token
// next to a non-ASCII letter or digit has no word boundary there.
bool unicode_boundaries_hold(std::string_view line, size_t start, size_t end, bool leading) {
  if (leading && start > 0 && static_cast<unsigned char>(line[start - 1]) >= 0x80 && is_ascii_word(line[start])) {
    size_t p = start - 1;
    while (p > 0 && (static_cast<unsigned char>(line[p]) & 0xC0) == 0x80) --p;
    char32_t c;
    if (base::decode_utf8_at(line, p, c) == start - p && is_unicode_word(c)) return false;
  }
  if (end < line.size() && static_cast<unsigned char>(line[end]) >= 0x80 && end > start && is_ascii_word(line[end - 1])) {
    char32_t c;
    if (base::decode_utf8_at(line, end, c) != 0 && is_unicode_word(c)) return false;
  }
  return true;
}

size_t next_char(std::string_view text, size_t pos) {
  ++pos;
  while (pos < text.size() && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) ++pos;
  return pos;
}

// Whether a vendor form's match is documentation's stand-in for a token
// (is_stand_in_secret), judged with the cut mark that may follow it
// ("sk-proj-abc...", "xoxb-your-token", "ghp_xxxx…").
bool is_stand_in_match(std::string_view line, size_t start, size_t end) {
  const std::string_view after = line.substr(end, 3);
  const size_t shown = after == "..." || after == "\xE2\x80\xA6" ? end + 3 : end;
  return is_stand_in_secret(line.substr(start, shown - start));
}

// Where the search for a row goes on after a match that is no token (a
// stand-in, or a word boundary that only ASCII sees): past the match. A
// later start inside it ("xoxb-xoxb-xoxb-...") would run to the same end,
// so searching from each would read the line again for every start; no
// tool writes a token inside the run of another.
size_t after_rejected_match(std::string_view line, size_t start, size_t end) {
  return end > start ? end : next_char(line, start);
}

// Every leftmost-first match of one row in the line replaced by the
// placeholder; whether anything was replaced.
bool replace_row(const RE2& re, bool leading_boundary, std::string_view placeholder, std::string& line) {
  std::string out;
  size_t copied = 0;
  size_t pos = 0;
  bool any = false;
  const re2::StringPiece text(line);
  while (pos <= line.size()) {
    re2::StringPiece match;
    if (!re.Match(text, pos, line.size(), RE2::UNANCHORED, &match, 1)) break;
    const size_t start = static_cast<size_t>(match.data() - line.data());
    const size_t end = start + match.size();
    if (end == start || !unicode_boundaries_hold(line, start, end, leading_boundary) ||
        is_stand_in_match(line, start, end)) {
      pos = after_rejected_match(line, start, end);
      continue;
    }
    out.append(line, copied, start - copied);
    out.append(placeholder);
    copied = end;
    pos = end;
    any = true;
  }
  if (!any) return false;
  out.append(line, copied, std::string::npos);
  line = std::move(out);
  return true;
}

// Whether a row matches the line anywhere (with Unicode word boundaries).
bool row_matches(const RE2& re, bool leading_boundary, std::string_view line) {
  size_t pos = 0;
  const re2::StringPiece text(line.data(), line.size());
  while (pos <= line.size()) {
    re2::StringPiece match;
    if (!re.Match(text, pos, line.size(), RE2::UNANCHORED, &match, 1)) return false;
    const size_t start = static_cast<size_t>(match.data() - line.data());
    const size_t end = start + match.size();
    if (end > start && unicode_boundaries_hold(line, start, end, leading_boundary) && !is_stand_in_match(line, start, end))
      return true;
    pos = after_rejected_match(line, start, end);
  }
  return false;
}

constexpr std::string_view kHighEntropyPlaceholder = "[redacted: high entropy]";
constexpr std::string_view kAuthorizationPlaceholder = "[redacted: authorization header]";

bool is_header_value_char(char c) {
  return c != ' ' && c != '\t' && c != '\r' && c != '"' && c != '\'' && c != '`' && c != '<' && c != '>' && c != ',' &&
         c != ';';
}

// The run of header value characters from `pos`.
size_t header_word_end(std::string_view line, size_t pos) {
  while (pos < line.size() && is_header_value_char(line[pos])) ++pos;
  return pos;
}

bool is_scheme_name(std::string_view word) {
  return std::all_of(word.begin(), word.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
  });
}

// The credential of every Authorization header in the line, whatever its
// scheme ("Bearer", "Basic", "Token", "Digest", ...) or without one. A
// header name followed by prose ("Authorization: header is required"), a
// reference ("${token}"), code ("= make_header(token)") or a bare scheme
// name keeps its text.
bool redact_authorization(const RE2& locator, std::string& line) {
  // Where each header's value starts; what is judged of a value ends where
  // the next header starts, so a long line is read once.
  std::vector<size_t> starts;
  const re2::StringPiece text(line);
  for (size_t from = 0; from < line.size();) {
    re2::StringPiece match;
    if (!locator.Match(text, from, line.size(), RE2::UNANCHORED, &match, 1)) break;
    starts.push_back(static_cast<size_t>(match.data() - line.data()) + match.size());
    from = std::max(starts.back(), from + 1);
  }
  std::string out;
  size_t copied = 0;
  size_t pos = 0;
  bool any = false;
  for (size_t at = 0; at < starts.size(); ++at) {
    const size_t first = starts[at];
    if (first < pos) continue;
    const size_t stretch_end = at + 1 < starts.size() ? starts[at + 1] : line.size();
    const size_t first_end = header_word_end(line, first);
    if (first_end == first) continue;
    size_t second = first_end;
    while (second < line.size() && (line[second] == ' ' || line[second] == '\t')) ++second;
    const size_t second_end = header_word_end(line, second);
    const std::string_view first_word = std::string_view(line).substr(first, first_end - first);
    const bool has_scheme = second_end > second && second > first_end && is_scheme_name(first_word);
    const size_t begin = has_scheme ? second : first;
    const size_t end = has_scheme ? second_end : first_end;
    const std::string_view credential = std::string_view(line).substr(begin, end - begin);
    const std::string_view rest = base::trim_unicode_space(std::string_view(line).substr(first, stretch_end - first));
    if (looks_like_prose(rest, false) || credential.starts_with("[redacted") || credential.starts_with("{") ||
        is_reference_or_code(rest) || is_stand_in_secret(credential))
      continue;
    if (!has_scheme &&
        std::find(kSchemeNames.begin(), kSchemeNames.end(), base::ascii_lower(first_word)) != kSchemeNames.end())
      continue;
    out.append(line, copied, begin - copied);
    out.append(kAuthorizationPlaceholder);
    copied = end;
    pos = end;
    any = true;
  }
  if (!any) return false;
  out.append(line, copied, std::string::npos);
  line = std::move(out);
  return true;
}

// Names of code ("HTTPPasswordMgrWithDefaultRealm",
// "buffer_size=DEFAULT_BUFFER_SIZE"): letters, '_' and '=' only. A key or
// token of 30 characters or more without a digit, '+', '/' or '-' is rare.
bool is_identifier_like(std::string_view token) {
  return std::all_of(token.begin(), token.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '=';
  });
}

bool is_high_entropy_token(std::string_view token) {
  return token.size() >= 30 && token.find("redacted") == std::string_view::npos && !holds_documented_example_key(token) &&
         !looks_like_hex_or_uuid(token) &&
         !is_identifier_like(token) && !looks_like_name(token) && shannon_entropy(token) > 4.3;
}

// A file path rather than an encoded blob, as paths look where they
// stand: the token starts at a root ("/x"), after "~" or "." ("~/x",
// "./x", "../x"), a dot sits at its end or start, in a segment
// ("src/app.js", "docs.example.org/a/b"), or its names are joined by '-'
// or '_' ("Shared/Quarterly-Review-v3"); also a name assigned such a path
// ("LD_LIBRARY_PATH=/usr/lib"). Base64 holds no dot, '-' or '_', so a
// key's line with slashes in it stays one token. Returns where the path
// starts, or npos.
size_t path_start(std::string_view line, size_t begin, size_t end) {
  const std::string_view token = line.substr(begin, end - begin);
  if (token.find('/') == std::string_view::npos) return std::string_view::npos;
  if (token.front() == '/') return 0;
  if (begin > 0 && (line[begin - 1] == '~' || line[begin - 1] == '.')) return 0;
  if (end < line.size() && line[end] == '.') return 0;
  if (token.find_first_of("-_") != std::string_view::npos && token.find_first_of("+=") == std::string_view::npos)
    return 0;
  const size_t equals = token.find('=');
  if (equals != std::string_view::npos && equals + 1 < token.size() && token[equals + 1] == '/') return equals + 1;
  return std::string_view::npos;
}

// The high-entropy rule on one line; whether it replaced a token. Links
// are left whole (the link rule takes their credential parts); a path is
// judged segment by segment, so a long path of ordinary names stays.
bool redact_high_entropy(std::string& line) {
  const std::vector<TextSpan> links = find_links(line);
  std::string out;
  bool any = false;
  size_t i = 0;
  while (i < line.size()) {
    if (!is_secret_token_char(line[i])) {
      out.push_back(line[i++]);
      continue;
    }
    size_t j = i;
    while (j < line.size() && is_secret_token_char(line[j])) ++j;
    const std::string_view token = std::string_view(line).substr(i, j - i);
    const bool in_link = span_at(links, i) != nullptr;
    if (in_link) {
      out.append(token);
    } else if (const size_t path = path_start(line, i, j); path != std::string_view::npos) {
      out.append(token.substr(0, path));
      for (size_t start = path; start <= token.size();) {
        size_t slash = token.find('/', start);
        if (slash == std::string_view::npos) slash = token.size();
        const std::string_view segment = token.substr(start, slash - start);
        if (is_high_entropy_token(segment)) {
          out.append(kHighEntropyPlaceholder);
          any = true;
        } else {
          out.append(segment);
        }
        if (slash < token.size()) out.push_back('/');
        start = slash + 1;
      }
    } else if (is_high_entropy_token(token)) {
      out.append(kHighEntropyPlaceholder);
      any = true;
    } else {
      out.append(token);
    }
    i = j;
  }
  if (any) line = std::move(out);
  return any;
}

constexpr std::string_view kBeginBoundary = "-----BEGIN ";

// Where the boundary ends when the label after a BEGIN boundary (`rest`
// starts right after it) is a private key's: "RSA PRIVATE KEY", "PRIVATE
// KEY", "ENCRYPTED PRIVATE KEY", OpenPGP's "PGP PRIVATE KEY BLOCK"; npos
// for a certificate or public key.
size_t private_key_label_end(std::string_view rest) {
  const size_t end = rest.substr(0, 64).find("-----");
  if (end == std::string_view::npos) return std::string_view::npos;
  std::string_view label = rest.substr(0, end);
  if (label.ends_with(" BLOCK")) label.remove_suffix(6);
  return label == "PRIVATE KEY" || label.ends_with(" PRIVATE KEY") ? end + 5 : std::string_view::npos;
}

// Whether a private key block with a key body starts right after the
// "-----BEGIN " at the start of `rest`.
bool begins_private_key(std::string_view rest) {
  const size_t label_end = private_key_label_end(rest);
  return label_end != std::string_view::npos && is_key_body(rest.substr(label_end));
}

constexpr std::string_view kEndBoundary = "-----END ";

// Where in the line `raw` (at `line_start` of `text`) a private key with a
// key body begins, or npos; the body may run on past the line.
size_t private_key_begin(std::string_view text, size_t line_start, std::string_view raw) {
  for (size_t at = raw.find(kBeginBoundary); at != std::string_view::npos; at = raw.find(kBeginBoundary, at + 1)) {
    if (begins_private_key(text.substr(line_start + at + kBeginBoundary.size()))) return at;
  }
  return std::string_view::npos;
}

// An SSH.com key (RFC 4716's framing, four hyphens and blanks):
// "---- BEGIN SSH2 ENCRYPTED PRIVATE KEY ----", which that program writes
// whether or not a passphrase protects the key.
bool holds_ssh2_private_key(std::string_view text) {
  constexpr std::string_view kBegin = "---- BEGIN ";
  for (size_t at = text.find(kBegin); at != std::string_view::npos; at = text.find(kBegin, at + 1)) {
    const std::string_view rest = text.substr(at + kBegin.size(), 64);
    const size_t end = rest.find(" ----");
    if (end != std::string_view::npos && rest.substr(0, end).ends_with("PRIVATE KEY")) return true;
  }
  return false;
}

// An age identity as age-keygen writes it: "AGE-SECRET-KEY-1", or
// "AGE-SECRET-KEY-PQ-1" for the post-quantum one, and the key in Bech32's
// upper-case alphabet. A recipient ("age1...") is public.
bool holds_age_identity(std::string_view text) {
  constexpr std::string_view kBech32 = "QPZRY9X8GF2TVDW0S3JN54KHCE6MUA7L";
  for (std::string_view prefix : {"AGE-SECRET-KEY-1", "AGE-SECRET-KEY-PQ-1"}) {
    for (size_t at = text.find(prefix); at != std::string_view::npos; at = text.find(prefix, at + 1)) {
      size_t end = at + prefix.size();
      while (end < text.size() && kBech32.find(text[end]) != std::string_view::npos) ++end;
      if (end - at - prefix.size() >= 58) return true;
    }
  }
  return false;
}

constexpr std::string_view kPuttyPrivateLines = "Private-Lines:";

// A PuTTY key file: its first line names the format, and its private part
// follows a "Private-Lines:" line. A private part after any such line is
// after the first one, so the text is searched for it once.
bool holds_putty_key(std::string_view text) {
  constexpr std::string_view kHeader = "PuTTY-User-Key-File-";
  for (size_t at = text.find(kHeader); at != std::string_view::npos; at = text.find(kHeader, at + 1)) {
    if (at == 0 || text[at - 1] == '\n') return text.find("\nPrivate-Lines:", at) != std::string_view::npos;
  }
  return false;
}

// Whether one line holds a vendor token that is secret in page code too, or
// a link's password.
bool line_holds_sure_credential(const VendorTable& table, std::string_view line, std::vector<int>& rows) {
  rows.clear();
  table.set.Match(re2::StringPiece(line.data(), line.size()), &rows);
  for (int row : rows) {
    const VendorForm& form = kVendorForms[static_cast<size_t>(row)];
    if (form.secret_in_pages && row_matches(*table.rows[static_cast<size_t>(row)], form.leading_boundary, line))
      return true;
  }
  return line.find("://") != std::string_view::npos && holds_link_password(line);
}

// `guess_high_entropy`: whether the last rule, which judges a token by its
// looks alone, takes part.
SecretScanResult scan_every_line(std::string_view text, bool guess_high_entropy) {
  SecretScanResult result;
  const VendorTable& table = vendor_table();
  result.text.reserve(text.size());
  uint32_t block_lines = 0;
  std::vector<int> set_rows;
  std::string line;
  const bool ends_with_lf = !text.empty() && text.back() == '\n';
  const size_t limit = ends_with_lf ? text.size() - 1 : text.size();
  const std::vector<DocumentCut> document_cuts = find_document_cuts(text);
  size_t next_cut = 0;
  const bool translation = looks_like_translation(text);
  // A PuTTY key's private part: the lines its "Private-Lines:" line counts.
  const bool putty = holds_putty_key(text);
  uint32_t putty_lines = 0;
  bool putty_first = false;
  size_t start = 0;
  bool first = true;
  for (;;) {
    const size_t lf = text.find('\n', start);
    const size_t end = (lf == std::string_view::npos || lf >= limit) ? limit : lf;
    const std::string_view raw = text.substr(start, end - start);
    if (!first) result.text.push_back('\n');
    first = false;

    bool handled = false;
    if (putty_lines != 0) {
      if (putty_first) result.text.append("[redacted: private key]");
      putty_first = false;
      --putty_lines;
      ++result.redacted_lines;
      handled = true;
    } else if (putty && raw.starts_with(kPuttyPrivateLines)) {
      putty_lines = std::min<uint32_t>(255, std::strtoul(std::string(raw.substr(kPuttyPrivateLines.size())).c_str(), nullptr, 10));
      putty_first = true;
    }
    if (block_lines != 0 && !handled) {
      if (raw.find(kEndBoundary) != std::string_view::npos) {
        block_lines = 0;
        ++result.redacted_lines;
        handled = true;
      } else if (block_lines <= 255) {
        ++block_lines;
        ++result.redacted_lines;
        handled = true;
      } else {
        block_lines = 0;
      }
    }
    if (!handled) {
      if (const size_t begin = private_key_begin(text, start, raw); begin != std::string_view::npos) {
        result.text.append("[redacted: private key]");
        // A key on one line (one-line text, CR line ends, a page's markup)
        // ends where it starts; else its lines follow.
        block_lines = raw.find(kEndBoundary, begin) == std::string_view::npos ? 1 : 0;
        ++result.redacted_lines;
        handled = true;
      }
    }
    if (!handled) {
      line.assign(raw);
      bool changed = false;
      // What the whole file makes secret on this line, from its end back so
      // that the offsets before stay true.
      while (next_cut < document_cuts.size() && document_cuts[next_cut].span.end <= start) ++next_cut;
      std::vector<const DocumentCut*> on_line;
      for (size_t c = next_cut; c < document_cuts.size() && document_cuts[c].span.begin < end; ++c)
        on_line.push_back(&document_cuts[c]);
      for (auto it = on_line.rbegin(); it != on_line.rend(); ++it) {
        const size_t begin = std::max((*it)->span.begin, start) - start;
        const size_t cut_end = std::min((*it)->span.end, end) - start;
        if (cut_end <= begin) continue;
        line.replace(begin, cut_end - begin, std::string(kRedactedMark) + std::string((*it)->kind) + "]");
        changed = true;
      }
      set_rows.clear();
      table.set.Match(re2::StringPiece(raw.data(), raw.size()), &set_rows);
      std::sort(set_rows.begin(), set_rows.end());
      bool vendor = false;
      std::vector<int> matching;
      for (int row : set_rows) {
        if (row_matches(*table.rows[static_cast<size_t>(row)], kVendorForms[static_cast<size_t>(row)].leading_boundary, raw))
          matching.push_back(row);
      }
      if (!matching.empty()) {
        vendor = true;
        changed = true;
        for (int row : matching) {
          const VendorForm& form = kVendorForms[static_cast<size_t>(row)];
          std::string placeholder = "[redacted: ";
          placeholder.append(form.kind);
          placeholder.push_back(']');
          replace_row(*table.rows[static_cast<size_t>(row)], form.leading_boundary, placeholder, line);
        }
      }
      if (!vendor && redact_secret_assignments(line, translation)) changed = true;
      if (redact_authorization(*table.authorization, line)) changed = true;
      if (redact_link_credentials(line)) changed = true;
      if (guess_high_entropy && redact_high_entropy(line)) changed = true;
      if (changed) ++result.redacted_lines;
      result.text.append(line);
    }
    if (end >= limit) break;
    start = end + 1;
  }
  if (ends_with_lf) result.text.push_back('\n');
  return result;
}

}  // namespace

bool secret_scan_enabled() { return scan_switch(); }

SecretScanResult scan_secrets(std::string_view text) {
  if (!scan_switch()) return SecretScanResult{std::string(text), 0};
  return scan_every_line(text, true);
}

bool would_redact(std::string_view text) { return scan_every_line(text, true).redacted_lines != 0; }

bool holds_credential(std::string_view text) { return scan_every_line(text, false).redacted_lines != 0; }

bool holds_private_key(std::string_view text) {
  for (size_t at = text.find(kBeginBoundary); at != std::string_view::npos; at = text.find(kBeginBoundary, at + 1)) {
    if (begins_private_key(text.substr(at + kBeginBoundary.size()))) return true;
  }
  return holds_ssh2_private_key(text) || holds_putty_key(text) || holds_age_identity(text) ||
         holds_structured_private_key(text);
}

namespace {

// Whether holds_credential finds anything in the text of a closed HTML
// comment ("<!-- db password: hunter2 -->").
bool html_comment_holds_credential(std::string_view text) {
  for (size_t open = text.find("<!--"); open != std::string_view::npos; open = text.find("<!--", open + 4)) {
    const size_t close = text.find("-->", open + 4);
    if (close == std::string_view::npos) return false;
    if (holds_credential(text.substr(open + 4, close - open - 4))) return true;
    open = close;
  }
  return false;
}

}  // namespace

bool holds_sure_credential(std::string_view text) {
  if (holds_private_key(text)) return true;
  const VendorTable& table = vendor_table();
  std::vector<int> rows;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    if (line_holds_sure_credential(table, text.substr(start, end - start), rows)) return true;
    start = end + 1;
  }
  return html_comment_holds_credential(text);
}

std::string redact_secrets(std::string text, std::vector<std::string>& tags) {
  SecretScanResult scanned = scan_secrets(text);
  if (scanned.redacted_lines == 0) return text;
  if (std::find(tags.begin(), tags.end(), kRedactedTag) == tags.end()) tags.emplace_back(kRedactedTag);
  return std::move(scanned.text);
}

}  // namespace tq::secret_scan
