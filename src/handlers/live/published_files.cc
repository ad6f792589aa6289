#include "handlers/live/published_files.h"

#include <algorithm>
#include <array>
#include <initializer_list>

#include "base/text.h"
#include "models/text_pieces.h"
#include "secret_scan/binary_keys.h"
#include "secret_scan/secret_documents.h"
#include "secret_scan/secret_scan.h"
#include "sources/xlsx_text.h"

namespace tq::handlers {
namespace {

constexpr std::string_view kPrivateKey = "looks like a private key";
// A key's name decided, whatever the bytes show (none yet, a compressed
// key, prose).
constexpr std::string_view kNamedLikeKey = "named like a private key";
constexpr std::string_view kCredentials = "looks like it holds passwords or credentials";

bool ends_with_any(std::string_view lowered, std::initializer_list<std::string_view> endings) {
  return std::any_of(endings.begin(), endings.end(), [&](std::string_view end) { return lowered.ends_with(end); });
}

// The endings a compressor or a copy adds to a file's name
// ("id_ed25519.xz", "id_rsa.bak.gz", "id_rsa~", "id_rsa copy"); the bytes
// of a compressed key show nothing of it, so its name decides.
constexpr std::array<std::string_view, 18> kCopyEndings = {
    ".gz", ".xz", ".zst", ".bz2", ".lz4", ".lzma", ".lz", ".z", ".br", ".zip", ".7z",
    ".bak", ".old", ".orig", ".backup", "~", " - copy", " copy"};

// The name without a copy's number (" (2)"), as file managers add one.
std::string_view without_copy_number(std::string_view lowered) {
  if (!lowered.ends_with(")")) return lowered;
  const size_t open = lowered.rfind(" (");
  if (open == std::string_view::npos || open + 3 > lowered.size() - 1) return lowered;
  const std::string_view digits = lowered.substr(open + 2, lowered.size() - 1 - open - 2);
  return std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }) ? lowered.substr(0, open)
                                                                                                 : lowered;
}

// The names ssh-keygen gives a private key ("id_ed25519"), with any of the
// endings above; their public halves (".pub") are meant to be handed out.
// Other names that start with "id_" ("id_card_front.png", "id_token.md")
// are judged by what they hold.
bool is_openssh_key_name(std::string_view lowered) {
  for (bool stripped = true; stripped;) {
    const size_t before = lowered.size();
    lowered = without_copy_number(lowered);
    for (std::string_view ending : kCopyEndings) {
      if (lowered.size() > ending.size() && lowered.ends_with(ending)) lowered.remove_suffix(ending.size());
    }
    stripped = lowered.size() != before;
  }
  for (std::string_view name : {"id_rsa", "id_dsa", "id_ecdsa", "id_ed25519", "id_ecdsa_sk", "id_ed25519_sk", "id_xmss"}) {
    if (lowered == name) return true;
  }
  return false;
}

bool looks_like_key_name(std::string_view lowered) {
  return ends_with_any(lowered, {".pem", ".key", ".p12", ".pfx", ".ppk"}) || is_openssh_key_name(lowered);
}

// ".pem" and ".key" also hold certificates and public keys, which a site
// hands out; only what is shown to be public goes.
bool may_hold_public_keys(std::string_view lowered) { return ends_with_any(lowered, {".pem", ".key"}); }

// A Keynote deck is a ".key" too, and a ZIP archive: judged, as any
// other file, by what it holds.
bool is_zip_archive(std::string_view bytes) { return bytes.starts_with("PK\x03\x04"); }

bool names_password_store(std::string_view lowered) {
  return ends_with_any(lowered, {".kdbx", ".keychain", ".keychain-db"});
}

// What a page is made of; these names and contents are the site's own. A
// script's or style sheet's source map ("bootstrap.bundle.min.js.map") is
// the same code again, its sources escaped in JSON strings, and judged as
// the file it maps. A library's "dist/" ships each script as a CommonJS
// module too ("axios.cjs"), and its type declarations ("index.d.ts",
// "index.d.cts", "index.d.mts") with their maps: the same code and the
// names of its fields, judged as the scripts they belong to.
bool is_page_file(std::string_view lowered) {
  return ends_with_any(lowered, {".html", ".htm", ".css", ".js", ".mjs", ".cjs", ".svg", ".png", ".jpg", ".jpeg",
                                 ".gif", ".webp", ".avif", ".ico", ".woff", ".woff2", ".ttf", ".otf", ".js.map",
                                 ".mjs.map", ".cjs.map", ".css.map", ".d.ts", ".d.cts", ".d.mts", ".d.ts.map",
                                 ".d.cts.map", ".d.mts.map"});
}

// A file named for the credentials it holds: "passwords.txt",
// "credentials.json", "aws-credentials.json", "passwd", "Passwords
// 2024.csv": the name's last word is a credential word and the file is a
// list, table, document or configuration (or has no extension). Pages and
// posts about passwords ("choosing-good-passwords.md",
// "password-reset.json", "forgot-password.html") are judged by what they
// hold.
bool names_credentials(std::string_view lowered) {
  const size_t dot = lowered.rfind('.');
  const std::string_view stem = dot == std::string_view::npos || dot == 0 ? lowered : lowered.substr(0, dot);
  if (stem.size() != lowered.size() &&
      !ends_with_any(lowered, {".txt", ".text", ".csv", ".tsv", ".json", ".yaml", ".yml", ".toml", ".ini", ".cfg",
                               ".conf", ".xml", ".plist", ".xls", ".xlsx", ".ods", ".numbers", ".doc", ".docx",
                               ".odt", ".rtf", ".pdf", ".db", ".sqlite", ".bak", ".old"}))
    return false;
  size_t end = stem.size();
  while (end > 0 && !(stem[end - 1] >= 'a' && stem[end - 1] <= 'z')) --end;
  size_t begin = end;
  while (begin > 0 && stem[begin - 1] >= 'a' && stem[begin - 1] <= 'z') --begin;
  const std::string_view last_word = stem.substr(begin, end - begin);
  for (std::string_view word : {"credential", "credentials", "password", "passwords", "passwd"}) {
    if (last_word == word) return true;
  }
  return false;
}

