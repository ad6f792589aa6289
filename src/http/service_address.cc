/*
 * Takes URLs apart with libcurl's URL parser and judges hosts and socket addresses against fixed
 * ranges. The loopback test on a base URL parses it first and then looks at the host text; the
 * private-address test works apart from that, on the numeric address of a socket. IPv4 ranges are
 * compared in host byte order, so an address is converted before the table is searched.
 */
#include "http/service_address.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>

#include <array>
#include <cstring>
#include <memory>

#include "base/text.h"

namespace tq::http {
namespace {

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

// None covers both a part the URL lacks and a failed read. The string belongs to libcurl, so it is
// copied before curl_free releases it.
std::optional<std::string> url_part(CURLU* url, CURLUPart part) {
  char* value = nullptr;
  if (curl_url_get(url, part, &value, 0) != CURLUE_OK || value == nullptr) return std::nullopt;
  std::string text(value);
  curl_free(value);
  return text;
}

bool in_v4(uint32_t address, uint32_t network, int prefix) {
  const uint32_t mask = prefix == 0 ? 0 : ~uint32_t{0} << (32 - prefix);
  return (address & mask) == (network & mask);
}

bool private_v4(uint32_t a) {
  struct Range {
    uint32_t network;
    int prefix;
  };
  // Keep the array size equal to the number of entries: a spare slot would hold network 0 and
  // prefix 0, which matches every address.
  static constexpr std::array<Range, 14> kRanges = {{
      {0x00000000, 8},   // this network
      {0x0A000000, 8},   // private
      {0x64400000, 10},  // shared address space
      {0x7F000000, 8},   // loopback
      {0xA9FE0000, 16},  // link-local
      {0xAC100000, 12},  // private
      {0xC0000000, 24},  // protocol assignments
      {0xC0000200, 24},  // documentation
      {0xC0A80000, 16},  // private
      {0xC6120000, 15},  // benchmarking
      {0xC6336400, 24},  // documentation
      {0xCB007100, 24},  // documentation
      {0xE0000000, 4},   // multicast
      {0xF0000000, 4},   // reserved and broadcast
  }};
  for (const Range& r : kRanges) {
    if (in_v4(a, r.network, r.prefix)) return true;
  }
  return false;
}

}  // namespace

std::optional<ServiceAddress> parse_service_address(std::string_view url) {
  std::unique_ptr<CURLU, UrlDeleter> handle(curl_url());
  if (!handle) return std::nullopt;
  const std::string text(url);
  // c_str() is read up to the first NUL, so libcurl would otherwise parse only the front of the
  // text.
  if (text.find('\0') != std::string::npos) return std::nullopt;
  if (curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return std::nullopt;
  ServiceAddress out;
  auto scheme = url_part(handle.get(), CURLUPART_SCHEME);
  auto host = url_part(handle.get(), CURLUPART_HOST);
  if (!scheme) return std::nullopt;
  out.scheme = base::ascii_lower(*scheme);
  out.host = host.value_or("");
  out.has_user_info = url_part(handle.get(), CURLUPART_USER).has_value() ||
                      url_part(handle.get(), CURLUPART_PASSWORD).has_value();
  return out;
}

bool is_loopback_host(std::string_view host) {
  const std::string lowered = base::ascii_lower(host);
  if (lowered == "localhost" || lowered == "[::1]") return true;
  in_addr v4{};
  const std::string text(host);
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  return false;
}

bool is_loopback_base(std::string_view base_url) {
  const auto address = parse_service_address(base_url);
  if (!address || address->has_user_info) return false;
  if (address->scheme != "http" && address->scheme != "https") return false;
  return is_loopback_host(address->host);
}

bool is_private_address(const sockaddr* address) {
  // A null pointer, like a family other than IPv4 and IPv6 below, gets the strict answer: what
  // cannot be judged counts as private.
  if (address == nullptr) return true;
  if (address->sa_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
    return private_v4(ntohl(v4->sin_addr.s_addr));
  }
  if (address->sa_family != AF_INET6) return true;
  const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
  const uint8_t* b = v6->sin6_addr.s6_addr;
  static constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(b, kMappedPrefix, 12) == 0) {
    return private_v4(uint32_t{b[12]} << 24 | uint32_t{b[13]} << 16 | uint32_t{b[14]} << 8 | b[15]);
  }
  bool all_zero_but_last = true;
  for (int i = 0; i < 15; ++i) all_zero_but_last = all_zero_but_last && b[i] == 0;
  if (all_zero_but_last && (b[15] == 0 || b[15] == 1)) return true;  // :: and ::1
  if ((b[0] & 0xfe) == 0xfc) return true;                              // unique local fc00::/7
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return true;              // link-local fe80::/10
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0xc0) return true;              // site-local fec0::/10
  if (b[0] == 0xff) return true;                                       // multicast
  if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x0d && b[3] == 0xb8) return true;  // documentation
  return false;
}

std::string without_query(std::string_view url) {
  // Without a ? or # the search gives npos, and substr then takes the whole URL.
  return std::string(url.substr(0, url.find_first_of("?#")));
}

}  // namespace tq::http
