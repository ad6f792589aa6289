/*
 * Derives the names a project goes by: its slug, kind, older-style id and folder paths.
 * `slugify_name` decodes the typed name one character at a time, reduces it to lowercase ASCII
 * letters, digits and single hyphens, and then adjusts the length and avoids reserved words. The
 * path helpers check the slug or id before building a path from it and touch nothing on disk. No
 * state is shared between calls.
 */
#include "studio/project_names.h"

#include <algorithm>
#include <array>
#include <cstdlib>

#include "account/labels.h"
#include "base/text.h"
#include "crypto/sha256.h"
#include "platform/user_folders.h"
#include "studio/project_paths.h"

namespace tq::studio {
namespace {

constexpr std::array<std::string_view, 28> kReservedWords = {
    "www",     "api",       "app",     "admin", "account", "accounts", "billing", "control", "customers", "dashboard",
    "docs",    "help",      "live",    "mail",  "tavelquorn", "status", "support", "abuse",  "staging",   "dev",
    "test",    "static",    "cdn",     "assets", "login",  "signin",   "signup",  "auth"};

// The ASCII letter a Latin-1 letter is written as in a slug, or 0.
char latin1_letter(char32_t c) {
  if ((c >= 0xC0 && c <= 0xC5) || (c >= 0xE0 && c <= 0xE5)) return 'a';
  if (c == 0xC7 || c == 0xE7) return 'c';
  if ((c >= 0xC8 && c <= 0xCB) || (c >= 0xE8 && c <= 0xEB)) return 'e';
  if ((c >= 0xCC && c <= 0xCF) || (c >= 0xEC && c <= 0xEF)) return 'i';
  if (c == 0xD1 || c == 0xF1) return 'n';
  if ((c >= 0xD2 && c <= 0xD6) || c == 0xD8 || (c >= 0xF2 && c <= 0xF6) || c == 0xF8) return 'o';
  if ((c >= 0xD9 && c <= 0xDC) || (c >= 0xF9 && c <= 0xFC)) return 'u';
  if (c == 0xDD || c == 0xFD || c == 0xFF) return 'y';
  return 0;
}

void append_slug_char(std::string& slug, char32_t c) {
  if (c >= 'A' && c <= 'Z') {
    slug += static_cast<char>(c - 'A' + 'a');
  } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
    slug += static_cast<char>(c);
  } else if (!slug.empty() && slug.back() != '-') {
    slug += '-';
  }
}

}  // namespace

std::string slugify_name(std::string_view name) {
  std::string slug;
  for (size_t pos = 0; pos < name.size();) {
    char32_t c = 0;
    size_t length = base::decode_utf8_at(name, pos, c);
    if (length == 0) {
      // Without a length of 1, `pos` would not advance and the loop would never end.
      length = 1;
      c = 0xFFFD;  // a stray byte counts as one other character
    }
    pos += length;
    // Apostrophes, straight or curly, vanish without leaving a hyphen: "Tom & Ann's Café" becomes
    // "tom-and-anns-cafe".
    if (c == '\'' || c == 0x2019) continue;
    if (c == '&') {
      for (char part : std::string_view(" and ")) append_slug_char(slug, static_cast<char32_t>(part));
      continue;
    }
    if (const char letter = latin1_letter(c)) c = static_cast<char32_t>(letter);
    append_slug_char(slug, c);
  }
  // By now the slug is pure ASCII, so the cut cannot split a character. It comes before the
  // trimming because it may leave a hyphen at the end.
  if (slug.size() > 40) slug.resize(40);
  const size_t first = slug.find_first_not_of('-');
  slug = first == std::string::npos ? std::string() : slug.substr(first, slug.find_last_not_of('-') - first + 1);
  if (slug.empty()) return "site-new";
  // Short results are lengthened, so "ab" gives "site-ab". Only whole slugs are compared with the
  // reserved words below: "admin" becomes "admin-site", while "admin-2" stays.
  if (slug.size() <= 2) slug = "site-" + slug;
  for (std::string_view word : kReservedWords) {
    if (slug == word) return slug + "-site";
  }
  return slug;
}

// The comparison is exact, so "Flyer" with a capital also becomes "site".
std::string normalize_project_kind(std::string_view kind) {
  if (kind == "flyer" || kind == "email" || kind == "report") return std::string(kind);
  return "site";
}

std::string legacy_project_id(std::string_view account_id, std::string_view slug) {
  std::string input(account::kStudioLegacyProjectLabel);
  // The line break keeps the two parts apart: "ab" with "c" and "a" with "bc" hash different text.
  // The same pair gives the same id each time, so changing this layout would change existing ids.
  input.append(account_id).append("\n").append(slug);
  const crypto::Digest32 digest = crypto::sha256_digest(crypto::bytes_of(input));
  // The first 16 of the digest's 32 bytes make an id of 32 hex digits.
  return crypto::to_hex(crypto::ByteView(digest.data(), 16));
}

std::filesystem::path sites_root() {
  if (const char* set = std::getenv("TAVELQUORN_STUDIO_SITES")) return std::filesystem::path(set);
  return platform::home_dir().value_or(std::filesystem::path(".")) / "TavelQuorn Sites";
}

Result<std::filesystem::path, std::string> project_dir_for_slug(const std::filesystem::path& root,
                                                                std::string_view slug) {
  if (!is_valid_slug(slug)) return make_err(base::debug_quoted(slug) + " is not a valid site name");
  return root / std::string(slug);
}

int64_t unix_seconds(std::chrono::system_clock::time_point time) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
  // Times before 1970 become 0 instead of a negative number.
  return seconds < 0 ? 0 : static_cast<int64_t>(seconds);
}

Result<std::filesystem::path, std::string> restoring_dir_path(const std::filesystem::path& parent,
                                                              std::string_view project_id) {
  // Only lowercase hex passes, so the folder name cannot contain a slash or a dot taken from the
  // id. An id shorter than 12 digits is used whole; "0123456789abcdef" gives
  // ".restoring-0123456789ab".
  const bool hex = !project_id.empty() && std::all_of(project_id.begin(), project_id.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
  });
  if (!hex) return make_err(std::string("not a project id"));
  return parent / (".restoring-" + std::string(project_id.substr(0, 12)));
}

}  // namespace tq::studio
