/*
 * Splits a relay address into the pieces needed for the connection and the websocket upgrade, or
 * returns the reason for refusing it. The text is cut from left to right into scheme, authority
 * and tail, and the authority then into host and port. Checks run along with the cuts, and the
 * loopback rule for plain ws comes last because it needs the finished host.
 */
#include "relay/relay_address.h"

#include <charconv>

#include "base/text.h"
#include "http/service_address.h"

namespace tq::relay {

Result<RelayAddress, std::string> parse_relay_address(std::string_view text) {
  // Bytes are taken as unsigned, or those from 0x80 up could turn negative and be refused as
  // control characters.
  for (unsigned char c : text) {
    if (c <= 0x20 || c == 0x7F) return make_err(std::string("invalid character in the address"));
  }
  const size_t scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0) {
    return make_err(std::string("relative URL without a base"));
  }
  RelayAddress out;
  const std::string_view scheme = text.substr(0, scheme_end);
  if (base::equals_ignore_ascii_case(scheme, "wss")) {
    out.tls = true;
  } else if (base::equals_ignore_ascii_case(scheme, "ws")) {
    out.tls = false;
  } else {
    return make_err("the scheme " + std::string(scheme) + " is not ws or wss");
  }
  std::string_view rest = text.substr(scheme_end + 3);
  // The authority ends at the first slash, question mark or hash; without one it is the whole rest
  // and the tail is empty.
  const size_t authority_end = rest.find_first_of("/?#");
  const std::string_view authority = rest.substr(0, authority_end);
  std::string_view tail = authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);
  // A fragment is not sent to a server, so "/a?b#c" leaves "/a?b".
  if (const size_t fragment = tail.find('#'); fragment != std::string_view::npos) tail = tail.substr(0, fragment);
  // Looks at the authority alone, so an @ in the path or query is allowed.
  if (authority.find('@') != std::string_view::npos) {
    return make_err(std::string("a relay address carries no user name or password"));
  }
  std::string_view host;
  std::string_view port;
  bool port_given = false;  // a ':' after the host, which must be followed by digits
  // An IPv6 literal has colons of its own, so the closing bracket, not a colon, marks where the
  // host ends: "[::1]:8080" gives "::1" and "8080".
  if (!authority.empty() && authority.front() == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return make_err(std::string("invalid IPv6 address"));
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return make_err(std::string("invalid port number"));
      port = after.substr(1);
      port_given = true;
    }
    if (host.empty() || host.find_first_not_of("0123456789abcdefABCDEF:.") != std::string_view::npos) {
      return make_err(std::string("invalid IPv6 address"));
    }
  } else {
    const size_t colon = authority.rfind(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) {
      port = authority.substr(colon + 1);
      port_given = true;
    }
  }
  if (host.empty()) return make_err(std::string("empty host"));
  // Tells "host:", which is refused, from "host", which gets the default port below.
  if (port_given && port.empty()) return make_err(std::string("invalid port number"));
  if (!port.empty()) {
    unsigned value = 0;
    // from_chars stops at the first character that is no digit, so the end must be compared as
    // well: "80a" parses as 80 but is refused. "0" and "65536" fail the range check, and a number
    // too big for unsigned sets ec.
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535) {
      return make_err(std::string("invalid port number"));
    }
  }
  out.host = std::string(host);
  out.port = port.empty() ? (out.tls ? "443" : "80") : std::string(port);
  // Keeps the authority as written, with brackets and any port, while host has the brackets
  // removed.
  out.host_header = std::string(authority);
  out.target = tail.empty() ? "/" : std::string(tail);
  if (out.target.front() == '?') out.target.insert(out.target.begin(), '/');
  // Puts the brackets back for the loopback check. Reading front() needs a non-empty authority,
  // which the empty host check above has ensured.
  const std::string bracketed = authority.front() == '[' ? "[" + out.host + "]" : out.host;
  if (!out.tls && !http::is_loopback_host(bracketed)) {
    return make_err(std::string("ws:// is only for a relay on this computer; use wss://"));
  }
  return out;
}

}  // namespace tq::relay
