#include "secret_scan/secret_assignments.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <vector>

#include "base/text.h"
#include "base/unicode_case.h"
#include "secret_scan/secret_documents.h"
#include "secret_scan/secret_tokens.h"

namespace tq::secret_scan {

namespace {

constexpr std::string_view kAssignmentPlaceholder = "[redacted: secret assignment]";

// "passwort" and "motdepasse" are the German and French words for it.
constexpr std::array<std::string_view, 11> kAssignmentWords = {
    "secret",   "password",   "passwd",     "passphrase", "passwort", "motdepasse",
    "apikey",   "accesskey",  "credential", "privatekey", "clientkey"};
constexpr std::array<std::string_view, 12> kStrongWords = {
    "secret",   "password",   "passwd",     "passphrase", "passwort", "motdepasse",
    "apikey",   "accesskey",  "credential", "privatekey", "clientkey", "auth"};
// "Password" in the languages a site is commonly translated into, written
// as normalized_key writes a key (lower case, no blanks or hyphens).
constexpr std::array<std::string_view, 34> kPasswordTranslations = {
    "passwort",  "kennwort",   "motdepasse", "contraseña", "contrasena", "senha",      "wachtwoord", "lösenord",
    "adgangskode", "passord",  "salasana",   "hasło",      "haslo",      "heslo",      "jelszó",     "parola",
    "parolă",    "пароль",     "κωδικός",    "密码",       "密碼",       "パスワード", "비밀번호",   "şifre",
    "mậtkhẩu",   "katasandi",  "סיסמה",      "كلمةالمرور", "पासवर्ड",  "geslo",      "lozinka",    "salasõna",
    "slaptažodis", "lykilorð"};
constexpr std::array<std::string_view, 6> kDigestWords = {"sha", "hash", "digest", "checksum", "commit", "uuid"};
// Endings of keys that describe a secret kept elsewhere or a rule about
// secrets ("password_file", "secretKeyRef", "password_min_length").
constexpr std::array<std::string_view, 29> kDescriptionEndings = {
    "file",     "files",    "path",   "dir",      "folder",   "name",      "names",  "ref",
    "policy",   "length",   "url",    "uri",      "endpoint", "header",    "env",    "type",
    "algorithm", "prompt",  "label",  "field",    "required", "enabled",   "expiry", "lifetime",
    "rotation", "min",      "max",    "minimum",  "maximum"};
// Values that stand for no secret: literals of the languages and formats.
constexpr std::array<std::string_view, 13> kLiteralWords = {"true", "false", "yes", "no",  "null", "nil", "none",
                                                            "undefined", "on", "off", "~",   "0",   "1"};
// Type names that follow a key in a declaration ("password: str").
constexpr std::array<std::string_view, 19> kTypeNames = {
    "str",    "string", "bytes",     "int",          "bool",    "boolean", "number", "any",   "char",   "object",
    "secretstr", "secretstring", "pathbuf", "option", "optional", "vec",   "list",   "dict", "unknown"};
// Objects whose members hold configuration or arguments, not literals.
constexpr std::array<std::string_view, 17> kHolderObjects = {
    "self", "this", "os", "process", "config", "settings", "cfg", "conf", "env",
    "args", "opts", "options", "request", "req", "params", "props", "ctx"};
// Last words of a key that abbreviate "password" ("smtp_pass", "DB_PWD",
// "wifi pw").
constexpr std::array<std::string_view, 3> kPasswordAbbreviations = {"pass", "pwd", "pw"};
// Key words that the blank-separated forms recognise: "login bob password
// x" (netrc), "smtp_pass x" (a configuration line), "the password is x".
constexpr std::array<std::string_view, 4> kSpacedKeyWords = {"password", "passwd", "pass", "pwd"};
// Key words of a stated password ("the passphrase is x") and the words that
// open what it is for ("the password for the router is x").
constexpr std::array<std::string_view, 3> kStatedKeyWords = {"password", "passwd", "passphrase"};
constexpr std::array<std::string_view, 5> kPurposeWords = {"for", "of", "to", "on", "at"};
// Words of a netrc line after which a value, then a key word, may follow.
constexpr std::array<std::string_view, 5> kLoginWords = {"machine", "login", "user", "username", "account"};
// Database clients whose option takes the password as the next word.
struct SpacedPasswordOption {
  std::string_view program;
  std::string_view option;
};
constexpr std::array<SpacedPasswordOption, 8> kSpacedPasswordOptions = {{{"redis-cli", "-a"},
                                                                         {"keydb-cli", "-a"},
                                                                         {"mongo", "-p"},
                                                                         {"mongosh", "-p"},
                                                                         {"mongodump", "-p"},
                                                                         {"mongorestore", "-p"},
                                                                         {"mongoexport", "-p"},
                                                                         {"mongoimport", "-p"}}};
// Programs whose "-p" takes the password attached.
constexpr std::array<std::string_view, 11> kMysqlClients = {"mysql", "mysqldump", "mysqladmin", "mysqlimport",
                                                            "mysqlcheck", "mysqlshow", "mysqlpump", "mysqlsh",
                                                            "mariadb", "mariadb-dump", "mariadb-admin"};

template <size_t N>
bool contains_any(std::string_view text, const std::array<std::string_view, N>& words) {
  return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return text.find(w) != std::string_view::npos; });
}

template <size_t N>
bool is_one_of(std::string_view text, const std::array<std::string_view, N>& words) {
  return std::find(words.begin(), words.end(), text) != words.end();
}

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

bool names_secret(std::string_view normal) {
  return contains_any(normal, kAssignmentWords) || (normal.size() > 4 && normal.ends_with("token"));
}

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool is_key_char(char c) {
  return is_ascii_alnum(c) || c == '_' || c == '-' || c == '.' || static_cast<unsigned char>(c) >= 0x80;
}
bool is_identifier_char(char c) { return is_ascii_alnum(c) || c == '_' || c == '$'; }
bool is_space_or_tab(char c) { return c == ' ' || c == '\t'; }
bool is_quote(char c) { return c == '"' || c == '\'' || c == '`'; }

// The key's last word, at a separator or where a capital follows a
// lower-case letter ("secretKeyRef", "POSTGRES_PASSWORD_FILE").
TextSpan last_key_word(std::string_view key) {
  size_t end = key.size();
  while (end > 0 && !is_ascii_alnum(key[end - 1])) --end;
  size_t begin = end;
  while (begin > 0 && is_ascii_alnum(key[begin - 1])) {
    --begin;
    if (begin > 0 && std::isupper(static_cast<unsigned char>(key[begin])) &&
        std::islower(static_cast<unsigned char>(key[begin - 1])))
      break;
  }
  return {begin, end};
}

// Whether the key's last word is one of the description endings and the
// words before it name a secret.
bool describes_secret(std::string_view key) {
  const TextSpan last = last_key_word(key);
  if (last.begin == 0) return false;
  return is_one_of(base::ascii_lower(key.substr(last.begin, last.end - last.begin)), kDescriptionEndings) &&
         names_secret(normalized_key(key.substr(0, last.begin)));
}

