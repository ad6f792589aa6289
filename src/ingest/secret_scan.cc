#include "ingest/secret_scan.h"

#include <re2/re2.h>
#include <re2/set.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <mutex>

#include "base/settings.h"
#include "base/text.h"
#include "base/unicode_case.h"

namespace tq::ingest {

namespace {

// Unicode White_Space, for the separator of the "aws secret" form.
#define TQ_WS "\\t\\n\\x{0B}\\f\\r \\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000}"

struct VendorForm {
  std::string_view kind;
  std::string_view pattern;
  bool leading_boundary;
};

// Applied in this order; an Anthropic key also fits the OpenAI form and is
// therefore replaced by the earlier row.
constexpr std::array<VendorForm, 10> kVendorForms = {{
    {"aws access key", R"(\bAKIA[A-Z0-9]{16}\b)", true},
    {"aws secret", "(?i)aws.{0,20}(?:secret|access).{0,20}['\"=:" TQ_WS "][A-Za-z0-9/+=]{40}\\b", false},
    {"github token", R"(\bgh[pousr]_[A-Za-z0-9]{36,}\b)", true},
    {"github token", R"(\bgithub_pat_[A-Za-z0-9_]{80,}\b)", true},
    {"anthropic key", R"(\bsk-ant-[A-Za-z0-9_\-]{80,}\b)", true},
    {"openai key", R"(\bsk-(?:proj-)?[A-Za-z0-9_\-]{32,}\b)", true},
    {"slack token", R"(\bxox[baprs]-[A-Za-z0-9\-]{10,}\b)", true},
    {"stripe key", R"(\b[sr]k_(?:live|test)_[A-Za-z0-9]{20,}\b)", true},
    {"google api key", R"(\bAIza[A-Za-z0-9_\-]{35}\b)", true},
    {"jwt", R"(\beyJ[A-Za-z0-9_\-]{10,}\.eyJ[A-Za-z0-9_\-]{10,}\.[A-Za-z0-9_\-]{10,}\b)", true},
}};

// Credentials that are not tied to one vendor: the token of an
// Authorization header, and the password of a URL's user information.
constexpr std::string_view kAuthorizationPattern =
    R"((?i)\b(?:proxy-)?authorization["']?\s*[:=]\s*["']?\s*(?:bearer|basic)\s+([^\s"'<>,;]+))";
constexpr std::string_view kUrlCredentialPattern = R"(\b[A-Za-z][A-Za-z0-9+.\-]*://[^\s/?#@:]*:([^\s/?#@]+)@)";

struct VendorTable {
  RE2::Set set{RE2::Options(), RE2::UNANCHORED};
  std::vector<std::unique_ptr<RE2>> rows;
  std::unique_ptr<RE2> authorization;
  std::unique_ptr<RE2> url_credential;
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
    t->url_credential = std::make_unique<RE2>(re2::StringPiece(kUrlCredentialPattern.data(), kUrlCredentialPattern.size()),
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
    if (end == start || !unicode_boundaries_hold(line, start, end, leading_boundary)) {
      pos = next_char(line, start);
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
    if (end > start && unicode_boundaries_hold(line, start, end, leading_boundary)) return true;
    pos = next_char(line, start);
  }
  return false;
}

// Every match's first group replaced by the placeholder.
bool replace_group(const RE2& re, std::string_view placeholder, std::string& line) {
  std::string out;
  size_t copied = 0;
  size_t pos = 0;
  bool any = false;
  const re2::StringPiece text(line);
  while (pos < line.size()) {
    re2::StringPiece groups[2];
    if (!re.Match(text, pos, line.size(), RE2::UNANCHORED, groups, 2)) break;
    const size_t start = static_cast<size_t>(groups[1].data() - line.data());
    const size_t end = start + groups[1].size();
    out.append(line, copied, start - copied);
    out.append(placeholder);
    copied = end;
    pos = std::max(end, static_cast<size_t>(groups[0].data() - line.data()) + groups[0].size());
    any = true;
  }
  if (!any) return false;
  out.append(line, copied, std::string::npos);
  line = std::move(out);
  return true;
}

bool is_token_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
         c == '/' || c == '=' || c == '_';
}

bool all_token_chars(std::string_view s) { return std::all_of(s.begin(), s.end(), is_token_char); }

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

std::string normalized_key(std::string_view key) {
  std::string kept;
  kept.reserve(key.size());
  bool ascii = true;
  for (char c : key) {
    if (c == ' ' || c == '-' || c == '_') continue;
    if (static_cast<unsigned char>(c) >= 0x80) ascii = false;
    kept.push_back(c);
  }
  return ascii ? base::ascii_lower(kept) : base::full_lowercase(kept);
}

constexpr std::array<std::string_view, 8> kAssignmentWords = {
    "secret", "password", "passwd", "apikey", "accesskey", "credential", "privatekey", "clientkey"};
constexpr std::array<std::string_view, 9> kStrongWords = {
    "secret", "password", "passwd", "apikey", "accesskey", "credential", "privatekey", "clientkey", "auth"};
constexpr std::array<std::string_view, 6> kDigestWords = {"sha", "hash", "digest", "checksum", "commit", "uuid"};

template <size_t N>
bool contains_any(std::string_view text, const std::array<std::string_view, N>& words) {
  return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return text.find(w) != std::string_view::npos; });
}

bool is_secret_key_normalized(std::string_view normal) {
  return contains_any(normal, kAssignmentWords) || (normal.size() > 4 && normal.ends_with("token"));
}

constexpr std::string_view kAssignmentPlaceholder = "[redacted: secret assignment]";
constexpr std::string_view kHighEntropyPlaceholder = "[redacted: high entropy]";

std::string_view strip_chars(std::string_view s, std::string_view chars) {
  const size_t first = s.find_first_not_of(chars);
  if (first == std::string_view::npos) return s.substr(s.size());
  const size_t last = s.find_last_not_of(chars);
  return s.substr(first, last - first + 1);
}

// The assignment rule on one line; whether it redacted.
bool redact_assignment(std::string& line) {
  const size_t sep = line.find_first_of("=:");
  if (sep == std::string::npos) return false;
  const std::string_view key = strip_chars(base::trim_unicode_space(std::string_view(line).substr(0, sep)), " \"'-");
  if (key.empty() || key.size() > 80) return false;
  const std::string normal = normalized_key(key);
  if (!is_secret_key_normalized(normal)) return false;
  const std::string_view after = base::trim_unicode_space(std::string_view(line).substr(sep + 1));
  std::string_view value;
  // A quoted value ends at its closing quote; what follows (a comma, a
  // comment) is not part of it.
  if (!after.empty() && (after.front() == '"' || after.front() == '\'')) {
    const size_t close = after.find(after.front(), 1);
    if (close != std::string_view::npos) value = strip_chars(after.substr(1, close - 1), "\"',");
  }
  if (value.empty()) value = strip_chars(after, "\"',");
  if (value.empty()) return false;
  // Under a strong key word every value is a secret, whatever its length or
  // the characters it holds: a short or spaced password is still one.
  if (!contains_any(normal, kStrongWords)) {
    const bool letters_and_underscores = std::all_of(value.begin(), value.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    });
    if (value.find('_') != std::string_view::npos && letters_and_underscores) return false;
    if (value.size() < 20 || value.size() > 200 || !all_token_chars(value)) return false;
    if (looks_like_hex_or_uuid(value)) {
      if (contains_any(normal, kDigestWords)) return false;
    } else if (!(shannon_entropy(value) > 3.5)) {
      return false;
    }
  }
  const size_t start = static_cast<size_t>(value.data() - line.data());
  line.replace(start, value.size(), kAssignmentPlaceholder);
  return true;
}

