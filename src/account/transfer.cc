/*
 * Vets what the service supplies for a direct upload or download before it reaches the HTTP
 * transport. The address must pass a scheme and host check, which yields the rules for connecting;
 * the upload headers are turned from a JSON object into "name: value" lines. Both checks refuse
 * with an ApiError, and no state is kept between calls.
 */
#include "account/transfer.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "http/service_address.h"

namespace tq::account {
namespace {

// The unsigned char parameter matters: std::tolower is undefined for negative values other than
// EOF, which a plain char may hold.
std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// Headers that describe the connection rather than the upload, or that the
// transport writes itself from the body it sends.
bool is_dropped_header(std::string_view name) {
  // Compared with the lower-cased name, so an entry added here must be lower case or it never
  // matches.
  static constexpr std::array<std::string_view, 11> kDropped = {
      "host",   "connection",        "keep-alive", "proxy-connection", "transfer-encoding", "te",
      "trailer", "upgrade",          "proxy-authorization", "content-length", "expect"};
  const std::string l = lower(name);
  return std::find(kDropped.begin(), kDropped.end(), l) != kDropped.end();
}

bool is_token(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    const auto u = static_cast<unsigned char>(c);
    // A colon would move the split: "a:b" with value "c" would read as header "a" with value "b:
    // c".
    if (u <= 0x20 || u >= 0x7f || c == ':') return false;
  }
  return true;
}

// The explicit length 3 keeps the NUL in the set; without it the view would end before it.
bool breaks_line(std::string_view text) { return text.find_first_of(std::string_view("\r\n\0", 3)) != text.npos; }

Err<ApiError> bad_headers(std::string message) {
  return make_err(ApiError{"bad_upload_headers", std::move(message), 0});
}

}  // namespace

std::unique_ptr<http::HttpAgent> http_agent(const http::TransportSettings& transport) {
  return std::make_unique<http::HttpAgent>(transport, kTransferTimeLimit, false);
}

Result<http::AddressRules, ApiError> check_transfer_url(std::string_view url) {
  const auto address = http::parse_service_address(url);
  if (!address || address->host.empty() || address->has_user_info) {
    return make_err(ApiError{"bad_transfer_url", "the server sent a transfer address that is not a plain URL", 0});
  }
  const bool local = http::is_loopback_host(address->host);
  // Plain http passes for a loopback host only; https passes for any host, and the rules still
  // record whether it is loopback.
  if (address->scheme == "https" || (address->scheme == "http" && local)) return http::AddressRules{local};
  return make_err(ApiError{"bad_transfer_url", "the server sent a transfer address that is not https", 0});
}

Result<std::vector<std::string>, ApiError> upload_header_lines(const nlohmann::ordered_json& headers) {
  std::vector<std::string> lines;
  if (headers.is_null()) return lines;
  if (!headers.is_object()) return bad_headers("the server's upload headers are not an object");
  for (const auto& [name, value] : headers.items()) {
    if (!value.is_string()) return bad_headers("the server's upload header " + name + " is not text");
    const std::string text = value.get<std::string>();
    // Runs before the drop below, so a "Host" whose value holds a line feed fails the whole set
    // instead of being skipped.
    if (breaks_line(name) || breaks_line(text) || !is_token(name)) {
      return bad_headers("the server sent an upload header that could end its line");
    }
    if (is_dropped_header(name)) continue;
    lines.push_back(name + ": " + text);
  }
  return lines;
}

}  // namespace tq::account