// "pass", "pwd", "smtp_pass", "dbPwd": the key's last word abbreviates
// "password" ("compass" and "bypass" are words of their own).
bool ends_in_password_abbreviation(std::string_view key) {
  const TextSpan last = last_key_word(key);
  return is_one_of(base::ascii_lower(key.substr(last.begin, last.end - last.begin)), kPasswordAbbreviations);
}

bool is_password_abbreviation_key(std::string_view normal) {
  return std::any_of(kPasswordAbbreviations.begin(), kPasswordAbbreviations.end(),
                     [&](std::string_view word) { return normal.ends_with(word); });
}

// The normalised key when the key holds a secret, else empty.
std::string holding_key(std::string_view key) {
  std::string normal = normalized_key(key);
  if ((!names_secret(normal) && !ends_in_password_abbreviation(key)) || describes_secret(key)) normal.clear();
  return normal;
}

std::string_view strip_chars(std::string_view s, std::string_view chars) {
  const size_t first = s.find_first_not_of(chars);
  if (first == std::string_view::npos) return s.substr(s.size());
  const size_t last = s.find_last_not_of(chars);
  return s.substr(first, last - first + 1);
}

size_t skip_blanks(std::string_view line, size_t pos) {
  while (pos < line.size() && is_space_or_tab(line[pos])) ++pos;
  return pos;
}

// Whether a key/value pair or a command-line option starts at `pos`:
// an optional quote, key characters, the closing quote, blanks, then ':'
// (not "::" nor "://") or '=' (not "=="); or a hyphen before a letter.
bool starts_pair(std::string_view line, size_t pos) {
  if (pos >= line.size()) return false;
  if (line[pos] == '-') {
    size_t p = pos;
    while (p < line.size() && line[p] == '-') ++p;
    return p - pos <= 2 && p < line.size() && is_ascii_alnum(line[p]);
  }
  size_t p = pos;
  const bool quoted = is_quote(line[p]);
  if (quoted) ++p;
  const size_t key_start = p;
  while (p < line.size() && is_key_char(line[p])) ++p;
  if (p == key_start) return false;
  if (quoted) {
    if (p >= line.size() || line[p] != line[pos]) return false;
    ++p;
  }
  p = skip_blanks(line, p);
  if (p >= line.size()) return false;
  if (line[p] == '=') return p + 1 >= line.size() || line[p + 1] != '=';
  if (line[p] == ':') return p + 1 >= line.size() || (line[p + 1] != ':' && line[p + 1] != '/');
  return false;
}

bool is_value_break(char c) { return c == ' ' || c == '\t' || c == ',' || c == ';' || c == '&'; }

// The first blank, ',', ';' or '&' at or after `pos` after whose run a
// further pair starts, or the end of the line.
size_t next_pair_boundary(std::string_view line, size_t pos) {
  for (size_t i = pos; i < line.size(); ++i) {
    if (!is_value_break(line[i])) continue;
    size_t next = i;
    while (next < line.size() && is_value_break(line[next])) ++next;
    if (starts_pair(line, next)) return i;
    i = next - 1;  // the rest of the run leads to the same place
  }
  return line.size();
}

// The first position at or after a given one where a search finds what it
// looks for, remembered with where the search started: the pairs of a line
// are read from left to right, and the next question from within the same
// stretch is answered without reading the stretch again. A line of a
// megabyte (a minified script, a sitemap) costs one pass, not one per pair.
class NextFound {
 public:
  template <typename Search>
  size_t at_or_after(size_t pos, Search search) {
    if (pos < from_ || pos > found_) {
      from_ = pos;
      found_ = search(pos);
    }
    return found_;
  }

 private:
  size_t from_ = 1;
  size_t found_ = 0;  // with from_ above it: nothing known yet
};

// What the pair rule learns of a line once.
struct LineMarks {
  explicit LineMarks(std::string_view text) : line(text), first_bracket(text.find_first_of("{[")) {}

  std::string_view line;
  size_t first_bracket;
  NextFound pair_boundary;
  NextFound closing_bracket;
  NextFound blank;
  // Per quote character, a position from which no closing one follows.
  std::array<size_t, 3> unclosed_from = {std::string_view::npos, std::string_view::npos, std::string_view::npos};

  // The end of an unquoted value that starts at `pos`: the end of the
  // line, or where a further pair starts after a blank, ',', ';' or '&',
  // or a closing bracket when the pair stands inside brackets.
  size_t unquoted_value_end(size_t pos, bool in_brackets) {
    size_t end = pair_boundary.at_or_after(pos, [&](size_t from) { return next_pair_boundary(line, from); });
    if (in_brackets) {
      end = std::min(end, closing_bracket.at_or_after(pos, [&](size_t from) {
        return std::min(line.find_first_of("}]", from), line.size());
      }));
    }
    return end;
  }

  size_t next_blank(size_t pos) {
    return blank.at_or_after(pos, [&](size_t from) { return std::min(line.find_first_of(" \t", from), line.size()); });
  }

  // The closing quote of the quote at `open`, or npos.
  size_t closing_quote(size_t open) {
    const size_t kind = static_cast<size_t>(std::string_view("\"'`").find(line[open]));
    if (open + 1 >= unclosed_from[kind]) return std::string_view::npos;
    size_t close = open + 1;
    while (close < line.size() && line[close] != line[open]) close += line[close] == '\\' ? 2 : 1;
    if (close < line.size()) return close;
    unclosed_from[kind] = open + 1;
    return std::string_view::npos;
  }
};

// The first identifier-like word of a value, lowercased.
std::string leading_word(std::string_view value) {
  size_t end = 0;
  while (end < value.size() && (is_identifier_char(value[end]) || value[end] == '~')) ++end;
  return base::ascii_lower(value.substr(0, end));
}

// A variable after '$': an environment name in capitals ("$DB_PASSWORD")
// or a name that itself names a secret ("$password"); "$ecret99" is a
// password that starts with '$'.
bool is_dollar_variable(std::string_view value) {
  size_t end = 1;
  while (end < value.size() && is_identifier_char(value[end]) && value[end] != '$') ++end;
  if (end == 1 || (end < value.size() && std::string_view(";,)").find(value[end]) == std::string_view::npos)) return false;
  const std::string_view name = value.substr(1, end - 1);
  const bool capitals = std::none_of(name.begin(), name.end(), [](char c) { return c >= 'a' && c <= 'z'; });
  return capitals || names_secret(normalized_key(name));
}

// "${X}", "$(cmd)", "$VAR", "{{ x }}", "%s", "%(name)s", "<%= x %>", "#{x}",
// "<your password>": a reference to a secret, or a placeholder for one.
bool is_reference(std::string_view value) {
  if (value.size() >= 2) {
    const std::string_view two = value.substr(0, 2);
    if (two == "${" || two == "$(" || two == "{{" || two == "%(" || two == "<%" || two == "#{") return true;
    if (value[0] == '$' && is_dollar_variable(value)) return true;
    if (value[0] == '%' && std::string_view("svdqrx").find(value[1]) != std::string_view::npos &&
        (value.size() == 2 || !is_identifier_char(value[2])))
      return true;
    if (value.front() == '<' && value.back() == '>') return true;
  }
  return value == "{}" || value == "[]";
}

