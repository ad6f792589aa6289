#include "handlers/live/published_files.h"

#include <algorithm>
#include <initializer_list>

#include "base/text.h"
#include "models/text_pieces.h"
#include "secret_scan/secret_scan.h"

namespace tq::handlers {
namespace {

constexpr std::string_view kPrivateKey = "looks like a private key";
constexpr std::string_view kCredentials = "looks like it holds passwords or credentials";

bool ends_with_any(std::string_view lowered, std::initializer_list<std::string_view> endings) {
  return std::any_of(endings.begin(), endings.end(), [&](std::string_view end) { return lowered.ends_with(end); });
}

bool looks_like_key_name(std::string_view lowered) {
  return ends_with_any(lowered, {".pem", ".key", ".p12", ".pfx", ".ppk"}) || lowered.starts_with("id_");
}

bool names_password_store(std::string_view lowered) {
  return ends_with_any(lowered, {".kdbx", ".keychain", ".keychain-db"});
}

// What a page is made of; these names and contents are the site's own.
bool is_page_file(std::string_view lowered) {
  return ends_with_any(lowered, {".html", ".htm", ".css", ".js", ".mjs", ".svg", ".png", ".jpg", ".jpeg", ".gif",
                                 ".webp", ".avif", ".ico", ".woff", ".woff2", ".ttf", ".otf"});
}

bool names_credentials(std::string_view lowered) {
  for (std::string_view word : {"credential", "password", "passwd"}) {
    if (lowered.find(word) != std::string_view::npos) return true;
  }
  return false;
}

// A binary OpenPGP file whose first packet is a secret key or subkey (tags
// 5 and 7), as "gpg --export-secret-keys" writes it.
bool opens_with_openpgp_secret_key(std::string_view bytes) {
  if (bytes.empty()) return false;
  const auto first = static_cast<unsigned char>(bytes.front());
  if ((first & 0x80) == 0) return false;
  const unsigned tag = (first & 0x40) != 0 ? (first & 0x3F) : ((first >> 2) & 0x0F);
  return tag == 5 || tag == 7;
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

}  // namespace

std::optional<std::string_view> private_file_reason(const PublishedFile& file) {
  const size_t slash = file.path.rfind('/');
  const std::string lowered = base::ascii_lower(slash == std::string_view::npos ? file.path : file.path.substr(slash + 1));
  if (looks_like_key_name(lowered)) return kPrivateKey;
  const bool page = is_page_file(lowered);
  if (names_password_store(lowered) || (names_credentials(lowered) && !page)) return kCredentials;
  if (!file.bytes) return std::nullopt;

  const std::string_view bytes = *file.bytes;
  if (lowered.ends_with(".gpg") && opens_with_openpgp_secret_key(bytes)) return kPrivateKey;
  std::optional<std::string> decoded;
  const bool utf8 = base::is_valid_utf8(bytes);
  if (!utf8 && (has_utf16_mark(bytes) || looks_like_single_byte_text(bytes))) decoded = models::decode_text_file(bytes);
  const bool is_text = utf8 || decoded.has_value();
  const std::string_view judged = decoded ? std::string_view(*decoded) : bytes;
  if (secret_scan::holds_private_key(judged)) return kPrivateKey;
  if (secret_scan::holds_sure_credential(judged) || (is_text && !page && secret_scan::holds_credential(judged)))
    return kCredentials;
  return std::nullopt;
}

std::optional<std::string> refuse_private_files(const std::vector<PublishedFile>& files) {
  for (const PublishedFile& file : files) {
    if (auto why = private_file_reason(file)) {
      return std::string(file.path) + " " + std::string(*why) +
             ", which is never published, so nothing was sent. next: move it out of the folder, or publish the "
             "site's own folder.";
    }
  }
  return std::nullopt;
}

}  // namespace tq::handlers
