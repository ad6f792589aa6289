#include "secret_scan/secret_links.h"

#include <algorithm>
#include <array>
#include <vector>

#include "base/text.h"
#include "secret_scan/secret_assignments.h"
#include "secret_scan/secret_tokens.h"

namespace tq::secret_scan {

namespace {

constexpr std::string_view kLinkPlaceholder = "[redacted: url credentials]";

bool is_signature_name(std::string_view name) {
  const std::string lower = base::ascii_lower(name);
  return lower == "sig" || lower == "key" || lower == "auth" || lower.ends_with("signature") ||
         lower.ends_with("credential");
}

bool looks_like_key_segment(std::string_view segment) {
  return segment.size() >= 16 && std::all_of(segment.begin(), segment.end(), is_secret_token_char) &&
         !std::all_of(segment.begin(), segment.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
         shannon_entropy(segment) > 3.0;
}

size_t authority_start(std::string_view line, TextSpan link) { return line.find("://", link.begin) + 3; }

size_t end_of_authority(std::string_view line, TextSpan link) {
  size_t end = authority_start(line, link);
  while (end < link.end && std::string_view("/?#").find(line[end]) == std::string_view::npos) ++end;
  return end;
}

// The password of the link's user information ("scheme://user:password@host"),
// or an empty span.
TextSpan user_password(std::string_view line, TextSpan link) {
  const size_t authority = authority_start(line, link);
  const std::string_view host_part = line.substr(authority, end_of_authority(line, link) - authority);
  const size_t at = host_part.rfind('@');
  if (at == std::string_view::npos) return {};
  const size_t colon = host_part.find(':');
  if (colon == std::string_view::npos || colon + 1 >= at) return {};
  return {authority + colon + 1, authority + at};
}

void find_link_cuts(std::string_view line, TextSpan link, std::vector<TextSpan>& cuts) {
  const size_t authority = authority_start(line, link);
  const size_t authority_end = end_of_authority(line, link);
  if (const TextSpan password = user_password(line, link);
      password.end > password.begin && !is_stand_in_secret(line.substr(password.begin, password.end - password.begin)))
    cuts.push_back(password);
  size_t path_end = authority_end;
  while (path_end < link.end && line[path_end] != '?' && line[path_end] != '#') ++path_end;
  const std::string_view address = line.substr(authority, path_end - authority);
  if (base::ascii_lower(address).find("hook") != std::string_view::npos) {
    for (size_t start = authority_end; start < path_end;) {
      size_t slash = line.substr(0, path_end).find('/', start);
      if (slash == std::string_view::npos || slash > path_end) slash = path_end;
      if (looks_like_key_segment(line.substr(start, slash - start))) cuts.push_back({start, slash});
      start = slash + 1;
    }
  }
  if (path_end >= link.end || line[path_end] != '?') return;
  // Every search stays inside the link: a line of a sitemap holds
  // thousands of them.
  const std::string_view link_text = line.substr(0, link.end);
  size_t query_end = link_text.find('#', path_end);
  if (query_end == std::string_view::npos) query_end = link.end;
  for (size_t start = path_end + 1; start < query_end;) {
    size_t end = link_text.find_first_of("&;", start);
    if (end == std::string_view::npos || end > query_end) end = query_end;
    const size_t equals = link_text.substr(0, end).find('=', start);
    if (equals != std::string_view::npos && equals + 1 < end) {
      const std::string_view name = line.substr(start, equals - start);
      if (key_holds_secret(name) || is_signature_name(name)) cuts.push_back({equals + 1, end});
    }
    start = end + 1;
  }
}

}  // namespace

bool holds_link_password(std::string_view line) {
  for (const TextSpan& link : find_links(line)) {
    const TextSpan span = user_password(line, link);
    const std::string_view password = line.substr(span.begin, span.end - span.begin);
    if (!password.empty() && !is_stand_in_secret(password)) return true;
  }
  return false;
}

bool redact_link_credentials(std::string& line) {
  if (line.find("://") == std::string::npos) return false;
  std::vector<TextSpan> cuts;
  for (const TextSpan& link : find_links(line)) find_link_cuts(line, link, cuts);
  return replace_spans(line, std::move(cuts), kLinkPlaceholder);
}

}  // namespace tq::secret_scan