// The words a stand-in is made of ("password", "your_password", "DB_PASS",
// "YOUR_API_KEY", "password_here"); a real one only holds one
// ("MySecret123", "s3cr3tPass", "password123").
constexpr std::array<std::string_view, 5> kStandInOwners = {"your", "my", "the", "db", "database"};
constexpr std::array<std::string_view, 15> kStandInNames = {
    "password", "passwd",  "pass",     "pwd",         "secret",    "passphrase", "token", "apikey",
    "apitoken", "key",     "secretkey", "accesstoken", "accesskey", "authtoken",  "credentials"};

bool is_stand_in_name(std::string_view lower) {
  if (lower.size() > 4 && lower.ends_with("here")) lower.remove_suffix(4);
  for (bool stripped = true; stripped;) {
    stripped = false;
    for (std::string_view owner : kStandInOwners) {
      if (lower.size() > owner.size() && lower.starts_with(owner)) {
        lower.remove_prefix(owner.size());
        stripped = true;
      }
    }
  }
  return is_one_of(lower, kStandInNames);
}

// A phrase that names what goes there, as samples write one ("Secret
// Passphrase", "your secret key", "My Password"): two to four words, each
// a stand-in's name or its owner, one of them a name. A passphrase of
// words names none ("correct horse battery staple").
bool is_stand_in_phrase(std::string_view value) {
  // Most values are one word; they are spared the split.
  if (value.find(' ') == std::string_view::npos) return false;
  const std::vector<std::string_view> words = base::split_on(value, ' ');
  if (words.size() < 2 || words.size() > 4) return false;
  bool named = false;
  for (std::string_view word : words) {
    if (word.empty() || !std::all_of(word.begin(), word.end(), [](char c) {
          return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        }))
      return false;
    const std::string lower = base::ascii_lower(word);
    if (is_stand_in_name(lower)) {
      named = true;
    } else if (!is_one_of(lower, kStandInOwners)) {
      return false;
    }
  }
  return named;
}

// Made of x's ("xxxx", "ghp_xxxxxxxx", "AKIAXXXXXXXXXXXXXXXX",
// "xxxx-xxxx-xxxx"): at least four, and half its letters and digits; a
// random token holds an x in thirty of its characters.
bool is_x_run(std::string_view value) {
  size_t xs = 0;
  size_t alphanumerics = 0;
  for (char c : value) {
    xs += c == 'x' || c == 'X';
    alphanumerics += is_ascii_alnum(c);
  }
  return xs >= 4 && xs * 2 >= alphanumerics;
}

// A part between separators that addresses the reader ("xoxb-your-token",
// "sk_live_YOUR_SECRET_KEY", "sk-YourKey", "ghp_yourtoken"): what goes
// there, named, after the form's prefix ("YourMom2024" is a password).
bool addresses_reader(std::string_view value) {
  for (size_t start = 0; start < value.size();) {
    size_t end = start;
    while (end < value.size() && is_ascii_alnum(value[end])) ++end;
    const std::string part = base::ascii_lower(value.substr(start, end - start));
    if (part.starts_with("your") && (part.size() == 4 || is_stand_in_name(part))) return true;
    start = end + 1;
  }
  return false;
}

// "put your unique phrase here", "enter your password": words that ask for
// a secret rather than are one; a passphrase of words does not address
// the reader.
bool asks_for_secret(std::string_view value) {
  if (value.find(' ') == std::string_view::npos) return false;
  const std::string lower = base::ascii_lower(value);
  if (!std::all_of(lower.begin(), lower.end(), [](char c) { return (c >= 'a' && c <= 'z') || c == ' ' || c == '\''; }))
    return false;
  return lower.starts_with("your ") || lower.find(" your ") != std::string::npos;
}

// Code rather than a literal: a call or subscript on a (dotted) name
// ("getpass.getpass(...)", "os.environ[...]", "std::fs::read(...)"), a
// template on a qualified name ("std::make_unique<T>(...)"), the address of
// a name ("&secret_request;"), or a member of a holder object
// ("this.credentials.password").
bool is_code_expression(std::string_view value) {
  size_t p = 0;
  while (p < value.size() && (value[p] == '&' || value[p] == '*')) ++p;
  const size_t start = p;
  const bool address = p > 0 && value[0] == '&';
  size_t segments = 0;
  std::string_view head;
  for (;;) {
    const size_t segment_start = p;
    while (p < value.size() && is_identifier_char(value[p])) ++p;
    if (p == segment_start) return false;
    if (segments++ == 0) head = value.substr(segment_start, p - segment_start);
    if (p < value.size() && value[p] == '.') {
      ++p;
    } else if (value.substr(p).starts_with("::") || value.substr(p).starts_with("->")) {
      p += 2;
    } else {
      break;
    }
  }
  if (p < value.size() && (value[p] == '(' || value[p] == '[')) return true;
  if (p < value.size() && value[p] == '<' && segments > 1) return true;
  if (address && (p == value.size() || value[p] == ';')) return true;
  return segments > 1 && p > start && is_one_of(base::ascii_lower(head), kHolderObjects);
}

// An unquoted path of names that passes a secret field on ("e.password",
// "this.state.password", "form.password.value", "t.pass||\"\""), as a
// minified script writes "password:e.password": a name, then members, one
// after the first naming a secret. A password with a dot names none after
// its dot ("hunter2.xyz") or starts with a capital ("Summer2024.Secret").
bool is_secret_field_path(std::string_view value) {
  // Code names its variables in lower case ("e", "form", "_this", "$scope").
  if (value.empty() || !((value.front() >= 'a' && value.front() <= 'z') || value.front() == '_' || value.front() == '$'))
    return false;
  size_t p = 0;
  size_t segments = 0;
  bool member_names_secret = false;
  for (;;) {
    const size_t segment_start = p;
    while (p < value.size() && is_identifier_char(value[p])) ++p;
    if (p == segment_start) return false;
    if (segments++ > 0) member_names_secret = member_names_secret || !holding_key(value.substr(segment_start, p - segment_start)).empty();
    if (p >= value.size() || value[p] != '.') break;
    ++p;
  }
  const std::string_view rest = value.substr(p);
  return member_names_secret && (rest.empty() || rest.starts_with("||") || rest.starts_with("&&") ||
                                 rest.starts_with("??") || rest.front() == ')' || rest.front() == '}' ||
                                 rest.front() == ';');
}

// "str", "Optional[str]", "&str", "string;": a declaration's type; or a
// capitalised name followed by what closes a parameter or declaration.
bool is_type_annotation(std::string_view value) {
  std::string_view v = value;
  while (!v.empty() && (v.front() == '&' || v.front() == '*')) v.remove_prefix(1);
  size_t end = 0;
  while (end < v.size() && is_identifier_char(v[end])) ++end;
  if (end == 0) return false;
  const std::string_view name = v.substr(0, end);
  const std::string_view after = strip_chars(v.substr(end), " \t");
  if (is_one_of(base::ascii_lower(name), kTypeNames) &&
      (after.empty() || std::string_view(")=;,|<[?{").find(after.front()) != std::string_view::npos))
    return true;
  // Base64 ends in '=' too ("client-key-data: LS0tLS1CRUdJTi...="): a type
  // name is short, and '=' after it opens a default value.
  if (name.size() > 40 || after.find_first_not_of('=') == std::string_view::npos) return false;
  return std::isupper(static_cast<unsigned char>(name.front())) &&
         std::string_view(")=;|<[").find(after.front()) != std::string_view::npos;
}

