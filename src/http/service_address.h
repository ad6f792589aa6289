// Where a service client may send a request: addresses are parsed by
// libcurl's own URL parser, the same one that makes the request, so what is
// checked is what is connected to. Plain http and private network
// addresses are for a service on this computer only (a loopback base, as in
// development and tests); everything else goes over https to public
// addresses. Pure functions over texts and socket addresses.
#pragma once

#include <sys/socket.h>

#include <optional>
#include <string>
#include <string_view>

namespace tq::http {

struct ServiceAddress {
  std::string scheme;  // lower case
  std::string host;    // as parsed, an IPv6 address in brackets; empty for none (file:)
  bool has_user_info = false;
};

// None when libcurl does not read the text as an absolute URL.
std::optional<ServiceAddress> parse_service_address(std::string_view url);

// localhost, 127.0.0.0/8 or [::1].
bool is_loopback_host(std::string_view host);

// True for a base address of this computer: an http or https URL whose host
// is a loopback host and which carries no user information.
bool is_loopback_base(std::string_view base_url);

// Addresses of this computer, private networks, link-local, shared (carrier)
// space, multicast, reserved and unspecified ranges, IPv4 and IPv6
// (IPv4-mapped IPv6 addresses are judged as their IPv4 address).
bool is_private_address(const sockaddr* address);

// The URL without its query and fragment, for texts that may name it.
std::string without_query(std::string_view url);

}  // namespace tq::http