// A page's messages about the password ("forgot-password.json",
// "locales/de/password.json") are named like one; a translation file is
// judged by what it holds.
bool may_be_translation(std::string_view lowered) {
  if (!ends_with_any(lowered, {".json", ".yaml", ".yml", ".toml", ".ini"})) return false;
  const std::string_view stem = lowered.substr(0, lowered.rfind('.'));
  return stem.ends_with("password");
}

// Text in a single-byte encoding: no NUL, and at most one control
// character in a hundred bytes besides tab, line feed, carriage return,
// form feed and escape. Binary files have both in plenty.
bool looks_like_single_byte_text(std::string_view bytes) {
  size_t controls = 0;
  for (char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    if (b == 0) return false;
    if ((b < 0x20 && b != '\t' && b != '\n' && b != '\r' && b != '\f' && b != 0x1B) || b == 0x7F) ++controls;
  }
  return controls * 100 <= bytes.size();
}

bool has_utf16_mark(std::string_view bytes) { return bytes.starts_with("\xFF\xFE") || bytes.starts_with("\xFE\xFF"); }

// The mark of UTF-16 text written without one, as some editors and
// Windows tools save it: every other byte NUL (the high bytes of letters up
// to U+00FF, in three of every four code units at least) and no NUL among
// the others. Empty when the bytes are not such text.
std::string_view utf16_mark_for_unmarked(std::string_view bytes) {
  if (bytes.size() < 4 || bytes.size() % 2 != 0) return {};
  std::array<size_t, 2> nuls = {0, 0};
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] == '\0') ++nuls[i % 2];
  }
  const size_t units = bytes.size() / 2;
  if (nuls[0] == 0 && nuls[1] * 4 >= units * 3) return "\xFF\xFE";  // little-endian: high bytes second
  if (nuls[1] == 0 && nuls[0] * 4 >= units * 3) return "\xFE\xFF";
  return {};
}

}  // namespace

std::optional<std::string_view> private_file_reason(const PublishedFile& file) {
  const size_t slash = file.path.rfind('/');
  const std::string lowered = base::ascii_lower(slash == std::string_view::npos ? file.path : file.path.substr(slash + 1));
  const bool page = is_page_file(lowered);
  // A name that may hold something public is judged by what the file
  // holds, once its bytes are there; the others refuse by the name alone,
  // as every road judges them before any bytes are read. The reason says
  // which decided: a "*.pem" or "*.key" whose bytes show a key looks like
  // one, one of prose or of bytes that show nothing is named like one.
  const bool key_name = looks_like_key_name(lowered);
  if (key_name && !may_hold_public_keys(lowered)) return kNamedLikeKey;
  const bool named_like_key = key_name && file.bytes &&
                              !secret_scan::is_public_key_material(*file.bytes) &&
                              !(lowered.ends_with(".key") && is_zip_archive(*file.bytes));
  if (!named_like_key && (names_password_store(lowered) || names_credentials(lowered)) &&
      (!may_be_translation(lowered) || (file.bytes && !secret_scan::looks_like_translation(*file.bytes))))
    return kCredentials;
  if (!file.bytes) return std::nullopt;

  const std::string_view bytes = *file.bytes;
  if (secret_scan::is_binary_private_key(bytes)) return kPrivateKey;
  // A workbook's cells are zipped: a list of passwords kept as a
  // spreadsheet is judged by the text ingest reads of it.
  if (is_zip_archive(bytes)) {
    const auto cells = sources::xlsx_text(bytes);
    if (cells.ok() && secret_scan::holds_credential(*cells)) return kCredentials;
  }
  // NUL is valid UTF-8, so UTF-16 without its mark would pass for it.
  std::optional<std::string> decoded;
  const std::string_view unmarked = has_utf16_mark(bytes) ? std::string_view() : utf16_mark_for_unmarked(bytes);
  const bool utf8 = unmarked.empty() && base::is_valid_utf8(bytes);
  if (!unmarked.empty()) {
    decoded = models::decode_text_file(std::string(unmarked) + std::string(bytes));
  } else if (!utf8 && (has_utf16_mark(bytes) || looks_like_single_byte_text(bytes))) {
    decoded = models::decode_text_file(bytes);
  }
  const bool is_text = utf8 || decoded.has_value();
  const std::string_view judged = decoded ? std::string_view(*decoded) : bytes;
  if (secret_scan::holds_private_key(judged)) return kPrivateKey;
  if (named_like_key) return kNamedLikeKey;
  if (secret_scan::holds_sure_credential(judged) || (is_text && !page && secret_scan::holds_credential(judged)))
    return kCredentials;
  return std::nullopt;
}

}  // namespace tq::handlers