// The value without a trailing comment (" #...", " //...").
std::string_view before_comment(std::string_view value) {
  size_t cut = value.size();
  for (std::string_view marker : {" #", "\t#", " //", "\t//"}) cut = std::min(cut, value.find(marker));
  return strip_chars(value.substr(0, cut), " \t");
}

struct LineContext {
  std::string_view line;
  std::vector<TextSpan> links;
  bool heading = false;
  bool translation = false;
};

// Whether a value under a strong key word is a secret.
bool strong_value_is_secret(std::string_view value, bool quoted, const LineContext& context) {
  // One character hides nothing (HTML's accesskey="n", a flag).
  if (value.size() <= 1 || is_reference(value)) return false;
  if (quoted) return true;
  const std::string word = leading_word(value);
  if (!word.empty() && is_one_of(word, kLiteralWords) && (word.size() == value.size() || !is_key_char(value[word.size()])))
    return false;
  if (value == "|" || value == ">" || value == "|-" || value == ">-") return false;
  if (is_code_expression(value) || is_secret_field_path(value) || is_type_annotation(value)) return false;
  return !looks_like_prose(before_comment(value), context.heading);
}

// Whether a value under any other secret-naming key is a secret: a token of
// 20 to 200 token characters that is not an identifier of letters and
// underscores, and is a hexadecimal value not under a digest word, or has
// more than 3.5 bits of entropy.
bool weak_value_is_secret(std::string_view value, std::string_view normal_key) {
  const bool letters_and_underscores = std::all_of(value.begin(), value.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
  });
  if (value.find('_') != std::string_view::npos && letters_and_underscores) return false;
  if (value.size() < 20 || value.size() > 200 || !std::all_of(value.begin(), value.end(), is_secret_token_char))
    return false;
  if (looks_like_hex_or_uuid(value)) return !contains_any(normal_key, kDigestWords);
  return shannon_entropy(value) > 3.5;
}

// "/home/bob/site", "~/site": what "pwd" prints, the working folder.
bool looks_like_folder_path(std::string_view value) {
  return (value.starts_with("/") || value.starts_with("~/")) && value.find('/', 1) != std::string_view::npos;
}

// Whether the value is only words of a language: letters, blanks,
// hyphens, apostrophes, and closing punctuation ("Password:", "Mot de
// passe", "Enter your password…"). Non-ASCII bytes count as letters.
bool is_label_text(std::string_view value) {
  return !value.empty() && std::all_of(value.begin(), value.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || static_cast<unsigned char>(c) >= 0x80 ||
           std::string_view(" -'.:?!*").find(c) != std::string_view::npos;
  });
}

// Whether the value is the label a form or a translation file shows for
// its key ("password": "Password", "new_password": "New password",
// "apiKey": "API key", "password": "Passwort"): words of a language that
// are the key's own word or a translation of "password", or a phrase
// holding one. A single word that merely holds it ("secretpassword") is no
// label.
bool value_labels_key(std::string_view normal_key, std::string_view value) {
  if (!is_label_text(value)) return false;
  std::string normal_value;
  for (char c : normalized_key(value)) {
    if (std::string_view(".:?!*'").find(c) == std::string_view::npos) normal_value.push_back(c);
  }
  if (normal_value.empty()) return false;
  const bool phrase = value.find(' ') != std::string_view::npos;
  const auto labels = [&](std::string_view word) {
    return normal_value == word || (phrase && normal_value.find(word) != std::string::npos);
  };
  for (std::string_view word : kAssignmentWords) {
    if (normal_key.find(word) != std::string_view::npos && labels(word)) return true;
  }
  if (is_password_abbreviation_key(normal_key) && labels("password")) return true;
  return std::any_of(kPasswordTranslations.begin(), kPasswordTranslations.end(), labels);
}

// Words of a key after its secret word that make it about the secret: a
// policy's measures, a table's columns, how it is hashed
// ("passwordexpirydays", "maxpasswordattempts", "passwordhistorycount",
// "passwordchangedat", "passwordhash"). "passwordconfirmation" holds one.
constexpr std::array<std::string_view, 30> kAboutSecretWords = {
    "day",    "hour",    "minute",  "second",  "week",     "month",     "attempt", "count",   "history", "age",
    "timeout", "expir",  "length",  "changed", "updated",  "created",   "reset",   "hash",    "algorithm", "round",
    "cost",   "iteration", "tries", "retries", "lockout",  "interval",  "reuse",   "strength", "limit",   "ttl"};

bool key_is_about_secret(std::string_view normal_key) {
  size_t end = 0;
  for (std::string_view word : kAssignmentWords) {
    const size_t at = normal_key.rfind(word);
    if (at != std::string_view::npos) end = std::max(end, at + word.size());
  }
  return end > 0 && contains_any(normal_key.substr(end), kAboutSecretWords);
}

// Type names of SQL columns and the password hashing schemes: what a
// schema or a policy says of a password, not one.
constexpr std::array<std::string_view, 34> kSchemaWords = {
    "text",     "varchar",   "nvarchar",  "char",      "character", "citext",   "bytea",    "blob",
    "binary",   "varbinary", "integer",   "int",       "bigint",    "smallint", "boolean",  "bool",
    "date",     "datetime",  "timestamp", "timestamptz", "time",    "interval", "uuid",     "jsonb",
    "json",     "argon2id",  "argon2i",   "argon2d",   "argon2",    "bcrypt",   "scrypt",   "pbkdf2",
    "yescrypt", "sha512crypt"};

// A number with an optional short unit ("90", "10800", "1.5", "90d",
// "15min"): a measure.
bool is_measure(std::string_view value) {
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  size_t end = 0;
  while (end < value.size() && (digit(value[end]) || value[end] == '.' || value[end] == '_')) ++end;
  if (end == 0 || end > 9 || !digit(value[0])) return false;
  const std::string_view unit = value.substr(end);
  return unit.size() <= 4 && std::all_of(unit.begin(), unit.end(), [](char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; });
}

// What a key about a secret holds that is no secret: a measure, a column's
// type or a hashing scheme, up to the punctuation that ends a declaration.
bool is_policy_value(std::string_view value) {
  value = strip_chars(value, " \t,;)");
  return is_measure(value) || is_one_of(base::ascii_lower(value), kSchemaWords);
}

