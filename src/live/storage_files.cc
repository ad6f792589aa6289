/*
 * Brings storage paths to one form, turns given content into the bytes to store, and picks a
 * content type from a file extension. The three functions are independent and share no state.
 * Refused input comes back as a folder error whose message is the text shown, while an unknown
 * extension is no error and gets a general type.
 */
#include "live/storage_files.h"

#include <algorithm>
#include <array>
#include <utility>

#include "base/base64.h"
#include "base/text.h"

namespace tq::live {
namespace {

LiveError bad_storage_path() { return LiveError::folder("give a storage path like photos/cake.jpg (no .. segments)"); }

}  // namespace

Result<std::string, LiveError> normalize_storage_path(std::string_view text) {
  std::string path(base::trim_unicode_space(text));
  // Done before the split, so that the ".." in "a\..\b" is seen as a segment of its own and
  // refused.
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  std::string joined;
  size_t start = 0;
  while (start < path.size()) {
    // After the last slash find gives npos, and min turns that into the end of the text; start
    // then passes the end and the loop stops. "/photos//cake.jpg" yields "photos" and "cake.jpg",
    // joined as "photos/cake.jpg".
    const size_t end = std::min(path.find('/', start), path.size());
    const std::string_view segment = std::string_view(path).substr(start, end - start);
    start = end + 1;
    if (segment.empty()) continue;
    // Whole segments are compared, so a name like "..a" is accepted.
    if (segment == "." || segment == "..") return make_err(bad_storage_path());
    if (!joined.empty()) joined += '/';
    joined += segment;
  }
  // Catches empty text and text of slashes only. It also guarantees that path has a last character
  // for the next test.
  if (joined.empty()) return make_err(bad_storage_path());
  if (path.back() == '/') joined += '/';
  return joined;
}

Result<std::string, LiveError> decode_storage_content(std::string_view content,
                                                      const std::optional<std::string>& encoding) {
  // Text content keeps its surrounding white space; only base64 content is trimmed.
  if (!encoding) return std::string(content);
  const std::string name = base::ascii_lower(base::trim_unicode_space(*encoding));
  if (name == "utf8" || name == "utf-8") return std::string(content);
  if (name == "base64") {
    auto bytes = base::decode_base64(base::trim_unicode_space(content));
    if (!bytes) return make_err(LiveError::folder("content isn't valid base64"));
    return std::move(*bytes);
  }
  return make_err(LiveError::folder("encoding must be utf8 or base64, not " + name));
}

std::string_view mime_type_for(std::string_view path) {
  // The count must match the rows: a larger one would add empty pairs, and a path ending in "."
  // would match their empty extension. The returned views point at literals, so they outlive the
  // call.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 28> kTypes = {{
      {"html", "text/html; charset=utf-8"},
      {"htm", "text/html; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"},
      {"txt", "text/plain; charset=utf-8"},
      {"md", "text/plain; charset=utf-8"},
      {"csv", "text/plain; charset=utf-8"},
      {"json", "application/json"},
      {"webmanifest", "application/manifest+json"},
      {"xml", "application/xml"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"svg", "image/svg+xml"},
      {"webp", "image/webp"},
      {"avif", "image/avif"},
      {"ico", "image/x-icon"},
      {"pdf", "application/pdf"},
      {"zip", "application/zip"},
      {"mp3", "audio/mpeg"},
      {"mp4", "video/mp4"},
      {"webm", "video/webm"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},
      {"otf", "font/otf"},
  }};
  // Only the part after the last dot counts: "a.tar.gz" looks up "gz". A dot in a folder name does
  // no harm, as "v1.2/readme" looks up "2/readme", finds nothing and gets the fallback.
  const size_t dot = path.rfind('.');
  if (dot != std::string_view::npos) {
    const std::string extension = base::ascii_lower(path.substr(dot + 1));
    for (const auto& [name, type] : kTypes) {
      if (name == extension) return type;
    }
  }
  return "application/octet-stream";
}

}  // namespace tq::live
