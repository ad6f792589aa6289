#include "secret_scan/secret_documents.h"

#include <algorithm>
#include <array>
#include <string>

#include "base/text.h"
#include "base/unicode_case.h"
#include "secret_scan/password_lists.h"
#include "secret_scan/secret_assignments.h"
#include "secret_scan/tool_credentials.h"

namespace tq::secret_scan {

namespace {

constexpr std::string_view kPasswordExport = "password export";
constexpr std::string_view kKubernetesSecret = "kubernetes secret";
constexpr std::string_view kKubeconfigCredential = "kubeconfig credential";

bool is_latin_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_decimal_digit(char c) { return c >= '0' && c <= '9'; }
bool is_blank_byte(char c) { return c == ' ' || c == '\t' || c == '\r'; }

std::string_view trimmed_text(std::string_view s) {
  while (!s.empty() && (is_blank_byte(s.front()) || s.front() == '\n')) s.remove_prefix(1);
  while (!s.empty() && (is_blank_byte(s.back()) || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

std::string_view unquoted_text(std::string_view s) {
  if (s.size() >= 2 && (s.front() == '"' || s.front() == '\'') && s.back() == s.front()) return s.substr(1, s.size() - 2);
  return s;
}


// --- Kubernetes Secret manifests ----------------------------------------

struct ManifestLine {
  size_t indent = 0;         // of its content, past a list item's "- "
  bool item = false;         // opens a list item ("- apiVersion: v1")
  bool separator = false;    // "---", between documents
  std::string_view content;  // without the indent, the item's "- " and trailing blanks

  bool blank() const { return content.empty() || content.starts_with("#"); }
};

std::vector<ManifestLine> manifest_lines(std::string_view text) {
  std::vector<ManifestLine> lines;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    ManifestLine line;
    while (start + line.indent < end && text[start + line.indent] == ' ') ++line.indent;
    std::string_view content = text.substr(start + line.indent, end - start - line.indent);
    while (!content.empty() && is_blank_byte(content.back())) content.remove_suffix(1);
    line.separator = line.indent == 0 && content.starts_with("---");
    if (content.starts_with("- ")) {
      line.item = true;
      line.indent += 2;
      content.remove_prefix(2);
      while (!content.empty() && content.front() == ' ') {
        content.remove_prefix(1);
        ++line.indent;
      }
    }
    line.content = content;
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

bool is_block_indicator(std::string_view value) {
  return value == "|" || value == "|-" || value == "|+" || value == ">" || value == ">-" || value == ">+";
}

bool is_secret_kind(const ManifestLine& line) {
  return line.content.starts_with("kind:") && unquoted_text(trimmed_text(line.content.substr(5))) == "Secret";
}

// The values under "data:" and "stringData:" at `indent` in the mapping of
// lines [from, to).
void find_secret_values(std::string_view text, const std::vector<ManifestLine>& lines, size_t from, size_t to,
                        size_t indent, std::vector<DocumentCut>& cuts) {
  bool in_data = false;
  size_t block_key_indent = std::string_view::npos;  // inside a block scalar of a key at this indent
  for (size_t i = from; i < to; ++i) {
    const ManifestLine& line = lines[i];
    if (line.blank()) continue;
    if (line.indent <= indent) {
      in_data = line.indent == indent && (line.content == "data:" || line.content == "stringData:");
      block_key_indent = std::string_view::npos;
      continue;
    }
    if (!in_data) continue;
    const size_t content_begin = static_cast<size_t>(line.content.data() - text.data());
    if (block_key_indent != std::string_view::npos && line.indent > block_key_indent) {
      cuts.push_back({{content_begin, content_begin + line.content.size()}, kKubernetesSecret});
      continue;
    }
    block_key_indent = std::string_view::npos;
    const size_t colon = line.content.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = trimmed_text(line.content.substr(colon + 1));
    if (is_block_indicator(value)) {
      block_key_indent = line.indent;
      continue;
    }
    value = unquoted_text(value);
    if (value.empty() || value.starts_with("{{") || value.starts_with("${")) continue;
    const size_t begin = static_cast<size_t>(value.data() - text.data());
    cuts.push_back({{begin, begin + value.size()}, kKubernetesSecret});
  }
}

// Every mapping that says "kind: Secret", a document of its own or an item
// of a list ("kubectl get secrets -o yaml"): the lines around it at its
// indent or deeper, up to another item of the same list.
void find_secret_manifest_cuts(std::string_view text, std::vector<DocumentCut>& cuts) {
  if (text.find("kind:") == std::string_view::npos) return;
  const std::vector<ManifestLine> lines = manifest_lines(text);
  const auto opens_mapping = [&](size_t i, size_t indent) { return lines[i].item && lines[i].indent == indent; };
  size_t done = 0;  // mappings are apart; none is read twice
  for (size_t i = 0; i < lines.size(); ++i) {
    if (!is_secret_kind(lines[i])) continue;
    const size_t indent = lines[i].indent;
    size_t from = i;
    while (from > done && !opens_mapping(from, indent)) {
      const ManifestLine& before = lines[from - 1];
      if (before.separator || (!before.blank() && before.indent < indent)) break;
      --from;
    }
    size_t to = i + 1;
    while (to < lines.size()) {
      const ManifestLine& line = lines[to];
      if (line.separator || (!line.blank() && line.indent < indent) || opens_mapping(to, indent)) break;
      ++to;
    }
    find_secret_values(text, lines, from, to, indent, cuts);
    done = to;
    i = to - 1;
  }
}

// --- Kubeconfig files -----------------------------------------------------

bool is_user_credential_key(std::string_view key) {
  return key == "token" || key == "password" || key == "client-key-data";
}

// The top-level key of a line at indent 0 ("users:", "kind: Config"), or
// empty.
std::string_view top_level_key(const ManifestLine& line) {
  if (line.indent != 0 || line.item || line.blank()) return {};
  const size_t colon = line.content.find(':');
  return colon == std::string_view::npos ? std::string_view() : line.content.substr(0, colon);
}

// The credentials of every user of a kubeconfig document (a mapping of
// "kind: Config" with "users:"): a user's token, password and client key,
// whatever their shape (a JSON Web Token, a static bearer token, a
// bootstrap token "abcdef.0123456789abcdef"), except the stand-ins that
// kubectl, a template or documentation leave in their place.
void find_kubeconfig_cuts_in(std::string_view text, const std::vector<ManifestLine>& lines, size_t from, size_t to,
                             std::vector<DocumentCut>& cuts) {
  bool config = false;
  for (size_t i = from; i < to && !config; ++i) {
    config = top_level_key(lines[i]) == "kind" && unquoted_text(trimmed_text(lines[i].content.substr(5))) == "Config";
  }
  if (!config) return;
  bool in_users = false;
  size_t user_indent = std::string_view::npos;  // inside a "user:" mapping at this indent
  for (size_t i = from; i < to; ++i) {
    const ManifestLine& line = lines[i];
    if (line.blank()) continue;
    if (line.indent == 0 && !line.item) {
      in_users = top_level_key(line) == "users";
      user_indent = std::string_view::npos;
      continue;
    }
    if (!in_users) continue;
    if (user_indent != std::string_view::npos && line.indent <= user_indent) user_indent = std::string_view::npos;
    const size_t colon = line.content.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view key = unquoted_text(line.content.substr(0, colon));
    if (user_indent == std::string_view::npos) {
      if (key == "user") user_indent = line.indent;
      continue;
    }
    if (!is_user_credential_key(key)) continue;
    const std::string_view value = unquoted_text(trimmed_text(line.content.substr(colon + 1)));
    if (value.empty() || is_block_indicator(value) || is_stand_in_secret(value)) continue;
    const size_t begin = static_cast<size_t>(value.data() - text.data());
    cuts.push_back({{begin, begin + value.size()}, kKubeconfigCredential});
  }
}

void find_kubeconfig_cuts(std::string_view text, std::vector<DocumentCut>& cuts) {
  if (text.find("kind:") == std::string_view::npos || text.find("users:") == std::string_view::npos) return;
  const std::vector<ManifestLine> lines = manifest_lines(text);
  for (size_t from = 0; from < lines.size();) {
    size_t to = from + 1;
    while (to < lines.size() && !lines[to].separator) ++to;
    find_kubeconfig_cuts_in(text, lines, from, to, cuts);
    from = to;
  }
}

// --- Translations ---------------------------------------------------------

constexpr std::array<std::string_view, 7> kSecretKeyEndings = {"passphrase", "secret", "token",      "apikey",
                                                               "accesskey",  "credential", "credentials"};

// A value with its escapes and placeholders read as what a person sees:
// "\n" a blank, "\u00e9" a letter, "{name}", "{{count}}", "%s", "%1$d",
// "%(name)s", "%{name}", markup tags and entities a blank.
std::string as_read(std::string_view value) {
  std::string out;
  for (size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (c == '\\' && i + 1 < value.size()) {
      const char next = value[++i];
      if (next == 'u') {
        out.push_back('\x80');  // a letter of another script
        i += std::min<size_t>(4, value.size() - 1 - i);
      } else {
        out.push_back(next == 'n' || next == 't' || next == 'r' ? ' ' : next);
      }
      continue;
    }
    const auto skip_to = [&](char close, size_t limit) {
      const size_t end = value.substr(0, i + 1 + limit).find(close, i + 1);
      if (end == std::string_view::npos) return false;
      out.append(" {} ");
      i = end;
      return true;
    };
    if (c == '{' && skip_to('}', 60)) {
      if (i + 1 < value.size() && value[i + 1] == '}') ++i;
      continue;
    }
    if (c == '<' && skip_to('>', 60)) continue;
    if (c == '&' && skip_to(';', 10)) continue;
    if (c == '%' && i + 1 < value.size()) {
      size_t end = i + 1;
      if (value[end] == '(' || value[end] == '{') {
        const size_t close = value.substr(0, end + 40).find(value[end] == '(' ? ')' : '}', end);
        if (close != std::string_view::npos) end = close + 1;
      }
      while (end < value.size() && (is_decimal_digit(value[end]) || value[end] == '$' || value[end] == '.')) ++end;
      if (end < value.size() && std::string_view("sdifu@").find(value[end]) != std::string_view::npos) {
        out.append(" {} ");
        i = end;
        continue;
      }
    }
    out.push_back(c);
  }
  return out;
}

// One word of text for people: letters of any script, numbers, and the
// punctuation of sentences; no word that mixes ASCII letters and digits
// ("hunter2"), except a number with a short unit ("12th", "8px", "2FA");
// a "#" or "$" before a word or a "#" after it is a sign ("#1", "$5",
// "C#"). Signs alone
// ("(!@#$%)", ":-)", "^_^", "&") are punctuation, however many a message
// shows; a password mixes them with letters or digits.
bool is_word_for_people(std::string_view word) {
  constexpr std::string_view kOpening = "([\"'#$\xC2\xA1\xBF";
  constexpr std::string_view kClosing = ".,;:!?)]\"'*%#";
  if (std::none_of(word.begin(), word.end(), [](char c) { return is_latin_letter(c) || is_decimal_digit(c); }))
    return true;
  while (!word.empty() && kOpening.find(word.front()) != std::string_view::npos) word.remove_prefix(1);
  while (!word.empty() && kClosing.find(word.back()) != std::string_view::npos) word.remove_suffix(1);
  if (word.empty() || word == "{}") return true;
  size_t letters = 0, digits = 0, first_letter = word.size(), last_digit = 0;
  for (size_t i = 0; i < word.size(); ++i) {
    const char c = word[i];
    if (is_latin_letter(c)) {
      ++letters;
      first_letter = std::min(first_letter, i);
    } else if (is_decimal_digit(c)) {
      ++digits;
      last_digit = i;
    } else if (static_cast<unsigned char>(c) < 0x80 && std::string_view("'-./&+@:,").find(c) == std::string_view::npos) {
      return false;
    }
  }
  if (letters == 0 || digits == 0) return true;
  return last_digit < first_letter && letters <= 3;
}

// Words for people; or placeholders alone ("{{email}}", "%s", "{count}"),
// which a person reads as what the page fills in; signs alone are not.
bool is_text_for_people(std::string_view value) {
  const std::string read = as_read(value);
  bool letter = false;
  for (char c : read) letter = letter || is_latin_letter(c) || static_cast<unsigned char>(c) >= 0x80;
  if (!letter && read.find("{}") == std::string::npos) return false;
  for (size_t start = 0; start < read.size();) {
    size_t end = start;
    while (end < read.size() && !is_blank_byte(read[end])) ++end;
    if (!is_word_for_people(std::string_view(read).substr(start, end - start))) return false;
    start = end + 1;
  }
  return true;
}

// A key whose last word names the secret itself ("password",
// "wifi_password", "passphrase", "client_secret", "api_token", "Passwort"),
// not a text about it ("password_hint"), in the form normal_name writes.
bool names_a_secret(std::string_view n) {
  return names_password_column(n) ||
         std::any_of(kSecretKeyEndings.begin(), kSecretKeyEndings.end(), [&](std::string_view e) { return n.ends_with(e); });
}

// The keys and values of a translation file as they are read.
struct KeyedValues {
  std::vector<std::string_view> values;
  bool key_not_in_capitals = false;  // "login.password", "forgotPassword"; not "DB_PASSWORD"
  std::string_view key;              // the last key read
  std::string_view first_value_key;  // the key the first value stands under

  void add_key(std::string_view k) {
    key = k;
    key_not_in_capitals = key_not_in_capitals || std::any_of(k.begin(), k.end(), [](char c) {
                            return (c >= 'a' && c <= 'z') || static_cast<unsigned char>(c) >= 0x80;
                          });
  }
  void add_value(std::string_view value) {
    if (values.empty()) first_value_key = key;
    values.push_back(value);
  }
};

// The string values of JSON text (keys apart); false when it holds a
// number, a literal or anything else that is no string.
bool json_values(std::string_view text, KeyedValues& read) {
  for (size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (is_blank_byte(c) || c == '\n' || std::string_view("{}[],:").find(c) != std::string_view::npos) {
      ++i;
      continue;
    }
    if (c != '"') return false;
    size_t close = i + 1;
    while (close < text.size() && text[close] != '"') close += text[close] == '\\' ? 2 : 1;
    if (close >= text.size()) return false;
    const std::string_view string = text.substr(i + 1, close - i - 1);
    size_t next = close + 1;
    while (next < text.size() && (is_blank_byte(text[next]) || text[next] == '\n')) ++next;
    if (next >= text.size() || text[next] != ':') {
      read.add_value(string);
    } else {
      read.add_key(string);
    }
    i = close + 1;
  }
  return true;
}

// The values of key/value lines (YAML, properties, INI, gettext, Fluent);
// false at a line of another shape.
bool line_values(std::string_view text, KeyedValues& read) {
  bool in_comment = false;  // within "/* ... */", as Apple's .strings files explain their keys
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = trimmed_text(text.substr(start, end - start));
    start = end + 1;
    if (in_comment || line.starts_with("/*")) {
      const size_t close = line.find("*/", in_comment ? 0 : 2);
      in_comment = close == std::string_view::npos;
      if (in_comment) continue;
      line = trimmed_text(line.substr(close + 2));
    }
    if (line.empty() || line.starts_with("#") || line.starts_with(";") || line.starts_with("//") ||
        line.starts_with("!") || line == "---" || (line.starts_with("[") && line.ends_with("]")))
      continue;
    if (line.starts_with("msgid") || line.starts_with("msgctxt")) continue;
    if (line.starts_with("msgstr")) {
      read.key_not_in_capitals = true;  // gettext's catalogue is a translation by its form
      const size_t quote = line.find('"');
      if (quote == std::string_view::npos) return false;
      read.key = {};
      read.add_value(unquoted_text(line.substr(quote)));
      continue;
    }
    if (line.starts_with("\"") && line.ends_with("\"") && line.find("\":") == std::string_view::npos &&
        line.find("\" =") == std::string_view::npos) {
      read.add_value(unquoted_text(line));  // a gettext continuation
      continue;
    }
    if (line.starts_with("- ")) {
      read.add_value(unquoted_text(trimmed_text(line.substr(2))));
      continue;
    }
    size_t key_end = 0;
    if (line.front() == '"' || line.front() == '\'') {
      key_end = line.find(line.front(), 1);
      if (key_end == std::string_view::npos) return false;
      ++key_end;
    } else {
      while (key_end < line.size() && line[key_end] != ':' && line[key_end] != '=' && !is_blank_byte(line[key_end])) ++key_end;
    }
    size_t sep = key_end;
    while (sep < line.size() && is_blank_byte(line[sep])) ++sep;
    if (key_end == 0 || sep >= line.size() || (line[sep] != ':' && line[sep] != '=')) return false;
    read.add_key(line.substr(0, key_end));
    std::string_view value = trimmed_text(line.substr(sep + 1));
    while (!value.empty() && (value.back() == ',' || value.back() == ';')) value.remove_suffix(1);
    value = unquoted_text(trimmed_text(value));
    if (value.empty()) continue;  // a map's key
    if (is_block_indicator(value) || value == "{" || value == "[") return false;
    read.add_value(value);
  }
  return true;
}

}  // namespace

std::vector<DocumentCut> find_document_cuts(std::string_view text) {
  std::vector<DocumentCut> cuts;
  for (const TextSpan& cell : find_password_list_cells(text)) cuts.push_back({cell, kPasswordExport});
  if (!cuts.empty()) return cuts;
  find_secret_manifest_cuts(text, cuts);
  find_kubeconfig_cuts(text, cuts);
  const std::vector<DocumentCut> tool_cuts = find_tool_credential_cuts(text);
  cuts.insert(cuts.end(), tool_cuts.begin(), tool_cuts.end());
  std::sort(cuts.begin(), cuts.end(), [](const DocumentCut& a, const DocumentCut& b) { return a.span.begin < b.span.begin; });
  return cuts;
}

bool looks_like_translation(std::string_view text) {
  const std::string_view body = trimmed_text(text.substr(base::byte_order_mark_length(text)));
  KeyedValues read;
  if (!(body.starts_with("{") || body.starts_with("[") ? json_values(body, read) : line_values(body, read))) return false;
  // Settings in capitals ("DB_USER=admin") and a list of single words are
  // a configuration; a translation has messages of more than one word, or
  // in a script written without blanks. A file of one string is one too,
  // unless its key names a secret: a phrase alone under "password" is a
  // passphrase, and only the word itself in a language ("Passwort", "Mot de
  // passe") is that key's label there.
  const std::vector<std::string_view>& values = read.values;
  if (!read.key_not_in_capitals) return false;
  if (values.size() == 1 && names_a_secret(normal_name(read.first_value_key))) {
    const std::string word = normal_name(values.front());
    return word == "password" || is_password_translation(word);
  }
  const auto message = [](std::string_view v) {
    return std::any_of(v.begin(), v.end(), [](char c) { return c == ' ' || static_cast<unsigned char>(c) >= 0x80; });
  };
  return std::any_of(values.begin(), values.end(), message) && std::all_of(values.begin(), values.end(), is_text_for_people);
}

bool is_label_for_people(std::string_view value) {
  if (!is_text_for_people(value)) return false;
  const std::string read = as_read(value);
  if (std::any_of(read.begin(), read.end(), [](char c) {
        return static_cast<unsigned char>(c) >= 0x80 || is_decimal_digit(c) || c == ',' || c == '{';
      }))
    return true;
  const std::string_view words = trimmed_text(read);
  if (words.empty()) return false;
  if (words.front() >= 'A' && words.front() <= 'Z') return true;
  return std::string_view(".?!:").find(words.back()) != std::string_view::npos;
}

}  // namespace tq::secret_scan