bool value_is_secret(std::string_view normal_key, std::string_view value, bool quoted, const LineContext& context) {
  if (value.empty() || value_labels_key(normal_key, value) || is_stand_in_secret(value)) return false;
  if (key_is_about_secret(normal_key) && is_policy_value(value)) return false;
  if (context.translation && is_label_for_people(value)) return false;
  if (normal_key.ends_with("pwd") && looks_like_folder_path(value)) return false;
  if (contains_any(normal_key, kStrongWords) || is_password_abbreviation_key(normal_key)) {
    return strong_value_is_secret(value, quoted, context);
  }
  return weak_value_is_secret(value, normal_key);
}

constexpr size_t kLongestKey = 80;

// The key before a separator at `sep`: a quoted key, or the run of key
// characters; [begin, end) of the key text, or an empty span.
TextSpan key_before(std::string_view line, size_t sep) {
  size_t end = sep;
  while (end > 0 && is_space_or_tab(line[end - 1])) --end;
  if (end > 0 && line[end - 1] == '?') --end;
  // An array's element named by its last subscript:
  // "$cfg['Servers'][$i]['password']", "DATABASES['default']['PASSWORD']".
  if (end >= 4 && line[end - 1] == ']' && is_quote(line[end - 2])) {
    const size_t close = end - 2;
    const size_t from = close >= kLongestKey ? close - kLongestKey : 0;
    const size_t open = line.substr(from, close - from).rfind(line[close]);
    if (open != std::string_view::npos && from + open > 0 && line[from + open - 1] == '[')
      return {from + open + 1, close};
  }
  if (end >= 2 && is_quote(line[end - 1])) {
    // A key is at most 80 bytes; the search back goes no further.
    const size_t from = end - 2 >= kLongestKey ? end - 2 - kLongestKey : 0;
    const size_t open = line.substr(from, end - 1 - from).rfind(line[end - 1]);
    if (open == std::string_view::npos) return {end, end};
    return {from + open + 1, end - 1};
  }
  size_t begin = end;
  while (begin > 0 && end - begin <= kLongestKey && is_key_char(line[begin - 1])) --begin;
  return {begin, end};
}

// The word before a key, when only blanks part them ("API key", "access
// key"), as the span of both words.
TextSpan two_word_key(std::string_view line, TextSpan key) {
  size_t p = key.begin;
  if (p == 0 || !is_space_or_tab(line[p - 1])) return {};
  while (p > 0 && is_space_or_tab(line[p - 1])) --p;
  size_t begin = p;
  while (begin > 0 && p - begin <= kLongestKey &&
         (is_ascii_alnum(line[begin - 1]) || static_cast<unsigned char>(line[begin - 1]) >= 0x80))
    --begin;
  if (begin == p) return {};
  return {begin, key.end};
}

void add_cut(std::vector<TextSpan>& cuts, size_t begin, size_t end) {
  if (end > begin) cuts.push_back({begin, end});
}

// A value that starts at `pos`: its span without surrounding quotes, blanks
// and commas, whether it was quoted, and where scanning goes on.
struct Value {
  TextSpan span;
  bool quoted = false;
  size_t next = 0;
};

// With `shell_word` ("NAME=value" with no blank at the '='), an unquoted
// value ends at the first blank, as the shell reads it: what follows is the
// command the assignment is for ("PGPASSWORD=x psql -h db").
Value read_value(LineMarks& marks, size_t pos, bool in_brackets, bool shell_word) {
  const std::string_view line = marks.line;
  Value v;
  pos = skip_blanks(line, pos);
  if (pos < line.size() && is_quote(line[pos])) {
    const size_t close = marks.closing_quote(pos);
    if (close != std::string_view::npos) {
      const std::string_view inner = strip_chars(line.substr(pos + 1, close - pos - 1), "\"',");
      const size_t begin = inner.empty() ? pos + 1 : static_cast<size_t>(inner.data() - line.data());
      v.span = {begin, begin + inner.size()};
      v.quoted = true;
      v.next = close + 1;
      return v;
    }
  }
  size_t end = marks.unquoted_value_end(pos, in_brackets);
  if (shell_word) end = std::min(end, marks.next_blank(pos));
  const std::string_view value = strip_chars(base::trim_unicode_space(line.substr(pos, end - pos)), "\"',");
  const size_t begin = value.empty() ? pos : static_cast<size_t>(value.data() - line.data());
  v.span = {begin, begin + value.size()};
  v.next = std::max(end, pos + 1);
  return v;
}

bool is_separator_at(std::string_view line, size_t p, size_t& after) {
  const char c = line[p];
  const char next = p + 1 < line.size() ? line[p + 1] : '\0';
  const char prev = p > 0 ? line[p - 1] : '\0';
  if (c == '=') {
    if (next == '=' || prev == '=' || prev == '!' || prev == '<' || prev == '>') return false;
    after = p + (next == '>' ? 2 : 1);
    return true;
  }
  if (c == ':') {
    if (next == ':' || prev == ':') return false;
    after = p + (next == '=' ? 2 : 1);
    return true;
  }
  return false;
}

// Whether the ';' at `semicolon` closes one of XML's character references
// ("&amp;", "&#38;"), as web.config writes a '&' of a password.
bool ends_character_reference(std::string_view text, size_t semicolon) {
  const size_t from = semicolon >= 8 ? semicolon - 8 : 0;
  const size_t amp = text.substr(from, semicolon - from).rfind('&');
  if (amp == std::string_view::npos || from + amp + 1 == semicolon) return false;
  const std::string_view name = text.substr(from + amp + 1, semicolon - from - amp - 1);
  if (name.starts_with("#")) {
    const std::string_view digits = name.substr(name.starts_with("#x") ? 2 : 1);
    return !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
  }
  return name == "amp" || name == "lt" || name == "gt" || name == "quot" || name == "apos";
}

// A connection string in a quoted value ("Server=db;User Id=sa;Password=x;"),
// as .NET's appsettings.json and web.config and many a driver's settings
// hold it: each "key=value" between ';' is a pair of its own, and its
// value, up to the ';', is what was written (ODBC braces one holding ';').
void find_connection_string(const LineContext& context, TextSpan span, std::vector<TextSpan>& cuts) {
  const std::string_view text = context.line.substr(span.begin, span.end - span.begin);
  if (text.find(';') == std::string_view::npos || text.find('=') == std::string_view::npos) return;
  for (size_t start = 0; start < text.size();) {
    size_t end = start;
    bool braced = false;
    for (; end < text.size(); ++end) {
      if (text[end] == '{' || text[end] == '}') braced = text[end] == '{';
      if (text[end] == ';' && !braced && !ends_character_reference(text, end)) break;
    }
    const std::string_view part = text.substr(start, end - start);
    start = end + 1;
    const size_t equals = part.find('=');
    if (equals == std::string_view::npos) continue;
    const std::string normal = holding_key(strip_chars(part.substr(0, equals), " \t"));
    std::string_view value = strip_chars(part.substr(equals + 1), " \t");
    if (value.size() >= 2 && ((value.front() == '{' && value.back() == '}') ||
                              (is_quote(value.front()) && value.back() == value.front())))
      value = value.substr(1, value.size() - 2);
    if (normal.empty() || !value_is_secret(normal, value, true, context)) continue;
    const size_t begin = span.begin + static_cast<size_t>(value.data() - text.data());
    add_cut(cuts, begin, begin + value.size());
  }
}

