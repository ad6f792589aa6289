#include "secret_mask.h"

#include <cctype>
#include <cstdint>
#include <limits>

#include "base/text.h"
#include "records/json/json_strict_value.h"
#include "secret_scan/secret_scan.h"

namespace tq::admin {
namespace {

constexpr std::string_view kSecretKeyParts[] = {"key",        "token", "secret", "password", "passwd",
                                                "credential", "auth",  "cookie", "bearer"};

// The prefixes that access-token issuers publish for their credentials.
constexpr std::string_view kTokenPrefixes[] = {
    "sk-",     "sk_",                                          // AI and payment secret keys
    "ghp_",    "gho_",  "ghs_", "ghu_", "ghr_", "github_pat_",  // GitHub
    "glpat-",                                                  // GitLab
    "xoxb-",   "xoxp-", "xoxa-", "xapp-",                      // Slack
    "akia",                                                    // AWS access key id
    "pk_live_", "rk_live_",                                    // Stripe
    "aiza",                                                    // Google API key
};

constexpr size_t kMaxDiffCells = 4u * 1024 * 1024;

bool has_white_space(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    size_t length = 0;
    if (base::white_space_at(text, i, &length)) return true;
    char32_t c = 0;
    const size_t step = base::decode_utf8_at(text, i, c);
    i += step == 0 ? 1 : step;
  }
  return false;
}

bool is_token_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
         c == '.' || c == '=' || c == '_';
}

bool looks_like_opaque_token(std::string_view text) {
  if (text.size() < 32) return false;
  bool digit = false, letter = false;
  for (char c : text) {
    if (!is_token_character(c)) return false;
    digit = digit || (c >= '0' && c <= '9');
    letter = letter || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  }
  return digit && letter;
}

// Rule 3 of the argument walk: a flag or NAME=value; true when the next
// element is the flag's secret value.
bool examine_argument(Json& element) {
  const std::string text = element.get<std::string>();
  const size_t equals = text.find('=');
  const std::string name = text.substr(0, equals);
  const bool has_value = equals != std::string::npos;
  const size_t dashes = name.find_first_not_of('-');
  if (dashes == std::string::npos) return false;
  const std::string rest = name.substr(dashes);
  if (has_white_space(rest)) return false;
  const bool secret = text[0] == '-' ? (is_secret_key(rest) || name == "-k") : (has_value && is_secret_key(name));
  if (!secret) return false;
  if (!has_value) return text[0] == '-';
  element = name + "=" + kMaskText;
  return false;
}

bool is_scheme_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
         c == '.';
}

// Every "scheme://user:password@host" in the text with its user part
// masked: a password there is as secret as one under a secret's name.
std::string with_url_users_masked(std::string_view text) {
  std::string out;
  size_t copied = 0;
  for (size_t mark = text.find("://"); mark != std::string_view::npos; mark = text.find("://", mark + 3)) {
    if (mark == 0 || !is_scheme_character(text[mark - 1])) continue;
    const size_t host_from = mark + 3;
    size_t end = host_from;
    while (end < text.size() && text[end] != '/' && text[end] != '?' && text[end] != '#' &&
           !std::isspace(static_cast<unsigned char>(text[end]))) {
      ++end;
    }
    const size_t at = text.substr(host_from, end - host_from).rfind('@');
    if (at == std::string_view::npos || at == 0) continue;
    out.append(text.substr(copied, host_from - copied));
    out += kMaskText;
    copied = host_from + at;
  }
  out.append(text.substr(copied));
  return out;
}

// A text value as the diff may show it: masked whole when it is shaped like
// a secret or holds one the secret scan finds, else with any URL's user
// part masked.
void mask_text_value(Json& value) {
  const std::string& text = value.get_ref<const std::string&>();
  if (looks_like_secret_value(text)) {
    value = kMaskText;
    return;
  }
  std::string shown = with_url_users_masked(text);
  if (secret_scan::would_redact(shown)) {
    value = kMaskText;
  } else if (shown != text) {
    value = std::move(shown);
  }
}

void mask_array(Json& array) {
  bool mask_next = false;
  size_t i = 0;
  while (i < array.size()) {
    Json& element = array[i];
    if (!element.is_string()) {
      mask_json_secrets(element);
      mask_next = false;
      ++i;
      continue;
    }
    if (mask_next || looks_like_secret_value(element.get_ref<const std::string&>())) {
      element = kMaskText;
      ++i;
      while (i < array.size() && array[i].is_string() && looks_like_secret_value(array[i].get_ref<const std::string&>())) {
        array[i] = kMaskText;
        ++i;
      }
      mask_next = false;
      continue;
    }
    const std::string argument = element.get<std::string>();
    mask_next = examine_argument(element);
    if (element == argument) mask_text_value(element);
    ++i;
  }
}

