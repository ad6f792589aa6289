/*
 * Undoes mbox quoting and finds a part's file name. The unquoting copies each line together with
 * its line end, so CRLF and a missing final line feed pass through unchanged.
 */
#include "sources/mail_parts.h"

namespace tq::sources {

namespace {
bool is_digit(char c) { return c >= '0' && c <= '9'; }
}  // namespace

bool has_separator_time(std::string_view line) {
  // The bound keeps line[i + 4] inside the line; the shortest match is 10 bytes, "From 12:30" with
  // i = 5.
  for (size_t i = 5; i + 5 <= line.size(); ++i) {
    if (is_digit(line[i]) && is_digit(line[i + 1]) && line[i + 2] == ':' && is_digit(line[i + 3]) &&
        is_digit(line[i + 4])) {
      return true;
    }
  }
  return false;
}

std::string unquote_mbox_message(std::string_view message) {
  std::string out;
  out.reserve(message.size());
  bool first = true;
  for (size_t start = 0; start < message.size();) {
    size_t end = message.find('\n', start);
    end = end == std::string_view::npos ? message.size() : end + 1;
    const std::string_view line = message.substr(start, end - start);
    start = end;
    if (first) {
      first = false;
      if (line.rfind("From ", 0) == 0 && has_separator_time(line)) continue;
    }
    // marks counts the leading ">": ">>From x" has 2 and becomes ">From x", while "> From x" stays
    // because a space follows the mark.
    const size_t marks = line.find_first_not_of('>');
    if (marks != std::string_view::npos && marks > 0 && line.compare(marks, 5, "From ") == 0) {
      out.append(line.substr(1));
    } else {
      out.append(line);
    }
  }
  return out;
}

std::optional<std::string> attachment_file_name(GMimeObject* part) {
  if (part == nullptr) return std::nullopt;
  if (const char* name = g_mime_object_get_content_disposition_parameter(part, "filename")) return std::string(name);
  if (const char* name = g_mime_object_get_content_type_parameter(part, "name")) return std::string(name);
  return std::nullopt;
}

}  // namespace tq::sources
