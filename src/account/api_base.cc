/*
 * Decides whether a text may serve as the account service's base and returns it in the form that
 * request paths are appended to. The text is cut into scheme, host, port and path, and the first
 * broken rule ends the check with its own message. The rule for plain http comes last because it
 * needs the host already separated.
 */
#include "account/api_base.h"

#include <cctype>

namespace tq::account {

namespace {

Err<ApiError> bad_base(std::string message) { return make_err(ApiError{"bad_api_base", std::move(message), 0}); }

// Compares the whole host, so "localhost.example" does not pass. The IPv6 form has brackets
// because the caller keeps them in the host.
bool is_local_host(std::string_view host) {
  return host == "localhost" || host == "127.0.0.1" || host == "[::1]";
}

bool is_host_name(std::string_view host) {
  if (host.empty()) return false;
  for (char c : host) {
    const auto u = static_cast<unsigned char>(c);
    if (!std::isalnum(u) && c != '-' && c != '.') return false;
  }
  return true;
}

bool is_ipv6_literal(std::string_view inside) {
  if (inside.empty()) return false;
  for (char c : inside) {
    if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') return false;
  }
  return true;
}

}  // namespace

Result<std::string, ApiError> check_api_base(std::string_view base) {
  constexpr std::string_view kHttps = "https://";
  constexpr std::string_view kHttp = "http://";
  bool plain_http = false;
  std::string_view rest;
  if (base.substr(0, kHttps.size()) == kHttps) {
    rest = base.substr(kHttps.size());
  } else if (base.substr(0, kHttp.size()) == kHttp) {
    plain_http = true;
    rest = base.substr(kHttp.size());
  } else {
    return bad_base("the API base must start with https://");
  }
  if (rest.find_first_of("?#") != std::string_view::npos) {
    return bad_base("the API base must not contain a query or fragment");
  }
  const size_t slash = rest.find('/');
  // Without a slash the position is npos, and substr then takes the whole rest.
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  if (authority.find('@') != std::string_view::npos) {
    return bad_base("the API base must not contain a user name or password");
  }
  std::string_view host;
  std::string_view port;
  // Brackets are handled first, since the colons inside an IPv6 address would otherwise be taken
  // for the start of a port.
  if (!authority.empty() && authority.front() == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return bad_base("the API base has an unterminated IPv6 host");
    host = authority.substr(0, close + 1);
    if (!is_ipv6_literal(host.substr(1, host.size() - 2))) return bad_base("the API base has an invalid host");
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return bad_base("the API base has an invalid host");
      port = after.substr(1);
      if (port.empty()) return bad_base("the API base has an invalid port");
    }
  } else {
    const size_t colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) {
      // Splits at the first colon, so "a:1:2" gives the port "1:2", which the digit check below
      // refuses.
      port = authority.substr(colon + 1);
      if (port.empty()) return bad_base("the API base has an invalid port");
    }
    if (!is_host_name(host)) return bad_base("the API base has an invalid host");
  }
  if (!port.empty()) {
    // Five digits at most keep the sum at 99999 or less, so it can't overflow before the range
    // check.
    if (port.size() > 5) return bad_base("the API base has an invalid port");
    unsigned value = 0;
    for (char c : port) {
      if (!std::isdigit(static_cast<unsigned char>(c))) return bad_base("the API base has an invalid port");
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value == 0 || value > 65535) return bad_base("the API base has an invalid port");
  }
  if (path == "/") path = {};
  if (!path.empty()) return bad_base("the API base must be an origin with no path");
  if (plain_http && !is_local_host(host)) return bad_base("plain http is only allowed for localhost");
  std::string out(base);
  if (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

}  // namespace tq::account