// The high-entropy rule on one line; whether it replaced a token.
bool redact_high_entropy(std::string& line) {
  std::string out;
  bool any = false;
  size_t i = 0;
  while (i < line.size()) {
    if (!is_token_char(line[i])) {
      out.push_back(line[i++]);
      continue;
    }
    size_t j = i;
    while (j < line.size() && is_token_char(line[j])) ++j;
    const std::string_view token = std::string_view(line).substr(i, j - i);
    if (token.size() >= 30 && token.find("redacted") == std::string_view::npos && !looks_like_hex_or_uuid(token) &&
        shannon_entropy(token) > 4.3) {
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

bool starts_with_boundary(std::string_view trimmed, std::string_view word) {
  return trimmed.starts_with("-----") && trimmed.substr(5).starts_with(word);
}

}  // namespace

bool secret_scan_enabled() { return scan_switch(); }

bool looks_like_hex_or_uuid(std::string_view token) {
  if (token.empty()) return false;
  if (std::all_of(token.begin(), token.end(), is_hex_digit)) return true;
  static constexpr std::array<size_t, 5> kParts = {8, 4, 4, 4, 12};
  size_t pos = 0;
  for (size_t part = 0; part < kParts.size(); ++part) {
    const size_t dash = token.find('-', pos);
    const size_t end = dash == std::string_view::npos ? token.size() : dash;
    if (end - pos != kParts[part]) return false;
    if (!std::all_of(token.begin() + pos, token.begin() + end, is_hex_digit)) return false;
    if (part + 1 < kParts.size()) {
      if (dash == std::string_view::npos) return false;
      pos = dash + 1;
    } else if (dash != std::string_view::npos) {
      return false;
    }
  }
  return true;
}

double shannon_entropy(std::string_view bytes) {
  if (bytes.empty()) return 0.0;
  std::array<uint32_t, 256> counts{};
  for (char c : bytes) ++counts[static_cast<unsigned char>(c)];
  const double n = static_cast<double>(bytes.size());
  double sum = 0.0;
  for (uint32_t count : counts) {
    if (count == 0) continue;
    const double p = count / n;
    sum += p * std::log2(p);
  }
  return -sum;
}

bool is_secret_assignment_key(std::string_view key) { return is_secret_key_normalized(normalized_key(key)); }

SecretScanResult scan_secrets(std::string_view text) {
  SecretScanResult result;
  if (!scan_switch()) {
    result.text = std::string(text);
    return result;
  }
  const VendorTable& table = vendor_table();
  result.text.reserve(text.size());
  uint32_t block_lines = 0;
  std::vector<int> set_rows;
  std::string line;
  const bool ends_with_lf = !text.empty() && text.back() == '\n';
  const size_t limit = ends_with_lf ? text.size() - 1 : text.size();
  size_t start = 0;
  bool first = true;
  for (;;) {
    const size_t lf = text.find('\n', start);
    const size_t end = (lf == std::string_view::npos || lf >= limit) ? limit : lf;
    const std::string_view raw = text.substr(start, end - start);
    if (!first) result.text.push_back('\n');
    first = false;

    const std::string_view trimmed = base::trim_leading_unicode_space(raw);
    bool handled = false;
    if (block_lines != 0) {
      if (starts_with_boundary(trimmed, "END ")) {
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
    if (!handled && trimmed.size() >= 11 && starts_with_boundary(trimmed, "BEGIN ") &&
        raw.find(" PRIVATE KEY-----") != std::string_view::npos) {
      result.text.append("[redacted: private key]");
      block_lines = 1;
      ++result.redacted_lines;
      handled = true;
    }
    if (!handled) {
      line.assign(raw);
      bool changed = false;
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
      if (!vendor && redact_assignment(line)) changed = true;
      if (replace_group(*table.authorization, "[redacted: authorization header]", line)) changed = true;
      if (replace_group(*table.url_credential, "[redacted: url credentials]", line)) changed = true;
      if (redact_high_entropy(line)) changed = true;
      if (changed) ++result.redacted_lines;
      result.text.append(line);
    }
    if (end >= limit) break;
    start = end + 1;
  }
  if (ends_with_lf) result.text.push_back('\n');
  return result;
}

std::string redact_secrets(std::string text, std::vector<std::string>& tags) {
  SecretScanResult scanned = scan_secrets(text);
  if (scanned.redacted_lines == 0) return text;
  if (std::find(tags.begin(), tags.end(), kRedactedTag) == tags.end()) tags.emplace_back(kRedactedTag);
  return std::move(scanned.text);
}

}  // namespace tq::ingest
