/*
 * Decides which names a walk passes over and converts between file system paths and the text forms
 * stored for them. The name tests delegate to the shared repository lists. The path functions work
 * on text alone and never consult the disk, so they also work for paths that no longer exist.
 * Escaping and unescaping of non-UTF-8 bytes form a pair and have to change together.
 */
#include "ingest/walk_rules.h"

#include <charconv>
#include <cstdio>
#include <vector>

#include "base/text.h"
#include "base/unicode_case.h"
#include "sources/repo_walk.h"

namespace tq::ingest {

bool is_skipped_folder_name(std::string_view name) { return sources::is_ignored_repo_entry(name, true); }

bool is_skipped_dir_name(std::string_view name, const std::set<std::string>& include_names) {
  // Only the name is lowercased here, so the include names must already be lowercase to match.
  return is_skipped_folder_name(name) && !include_names.contains(base::full_lowercase(name));
}

bool path_has_ignored_repo_part(std::string_view relative_path) {
  const std::vector<std::string_view> parts = base::split_on(relative_path, '/');
  // Writing `i + 1 < size` avoids unsigned wrap on an empty list and leaves the last part out.
  // "build/x.txt" is caught here, while a final "build" is judged as a file name.
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    if (is_skipped_folder_name(parts[i])) return true;
  }
  return !parts.empty() && sources::is_ignored_repo_entry(parts.back(), false);
}

bool is_secret_file_name(std::string_view name) { return sources::matches_any_glob(name); }

std::string relative_slash_path(const std::filesystem::path& root, const std::filesystem::path& path) {
  std::filesystem::path relative;
  auto p = path.begin();
  bool below = true;
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    // A root written with a trailing slash ends in an empty component, which has no counterpart in
    // the path and must not count as a mismatch.
    if (r->empty() && std::next(r) == root.end()) break;
    if (p == path.end() || *p != *r) {
      below = false;
      break;
    }
  }
  std::string text;
  if (below) {
    for (; p != path.end(); ++p) {
      if (p->empty()) continue;
      if (!text.empty()) text.push_back('/');
      text.append(p->string());
    }
  } else {
    text = path.string();
  }
  // Has to run before source_uri_form, whose escapes contain backslashes that this loop would
  // otherwise turn into slashes.
  for (char& c : text)
    if (c == '\\') c = '/';
  return below ? source_uri_form(text) : text;
}

std::string source_uri_form(std::string_view path_bytes) {
  if (base::is_valid_utf8(path_bytes)) return std::string(path_bytes);
  std::string out;
  out.reserve(path_bytes.size() + 8);
  char buf[8];
  for (size_t pos = 0; pos < path_bytes.size();) {
    char32_t c = 0;
    const size_t len = base::decode_utf8_at(path_bytes, pos, c);
    if (len == 0) {
      // One undecodable byte is escaped at a time, so 0xE9 becomes "\x{e9}": six characters and a
      // terminator, which fit the buffer of eight.
      std::snprintf(buf, sizeof buf, "\\x{%x}", static_cast<unsigned char>(path_bytes[pos]));
      out += buf;
      ++pos;
      continue;
    }
    out.append(path_bytes.substr(pos, len));
    pos += len;
  }
  return out;
}

std::string path_bytes_of_source_uri(std::string_view source_uri) {
  if (source_uri.find('\\') == std::string_view::npos) return std::string(source_uri);
  std::string out;
  out.reserve(source_uri.size());
  for (size_t pos = 0; pos < source_uri.size();) {
    // "\x{" one or two hex digits "}"
    if (source_uri.compare(pos, 3, "\\x{") == 0) {
      const size_t close = source_uri.find('}', pos + 3);
      const std::string_view digits =
          close == std::string_view::npos ? std::string_view() : source_uri.substr(pos + 3, close - pos - 3);
      unsigned value = 0;
      const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, 16);
      // Anything but one or two hex digits filling the braces is copied through unchanged, so
      // "\x{123}" stays as text while "\x{e9}" becomes one byte.
      if (!digits.empty() && digits.size() <= 2 && ec == std::errc() && end == digits.data() + digits.size()) {
        out.push_back(static_cast<char>(value));
        pos = close + 1;
        continue;
      }
    }
    out.push_back(source_uri[pos]);
    ++pos;
  }
  return out;
}

std::string normalize_path_lexically(std::string_view path) {
  std::string prefix;
  if (path.size() >= 2 && path[1] == ':' &&
      ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'))) {
    prefix = std::string(path.substr(0, 2));
    path.remove_prefix(2);
  }
  const bool rooted = !path.empty() && (path.front() == '/' || path.front() == '\\');
  // The output uses a backslash only if the text has backslashes and no forward slash; mixed input
  // comes out with "/".
  const char separator = path.find('/') == std::string_view::npos && path.find('\\') != std::string_view::npos ? '\\' : '/';
  std::vector<std::string_view> parts;
  size_t start = 0;
  // Start may equal the size, which gives a last empty part that is dropped; the next start lies
  // past the end and stops the loop.
  while (start <= path.size()) {
    size_t end = path.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    if (part.empty() || part == ".") {
      // nothing
    } else if (part == "..") {
      // "a/../../b" gives "../b", since the second ".." has nothing left to remove, while
      // "/a/../../b" gives "/b" because nothing lies above the root.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
    } else {
      parts.push_back(part);
    }
    start = end + 1;
  }
  std::string out = prefix;
  if (rooted) out.push_back(separator);
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out.push_back(separator);
    out.append(parts[i]);
  }
  return out;
}

}  // namespace tq::ingest