void emit(std::string& out, const char* prefix, const std::string& line) {
  out += prefix;
  out += line;
  out += '\n';
}

}  // namespace

bool is_secret_key(std::string_view name) {
  const std::string lower = base::ascii_lower(name);
  for (std::string_view part : kSecretKeyParts) {
    if (lower.find(part) != std::string::npos) return true;
  }
  return false;
}

bool looks_like_secret_value(std::string_view text) {
  if (text.size() < 6) return false;
  const std::string lower = base::ascii_lower(text);
  if (lower.rfind("bearer ", 0) == 0 || lower.rfind("basic ", 0) == 0) return true;
  if (text.size() >= 12 && !has_white_space(text)) {
    for (std::string_view prefix : kTokenPrefixes) {
      if (lower.rfind(prefix, 0) == 0) return true;
    }
  }
  return looks_like_opaque_token(text);
}

void mask_all_strings(Json& value) {
  if (value.is_string()) {
    value = kMaskText;
  } else if (value.is_structured()) {
    for (Json& inner : value) mask_all_strings(inner);
  }
}

void mask_json_secrets(Json& value) {
  if (value.is_string()) {
    mask_text_value(value);
  } else if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (is_secret_key(it.key())) {
        mask_all_strings(it.value());
      } else {
        mask_json_secrets(it.value());
      }
    }
  } else if (value.is_array()) {
    mask_array(value);
  }
}

std::optional<std::vector<std::string>> masked_json_lines(std::string_view bytes) {
  auto parsed = records::json::read_json_document(bytes);
  if (!parsed.ok()) return std::nullopt;
  Json document = std::move(parsed).value();
  mask_json_secrets(document);
  const std::string text = client_config::pretty_json(document);
  std::vector<std::string> lines;
  size_t start = 0;
  for (;;) {
    const size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

std::string backup_line_diff(const std::vector<std::string>& current, const std::vector<std::string>& backup) {
  std::string out;
  bool differs = false;
  size_t prefix = 0;
  while (prefix < current.size() && prefix < backup.size() && current[prefix] == backup[prefix]) {
    emit(out, "  ", current[prefix]);
    ++prefix;
  }
  const size_t n = current.size() - prefix, m = backup.size() - prefix;
  const auto c = [&](size_t j) -> const std::string& { return current[prefix + j]; };
  const auto b = [&](size_t k) -> const std::string& { return backup[prefix + k]; };
  const bool too_big = (n + 1) > std::numeric_limits<size_t>::max() / (m + 1) || (n + 1) * (m + 1) > kMaxDiffCells;
  if (too_big) {
    size_t suffix = 0;
    while (suffix < n && suffix < m && c(n - 1 - suffix) == b(m - 1 - suffix)) ++suffix;
    for (size_t j = 0; j < n - suffix; ++j) emit(out, "- ", c(j)), differs = true;
    for (size_t k = 0; k < m - suffix; ++k) emit(out, "+ ", b(k)), differs = true;
    for (size_t j = n - suffix; j < n; ++j) emit(out, "  ", c(j));
    return differs ? out : std::string();
  }
  // table[j][k]: the longest common subsequence of c from j and b from k.
  std::vector<uint32_t> table((n + 1) * (m + 1), 0);
  const auto at = [&](size_t j, size_t k) -> uint32_t& { return table[j * (m + 1) + k]; };
  for (size_t j = n; j-- > 0;) {
    for (size_t k = m; k-- > 0;) {
      at(j, k) = c(j) == b(k) ? at(j + 1, k + 1) + 1 : std::max(at(j + 1, k), at(j, k + 1));
    }
  }
  size_t j = 0, k = 0;
  while (j < n && k < m) {
    if (c(j) == b(k)) {
      emit(out, "  ", c(j)), ++j, ++k;
    } else if (at(j + 1, k) < at(j, k + 1)) {
      emit(out, "+ ", b(k)), ++k, differs = true;
    } else {
      emit(out, "- ", c(j)), ++j, differs = true;
    }
  }
  for (; j < n; ++j) emit(out, "- ", c(j)), differs = true;
  for (; k < m; ++k) emit(out, "+ ", b(k)), differs = true;
  return differs ? out : std::string();
}

}  // namespace tq::admin
