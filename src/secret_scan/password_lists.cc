#include "secret_scan/password_lists.h"

#include <algorithm>
#include <array>
#include <optional>

#include "base/text.h"
#include "base/unicode_case.h"
#include "secret_scan/secret_assignments.h"

namespace tq::secret_scan {

namespace {

bool is_small(char c) { return c >= 'a' && c <= 'z'; }
bool is_capital(char c) { return c >= 'A' && c <= 'Z'; }
bool is_digit_char(char c) { return c >= '0' && c <= '9'; }
bool is_latin(char c) { return is_small(c) || is_capital(c); }
bool is_beyond_ascii(char c) { return static_cast<unsigned char>(c) >= 0x80; }
bool is_letter_char(char c) { return is_latin(c) || is_beyond_ascii(c); }
bool is_blank_char(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// Signs a chosen or generated password mixes in and names, versions,
// paths and numbers do not; '-', '_', '.', '\'', '/', ':', '+' and ','
// join words and numbers, and quotes and backticks mark code
// ("`true`/`false`").
bool is_password_sign(char c) { return std::string_view("!@#$%^&*()=?~[]{}<>|\\").find(c) != std::string_view::npos; }

template <size_t N>
bool one_of_words(std::string_view word, const std::array<std::string_view, N>& words) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

// --- The header's words -------------------------------------------------------

// The header words of a list, in English and in the other languages of the
// sites' translations the scan reads (German, French, Spanish, Icelandic,
// Japanese, Finnish, Polish); the cells name the columns of other lists.
constexpr std::array<std::string_view, 56> kUserColumns = {
    "username", "user", "login", "email", "userid", "account", "loginname", "emailaddress", "username1", "id", "mail",
    // German
    "benutzer", "benutzername", "nutzer", "nutzername", "anmeldename", "anmeldung", "kennung", "konto", "emailadresse",
    // French
    "identifiant", "utilisateur", "nomdutilisateur", "courriel", "adresseemail", "adressemail", "adressecourriel",
    "compte",
    // Spanish
    "usuario", "nombredeusuario", "correo", "correoelectrónico", "correoelectronico", "cuenta",
    // Icelandic
    "notandi", "notandanafn", "netfang", "aðgangur",
    // Japanese
    "ユーザー", "ユーザー名", "ユーザ名", "ユーザーid", "ユーザid", "ログインid", "メール", "メールアドレス", "アカウント",
    // Finnish
    "käyttäjä", "käyttäjänimi", "käyttäjätunnus", "tunnus", "sähköposti", "tili",
    // Polish
    "użytkownik", "nazwaużytkownika", "adresemail"};

// A list kept by hand names what each password is for ("Service", "App").
constexpr std::array<std::string_view, 60> kSiteColumns = {
    "site", "website", "hostname", "host", "origin", "domain", "address", "webaddress", "formactionorigin", "service",
    "servicename", "sitename", "app", "application", "platform", "web",
    // German
    "dienst", "dienstname", "webseite", "seite", "adresse", "anwendung", "plattform",
    // French
    "siteweb", "siteinternet", "plateforme", "nomduservice",
    // Spanish
    "servicio", "sitio", "sitioweb", "página", "paginaweb", "páginaweb", "aplicación", "aplicacion", "plataforma",
    "dirección",
    // Icelandic
    "þjónusta", "vefur", "vefsíða", "vefsvæði", "forrit",
    // Japanese
    "サービス", "サービス名", "サイト", "サイト名", "ウェブサイト", "アプリ",
    // Finnish
    "palvelu", "sivusto", "verkkosivusto", "osoite", "sovellus",
    // Polish
    "serwis", "usługa", "strona", "stronainternetowa", "witryna", "aplikacja", "adres"};

// Words of a header that make its column an identifier whatever its cells
// look like: a digest, a commit, a product's or a record's code.
constexpr std::array<std::string_view, 12> kIdentifierWords = {"id",   "uuid",   "guid",   "hash",    "sha",  "md5",
                                                               "checksum", "digest", "commit", "sku", "serial", "version"};

bool names_user_column(std::string_view n) {
  return one_of_words(n, kUserColumns) || (n.size() > 8 && n.ends_with("username"));
}

bool names_site_column(std::string_view n) {
  return one_of_words(n, kSiteColumns) || n.ends_with("url") || n.ends_with("uri");
}

bool names_identifier_column(std::string_view n) {
  return std::any_of(kIdentifierWords.begin(), kIdentifierWords.end(), [&](std::string_view w) {
    return n == w || (w.size() >= 3 && (n.ends_with(w) || n.starts_with(w)));
  }) || (n.size() > 3 && n.ends_with("id"));  // "Video ID", "order_id"
}

// "Password" in a language whose word for it is two ("Κωδικός πρόσβασης",
// "Parola d'ordine"): its first word is the translation.
bool first_word_names_password(std::string_view cell) {
  while (!cell.empty() && is_blank_char(cell.front())) cell.remove_prefix(1);
  const size_t blank = cell.find(' ');
  if (blank == std::string_view::npos) return false;
  const std::string_view rest = cell.substr(blank + 1);
  if (rest.find(' ') != std::string_view::npos) return false;
  return is_password_translation(normal_name(cell.substr(0, blank)));
}

// --- The cells -------------------------------------------------------------

struct CellLook {
  bool filled = false;      // not empty, not a stand-in
  bool email = false;       // "bob@mail.example"
  bool link = false;        // "https://bank.example/login", "bank.example", "www.bank.example"
  bool handle = false;      // "bob", "jdoe42", "alice.smith": a user name
  bool label = false;       // "Bank", "Posta elettronica", "Банк": what a site is called
  bool identifier = false;  // a digest, UUID, crypt hash, number, date, version, path or route
  bool strong = false;      // secret-shaped: "Sommer2024!", "Tr0ub4dor&3", "Qm2xV7pLr4TzW8nB"
  bool weak = false;        // letters and digits as people choose them: "hunter2", "Bella2019"
};

std::string_view trimmed_cell(std::string_view s) {
  while (!s.empty() && is_blank_char(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank_char(s.back())) s.remove_suffix(1);
  return s;
}

// Markdown's marks around a cell ("`x`", "**x**").
std::string_view unmarked(std::string_view s) {
  while (!s.empty() && (s.front() == '`' || s.front() == '*' || s.front() == '_')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '`' || s.back() == '*' || s.back() == '_')) s.remove_suffix(1);
  return s;
}

// Labels of two or more letters separated by dots, the last of letters
// only ("bank.example", "mail.google.com").
bool is_domain(std::string_view s) {
  if (s.starts_with("www.")) return true;
  const size_t last_dot = s.rfind('.');
  if (last_dot == std::string_view::npos || last_dot == 0 || s.size() - last_dot - 1 < 2) return false;
  for (size_t i = last_dot + 1; i < s.size(); ++i) {
    if (!is_latin(s[i])) return false;
  }
  bool label_start = true;
  for (size_t i = 0; i < last_dot; ++i) {
    const char c = s[i];
    if (c == '.') {
      if (label_start) return false;
      label_start = true;
      continue;
    }
    if (!(is_latin(c) || is_digit_char(c) || c == '-')) return false;
    label_start = false;
  }
  return !label_start;
}

bool is_email(std::string_view s) {
  const size_t at = s.find('@');
  return at != std::string_view::npos && at > 0 && s.find('@', at + 1) == std::string_view::npos &&
         is_domain(s.substr(at + 1));
}

// A version ("1.2.3", "v2.0.1-beta"), or what the modular crypt format and
// LDAP write of a password's hash ("$2b$12$...", "{SSHA}...").
bool is_version_or_hash(std::string_view s) {
  std::string_view v = s;
  if (!v.empty() && (v.front() == 'v' || v.front() == 'V')) v.remove_prefix(1);
  if (!v.empty() && is_digit_char(v.front()) && v.find('.') != std::string_view::npos &&
      std::all_of(v.begin(), v.end(), [](char c) { return is_digit_char(c) || c == '.' || c == '-' || is_small(c); }))
    return true;
  if (std::count(s.begin(), s.end(), '$') >= 3) return true;
  return s.starts_with("{") && s.find('}') != std::string_view::npos && s.find('}') < 12;
}

CellLook look_at(std::string_view cell) {
  CellLook look;
  const std::string_view raw = trimmed_cell(cell);
  const std::string_view v = unmarked(raw);
  if (v.empty() || v == "-" || v == "\xE2\x80\x94" || is_stand_in_secret(v)) return look;
  look.filled = true;
  bool blank = false, letter = false, digit = false, lower = false, sign = false;
  size_t runs = 0;        // runs of letters and of digits in turn ("Tr0ub4dor" has 5)
  size_t case_turns = 0;  // a capital after a small letter inside the value
  int last_kind = 0;      // 1 letter, 2 digit
  for (size_t i = 0; i < v.size(); ++i) {
    const char c = v[i];
    const int kind = is_letter_char(c) ? 1 : is_digit_char(c) ? 2 : 0;
    if (kind != 0 && kind != last_kind) ++runs;
    if (kind != 0) last_kind = kind;
    blank = blank || c == ' ' || c == '\t';
    letter = letter || kind == 1;
    digit = digit || kind == 2;
    lower = lower || is_small(c) || is_beyond_ascii(c);
    sign = sign || is_password_sign(c);
    if (i > 0 && is_capital(c) && is_small(v[i - 1])) ++case_turns;
  }
  look.email = is_email(v);
  look.link = !look.email && (v.find("://") != std::string_view::npos || is_domain(v));
  // A path or a route ("/api/v1/users/{id}", "src/app/main.ts") names a
  // place, however it mixes its signs.
  const bool path = v.front() == '/' || v.starts_with("~/") || std::count(v.begin(), v.end(), '/') >= 2;
  look.identifier = !letter || path || looks_like_hex_or_uuid(v) || is_version_or_hash(v);
  look.label = letter && !look.email && !look.link && v.size() <= 64;
  if (blank || look.email || look.link || look.identifier) return look;
  look.handle = letter && v.size() <= 64 && std::all_of(v.begin(), v.end(), [](char c) {
                  return is_latin(c) || is_digit_char(c) || is_beyond_ascii(c) || c == '.' || c == '_' || c == '-';
                });
  // Code, as documentation's tables show it: a Markdown code span
  // ("`--node-version=`", "`true`/`false`"), a call ("normalize()").
  const bool code = (raw.starts_with("`") && raw.ends_with("`")) || v.find("()") != std::string_view::npos;
  if (v.size() < 6 || v.size() > 128 || !lower || !(digit || sign) || code || looks_like_name(v)) return look;
  look.strong = (sign && (digit || v.size() >= 8)) || runs >= 4 || (digit && case_turns >= 2);
  look.weak = !look.strong && digit;
  return look;
}

// Whether the first record of a table is its header: words only, none of
// them an address, a link or secret-shaped.
bool is_header_cell(std::string_view cell) {
  const CellLook look = look_at(cell);
  return !look.filled || (look.label && !look.strong && !look.weak);
}

// --- The columns -------------------------------------------------------------

constexpr size_t kMaxColumns = 64;

// The classes of a value's bytes in turn, a run of one class written once
// ("AB-1234" and "XY-9876" are both "A-9"), at most 16 of them.
std::string shape_of(std::string_view v) {
  std::string shape;
  for (char b : v) {
    const char c = is_small(b) ? 'a' : is_capital(b) ? 'A' : is_digit_char(b) ? '9' : is_beyond_ascii(b) ? 'u' : b;
    if (shape.empty() || shape.back() != c) shape.push_back(c);
    if (shape.size() == 16) break;
  }
  return shape;
}

// Whether a link ("https://video.example/watch?v=dQw4w9WgXcQ") has the
// value as one of its parts between '/', '?', '=', '&', '#' and '.': an id
// the link names, not a password. One pass over the cell.
bool link_holds_part(std::string_view cell, std::string_view value) {
  if (cell.find("://") == std::string_view::npos) return false;
  for (size_t start = 0; start <= cell.size();) {
    size_t end = start;
    while (end < cell.size() && std::string_view("/?=&#.").find(cell[end]) == std::string_view::npos) ++end;
    if (cell.substr(start, end - start) == value) return true;
    start = end + 1;
  }
  return false;
}

struct ColumnCount {
  // By the header's words.
  bool names_password = false;
  bool names_user = false;
  bool names_site = false;
  bool names_identifier = false;
  // By the cells.
  size_t filled = 0, emails = 0, links = 0, handles = 0, labels = 0, identifiers = 0, strong = 0, weak = 0;
  size_t signs = 0;         // values holding a password's sign ("!", "#", "&")
  size_t echoed = 0;        // secret-shaped values that another cell of their row holds too (an id in its link)
  std::string prefix;       // what every value starts with, of the first value's first 8 bytes
  size_t length = 0;        // the first value's
  bool one_length = true;   // every value is that long
  std::string shape;        // the first value's (shape_of)
  bool one_shape = true;    // every value is of that length and shape

  void add(std::string_view v, const CellLook& look) {
    if (!look.filled) return;
    const std::string value_shape = shape_of(v);
    if (filled == 0) {
      prefix.assign(v.substr(0, 8));
      length = v.size();
      shape = value_shape;
    } else {
      size_t common = 0;
      while (common < prefix.size() && common < v.size() && prefix[common] == v[common]) ++common;
      prefix.resize(common);
      one_length = one_length && v.size() == length;
      one_shape = one_shape && one_length && value_shape == shape;
    }
    ++filled;
    emails += look.email;
    links += look.link;
    handles += look.handle || look.email;
    labels += look.label || look.link;
    identifiers += look.identifier;
    strong += look.strong;
    weak += look.weak;
    signs += std::any_of(v.begin(), v.end(), is_password_sign);
  }

  bool most(size_t count) const { return filled > 0 && count * 2 >= filled; }

  // 2: e-mail addresses or a header naming users; 1: user names.
  int account() const { return names_user || most(emails) ? 2 : most(handles) ? 1 : 0; }
  // 2: links, domains or a header naming sites; 1: names.
  int site() const { return names_site || most(links) ? 2 : most(labels) ? 1 : 0; }

  // An id scheme's: a prefix that ends in or holds a separator ("cus_",
  // "SHA256:", "$2b$") before values of one length. People's passwords
  // share a word ("Harbor2023!", "Harbor2024!") but not such a prefix.
  bool one_scheme() const {
    return filled >= 2 && one_length && prefix.size() >= 3 && prefix.find_first_of("_:$") != std::string::npos;
  }

  // What its cells show of it as the password column, whatever its header
  // says: 0 nothing (too few secret-shaped values, or the signs of an
  // identifier: an id scheme, one shape, or each in a link of its row); 1
  // values of one length without signs, as a generator makes passwords
  // and ids alike; 2 secret-shaped values as people and generators make
  // passwords.
  int secret_level() const {
    if (names_identifier || strong == 0 || !most(strong + weak) || most(identifiers) || most(echoed)) return 0;
    if (one_scheme()) return 0;
    if (filled >= 3 && one_shape) return 0;
    return filled >= 3 && one_length && signs == 0 ? 1 : 2;
  }
};

struct TableCount {
  std::vector<ColumnCount> columns;
  bool header = false;  // the first record names the columns
  size_t records = 0;   // below the header
  size_t ragged = 0;    // records of another width

  void name_columns(std::string_view text, const std::vector<TextSpan>& cells) {
    for (size_t i = 0; i < columns.size() && i < cells.size(); ++i) {
      const std::string_view cell = text.substr(cells[i].begin, cells[i].end - cells[i].begin);
      const std::string name = normal_name(cell);
      ColumnCount& column = columns[i];
      column.names_password = names_password_column(name) || first_word_names_password(cell);
      column.names_user = !column.names_password && names_user_column(name);
      column.names_site = !column.names_password && !column.names_user && names_site_column(name);
      column.names_identifier = !column.names_password && names_identifier_column(name);
    }
  }

  bool names_any() const {
    return std::any_of(columns.begin(), columns.end(),
                       [](const ColumnCount& c) { return c.names_password || c.names_user || c.names_site; });
  }

  void add_record(std::string_view text, const std::vector<TextSpan>& cells) {
    ++records;
    if (cells.size() != columns.size() && !(cells.size() > columns.size() && columns.size() == kMaxColumns)) {
      ++ragged;
      return;
    }
    // A few secret-shaped cells of a row are looked for among the parts of
    // its links, so the row costs a bounded number of reads of its bytes.
    size_t looked_for = 0;
    for (size_t i = 0; i < columns.size(); ++i) {
      const std::string_view cell = text.substr(cells[i].begin, cells[i].end - cells[i].begin);
      const std::string_view v = unmarked(trimmed_cell(cell));
      const CellLook look = look_at(cell);
      columns[i].add(v, look);
      if (!look.strong || looked_for == 4) continue;
      ++looked_for;
      for (size_t j = 0; j < columns.size(); ++j) {
        if (j != i && link_holds_part(text.substr(cells[j].begin, cells[j].end - cells[j].begin), v)) {
          ++columns[i].echoed;
          break;
        }
      }
    }
  }

  bool settled_as_no_table() const { return records >= 16 && ragged * 10 > records; }
};

// The columns that are the list's password column: the first named so when
// the header names a site and a user column too, as a browser's export does;
// else those the rules of password_lists.h find. None when the table is no
// list.
std::vector<size_t> password_columns(const TableCount& table) {
  const std::vector<ColumnCount>& columns = table.columns;
  std::optional<size_t> named;
  bool named_user = false, named_site = false;
  for (size_t i = 0; i < columns.size(); ++i) {
    if (!named && columns[i].names_password) named = i;
    named_user = named_user || columns[i].names_user;
    named_site = named_site || columns[i].names_site;
  }
  if (named && named_user && named_site) return {*named};
  if (table.records == 0 || table.ragged * 10 > table.records) return {};
  // Two other columns: what a password is for and whose it is. Each
  // column is judged once, and for a pair only the three best site columns
  // are tried, so a wide table costs what its columns' count does.
  std::vector<int> level(columns.size()), account(columns.size()), site(columns.size());
  std::array<size_t, 3> best_sites = {columns.size(), columns.size(), columns.size()};
  for (size_t i = 0; i < columns.size(); ++i) {
    level[i] = columns[i].secret_level();
    account[i] = level[i] == 0 ? columns[i].account() : 0;
    site[i] = level[i] == 0 ? columns[i].site() : 0;
    if (site[i] == 0) continue;
    size_t at = i;
    for (size_t& best : best_sites) {
      if (best == columns.size() || site[at] > site[best]) std::swap(best, at);
      if (at == columns.size()) break;
    }
  }
  const auto beside = [&](size_t p, int needed) {
    for (size_t a = 0; a < columns.size(); ++a) {
      if (a == p || account[a] == 0) continue;
      for (size_t s : best_sites) {
        if (s != columns.size() && s != p && s != a && account[a] + site[s] >= needed) return true;
      }
    }
    return false;
  };
  if (named && columns[*named].filled > 0 && beside(*named, 2)) return {*named};
  // Without a column of addresses or links, or a header naming one, a
  // header over a column of which half the cells are secret-shaped.
  std::vector<size_t> found;
  for (size_t p = 0; p < columns.size(); ++p) {
    const ColumnCount& column = columns[p];
    if (level[p] == 0) continue;
    if (beside(p, 3) || (level[p] == 2 && table.header && column.strong * 2 >= column.filled && beside(p, 2)))
      found.push_back(p);
  }
  // A list without a header shows itself in more than one record.
  if (!table.header && table.records < 2) return {};
  return found;
}

// --- CSV text ----------------------------------------------------------------

// One CSV record from `pos` (quoted fields may hold delimiters, doubled
// quotes and line feeds); the fields' bytes without their quotes, and
// where the next record starts.
size_t read_csv_record(std::string_view text, size_t pos, char delimiter, std::vector<TextSpan>& fields) {
  fields.clear();
  for (;;) {
    if (pos < text.size() && text[pos] == '"') {
      size_t close = pos + 1;
      while (close < text.size() && !(text[close] == '"' && (close + 1 >= text.size() || text[close + 1] != '"')))
        close += text[close] == '"' ? 2 : 1;
      fields.push_back({pos + 1, std::min(close, text.size())});
      pos = std::min(close + 1, text.size());
      while (pos < text.size() && text[pos] != delimiter && text[pos] != '\n') ++pos;
    } else {
      size_t end = pos;
      while (end < text.size() && text[end] != delimiter && text[end] != '\n') ++end;
      size_t field_end = end;
      if (field_end > pos && text[field_end - 1] == '\r') --field_end;
      fields.push_back({pos, field_end});
      pos = end;
    }
    if (pos >= text.size()) return text.size();
    if (text[pos] == '\n') return pos + 1;
    ++pos;  // the delimiter
  }
}

bool is_blank_record(std::string_view text, const std::vector<TextSpan>& fields) {
  return fields.size() == 1 && trimmed_cell(text.substr(fields[0].begin, fields[0].end - fields[0].begin)).empty();
}


// The list from the first line on, with the first separator that makes one.
void find_csv_list_cells(std::string_view text, std::vector<TextSpan>& cells) {
  size_t first = base::byte_order_mark_length(text);
  while (first < text.size() && (text[first] == '\n' || text[first] == '\r')) ++first;
  std::vector<TextSpan> fields;
  for (char delimiter : {',', ';', '\t'}) {
    const size_t second = read_csv_record(text, first, delimiter, fields);
    if (fields.size() < 3) continue;
    TableCount table;
    table.columns.resize(std::min(fields.size(), kMaxColumns));
    table.name_columns(text, fields);
    table.header = table.names_any() || std::all_of(fields.begin(), fields.end(), [&](TextSpan f) {
                     return is_header_cell(text.substr(f.begin, f.end - f.begin));
                   });
    const size_t body = table.header ? second : first;
    for (size_t pos = body; pos < text.size() && !table.settled_as_no_table();) {
      pos = read_csv_record(text, pos, delimiter, fields);
      if (!is_blank_record(text, fields)) table.add_record(text, fields);
    }
    const std::vector<size_t> columns = password_columns(table);
    if (columns.empty()) continue;
    for (size_t pos = body; pos < text.size();) {
      pos = read_csv_record(text, pos, delimiter, fields);
      for (size_t column : columns) {
        if (column < fields.size() && fields[column].end > fields[column].begin) cells.push_back(fields[column]);
      }
    }
    return;
  }
}

// --- Markdown tables ---------------------------------------------------------

// The cells of one line of a Markdown table ("| Service | Email | Password
// |"), each without its blanks, the outer pipes optional; an escaped pipe
// ("\|") stays in its cell. None for a line without a pipe.
void table_cells(std::string_view text, size_t begin, size_t end, std::vector<TextSpan>& cells) {
  cells.clear();
  const auto trimmed_span = [&](size_t from, size_t to) {
    while (from < to && is_blank_char(text[from])) ++from;
    while (to > from && is_blank_char(text[to - 1])) --to;
    return TextSpan{from, to};
  };
  const TextSpan line = trimmed_span(begin, end);
  if (text.substr(line.begin, line.end - line.begin).find('|') == std::string_view::npos) return;
  size_t cell = line.begin < line.end && text[line.begin] == '|' ? line.begin + 1 : line.begin;
  for (size_t i = cell; i < line.end; ++i) {
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == '|') {
      cells.push_back(trimmed_span(cell, i));
      cell = i + 1;
    }
  }
  if (cell < line.end) cells.push_back(trimmed_span(cell, line.end));
}

// The row under a table's header: every cell hyphens, with a colon at
// either end for its alignment ("---", ":--:").
bool is_delimiter_row(std::string_view text, const std::vector<TextSpan>& cells) {
  return !cells.empty() && std::all_of(cells.begin(), cells.end(), [&](TextSpan cell) {
    std::string_view c = text.substr(cell.begin, cell.end - cell.begin);
    if (c.starts_with(":")) c.remove_prefix(1);
    if (c.ends_with(":")) c.remove_suffix(1);
    return !c.empty() && c.find_first_not_of('-') == std::string_view::npos;
  });
}

size_t line_end(std::string_view text, size_t start) {
  const size_t end = text.find('\n', start);
  return end == std::string_view::npos ? text.size() : end;
}

// A list kept as a Markdown table, in a note or as a spreadsheet's text
// holds it: a header, its delimiter row, then every row up to a line
// without a pipe; documentation's stand-ins in its password cells stay.
void find_markdown_list_cells(std::string_view text, std::vector<TextSpan>& found) {
  if (text.find('|') == std::string_view::npos) return;
  std::vector<TextSpan> header;
  std::vector<TextSpan> cells;
  for (size_t start = 0; start < text.size();) {
    const size_t end = line_end(text, start);
    table_cells(text, start, end, cells);
    if (header.empty() || !is_delimiter_row(text, cells)) {
      header.swap(cells);
      start = end + 1;
      continue;
    }
    // The rows of the table under `header`, once to judge its columns and
    // once to cut it.
    const size_t rows = end + 1;
    TableCount table;
    table.header = true;
    table.columns.resize(std::min(header.size(), kMaxColumns));
    table.name_columns(text, header);
    size_t after = rows;
    for (; after < text.size(); after = line_end(text, after) + 1) {
      table_cells(text, after, line_end(text, after), cells);
      if (cells.empty()) break;
      table.add_record(text, cells);
    }
    // A row may leave out its last cells.
    table.ragged = 0;
    const std::vector<size_t> columns = password_columns(table);
    for (size_t row = rows; !columns.empty() && row < after; row = line_end(text, row) + 1) {
      table_cells(text, row, line_end(text, row), cells);
      for (size_t column : columns) {
        if (column < cells.size() && look_at(text.substr(cells[column].begin, cells[column].end - cells[column].begin)).filled)
          found.push_back(cells[column]);
      }
    }
    header.clear();
    start = after;
  }
}

}  // namespace

std::string normal_name(std::string_view name) {
  std::string kept;
  bool ascii = true;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (c == ' ' || c == '_' || c == '-' || c == '.' || c == '"' || c == '\'') continue;
    if (name.substr(i, 3) == "\xE2\x80\x99") {  // a typographic apostrophe
      i += 2;
      continue;
    }
    if (is_beyond_ascii(c)) ascii = false;
    kept.push_back(c);
  }
  return ascii ? base::ascii_lower(kept) : base::full_lowercase(kept);
}

bool names_password_column(std::string_view n) {
  return n == "password" || n == "passwd" || n == "pwd" || n == "pass" || (n.size() > 8 && n.ends_with("password")) ||
         is_password_translation(n);
}

std::vector<TextSpan> find_password_list_cells(std::string_view text) {
  std::vector<TextSpan> cells;
  find_csv_list_cells(text, cells);
  if (cells.empty()) find_markdown_list_cells(text, cells);
  return cells;
}

}  // namespace tq::secret_scan
