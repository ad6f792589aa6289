// The relay's websocket address, read once per dial: "wss://host[:port]/path"
// or, for a relay on this computer only, "ws://". The texts of its
// refusals follow "{address} is not a valid relay URL: " in the client's
// failure line. Pure; touches nothing.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace tq::relay {

struct RelayAddress {
  bool tls = true;
  std::string host;         // without the brackets of an IPv6 literal
  std::string port;         // "443" or "80" when the address names none
  std::string host_header;  // the authority as the upgrade's Host header gives it
  std::string target;       // path and query, "/" when empty
};

// Refuses anything but an absolute ws or wss address with a host, no user
// information, a port from 1 to 65535 and no blanks or control bytes; a ws
// address must name a loopback host, so nothing leaves the computer in the
// clear.
Result<RelayAddress, std::string> parse_relay_address(std::string_view text);

}  // namespace tq::relay