// "key: value" and "key = value" pairs, left to right.
void find_pairs(const LineContext& context, std::vector<TextSpan>& cuts) {
  const std::string_view line = context.line;
  LineMarks marks(line);
  bool first = true;
  // The secret a "key"/"name" attribute named, in holding_key's form; its
  // "value" follows and is judged under that word, so a form's
  // name="token" value="abc" is judged as a token.
  std::string named_key;
  size_t p = 0;
  while (p < line.size()) {
    if (const TextSpan* link = span_at(context.links, p)) {
      p = link->end;
      continue;
    }
    size_t after = 0;
    if ((line[p] != ':' && line[p] != '=') || !is_separator_at(line, p, after)) {
      ++p;
      continue;
    }
    const TextSpan key = key_before(line, p);
    const bool in_brackets = marks.first_bracket < key.begin;
    const bool shell_word = line[p] == '=' && after == p + 1 && p > 0 && !is_space_or_tab(line[p - 1]) &&
                            after < line.size() && !is_space_or_tab(line[after]);
    const Value value = read_value(marks, after, in_brackets, shell_word);
    const std::string_view value_text = line.substr(value.span.begin, value.span.end - value.span.begin);
    std::string normal;
    const bool short_key = key.end > key.begin && key.end - key.begin <= kLongestKey;
    if (short_key) {
      const std::string_view single = line.substr(key.begin, key.end - key.begin);
      const TextSpan two = two_word_key(line, key);
      normal = holding_key(single);
      if (normal.empty() && two.end > two.begin) normal = holding_key(line.substr(two.begin, two.end - two.begin));
      const std::string single_lower = base::ascii_lower(single);
      if (normal.empty() && !named_key.empty() && (single_lower == "value" || single_lower == "content"))
        normal = named_key;
    }
    if (normal.empty() && first) {
      // The whole text before the line's first separator, when it is words
      // ("My API key for staging"), not code.
      const std::string_view prefix = strip_chars(base::trim_unicode_space(line.substr(0, p)), " \"'-#*");
      if (!prefix.empty() && prefix.size() <= 80 && std::all_of(prefix.begin(), prefix.end(), [](char c) {
            return is_key_char(c) || is_space_or_tab(c);
          })) {
        normal = holding_key(prefix);
      }
    }
    const std::string single_lower = short_key ? base::ascii_lower(line.substr(key.begin, key.end - key.begin)) : "";
    named_key = (single_lower == "key" || single_lower == "name") && value_text.size() <= kLongestKey
                    ? holding_key(value_text)
                    : std::string();
    first = false;
    // A map opened after the separator holds pairs of its own; they are
    // judged one by one.
    if (!value.quoted && value_text.starts_with("{")) {
      p = value.span.begin + 1;
      continue;
    }
    if (normal.empty() && value.quoted) find_connection_string(context, value.span, cuts);
    if (normal.empty() && !value.quoted) {
      // An unquoted value under another key may hold the pair that matters
      // ("$env:DB_PASSWORD = ..."); scanning goes on right after the
      // separator.
      p = after;
      continue;
    }
    if (!normal.empty() && value_is_secret(normal, value_text, value.quoted, context))
      add_cut(cuts, value.span.begin, value.span.end);
    p = value.next;
  }
}

// "<password>value</password>": an element named like a secret holding text.
void find_elements(const LineContext& context, std::vector<TextSpan>& cuts) {
  const std::string_view line = context.line;
  // The '>' and '<' last found, each searched for again only once passed:
  // a line of many '<' and few '>' is read once.
  size_t close = 0;
  size_t text_end = 0;
  for (size_t open = line.find('<'); open != std::string_view::npos; open = line.find('<', open + 1)) {
    size_t p = open + 1;
    while (p < line.size() && (is_key_char(line[p]) || line[p] == ':')) ++p;
    if (p == open + 1) continue;
    const std::string_view name = line.substr(open + 1, p - open - 1);
    if (close < p) close = line.find('>', p);
    if (close == std::string_view::npos) break;  // no later element closes either
    if (line[close - 1] == '/') continue;
    if (text_end <= close) text_end = line.find('<', close + 1);
    if (text_end == std::string_view::npos || line.substr(text_end, 2) != "</") continue;
    const std::string normal = holding_key(name);
    if (normal.empty()) continue;
    const std::string_view text = strip_chars(line.substr(close + 1, text_end - close - 1), " \t");
    if (text.empty()) continue;
    const size_t begin = static_cast<size_t>(text.data() - line.data());
    // Element text is a value by its markup, as a quoted one is.
    if (value_is_secret(normal, text, true, context)) add_cut(cuts, begin, begin + text.size());
  }
}

// The names of the keys and salts a WordPress configuration defines
// ("AUTH_KEY", "SECURE_AUTH_SALT", "NONCE_KEY"), normalised.
bool is_wordpress_key(std::string_view normal) {
  for (std::string_view ending : {"key", "salt"}) {
    if (!normal.ends_with(ending)) continue;
    const std::string_view head = normal.substr(0, normal.size() - ending.size());
    if (head == "auth" || head == "secureauth" || head == "loggedin" || head == "nonce") return true;
  }
  return false;
}

// Calls whose first argument names a value and whose second is the value:
// PHP's define('NAME', 'value'), and the default that Laravel's
// env('DB_PASSWORD', 'default'), getenv and a settings map's get fall back
// to, which is the secret wherever the variable is not set.
constexpr std::array<std::string_view, 4> kNamedValueCalls = {"define", "env", "getenv", "get"};

// Each call of one of them naming a secret, or a define of one of
// WordPress's keys and salts, holding a quoted value.
void find_named_values_of(const LineContext& context, std::string_view call, std::vector<TextSpan>& cuts) {
  const std::string_view line = context.line;
  for (size_t at = line.find(call); at != std::string_view::npos; at = line.find(call, at + call.size())) {
    if (at > 0 && is_identifier_char(line[at - 1])) continue;
    size_t p = skip_blanks(line, at + call.size());
    if (p >= line.size() || line[p] != '(') continue;
    p = skip_blanks(line, p + 1);
    if (p >= line.size() || !is_quote(line[p])) continue;
    // A name is short and a value shorter than a few kilobytes: no call
    // reads further, so a line of many calls is read in time linear in it.
    const size_t key_end = line.substr(0, p + 2 + kLongestKey).find(line[p], p + 1);
    if (key_end == std::string_view::npos) continue;
    const std::string_view key = line.substr(p + 1, key_end - p - 1);
    std::string normal = holding_key(key);
    if (normal.empty() && call == "define" && is_wordpress_key(normalized_key(key))) normal = "secret";
    if (normal.empty()) continue;
    p = skip_blanks(line, key_end + 1);
    if (p >= line.size() || line[p] != ',') continue;
    p = skip_blanks(line, p + 1);
    if (p >= line.size() || !is_quote(line[p])) continue;
    const size_t limit = std::min(line.size(), p + 4096);
    size_t close = p + 1;
    while (close < limit && line[close] != line[p]) close += line[close] == '\\' ? 2 : 1;
    if (close >= limit) continue;
    const std::string_view value = line.substr(p + 1, close - p - 1);
    if (value_is_secret(normal, value, true, context)) add_cut(cuts, p + 1, close);
  }
}

