/*
 * Answers the studio window's requests for its own page and for previews of project files.
 * split_uri reduces an address to host and path; the studio's page is then matched against a few
 * fixed paths, while a preview takes its slug from the host and its file from the path. A request
 * that fails at any step gets the default AssetResponse, with no reason given.
 */
#include "studio_app/studio_protocols.h"

#include "base/text.h"
#include "live/storage_files.h"
#include "platform/pinned_folder.h"
#include "studio/project_paths.h"
#include "studio_app/page_assets.h"
#include "studio_app/web_origins.h"

namespace tq::studio_app {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes in a single pass, so "%2541" becomes "%41" and not "A". A percent sign without two hex
// digits after it is kept as it stands.
std::string percent_decoded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int high = hex_value(text[i + 1]);
      const int low = hex_value(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out += static_cast<char>(high * 16 + low);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

AssetResponse found(std::string content_type, std::string body) {
  return AssetResponse{200, std::move(content_type), std::move(body)};
}

}  // namespace

std::optional<UriParts> split_uri(std::string_view uri) {
  const size_t scheme_end = uri.find("://");
  if (scheme_end == std::string_view::npos) return std::nullopt;
  std::string_view rest = uri.substr(scheme_end + 3);
  rest = rest.substr(0, rest.find_first_of("?#"));
  const size_t slash = rest.find('/');
  UriParts parts;
  parts.host = std::string(rest.substr(0, slash));
  parts.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  // User details are removed before the port. In "user:pw@h:80" this leaves "h:80" and then "h";
  // were the order reversed, a colon in "user:pw@h" would cut off the host.
  const size_t at = parts.host.rfind('@');
  if (at != std::string::npos) parts.host.erase(0, at + 1);
  const size_t colon = parts.host.rfind(':');
  if (colon != std::string::npos) parts.host.erase(colon);
  if (parts.host.empty()) return std::nullopt;
  return parts;
}

AssetResponse serve_studio_asset(std::string_view uri) {
  const auto parts = split_uri(uri);
  // An address that cannot be split becomes an empty path, which matches none of the names below.
  const std::string path = parts ? parts->path : "";
  if (path == "/" || path == "/index.html") return found("text/html; charset=utf-8", std::string(studio_index_html()));
  if (path == "/studio.js") return found("text/javascript; charset=utf-8", std::string(studio_js()));
  if (path == "/studio.css") return found("text/css; charset=utf-8", std::string(studio_css()));
  return AssetResponse{};
}

AssetResponse serve_preview_request(const std::filesystem::path& sites_root, std::string_view uri) {
  const auto parts = split_uri(uri);
  if (!parts) return AssetResponse{};
  const auto slug = preview_slug_from_host(parts->host);
  if (!slug) return AssetResponse{};
  auto file = read_preview_file(sites_root, *slug, parts->path);
  if (!file) return AssetResponse{};
  return found(std::move(file->content_type), std::move(file->bytes));
}

std::optional<PreviewFile> read_preview_file(const std::filesystem::path& sites_root, std::string_view slug,
                                             std::string_view request_path) {
  if (!studio::is_valid_slug(slug)) return std::nullopt;
  std::string_view rest = request_path;
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  std::string relative(rest);
  // Tested before decoding, so only a literal trailing slash asks for the index page: "docs/"
  // becomes "docs/index.html", but "docs%2F" does not.
  if (relative.empty() || relative.back() == '/') relative += "index.html";
  // Must come before clean_relative_path, so that the path rules see "%2e%2e" as "..".
  relative = percent_decoded(relative);
  if (!base::is_valid_utf8(relative)) return std::nullopt;
  auto components = studio::clean_relative_path(relative);
  if (!components.ok()) return std::nullopt;
  // Opened one name at a time without following a link at any step, and a
  // file with a second (hard) link refused: a link inside the project could
  // lead to its own .tavelquorn folder (the saved conversation) as easily as
  // out of it, and the page is the AI's.
  auto sites = platform::PinnedFolder::open(sites_root, false);
  if (!sites.ok()) return std::nullopt;
  auto folder = sites->child(slug, false);
  // Walks every component but the last, which names the file: for "a/b/c.html" it enters a and
  // then b. The first failure ends the loop and is caught by the check below.
  for (size_t i = 0; folder.ok() && i + 1 < components->size(); ++i) folder = folder->child((*components)[i], false);
  if (!folder.ok()) return std::nullopt;
  // The cap bounds how much one preview request can load into memory.
  auto read = folder->read_unshared_file(components->back(), kPreviewFileCap);
  if (!read.ok()) return std::nullopt;
  PreviewFile out;
  out.bytes.assign(read->begin(), read->end());
  // The type follows from the file's name, not from its bytes.
  out.content_type = std::string(live::mime_type_for(components->back()));
  return out;
}
}  // namespace tq::studio_app