void find_named_values(const LineContext& context, std::vector<TextSpan>& cuts) {
  for (std::string_view call : kNamedValueCalls) find_named_values_of(context, call, cuts);
}

// The blank-delimited word that starts at `pos`.
TextSpan word_at(std::string_view line, size_t pos) {
  size_t end = pos;
  while (end < line.size() && !is_space_or_tab(line[end]) && line[end] != '\r') ++end;
  return {pos, end};
}

bool line_runs(std::string_view line, std::string_view program) {
  for (size_t at = line.find(program); at != std::string_view::npos; at = line.find(program, at + 1)) {
    const bool start_ok = at == 0 || is_space_or_tab(line[at - 1]) || line[at - 1] == '/' || line[at - 1] == '(' || line[at - 1] == '`';
    const size_t end = at + program.size();
    const bool end_ok = end == line.size() || is_space_or_tab(line[end]);
    if (start_ok && end_ok) return true;
  }
  return false;
}

// Long options followed by their value ("--password hunter2"), the MySQL
// clients' attached "-pvalue", sshpass's "-p value" and curl's "-u user:pw".
void find_options(const LineContext& context, std::vector<TextSpan>& cuts) {
  const std::string_view line = context.line;
  for (size_t dash = line.find("--"); dash != std::string_view::npos; dash = line.find("--", dash + 2)) {
    if (dash > 0 && !is_space_or_tab(line[dash - 1])) continue;
    size_t p = dash + 2;
    while (p < line.size() && is_key_char(line[p])) ++p;
    if (p >= line.size() || !is_space_or_tab(line[p])) continue;
    const std::string normal = holding_key(line.substr(dash + 2, p - dash - 2));
    if (normal.empty()) continue;
    const size_t start = skip_blanks(line, p);
    if (start >= line.size() || line[start] == '-') continue;
    const TextSpan word = word_at(line, start);
    // What follows, up to the next option: the prose test reads each stretch once.
    const size_t next_option = line.find("--", start);
    const std::string_view rest = strip_chars(
        line.substr(start, next_option == std::string_view::npos ? std::string_view::npos : next_option - start), " \t\r");
    if (looks_like_prose(before_comment(rest), false)) continue;
    const std::string_view value = line.substr(word.begin, word.end - word.begin);
    if (value_is_secret(normal, value, false, context)) add_cut(cuts, word.begin, word.end);
  }
  const bool mysql = std::any_of(kMysqlClients.begin(), kMysqlClients.end(), [&](std::string_view program) {
    return line_runs(line, program);
  });
  const bool sshpass = line_runs(line, "sshpass");
  const bool curl = line_runs(line, "curl");
  for (size_t p = 0; p + 2 < line.size(); ++p) {
    if (line[p] != '-' || (p > 0 && !is_space_or_tab(line[p - 1]))) continue;
    if (mysql && line[p + 1] == 'p' && !is_space_or_tab(line[p + 2]) && line[p + 2] != '\r') {
      const TextSpan word = word_at(line, p + 2);
      add_cut(cuts, word.begin, word.end);
    } else if (sshpass && line[p + 1] == 'p' && is_space_or_tab(line[p + 2])) {
      const TextSpan word = word_at(line, skip_blanks(line, p + 2));
      add_cut(cuts, word.begin, word.end);
    } else if (curl && (line.substr(p).starts_with("-u ") || line.substr(p).starts_with("--user "))) {
      const TextSpan word = word_at(line, skip_blanks(line, line.find(' ', p)));
      const size_t colon = line.substr(word.begin, word.end - word.begin).find(':');
      if (colon != std::string_view::npos && word.begin + colon + 1 < word.end) add_cut(cuts, word.begin + colon + 1, word.end);
    }
  }
}

// The blank-separated words of a line, as spans.
std::vector<TextSpan> blank_words(std::string_view line) {
  std::vector<TextSpan> words;
  for (size_t p = skip_blanks(line, 0); p < line.size(); p = skip_blanks(line, words.back().end)) {
    words.push_back(word_at(line, p));
    if (words.back().end == p) break;
  }
  return words;
}

// A word of prose: letters only, with at most a leading capital ("stored",
// "Required"); a password usually is not.
bool is_plain_word(std::string_view word) {
  if (word.empty()) return false;
  for (size_t i = 0; i < word.size(); ++i) {
    const char c = word[i];
    if (c >= 'a' && c <= 'z') continue;
    if (i == 0 && c >= 'A' && c <= 'Z') continue;
    if (c == '\'' || c == '-') continue;
    return false;
  }
  return true;
}

bool is_number(std::string_view word) {
  return std::all_of(word.begin(), word.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.' || c == ','; });
}

bool is_letters(std::string_view word) {
  return std::all_of(word.begin(), word.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); });
}

// A secret in a form without ':' or '=': the value after "password" in a
// netrc line ("machine db login bob password hunter2"), after a lower-case
// key alone on its line ("smtp_pass hunter2"), after "password is" or
// "passphrase is", also with what it is for between ("The password for the
// router is hunter2", "The wifi password is hunter2 and ..."), and after the password
// option of a database client that takes it as the next word
// ("redis-cli -a hunter2", "mongosh -p hunter2").
void find_spaced(const LineContext& context, std::vector<TextSpan>& cuts) {
  const std::string_view line = context.line;
  const std::vector<TextSpan> words = blank_words(line);
  const auto text = [&](size_t i) { return line.substr(words[i].begin, words[i].end - words[i].begin); };
  const auto cut_value = [&](size_t i, std::string_view normal) {
    const std::string_view value = strip_chars(text(i), "\"'");
    if (value.empty() || !value_is_secret(normal, value, false, context)) return;
    const size_t begin = static_cast<size_t>(value.data() - line.data());
    add_cut(cuts, begin, begin + value.size());
  };
  for (size_t i = 0; i + 1 < words.size(); ++i) {
    const std::string_view key = text(i);
    const std::string lower = base::ascii_lower(key);
    const std::string normal = normalized_key(key);
    if (is_one_of(lower, kSpacedKeyWords) && i >= 2 && is_one_of(base::ascii_lower(text(i - 2)), kLoginWords)) {
      cut_value(i + 1, normal);
      continue;
    }
    const bool lower_key = std::none_of(key.begin(), key.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
    const bool upper_key = key.find('_') != std::string_view::npos &&
                           std::none_of(key.begin(), key.end(), [](char c) { return c >= 'a' && c <= 'z'; });
    if (words.size() == 2 && i == 0 && (lower_key || upper_key) &&
        std::all_of(key.begin(), key.end(), [](char c) { return is_ascii_alnum(c) || c == '_' || c == '-'; }) &&
        !holding_key(key).empty() &&
        (ends_in_password_abbreviation(key) || normal.find("password") != std::string::npos ||
         normal.find("passwd") != std::string::npos)) {
      cut_value(1, normal);
      continue;
    }
    if (!is_one_of(lower, kStatedKeyWords)) continue;
    // "is" right after the key word, or after what it is for: a purpose word
    // and up to three words of prose.
    size_t is_at = i + 1;
    if (is_at < words.size() && is_one_of(base::ascii_lower(text(is_at)), kPurposeWords)) {
      const size_t last = std::min(words.size(), is_at + 5);
      for (++is_at; is_at < last && base::ascii_lower(text(is_at)) != "is" && is_plain_word(text(is_at));) ++is_at;
    }
    if (is_at + 1 >= words.size() || base::ascii_lower(text(is_at)) != "is") continue;
    std::string_view value = text(is_at + 1);
    const bool ends_sentence = is_at + 2 == words.size() ||
                               std::string_view(".,;!?").find(value.back()) != std::string_view::npos;
    value = strip_chars(value, ".,;!?)");
    const std::string_view bare = strip_chars(value, "\"'");
    const bool quoted = bare.size() + 2 == value.size();
    if (bare.empty() || (!quoted && is_plain_word(bare))) continue;
    // Mid-sentence, a number is a measure ("is 12 characters long") and a
    // word of letters alone is prose ("is NOT shared").
    if (!ends_sentence && !quoted && (is_number(bare) || is_letters(bare))) continue;
    const size_t begin = static_cast<size_t>(bare.data() - line.data());
    if (value_is_secret("password", bare, quoted, context)) add_cut(cuts, begin, begin + bare.size());
  }
  for (const SpacedPasswordOption& form : kSpacedPasswordOptions) {
    if (!line_runs(line, form.program)) continue;
    for (size_t i = 0; i + 1 < words.size(); ++i) {
      if (text(i) == form.option) cut_value(i + 1, "password");
    }
  }
}

// "pass" or "pwd" in any letter case somewhere in the line.
bool has_password_word(std::string_view line) {
  const auto at = [&](size_t i, std::string_view word) {
    if (i + word.size() > line.size()) return false;
    for (size_t k = 0; k < word.size(); ++k) {
      if (std::tolower(static_cast<unsigned char>(line[i + k])) != word[k]) return false;
    }
    return true;
  };
  for (size_t i = 0; i < line.size(); ++i) {
    if ((line[i] == 'p' || line[i] == 'P') && (at(i, "pass") || at(i, "pwd"))) return true;
  }
  return false;
}

// A '(' followed by a quote, blanks between: what a named-value call
// opens with ("define('", "env( \"").
bool has_quoted_argument(std::string_view line) {
  for (size_t open = line.find('('); open != std::string_view::npos; open = line.find('(', open + 1)) {
    const size_t next = skip_blanks(line, open + 1);
    if (next < line.size() && is_quote(line[next])) return true;
  }
  return false;
}

// A Markdown heading in title style: one to six '#', a blank, then a
// capital ("## Password policy: ..."). A commented-out setting
// ("# password: ...") is written in lower case.
bool is_markdown_heading(std::string_view line) {
  const std::string_view trimmed = base::trim_leading_unicode_space(line);
  size_t hashes = 0;
  while (hashes < trimmed.size() && trimmed[hashes] == '#') ++hashes;
  if (hashes < 1 || hashes > 6 || hashes >= trimmed.size() || !is_space_or_tab(trimmed[hashes])) return false;
  const size_t first = skip_blanks(trimmed, hashes);
  return first < trimmed.size() && std::isupper(static_cast<unsigned char>(trimmed[first]));
}

}  // namespace

bool is_secret_assignment_key(std::string_view key) { return names_secret(normalized_key(key)); }

bool is_reference_or_code(std::string_view value) { return is_reference(value) || is_code_expression(value); }

bool is_password_translation(std::string_view normal_word) {
  return is_one_of(normal_word, kPasswordTranslations);
}

bool is_stand_in_secret(std::string_view value) {
  if (value.empty() || is_reference_or_code(value) || asks_for_secret(value)) return true;
  if (holds_documented_example_key(value)) return true;
  if (value.size() >= 2) {
    const char open = value.front();
    const char close = value.back();
    if ((open == '<' && close == '>') || (open == '[' && close == ']') || (open == '{' && close == '}')) return true;
  }
  // A mask: stars or dots.
  if (std::all_of(value.begin(), value.end(), [&](char c) { return c == value.front(); }) &&
      (value.front() == '*' || value.front() == '.'))
    return true;
  // A value shown cut short, as documentation shows the form of one
  // ("sk-...", "Bearer eyJhbGciOiJIUzI1NiIs...", "ghp_xxxx…", a key's
  // "-----BEGIN PRIVATE KEY-----\n...\n-----END ...").
  if (value.find("...") != std::string_view::npos || value.find("\xE2\x80\xA6") != std::string_view::npos) return true;
  if (is_x_run(value) || addresses_reader(value) || is_stand_in_phrase(value)) return true;
  // What "kubectl config view" prints in place of what it leaves out.
  if (value == "DATA+OMITTED" || value == "REDACTED" || value == "DATA+REDACTED") return true;
  std::string lower;
  for (char c : value) {
    if (c == '_' || c == '-') continue;
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
    lower.push_back(static_cast<char>(c | 0x20));
  }
  if (lower == "changeme" || lower == "placeholder" || lower.starts_with("example") || is_stand_in_name(lower))
    return true;
  // "YOUR_GITHUB_TOKEN", "GITHUB_TOKEN": the name of what goes there, in
  // the reader's words or as a variable is named.
  const bool addressed = lower.starts_with("your") || lower.starts_with("my");
  const bool variable_name = value.find('_') != std::string_view::npos &&
                             std::none_of(value.begin(), value.end(), [](char c) { return c >= 'a' && c <= 'z'; });
  return (addressed || variable_name) && std::any_of(kStandInNames.begin(), kStandInNames.end(), [&](std::string_view name) {
           return name.size() >= 3 && lower.ends_with(name);
         });
}

bool holds_documented_example_key(std::string_view text) {
  // Azurite's and the older storage emulator's account key, the same in
  // every copy of their documentation and of their sources.
  constexpr std::string_view kStorageEmulatorKey =
      "Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq/K1SZFPTOtr/KBHBeksoGMGw==";
  return text.find("EXAMPLE") != std::string_view::npos || text.find(kStorageEmulatorKey) != std::string_view::npos;
}

bool key_holds_secret(std::string_view key) { return !holding_key(key).empty(); }

bool redact_secret_assignments(std::string& line, bool in_translation) {
  // Every form needs a separator, one of the words the blank-separated
  // forms look for, or a call with a quoted name.
  if (line.find_first_of(":=<-") == std::string::npos && !has_password_word(line) && !has_quoted_argument(line))
    return false;
  LineContext context;
  context.line = line;
  context.links = find_links(line);
  context.heading = is_markdown_heading(line);
  context.translation = in_translation;
  std::vector<TextSpan> cuts;
  find_pairs(context, cuts);
  find_named_values(context, cuts);
  find_elements(context, cuts);
  find_options(context, cuts);
  find_spaced(context, cuts);
  return replace_spans(line, std::move(cuts), kAssignmentPlaceholder);
}

}  // namespace tq::secret_scan
